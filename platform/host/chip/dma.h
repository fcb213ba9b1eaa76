// The DMA controller with channels 0..3, started by interrupt events. It moves cells
// between memory (through the Memory the core attached) and registers (through the bus).
#pragma once
#include <cstddef>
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
    void modify(uint32_t offset, uint32_t op, uint32_t bits) override;  // as Device's, without its turns

    void attach(Memory& memory) {
        memory_ = &memory;
        for (Channel& c : ch_) c.sourceFound = false;
    }
    void event(int irq) {  // an interrupt event: starts the channels waiting for it
        if (startsOn(irq) || irq < 0 || irq >= 64) startChannels(irq);
    }
    bool startsOn(int irq) const;  // an enabled channel waits for this event

    // Events `irq` one after another, for as long as each is sure to end with one word moved
    // from memory into the register at physical `dst` by the one channel it starts, and with
    // nothing else that anyone outside the controller could see (no channel interrupt, no
    // other register written). Each such event is done as event() would do it (its cell
    // moved, its block ended, the chain followed) and its word put into `words`. Returns how
    // many, at most `room`; the first event that is not sure is left undone, unless it is
    // sure to start no channel at all: then it is done too and `last` set.
    size_t feed(int irq, uint32_t dst, uint32_t* words, size_t room, bool& last);

    // Whether enabled channels wait for one of the events in `watchStartsOf` changed.
    Signal<void()> startEventsChanged;
    void watchStartsOf(uint64_t irqMask) { watched_ = irqMask; }
    void disconnectAll() { startEventsChanged.disconnectAll(); }

    static constexpr int kChannels = 4;

private:
    struct Channel {
        uint32_t con = 0, econ = 0, intr = 0, ssa = 0, dsa = 0, ssiz = 0, dsiz = 0, csiz = 0;
        uint32_t sptr = 0, dptr = 0, moved = 0, dat = 0;
        // The source block in memory, looked up at the first word moved from it (null: it is
        // not one piece of memory, and each cell is looked up alone).
        const uint8_t* source = nullptr;
        bool sourceFound = false;
    };
    void startChannels(int irq);
    const uint8_t* sourceBlock(Channel& c);
    void transferCell(int n);
    void blockDone(int n);
    // A channel's flag in DCHxINT; with its enable (16 bits above) the channel's interrupt.
    void flag(int n, uint32_t bits) {
        Channel& c = ch_[n];
        c.intr |= bits;
        if ((c.intr >> 16) & bits) [[unlikely]]
            interrupt(n);
    }
    [[gnu::noinline, gnu::cold]] void interrupt(int n) { irqs_.interrupt(kIrqDma0 + n); }
    // The event channel n waits for as one bit (0: none, or past IRQ 63), DMA's switch aside.
    void refreshStart(int n) {
        const Channel& c = ch_[n];
        const uint32_t irq = (c.econ >> 8) & 0xFFu;
        startBit_[n] = (c.con & CH_EN) && (c.econ & CH_SIRQEN) && irq < 64 ? 1ull << irq : 0;
    }
    uint64_t startMask() const {  // the events enabled channels wait for, one bit per IRQ
        return (dmacon_ & DMA_ON) ? startBit_[0] | startBit_[1] | startBit_[2] | startBit_[3] : 0;
    }
    void startsChanged();  // keeps that set; tells if it changed for a watched event
    Bus& bus_;
    InterruptSink& irqs_;                // a channel's enabled flag raises its interrupt there
    uint64_t starts_ = 0, watched_ = 0;  // starts_: startMask() as of the last change
    Memory* memory_ = nullptr;
    uint32_t dmacon_ = 0;
    Channel ch_[kChannels];
    uint64_t startBit_[kChannels] = {};
};

}  // namespace sim
