// The simulated PIC32MX360F512L: its devices, where they sit in the register space, and
// how they are wired to each other. One instance, `chip()`.
#pragma once
#include <cstdint>

#include "chip/bus.h"
#include "chip/core.h"
#include "chip/dma.h"
#include "chip/interrupt_controller.h"
#include "chip/output_compare.h"
#include "chip/ports.h"
#include "chip/signal.h"
#include "chip/spi.h"
#include "chip/system.h"
#include "chip/timer.h"

namespace sim {

class Pic32mx360 final : public InterruptSink {
public:
    Pic32mx360();
    Pic32mx360(const Pic32mx360&) = delete;
    Pic32mx360& operator=(const Pic32mx360&) = delete;

    // Power-on reset with these boot configuration words. Every connection made to the
    // chip's signals from outside ends here: a board wires itself again after it.
    void reset(const BootConfig& config);
    // The core that takes the interrupt requests, and the memory DMA reaches.
    void attach(Core& core);
    void attach(Memory& memory) { dma.attach(memory); }
    Core& core() const { return *core_; }

    // Every interrupt event: sets the source's flag, re-evaluates the request and offers
    // the event to the DMA channels.
    void interrupt(int irq) override {
        intc.raise(irq);
        dma.event(irq);
    }

    Bus bus;
    InterruptController intc;
    Timer t1, t2, t3;
    OutputCompare oc1, oc2, oc3;
    Spi spi1, spi2;
    Dma dma;
    Ports ports;
    SystemRegs system;
    PlainRegisters analog;     // AD1PCFG
    PlainRegisters busMatrix;  // BMXCON
    PlainRegisters cache;      // CHECON

    bool pinDigital(int an) const;  // AD1PCFG: ANn is a digital pin

private:
    // SPI1's framed bursts: the transmit events that the DMA answers with one word each.
    static size_t feedSpi1(void* self, uint32_t* words, size_t room, bool& last);
    void wire();
    bool periodsWanted(const Timer& t) const;
    void watchPeriods();
    Core* core_ = nullptr;
    Connections wiring_;
    // Timer2's (I = 0) and Timer3's period starts to the pulse-mode compares on them (bit k:
    // OC(k + 1)).
    template <int I>
    static void periodStarted(void* self, Cycle at);
    static void periodStartedOne(void* oc, Cycle at);  // the one compare in pulse mode on the timer
    unsigned periodPulses_[2] = {};
};

// The one chip (constructed before main; nothing may use it during static initialisation).
extern Pic32mx360 theChip;
inline Pic32mx360& chip() { return theChip; }

}  // namespace sim
