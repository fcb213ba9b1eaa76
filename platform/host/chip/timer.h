// Timer1, Timer2 or Timer3 (a type A or type B 16-bit timer). The count is derived from the
// clock; a period event is only scheduled while something needs it (its interrupt
// enabled, a DMA channel started by it, a pulse-mode output compare clocked by it).
#pragma once
#include <cstdint>

#include "platform/fields.h"
#include "platform/host_access.h"

#include "chip/bus.h"
#include "chip/clock.h"
#include "chip/interrupt_controller.h"
#include "chip/signal.h"

namespace sim {

// The count's parts are kept in TimerRegisters, where the host core reads a count in place.
class Timer final : public Device, public TimerRegisters {
public:
    Timer(int number, int irq, Slot slot, InterruptSink& irqs) : number_(number), irq_(irq), slot_(slot), irqs_(irqs) {
        retime();
    }
    void reset() override;
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;

    int irq() const { return irq_; }
    bool on() const { return (con_ & TMR_ON) != 0; }
    uint32_t period() const { return pr_; }
    Cycle tickCycles() const { return tick_; }  // CPU cycles per count
    Cycle periodCycles() const { return period_; }
    uint32_t countAt(Cycle t) const {
        if (!on()) return held_;
        if (t < start_) return 0;
        return uint32_t((t - periodStartAtOrBefore(t)) >> tickShift_);
    }
    // The last rollover at or before t. Times mostly move forward: the start last found, or
    // the one after it, is then the answer, found without dividing.
    Cycle periodStartAtOrBefore(Cycle t) const {
        if (t < start_) return start_;
        const Cycle p = periodCycles();
        if (periodAt_ != kNever && t >= periodAt_) {
            if (t - periodAt_ < p) return periodAt_;
            if (t - periodAt_ < 2 * p) return periodAt_ += p;
        }
        periodAt_ = start_ + (t - start_) / p * p;
        return periodAt_;
    }
    // The first rollover after t (kNever when off).
    Cycle nextRolloverAfter(Cycle t) const {
        if (!on()) return kNever;
        if (t < start_) return start_;
        return periodStartAtOrBefore(t) + periodCycles();
    }
    void reschedule();  // whether period events are needed changed
    // Folds rollovers since the last look into the flag.
    void syncFlag() {
        if (!flagFolded()) foldRollovers();
    }
    void busDividerChanged(uint32_t oldDiv);

    Signal<bool()> periodsWanted;  // does anything need the period events?
    // The chip's watch of the rollovers while period events run (its pulse-mode compares),
    // called directly; none: nullptr.
    using PeriodWatch = void (*)(void* who, Cycle at);
    void watchPeriods(PeriodWatch fn, void* who) {
        periodWatch_ = fn;
        periodWho_ = who;
    }
    // A period's interrupt taken in one step: while what the interrupt alone requests stays
    // as `alone` last found it (the count of interruptChanges the same) and nothing else
    // enabled is pending, the period event sets the flag, hands over the request it is known
    // to make and, where the host core takes it at once, enters the handler itself. `alone`
    // is the chip's: its controller's requestAlone, and no DMA channel started by the event.
    using RequestAlone = bool (*)(void* chip, int irq, InterruptRequest& r);
    void interruptsWith(InterruptRegisters& intc, RequestAlone alone, void* chip) {
        intc_ = &intc;
        ifsWord_ = &intc.ifs_[irq_ >> 5];
        irqBit_ = 1u << (irq_ & 31);
        alone_ = alone;
        aloneChip_ = chip;
        aloneAt_ = kNoCount;
    }
    // Every period's interrupt by the general way (off: the one step is never taken; a test
    // holds the two against each other).
    void fuseInterrupts(bool on) {
        fuse_ = on;
        aloneAt_ = kNoCount;
    }
    bool periodInOneStep() const { return aloneAt_ == interruptChanges; }  // as things stand now
    Signal<void(Cycle at)> aboutToChange;                                  // before a register write takes effect
    Signal<void()> changed;                                                // after a register write
    void disconnectAll() {
        periodsWanted.disconnectAll();
        aboutToChange.disconnectAll();
        changed.disconnectAll();
    }

private:
    void rebase();
    // The count's and the period's length in cycles, after the prescaler, the period or the
    // bus divider changed. A count is a power of two of cycles (the bus divider times the
    // prescaler).
    void retime() {
        tick_ = Cycle(pbDiv()) * prescale();
        tickShift_ = __builtin_ctzll(tick_);
        period_ = tick_ * (Cycle(pr_) + 1);
    }
    void foldRollovers();
    void foldDueChanged();  // nextFlagAt_, the timer's being on or kept_ changed: foldDueAt again
    static void onPeriod(void* self);
    static void period(Timer* t);
    [[gnu::noinline]] static void periodWatched(Timer* t);
    [[gnu::noinline]] static void periodInGeneral(Timer* t, Cycle next);
    // TCKPS: bits 5:4 on Timer1 (1, 8, 64, 256), bits 6:4 on the others.
    uint32_t prescale() const {
        static constexpr uint32_t kTypeA[4] = {1, 8, 64, 256}, kTypeB[8] = {1, 2, 4, 8, 16, 32, 64, 256};
        return number_ == 1 ? kTypeA[(con_ >> 4) & 3u] : kTypeB[(con_ >> 4) & 7u];
    }

    int number_;
    int irq_;
    Slot slot_;
    InterruptSink& irqs_;  // a period match raises the timer's interrupt there
    uint32_t pr_ = 0xFFFF, held_ = 0;
    Cycle tick_ = 0;        // with period_ and tickShift_: see retime()
    Cycle start_ = 0;       // cycle at which the count was 0 (while on)
    Cycle flagSynced_ = 0;  // rollovers up to here are in the flag (nextFlagAt_: see TimerRegisters)
    // The period event last run put itself back at nextFlagAt_: until the events change, its
    // flag has nothing to fold while the program runs (see foldDueAt).
    bool kept_ = false;
    PeriodWatch periodWatch_ = nullptr;
    void* periodWho_ = nullptr;
    static constexpr uint64_t kNoCount = ~uint64_t{0};
    InterruptRegisters* intc_ = nullptr;
    uint32_t* ifsWord_ = nullptr;  // the timer's flag: this bit of the controller's IFS word
    uint32_t irqBit_ = 0;
    RequestAlone alone_ = nullptr;
    void* aloneChip_ = nullptr;
    uint64_t aloneAt_ = kNoCount;  // interruptChanges where aloneRequest_ was found (kNoCount: none)
    InterruptRequest aloneRequest_;
    bool fuse_ = true;
};

}  // namespace sim
