#include "chip/pic32mx360.h"

#include <iterator>
#include <stdexcept>
#include <string>

#include "platform/fields.h"
#include "platform/sfr.h"

namespace sim {

namespace {
constexpr uint32_t phys(const platform::Sfr& reg) { return reg.addr & 0x1FFFFFFFu; }
constexpr uint32_t kBlock = Bus::kBlock;
constexpr uint32_t inBlock(const platform::Sfr& reg) { return phys(reg) % kBlock; }
constexpr uint32_t kAllBits = 0xFFFFFFFFu;
}  // namespace

// The handler signals (plain globals, as the chip: nothing uses them during static
// initialisation).
namespace detail {
HandlerSignal<void(int, bool, Cycle)> everyHandler;
HandlerSignal<void(bool, Cycle)> vectorHandlers[64];
static_assert(std::size(vectorHandlers) == kVectorCount);
void tellEvery(void* directSlot, bool entering, Cycle at) {
    handlerEvent(int(static_cast<DirectListener<HandlerListener, void*>*>(directSlot) - directHandlers), entering, at);
}
namespace {
void tellEveryListener(int vector) {
    handlerTells.fn[vector] = &tellEvery;
    handlerTells.who[vector] = &directHandlers[vector];
}
}  // namespace
template <>
void HandlerSignal<void(int, bool, Cycle)>::noticed(void*) {
    for (int v = 0; v < kVectorCount; ++v) tellEveryListener(v);
}
template <>
void HandlerSignal<void(bool, Cycle)>::noticed(void* signal) {
    tellEveryListener(int(static_cast<HandlerSignal*>(signal) - vectorHandlers));
}
}  // namespace detail

Pic32mx360::Pic32mx360()
    : t1(1, kIrqTimer1, kSlotT1, *this),
      t2(2, kIrqTimer2, kSlotT2, *this),
      t3(3, kIrqTimer3, kSlotT3, *this),
      oc1(1, t2, t3),
      oc2(2, t2, t3),
      oc3(3, t2, t3),
      spi1(kIrqSpi1Transmit, kSlotSpi1, *this),
      spi2(kIrqSpi2Transmit, kSlotSpi2, *this),
      dma(bus, *this),
      analog({{inBlock(AD1PCFG), 0, 0xFFFFu}}),               // all analog after reset
      busMatrix({{inBlock(BMXCON), 0x001F0041u, kAllBits}}),  // one data RAM wait state
      cache({{inBlock(CHECON), 0x00000007u, kAllBits}}) {     // seven flash wait states, no prefetch
    // The address map: each device at its first register, one 512-byte block or more.
    bus.map(phys(T1CON), kBlock, t1);
    bus.map(phys(T2CON), kBlock, t2);
    bus.map(phys(T3CON), kBlock, t3);
    bus.map(phys(OC1CON), kBlock, oc1);
    bus.map(phys(OC2CON), kBlock, oc2);
    bus.map(phys(OC3CON), kBlock, oc3);
    bus.map(phys(SPI1CON), kBlock, spi1);
    bus.map(phys(SPI2CON), kBlock, spi2);
    bus.map(phys(AD1PCFG) & ~(kBlock - 1), kBlock, analog);  // AD1PCFG is not the block's first register
    bus.map(phys(OSCCON), 4 * kBlock, system);
    bus.map(phys(INTCON), kBlock, intc);
    bus.map(phys(BMXCON), kBlock, busMatrix);
    bus.map(phys(DMACON), 2 * kBlock, dma);
    bus.map(phys(CHECON), kBlock, cache);
    bus.map(phys(TRISA), kBlock, ports);
#define SFR(name, addr)
#define SFR_PLAIN(name, addr) bus.markPlain((addr)&0x1FFFFFFFu);
#include "platform/sfr_map.h"
#undef SFR
#undef SFR_PLAIN
    dma.watchStartsOf(1ull << kIrqTimer1 | 1ull << kIrqTimer2 | 1ull << kIrqTimer3);
    spi1.feedBursts({&Pic32mx360::feedSpi1, this});
}

// Each event sets the flag (once set, raising it again changes nothing) and starts the DMA.
size_t Pic32mx360::feedSpi1(void* self, uint32_t* words, size_t room, bool& last) {
    Pic32mx360& c = *static_cast<Pic32mx360*>(self);
    c.intc.raise(kIrqSpi1Transmit);
    return c.dma.feed(kIrqSpi1Transmit, phys(SPI1BUF), words, room, last);
}

bool Pic32mx360::pinDigital(int an) const { return (analog.value(inBlock(AD1PCFG)) >> an) & 1u; }

void Pic32mx360::attach(Core& core) {
    core_ = &core;
    intc.attach(core);
    core.request(intc.request());
}

bool Pic32mx360::periodsWanted(const Timer& t) const {
    // Only an output compare clocked by this timer needs its periods (OC3 on Timer3 must not
    // keep Timer2 ticking, which with PR2 = 0 would be an event every count).
    if (intc.enabled(t.irq()) || dma.startsOn(t.irq())) return true;
    for (const OutputCompare* oc : {&oc1, &oc2, &oc3})
        if (oc->pulseMode() && &oc->timer() == &t) return true;
    return false;
}

void Pic32mx360::reset(const BootConfig& config) {
    for (Timer* t : {&t1, &t2, &t3}) t->disconnectAll();
    for (OutputCompare* oc : {&oc1, &oc2, &oc3}) oc->disconnectAll();
    for (Spi* s : {&spi1, &spi2}) s->disconnectAll();
    intc.disconnectAll();
    dma.disconnectAll();
    ports.disconnectAll();
    system.disconnectAll();
    handlerSignal().disconnectAll();
    for (Signal<void(bool, Cycle)>& s : detail::vectorHandlers) s.disconnectAll();
    for (auto& d : detail::directHandlers) d.clear();
    detail::handlerTells = {};
    wiring_.clear();

    bus.clearCells();
    system.boot(config);
    system.reset();
    intc.reset();
    for (Timer* t : {&t1, &t2, &t3}) t->reset();
    for (OutputCompare* oc : {&oc1, &oc2, &oc3}) oc->reset();
    spi1.reset();
    spi2.reset();
    dma.reset();
    ports.reset();
    analog.reset();
    busMatrix.reset();
    cache.reset();
    wire();
    if (core_) core_->request(intc.request());  // the core may still hold the request from before the reset
}

// A timer's period starts reach the output compares in pulse mode on it; with none there,
// the timer has no watch to call at its periods. Which compares those are follows OCxCON
// alone: they are found again at every write of one (and at reset).
void Pic32mx360::watchPeriods() {
    Timer* timers[2] = {&t2, &t3};
    OutputCompare* ocs[3] = {&oc1, &oc2, &oc3};
    constexpr Timer::PeriodWatch kWatch[2] = {&Pic32mx360::periodStarted<0>, &Pic32mx360::periodStarted<1>};
    for (int i = 0; i < 2; ++i) {
        unsigned pulses = 0;
        for (unsigned k = 0; k < 3; ++k)
            if (ocs[k]->pulseMode() && &ocs[k]->timer() == timers[i]) pulses |= 1u << k;
        periodPulses_[i] = pulses;
        if (pulses && !(pulses & (pulses - 1)))  // one compare (the picture's sync): to it directly
            timers[i]->watchPeriods(&Pic32mx360::periodStartedOne, ocs[__builtin_ctz(pulses)]);
        else
            timers[i]->watchPeriods(pulses ? kWatch[i] : nullptr, this);
    }
}

void Pic32mx360::periodStartedOne(void* oc, Cycle at) { static_cast<OutputCompare*>(oc)->catchUp(at); }

template <int I>
void Pic32mx360::periodStarted(void* self, Cycle at) {
    Pic32mx360& c = *static_cast<Pic32mx360*>(self);
    for (unsigned m = c.periodPulses_[I]; m; m &= m - 1) {
        const int k = __builtin_ctz(m);
        (k == 0 ? c.oc1 : k == 1 ? c.oc2 : c.oc3).catchUp(at);
    }
}

// How the devices drive each other.
void Pic32mx360::wire() {
    for (Timer* t : {&t1, &t2, &t3}) {
        wiring_ += t->periodsWanted.connect([this, t] { return periodsWanted(*t); });
    }
    for (Timer* t : {&t2, &t3}) {
        // Output compares clocked by the timer see its periods (those in pulse mode, see
        // watchPeriods) and its changes.
        wiring_ += t->aboutToChange.connect([this, t](Cycle at) {
            for (OutputCompare* oc : {&oc1, &oc2, &oc3})
                if (&oc->timer() == t) oc->catchUp(at);
        });
        wiring_ += t->changed.connect([this] {
            for (OutputCompare* oc : {&oc1, &oc2, &oc3}) oc->timebaseChanged();
        });
    }
    watchPeriods();
    for (OutputCompare* oc : {&oc1, &oc2, &oc3})
        wiring_ += oc->modeChanged.connect([this] {
            watchPeriods();
            t2.reschedule();
            t3.reschedule();
        });
    // Lazily kept timer flags are folded in before IFS is read; the timers' period events
    // follow their interrupt enables, DMA start events and the bus clock.
    intc.foldFlagsWith(
        [](void* chip) {
            Pic32mx360& c = *static_cast<Pic32mx360*>(chip);
            c.t1.syncFlag();
            c.t2.syncFlag();
            c.t3.syncFlag();
        },
        this);
    auto reschedule = [this] {
        for (Timer* t : {&t1, &t2, &t3}) t->reschedule();
    };
    wiring_ += intc.enablesChanged.connect(reschedule);
    wiring_ += dma.startEventsChanged.connect([reschedule] {
        ++interruptChanges;  // what a timer's interrupt does alone may have changed
        reschedule();
    });
    // A timer's period interrupt in one step where it is known to do no more than request
    // what the controller gives for it alone.
    for (Timer* t : {&t1, &t2, &t3})
        t->interruptsWith(
            intc,
            [](void* chip, int irq, InterruptRequest& r) {
                const Pic32mx360& c = *static_cast<const Pic32mx360*>(chip);
                return c.intc.requestAlone(irq, r) && !c.dma.startsOn(irq);
            },
            this);
    wiring_ += system.busDividerChanged.connect([this](uint32_t oldDiv) {
        for (Timer* t : {&t1, &t2, &t3}) t->busDividerChanged(oldDiv);
    });
    wiring_ += system.busDividerChanged.connect([this](uint32_t) {
        for (OutputCompare* oc : {&oc1, &oc2, &oc3}) oc->busClockChanged();
        for (Spi* s : {&spi1, &spi2}) s->busClockChanged();
    });
}

Pic32mx360 theChip;

}  // namespace sim

namespace sim {

void requestStop() {
    stopRequested = true;
    chip().core().stop();
}

void stopAt(Cycle when) {
    stopRequested = false;
    schedule(
        kSlotStop, when, [](void*) { requestStop(); }, nullptr);
}

detail::HandlerSignal<void(int, bool, Cycle)>& handlerSignal() { return detail::everyHandler; }

detail::HandlerSignal<void(bool, Cycle)>& handlerSignal(int vector) {
    if (vector < 0 || vector >= kVectorCount) throw std::out_of_range("no interrupt vector " + std::to_string(vector));
    return detail::vectorHandlers[vector];
}

bool listenHandler(int vector, HandlerListener fn, void* who) {
    const bool signalConnected = handlerSignal(vector).connected();  // throws for no such vector
    DirectListener<HandlerListener, void*>& direct = detail::directHandlers[vector];
    detail::HandlerTells& tell = detail::handlerTells;
    if (direct.fn() && direct.who() == who)
        direct.clear();  // its holder's new function
    else if (direct.fn() || signalConnected)
        return false;
    direct.take(fn, who, false);
    if (!tell.fn[vector] || tell.who[vector] == who) {  // its only listener: told directly
        tell.fn[vector] = fn;
        tell.who[vector] = who;
    }
    return true;
}

void unlistenHandler(int vector, const void* who) {
    if (unsigned(vector) >= 64u || detail::directHandlers[vector].who() != who) return;
    detail::directHandlers[vector].clear();
    if (detail::handlerTells.who[vector] == who) {
        detail::handlerTells.fn[vector] = nullptr;
        detail::handlerTells.who[vector] = nullptr;
    }
}

}  // namespace sim
