#include "chip/timer.h"

#include <algorithm>

#include "platform/sfr.h"

namespace sim {

namespace {
// Register offsets from TxCON (the same for every timer).
constexpr uint32_t kTxCON = 0, kTMRx = TMR1.addr - T1CON.addr, kPRx = PR1.addr - T1CON.addr;
}  // namespace

void Timer::reset() {
    con_ = 0;
    pr_ = 0xFFFF;
    held_ = 0;
    retime();
    start_ = 0;
    periodAt_ = kNever;
    flagSynced_ = 0;
    nextFlagAt_ = 0;
}

// Keeps the count where it is while the settings under it change.
void Timer::rebase() {
    if (on()) held_ = countAt(now);
}

void Timer::busDividerChanged(uint32_t oldDiv) {
    retime();
    periodAt_ = kNever;
    if (!on()) return;
    Cycle oldTick = Cycle(oldDiv) * prescale();
    held_ = now < start_ ? 0 : uint32_t(((now - start_) / oldTick) % (Cycle(pr_) + 1));
    start_ = now - std::min<Cycle>(now, Cycle(held_) * tickCycles());
    nextFlagAt_ = 0;
    reschedule();
}

void Timer::foldRollovers() {
    bool missed = nextRolloverAfter(flagSynced_) <= now;
    flagSynced_ = now;
    nextFlagAt_ = nextRolloverAfter(now);
    if (missed) irqs_.interrupt(irq_);
}

void Timer::reschedule() {
    if (!on() || !periodsWanted()) {
        cancel(slot_);
        return;
    }
    schedule(slot_, nextRolloverAfter(now), &Timer::onPeriod, this);
}

void Timer::onPeriod(void* self) {
    Timer* t = static_cast<Timer*>(self);
    Cycle at = eventTime;
    if (t->periodWatch_) t->periodWatch_(t->periodWho_, at);
    t->flagSynced_ = std::max(t->flagSynced_, at);
    t->nextFlagAt_ = at + t->periodCycles();
    t->irqs_.interrupt(t->irq_);
    rearm(t->slot_, at + t->periodCycles());
}

uint32_t Timer::read(uint32_t off) {
    switch (off) {
        case kTxCON: return con_;
        case kTMRx: return countAt(now);
        case kPRx: return pr_;
        default: return 0;
    }
}

void Timer::write(uint32_t off, uint32_t value) {
    aboutToChange(now);
    syncFlag();
    rebase();
    switch (off) {
        case kTxCON: {
            bool wasOn = on();
            con_ = value & 0xFFFFu;
            if (!wasOn && on()) flagSynced_ = now;
            break;
        }
        case kTMRx: held_ = value & 0xFFFFu; break;
        case kPRx: pr_ = value & 0xFFFFu; break;
        default: break;
    }
    retime();
    // Re-anchor the count: it stands at held_ now.
    start_ = now - std::min<Cycle>(now, Cycle(held_) * tickCycles());
    periodAt_ = kNever;
    nextFlagAt_ = 0;
    reschedule();
    changed();
}

}  // namespace sim
