// SPI channel 1 or 2. Framed mode with an external frame sync (SPI1 for video): words wait
// in the transmit buffer until the sync input rises, then shift back to back while the
// buffer is refilled. Otherwise a plain master exchanging words with the device on its bus.
#pragma once
#include <cstdint>

#include "platform/fields.h"

#include "chip/bus.h"
#include "chip/clock.h"
#include "chip/signal.h"

namespace sim {

class Spi final : public Device {
public:
    Spi(int txIrq, Slot slot, InterruptSink& irqs) : txIrq_(txIrq), slot_(slot), irqs_(irqs) {}
    void reset() override;
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    uint32_t peek(uint32_t offset) override;
    Cycle stableUntil(uint32_t offset) override;  // the status of an exchange in flight

    uint32_t con() const { return con_; }
    bool on() const { return (con_ & SPI_ON) != 0; }
    int wordBits() const { return (con_ & SPI_MODE32) ? 32 : (con_ & SPI_MODE16) ? 16 : 8; }
    Cycle bitCycles() const { return Cycle(pbDiv()) * 2 * (Cycle(brg_ & 0x1FFu) + 1); }  // at the programmed rate
    void frameSyncChanged();  // the sync input's future edges changed

    // The device on the bus of a plain master: the word it shifts back for `mosi`.
    Signal<uint32_t(uint32_t mosi, int bits)> device;
    // The frame-sync input's first rising edge at or after a time (kNever: none to come).
    Signal<Cycle(Cycle from)> nextFrameSync;
    Signal<void(Cycle at)> burstStarting;  // a framed burst starts at `at`
    // Every word shifted out: (time of its first bit, cycles per bit, bits, word).
    Signal<void(Cycle at, Cycle bit, int bits, uint32_t word)> wordOut;
    // Every word a plain master exchanged: what went out, what came back.
    Signal<void(uint32_t mosi, uint32_t miso, int bits)> exchanged;
    void disconnectAll() {
        device.disconnectAll();
        nextFrameSync.disconnectAll();
        burstStarting.disconnectAll();
        wordOut.disconnectAll();
        exchanged.disconnectAll();
    }

private:
    bool framedExternalSync() const { return (con_ & (SPI_FRMEN | SPI_FRMSYNC)) == (SPI_FRMEN | SPI_FRMSYNC); }
    void startBurstAt(Cycle t);
    static void onBurst(void* self);
    void runBurst(Cycle t);
    void settle();  // completes a plain exchange whose time has come
    void startExchange(Cycle t);

    int txIrq_;
    Slot slot_;
    InterruptSink& irqs_;  // the transmit buffer emptying (a word into the shifter) raises txIrq_
    uint32_t con_ = 0, brg_ = 0, statSticky_ = 0;
    bool txFull_ = false;
    uint32_t txb_ = 0;
    bool burstPending_ = false, inBurst_ = false;
    Cycle busyUntil_ = 0;
    // plain exchange
    bool exchanging_ = false;
    uint32_t rxShift_ = 0;
    bool rxFull_ = false;
    uint32_t rxb_ = 0;
};

}  // namespace sim
