// SPI channel 1 or 2. Framed mode with an external frame sync (SPI1 for video): words wait
// in the transmit buffer until the sync input rises, then shift back to back while the
// buffer is refilled. Otherwise a plain master exchanging words with the device on its bus.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/fields.h"
#include "platform/host_access.h"

#include "chip/bus.h"
#include "chip/clock.h"
#include "chip/signal.h"

namespace sim {

// The registers and the exchange in flight are kept in SpiRegisters, where the host core
// reaches SPI2's in place.
class Spi final : public Device, public SpiRegisters {
public:
    Spi(int txIrq, Slot slot, InterruptSink& irqs) : txIrq_(txIrq), slot_(slot), irqs_(irqs) { rateChanged(); }
    void reset() override;
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    uint32_t peek(uint32_t offset) override;
    void writeBuffer(uint32_t value) {  // SPIxBUF, as write() takes it (the line interrupt's store)
        settle();
        bufferWritten(value);
    }
    Cycle stableUntil(uint32_t offset) override;  // the status of an exchange in flight

    uint32_t con() const { return con_; }
    bool on() const { return (con_ & SPI_ON) != 0; }
    int wordBits() const {  // MODE32 over MODE16 over 8 bits
        static_assert(SPI_MODE16 == 1u << 10 && SPI_MODE32 == 1u << 11);
        static constexpr int kBits[4] = {8, 16, 32, 32};
        return kBits[(con_ >> 10) & 3u];
    }
    void frameSyncChanged();  // the sync input's future edges changed

    // The device on the bus of a plain master (SpiRegisters::Link, and its entry for a byte).
    // Without one the data input is pulled up.
    void link(Link fn, ByteLink byteFn, void* context) {
        link_ = fn;
        byte_ = byteFn;
        linkContext_ = context;
        quick_ = {};
        directChanged();
    }
    // The linked device's quick way for the bytes after the one it answers now (QuickWay).
    void quickWayFound(const QuickWay& q) { setQuickWay(q); }
    void unlink(const void* context) {  // the link of `context`, if it is the one
        if (linkContext_ == context) link(nullptr, nullptr, nullptr);
    }
    void busClockChanged() { rateChanged(); }  // the bus divider changed
    uint32_t linked(uint32_t mosi, int bits) { return linked(mosi, bits, bitCycles()); }
    uint32_t linked(uint32_t mosi, int bits, Cycle bit) {
        if (bits == 8 && byte_) return linkedByte(mosi, bit);
        return link_ ? link_(linkContext_, mosi, bits, bit) : bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1u;
    }
    // A connection here stands in front of the linked device and answers in its place (it
    // may pass the word on with `linked`).
    NoticingSignal<uint32_t(uint32_t mosi, int bits)> device{watching, this};
    // The frame-sync input's first rising edge at or after a time (kNever: none to come).
    Signal<Cycle(Cycle from)> nextFrameSync;
    Signal<void(Cycle at)> burstStarting;  // a framed burst starts at `at`
    // The usual wiring of both (the board's), called directly: taken only while the signal
    // has no connection, given back by the one that took it. A connection made to
    // `nextFrameSync` later answers in its place; one made to `burstStarting` is called after it.
    using FrameSyncAnswer = Cycle (*)(void* who, Cycle from);
    using BurstStartListener = void (*)(void* who, Cycle at);
    bool answerFrameSync(FrameSyncAnswer fn, void* who) { return syncDirect_.take(fn, who, nextFrameSync.connected()); }
    bool listenBurstStarts(BurstStartListener fn, void* who) {
        return startDirect_.take(fn, who, burstStarting.connected());
    }
    void unlistenFrameSync(const void* who) {
        syncDirect_.release(who);
        startDirect_.release(who);
    }
    // Every word a plain master shifted out: (time of its first bit, cycles per bit, bits, word).
    NoticingSignal<void(Cycle at, Cycle bit, int bits, uint32_t word)> wordOut{watching, this};
    // The words of a framed burst, back to back from the first bit of the first at `at`:
    // told after the transmit events that took them in, in one or more pieces.
    Signal<void(Cycle at, Cycle bit, int bits, std::span<const uint32_t> words)> burstOut;
    // The usual one listener of `burstOut` (the display), called directly before the
    // signal's connections: taken only while the signal has none (so the calls keep the
    // order of connecting), given back by the one that took it.
    using BurstListener = void (*)(void* who, Cycle at, Cycle bit, int bits, std::span<const uint32_t> words);
    bool listenBursts(BurstListener fn, void* who) { return burstDirect_.take(fn, who, burstOut.connected()); }
    void unlistenBursts(const void* who) { burstDirect_.release(who); }
    // Who may answer a framed burst's transmit events at once (the chip's DMA): it does the
    // events one after another for as long as each is sure to end with just one word written
    // into SPIxBUF and nothing else seen outside, puts those words into `words` and returns
    // how many (at most `room`). The first event it is not sure of it leaves undone; one
    // sure to do nothing but set the flag it does too, and sets `last`.
    struct BurstFeed {
        size_t (*fn)(void* context, uint32_t* words, size_t room, bool& last) = nullptr;
        void* context = nullptr;
    };
    void feedBursts(BurstFeed feed) { feed_ = feed; }  // none: every event taken alone
    BurstFeed burstFeed() const { return feed_; }
    // Every word a plain master exchanged: what went out, what came back.
    NoticingSignal<void(uint32_t mosi, uint32_t miso, int bits)> exchanged{watching, this};
    void disconnectAll() {
        link(nullptr, nullptr, nullptr);
        device.disconnectAll();
        nextFrameSync.disconnectAll();
        burstStarting.disconnectAll();
        syncDirect_.clear();
        startDirect_.clear();
        wordOut.disconnectAll();
        burstOut.disconnectAll();
        burstDirect_.clear();
        exchanged.disconnectAll();
    }

    // The host core's accesses to SPI2 made in place (platform/sfr.h) pass this on: the
    // exchanges whose time has come complete.
    void settleExchanges() { settle(); }

private:
    bool framedExternalSync() const { return (con_ & (SPI_FRMEN | SPI_FRMSYNC)) == (SPI_FRMEN | SPI_FRMSYNC); }
    void bufferWritten(uint32_t value);  // a word into the transmit buffer
    [[gnu::always_inline]] inline void askFrameSync();  // schedules the burst at the next frame sync
    void startBurstAt(Cycle t);
    static void onBurst(void* self);
    void runBurst(Cycle t);
    [[gnu::always_inline]] inline void tellBurst(Cycle& at, Cycle bit, int bits);  // and moves `at` past the words told
    void settle();                                   // completes a plain exchange whose time has come
    void startExchange(Cycle t);
    void startObservedExchange(Cycle t);
    bool watchedNow();  // and clears watched_ where nobody is
    // A connection made to the plain exchange's signals (device, wordOut, exchanged): somebody
    // may be watching, so the channel looks at those signals again.
    static void watching(void* spi) {
        Spi& s = *static_cast<Spi*>(spi);
        s.watched_ = true;
        s.directChanged();
    }

    int txIrq_;
    Slot slot_;
    InterruptSink& irqs_;  // the transmit buffer emptying (a word into the shifter) raises txIrq_
    BurstFeed feed_;
    DirectListener<BurstListener, void*> burstDirect_;
    DirectListener<FrameSyncAnswer, void*> syncDirect_;
    DirectListener<BurstStartListener, void*> startDirect_;
    // Words of the burst under way not yet told; a feed writes its words straight in.
    static constexpr size_t kFeedWords = 64, kBurstWords = 2 * kFeedWords;
    uint32_t burst_[kBurstWords];
    size_t burstSize_ = 0;
};

// A plain exchange of the word in the transmit buffer, from t. With nobody watching or
// standing in front of the device, the linked device alone (as the host core's in-place
// buffer write does it, platform/sfr.h).
inline void Spi::startExchange(Cycle t) {
    if (watched_ && watchedNow()) return startObservedExchange(t);
    const int bits = wordBits();
    const Cycle bit = bitCycles();
    rxShift_ = linked(txb_, bits, bit);
    exchangeUntil(t + bit * Cycle(bits));
}

}  // namespace sim
