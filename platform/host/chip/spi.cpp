#include "chip/spi.h"

#include <algorithm>

#include "platform/sfr.h"

namespace sim {

namespace {
// Register offsets from SPIxCON.
constexpr uint32_t kSPIxCON = 0, kSPIxSTAT = SPI1STAT.addr - SPI1CON.addr;
constexpr uint32_t kSPIxBUF = SPI1BUF.addr - SPI1CON.addr, kSPIxBRG = SPI1BRG.addr - SPI1CON.addr;
}  // namespace

void Spi::reset() {
    con_ = brg_ = 0;
    stat_ = SPI_TBE;  // both buffers empty
    burstPending_ = inBurst_ = false;
    txb_ = rxb_ = rxShift_ = 0;
    busyUntil_ = 0;
    completeAt_ = kNever;
    directChanged();
    rateChanged();  // and counts the change
}

void Spi::settle() {
    // A plain exchange: the word in flight completes, the next one queued starts.
    while (exchanging() && now >= busyUntil_) {
        exchangeReceived();
        if (txFull()) {
            Cycle t = busyUntil_;
            setTxFull(false);
            directChanged();
            startExchange(t);
        }
    }
    if (exchanging()) completeAt_ = busyUntil_;  // where a burst moved the end on
}

bool Spi::watchedNow() {
    watched_ = device.connected() || exchanged.connected() || wordOut.connected();
    directChanged();
    return watched_;
}

void Spi::startObservedExchange(Cycle t) {
    const uint32_t out = txb_;
    const int bits = wordBits();
    const Cycle bit = bitCycles();
    rxShift_ = device.connected() ? device.callOr(bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1u, out, bits)
                                  : linked(out, bits, bit);
    exchanged(out, rxShift_, bits);
    exchangeUntil(t + bit * Cycle(bits));
    wordOut(t, bit, bits, out);
}

uint32_t Spi::read(uint32_t off) {
    settle();
    switch (off) {
        case kSPIxCON: return con_;
        case kSPIxSTAT: {
            uint32_t stat = stat_;
            if (exchanging() || now < busyUntil_) stat |= SPI_BUSY;
            return stat;
        }
        case kSPIxBUF: {
            uint32_t v = rxb_;
            setRxFull(false);
            return v;
        }
        case kSPIxBRG: return brg_;
        default: return 0;
    }
}

// The status of a plain exchange does not change before the exchange ends.
Cycle Spi::stableUntil(uint32_t off) { return off == kSPIxSTAT && exchanging() ? busyUntil_ : 0; }

uint32_t Spi::peek(uint32_t off) {
    if (off == kSPIxBUF) return rxb_;
    return read(off);
}

void Spi::write(uint32_t off, uint32_t value) {
    settle();
    switch (off) {
        case kSPIxCON: {
            bool wasOn = on();
            con_ = value;
            directChanged();
            ++linkChanges;
            if (wasOn && !on()) {  // switching off empties the buffers
                setTxFull(false);
                setRxFull(false);
                burstPending_ = false;
                exchangeEnded();
                cancel(slot_);
            }
            break;
        }
        case kSPIxSTAT: stat_ &= (value & SPI_ROV) | ~SPI_ROV; break;
        case kSPIxBUF: bufferWritten(value); break;
        case kSPIxBRG:
            brg_ = value & 0x1FFu;
            rateChanged();
            break;
        default: break;
    }
}

void Spi::bufferWritten(uint32_t value) {
    if (!on()) return;
    if (txFull()) {  // overwrites the waiting word, as an unchecked write would
        txb_ = value;
        return;
    }
    txb_ = value;
    setTxFull(true);
    directChanged();
    if (inBurst_) return;
    if (framedExternalSync()) {
        if (!burstPending_ && now >= busyUntil_) askFrameSync();
    } else if (!exchanging()) {
        setTxFull(false);
        directChanged();
        startExchange(now);
    }
}

// Words wait for the next rising edge of the frame-sync input.
void Spi::frameSyncChanged() {
    if (framedExternalSync() && txFull() && !inBurst_) askFrameSync();
}

// Framed with an external sync, a word waiting, no burst under way.
inline void Spi::askFrameSync() {
    const Cycle from = std::max(now, busyUntil_);
    const FrameSyncAnswer direct = syncDirect_.fn();
    Cycle t = direct ? direct(syncDirect_.who(), from) : kNever;
    if (nextFrameSync.connected()) t = nextFrameSync.callOr(t, from);  // a connection answers in its place
    if (t == kNever) {
        burstPending_ = false;
        cancel(slot_);
        return;
    }
    startBurstAt(t);
}

void Spi::startBurstAt(Cycle t) {
    burstPending_ = true;
    schedule(slot_, t, &Spi::onBurst, this);
}

void Spi::onBurst(void* self) {
    Spi* s = static_cast<Spi*>(self);
    s->burstPending_ = false;
    if (const BurstStartListener f = s->startDirect_.fn()) f(s->startDirect_.who(), eventTime);
    s->burstStarting(eventTime);
    s->runBurst(eventTime);
}

// The words shift out back to back for as long as the transmit buffer is refilled in
// time; each move into the shift register is a transmit-buffer-empty event (DMA start).
// Events the feed answers at once show nothing outside; before any other, the listeners
// hear of the words so far, as they would have word by word.
void Spi::runBurst(Cycle t) {
    inBurst_ = true;
    const Cycle bit = bitCycles();
    const int bits = wordBits();
    burstSize_ = 0;
    while (txFull()) {
        const uint32_t word = txb_;
        setTxFull(false);
        if (feed_.fn && on() && !exchanging()) {
            if (burstSize_ + 1 + kFeedWords > kBurstWords) tellBurst(t, bit, bits);
            bool last = false;
            const size_t n = feed_.fn(feed_.context, burst_ + burstSize_ + 1, kFeedWords, last);
            if (n > 0 || last) {  // the events of `word` and of the fed words but the last are done
                burst_[burstSize_] = word;
                burstSize_ += 1 + n;
                if (!last) {  // the last fed word waits in the buffer for its event
                    txb_ = burst_[--burstSize_];
                    setTxFull(true);
                }
                continue;
            }
        }
        tellBurst(t, bit, bits);
        irqs_.interrupt(txIrq_);
        burst_[burstSize_++] = word;
    }
    tellBurst(t, bit, bits);
    busyUntil_ = t;
    inBurst_ = false;
}

inline void Spi::tellBurst(Cycle& at, Cycle bit, int bits) {
    if (burstSize_ == 0) return;
    const std::span<const uint32_t> words(burst_, burstSize_);
    if (BurstListener f = burstDirect_.fn()) f(burstDirect_.who(), at, bit, bits, words);
    burstOut(at, bit, bits, words);
    at += bit * Cycle(bits) * burstSize_;
    burstSize_ = 0;
}

}  // namespace sim
