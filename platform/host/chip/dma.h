// The DMA controller with channels 0..3, started by interrupt events. It moves cells
// between memory (through the Memory the core attached) and registers (through the bus).
#pragma once
#include <cstdint>

#include "chip/bus.h"
#include "chip/core.h"
#include "chip/interrupt_controller.h"
#include "chip/signal.h"
#include "platform/fields.h"

namespace sim {

class Dma final : public Device {
public:
    Dma(Bus& bus, InterruptSink& irqs) : bus_(bus), irqs_(irqs) {}
    void reset() override;
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;

    void attach(Memory& memory) { memory_ = &memory; }
    void event(int irq);           // an interrupt event: starts the channels waiting for it
    bool startsOn(int irq) const;  // an enabled channel waits for this event

    // Whether enabled channels wait for one of the events in `watchStartsOf` changed.
    Signal<void()> startEventsChanged;
    void watchStartsOf(uint64_t irqMask) { watched_ = irqMask; }
    void disconnectAll() { startEventsChanged.disconnectAll(); }

    static constexpr int kChannels = 4;

private:
    struct Channel {
        uint32_t con = 0, econ = 0, intr = 0, ssa = 0, dsa = 0, ssiz = 0, dsiz = 0, csiz = 0;
        uint32_t sptr = 0, dptr = 0, moved = 0, dat = 0;
    };
    void transferCell(int n);
    void blockDone(int n);
    // A channel's flag in DCHxINT; with its enable (16 bits above) the channel's interrupt.
    void flag(int n, uint32_t bits) {
        Channel& c = ch_[n];
        c.intr |= bits;
        if ((c.intr >> 16) & bits) irqs_.interrupt(kIrqDma0 + n);
    }
    // The event channel n waits for (-1: none).
    int startEvent(int n) const {
        const Channel& c = ch_[n];
        return (dmacon_ & DMA_ON) && (c.con & CH_EN) && (c.econ & CH_SIRQEN) ? int((c.econ >> 8) & 0xFFu) : -1;
    }
    bool watched(int irq) const { return irq >= 0 && irq < 64 && ((watched_ >> irq) & 1u); }
    uint64_t startMask() const;  // the events enabled channels wait for, one bit per IRQ
    void startsChanged();        // tells if that set changed for a watched event
    void startChanged(int n, int before) {
        const int after = startEvent(n);
        if (after != before && (watched(before) || watched(after))) startsChanged();
    }
    Bus& bus_;
    InterruptSink& irqs_;  // a channel's enabled flag raises its interrupt there
    uint64_t starts_ = 0, watched_ = 0;
    Memory* memory_ = nullptr;
    uint32_t dmacon_ = 0;
    Channel ch_[kChannels];
};

}  // namespace sim
