#include "chip/timer.h"

#include <algorithm>

#include "platform/sfr.h"

namespace sim {

namespace {
// Each timer's share of foldDueAt, by its number (kNever: off, or kept by its events).
Cycle foldDue[4] = {kNever, kNever, kNever, kNever};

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
    aloneAt_ = kNoCount;
    kept_ = false;
    foldDueChanged();
}

void Timer::foldDueChanged() {
    foldDue[number_ & 3] = on() && !kept_ ? nextFlagAt_ : kNever;
    foldDueAt = std::min({foldDue[1], foldDue[2], foldDue[3]});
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
    foldDueChanged();
    if (missed) irqs_.interrupt(irq_);
}

void Timer::reschedule() {
    kept_ = false;
    aloneAt_ = kNoCount;  // the next period by the general way, which finds kept_ again
    if (!on() || !periodsWanted())
        cancel(slot_);
    else
        schedule(slot_, nextRolloverAfter(now), &Timer::onPeriod, this, periodCycles());
    foldDueChanged();
}

// The flag set, the request raised and the event put back; in one step while the
// interrupt alone is known to request `aloneRequest_` (see interruptsWith): with nothing else
// enabled pending, the request is that one and nothing else (no DMA start) happens, and the
// host core is handed it. Where the core takes it at once and no other event is due, it
// takes it here: what it would do right after this event (runDueEvents then returns).
// (The one step calls nothing but in its last act, so that it keeps no registers.)
void Timer::onPeriod(void* self) {
    Timer* t = static_cast<Timer*>(self);
    if (t->periodWatch_) return periodWatched(t);
    period(t);
}

void Timer::periodWatched(Timer* t) {
    t->periodWatch_(t->periodWho_, eventTime);
    period(t);
}

inline void Timer::period(Timer* t) {
    const Cycle at = eventTime, next = at + t->periodCycles();
    t->flagSynced_ = std::max(t->flagSynced_, at);
    t->nextFlagAt_ = next;
    InterruptRegisters& c = *t->intc_;
    if (t->aloneAt_ != interruptChanges || c.request_.level != 0) return periodInGeneral(t, next);
    // (The request's parts read once: the stores below could be to it, as the compiler sees it.)
    const int level = t->aloneRequest_.level, vector = t->aloneRequest_.vector;
    const bool shadowSet = t->aloneRequest_.shadowSet;
    *t->ifsWord_ |= t->irqBit_;
    c.request_ = {level, vector, shadowSet};
    HostCoreState& h = *c.host_;
    h.request_ = {level, vector, shadowSet};  // (the event was put back at `next` as it was taken)
    if (!h.ie_ || level <= h.level_) return;
    if (now < nextEvent && !stopRequested) return h.takeNow_();
    irqReady = true;
    limitsChanged();
}

void Timer::periodInGeneral(Timer* t, Cycle next) {
    t->irqs_.interrupt(t->irq_);
    rearm(t->slot_, next);
    t->kept_ = t->nextFlagAt_ == next;  // (not where the interrupt changed the timer)
    t->foldDueChanged();
    if (t->fuse_ && t->alone_ && t->alone_(t->aloneChip_, t->irq_, t->aloneRequest_)) t->aloneAt_ = interruptChanges;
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
