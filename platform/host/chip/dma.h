// The DMA controller with channels 0..3, started by interrupt events. It moves cells
// between memory (through the Memory the core attached) and registers (through the bus).
#pragma once
#include <cstdint>

#include "chip/bus.h"
#include "chip/core.h"
#include "chip/signal.h"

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
    void flag(int n, uint32_t bits);
    uint64_t startMask() const;  // the events enabled channels wait for, one bit per IRQ
    void startsChanged();        // tells if that set changed
    Bus& bus_;
    InterruptSink& irqs_;  // a channel's enabled flag raises its interrupt there
    uint64_t starts_ = 0, watched_ = 0;
    Memory* memory_ = nullptr;
    uint32_t dmacon_ = 0;
    Channel ch_[kChannels];
};

}  // namespace sim
