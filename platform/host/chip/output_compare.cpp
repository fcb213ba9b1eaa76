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
    dutySpan_ = 0;
    forget();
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
    if (off == kOCxRS && pwmMode()) return writeDuty(value);
    dutySpan_ = 0;
    catchUp(now);
    switch (off) {
        case kOCxCON: con_ = value & 0xFFFFu; break;
        case kOCxR: r_ = value; break;
        case kOCxRS: rs_ = value; break;
        default: break;
    }
    forget();
    // In PWM mode the next period start loads OCxRS into OCxR.
    latchAt_ = pwmMode() && timer().on() && r_ != rs_ ? timer().nextRolloverAfter(now) : kNever;
    tellPwm(now, false);
    if (off == kOCxCON) modeChanged();
    changed();
}

// OCxRS in PWM mode, the audio's duty written at every sample: what write() does in that
// case, without its turns (no pulse edges to catch up, the mode stays).
void OutputCompare::writeDuty(uint32_t value) {
    if (latchAt_ <= now) latch();
    cursor_ = std::max(cursor_, now);
    rs_ = value;
    forget();
    const Timer& tm = timer();
    latchAt_ = tm.on() && r_ != rs_ ? tm.nextRolloverAfter(now) : kNever;
    tellPwm(now, false);
    changed();
    armDuty(tm);
}

// Whether the next duty writes can be made in place (platform/sfr.h compareRsWrite): they
// then do what writeDuty does, from the timer's period start at or before now. That holds
// while the mode, the timer and the listeners stay as they are (their changes clear it), and
// while nothing pulse mode keeps is known (forgotten above, not looked for in PWM mode).
void OutputCompare::armDuty(const Timer& tm) {
    const Cycle from = tm.on() ? tm.periodStartAtOrBefore(now) : kNever;
    const bool inPlace =
        pwmMode() && from <= now && periodAt_ == kNever && !nextKnown_ && !pwm.connected() && !changed.connected();
    dutyFrom_ = from;
    dutyPeriod_ = tm.periodCycles();
    dutySpan_ = inPlace ? 2 * dutyPeriod_ : 0;
}

// The timer's last period start at or before t: the one found before or one period on
// from it, otherwise found afresh (with the period's length and its edges).
Cycle OutputCompare::periodStartAtOrBefore(const Timer& tm, Cycle t) const {
    if (periodAt_ != kNever && t >= periodAt_) {
        const Cycle into = t - periodAt_;
        if (into < periodLength_) return periodAt_;
        if (into < 2 * periodLength_) return periodAt_ += periodLength_;
    }
    const Cycle p = tm.periodStartAtOrBefore(t), counts = Cycle(tm.period()) + 1, tick = tm.tickCycles();
    periodLength_ = counts * tick;
    edges_ = 0;
    const bool riseFirst = r_ < rs_;
    for (const bool rises : {riseFirst, !riseFirst})
        if (const uint32_t count = rises ? r_ : rs_; count < counts) {
            edgeAt_[edges_] = Cycle(count) * tick;
            edgeRises_[edges_++] = rises;
        }
    periodAt_ = p <= t ? p : kNever;
    return p;
}

// Continuous pulses: high from count R, low from count RS, every period of the timer.
bool OutputCompare::firstEdgeAtOrAfter(Cycle t, Edge& e) const {
    const Timer& tm = timer();
    if (!pulseMode() || !tm.on() || r_ == rs_) return false;
    Cycle p = periodStartAtOrBefore(tm, t);
    for (int k = 0; k < 2; ++k, p += periodLength_)
        for (int i = 0; i < edges_; ++i)
            if (p + edgeAt_[i] >= t) {
                e = {p + edgeAt_[i], p, i};
                return true;
            }
    return false;
}

void OutputCompare::catchUpEdges(Cycle t) {
    if (latchAt_ <= t) latch();
    if (!pulseMode()) {
        cursor_ = std::max(cursor_, t);
        return;
    }
    while (cursor_ < t) {
        if (!nextKnown_ && !(nextKnown_ = firstEdgeAtOrAfter(cursor_, next_))) break;
        const Edge e = next_;
        if (e.at >= t) break;
        cursor_ = e.at + 1;
        step(next_);
        if (edgeRises_[e.index] != level_) {
            level_ = edgeRises_[e.index];
            tellEdge(e.at, level_);
        }
    }
    cursor_ = std::max(cursor_, t);
}

// Within four edges of any edge there is a rise, or there is none at all (at most two
// edges a period).
Cycle OutputCompare::nextRiseAfter(Cycle t) const {
    auto riseFrom = [this](Edge e) {
        for (int i = 0; i < 4; ++i, step(e))
            if (edgeRises_[e.index]) return e.at;
        return kNever;
    };
    if (nextKnown_ && t >= cursor_ && t - cursor_ <= 2 * periodLength_) {  // on from the next edge caught up to
        if (riseFor_ != next_.at) {
            // Under the same settings the edges repeat every period: so does the rise.
            rise_ = riseFor_ != kNever && next_.at - riseFor_ == periodLength_ && rise_ != kNever
                        ? rise_ + periodLength_
                        : riseFrom(next_);
            riseFor_ = next_.at;
        }
        if (t <= rise_) return rise_;  // no rise from next_ up to it
        Edge e = next_;
        while (e.at < t) step(e);
        return riseFrom(e);
    }
    Edge e;
    return firstEdgeAtOrAfter(t, e) ? riseFrom(e) : kNever;
}

}  // namespace sim
