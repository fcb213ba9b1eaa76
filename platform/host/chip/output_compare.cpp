#include "chip/output_compare.h"

#include <algorithm>

#include "platform/sfr.h"

namespace sim {

namespace {
// Register offsets from OCxCON.
constexpr uint32_t kOCxCON = 0, kOCxR = OC1R.addr - OC1CON.addr, kOCxRS = OC1RS.addr - OC1CON.addr;
}  // namespace

void OutputCompare::reset() {
    con_ = r_ = rs_ = 0;
    latchAt_ = kNever;
    level_ = false;
    cursor_ = 0;
    periodAt_ = kNever;
}

uint32_t OutputCompare::read(uint32_t off) {
    catchUp(now);
    switch (off) {
        case kOCxCON: return con_;
        case kOCxR: return r_;
        case kOCxRS: return rs_;
        default: return 0;
    }
}

void OutputCompare::write(uint32_t off, uint32_t value) {
    catchUp(now);
    switch (off) {
        case kOCxCON: con_ = value & 0xFFFFu; break;
        case kOCxR: r_ = value; break;
        case kOCxRS: rs_ = value; break;
        default: break;
    }
    periodAt_ = kNever;
    // In PWM mode the next period start loads OCxRS into OCxR.
    latchAt_ = pwmMode() && timer().on() && r_ != rs_ ? timer().nextRolloverAfter(now) : kNever;
    pwm(now, false);
    if (off == kOCxCON) modeChanged();
    changed();
}

// The timer's last period start at or before t: the one found before or one period on
// from it, otherwise found afresh.
Cycle OutputCompare::periodStartAtOrBefore(const Timer& tm, Cycle t) const {
    if (periodAt_ != kNever && t >= periodAt_) {
        const Cycle into = t - periodAt_;
        if (into < periodLength_) return periodAt_;
        if (into < 2 * periodLength_) return periodAt_ += periodLength_;
    }
    const Cycle p = tm.periodStartAtOrBefore(t);
    if (p <= t) {
        periodAt_ = p;
        periodLength_ = tm.periodCycles();
    }
    return p;
}

// Continuous pulses: high from count R, low from count RS, every period of the timer.
Cycle OutputCompare::nextEdgeAtOrAfter(Cycle t, bool& rising) const {
    const Timer& tm = timer();
    if (!pulseMode() || !tm.on() || r_ == rs_) return kNever;
    uint64_t counts = Cycle(tm.period()) + 1;
    Cycle tick = tm.tickCycles();
    Cycle p = periodStartAtOrBefore(tm, t);
    for (int k = 0; k < 2; ++k, p += counts * tick) {
        Cycle best = kNever;
        bool bestRising = false;
        if (r_ < counts) {
            Cycle e = p + Cycle(r_) * tick;
            if (e >= t && e < best) best = e, bestRising = true;
        }
        if (rs_ < counts) {
            Cycle e = p + Cycle(rs_) * tick;
            if (e >= t && e < best) best = e, bestRising = false;
        }
        if (best != kNever) {
            rising = bestRising;
            return best;
        }
    }
    return kNever;
}

void OutputCompare::catchUp(Cycle t) {
    if (latchAt_ <= t) {
        Cycle at = latchAt_;
        r_ = rs_;
        latchAt_ = kNever;
        pwm(at, true);
    }
    if (!pulseMode()) {
        cursor_ = std::max(cursor_, t);
        return;
    }
    while (cursor_ < t) {
        bool rising = false;
        Cycle e = nextEdgeAtOrAfter(cursor_, rising);
        if (e >= t) break;
        cursor_ = e + 1;
        if (rising != level_) {
            level_ = rising;
            edge(e, rising);
        }
    }
    cursor_ = std::max(cursor_, t);
}

Cycle OutputCompare::nextRiseAfter(Cycle t) const {
    Cycle c = t;
    for (int i = 0; i < 4; ++i) {
        bool rising = false;
        Cycle e = nextEdgeAtOrAfter(c, rising);
        if (e == kNever) return kNever;
        if (rising) return e;
        c = e + 1;
    }
    return kNever;
}

}  // namespace sim
