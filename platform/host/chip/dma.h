// The DMA controller with channels 0..3, started by interrupt events. It moves cells
// between memory (through the Memory the core attached) and registers (through the bus).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "chip/bus.h"
#include "chip/core.h"
#include "chip/interrupt_controller.h"
#include "chip/signal.h"
#include "platform/fields.h"

namespace sim {

// Up to 16 words copied without a call: two overlapping copies of a fixed size (the
// blocks of a picture line are 2, 8 and 11 words); more by memcpy. The two may not overlap.
inline void copyWords(uint32_t* to, const void* from, size_t n) {
    const auto* s = static_cast<const uint8_t*>(from);
    auto* d = reinterpret_cast<uint8_t*>(to);
    const size_t bytes = 4 * n;
    if (n >= 8 && n <= 16) {
        std::memcpy(d, s, 32);
        std::memcpy(d + bytes - 32, s + bytes - 32, 32);
    } else if (n >= 4 && n < 8) {
        std::memcpy(d, s, 16);
        std::memcpy(d + bytes - 16, s + bytes - 16, 16);
    } else if (n >= 2 && n < 4) {
        std::memcpy(d, s, 8);
        std::memcpy(d + bytes - 8, s + bytes - 8, 8);
    } else if (n == 1) {
        std::memcpy(d, s, 4);
    } else if (n > 16) {
        std::memcpy(d, s, bytes);
    }
}

class Dma final : public Device {
public:
    Dma(Bus& bus, InterruptSink& irqs) : bus_(bus), irqs_(irqs) {}
    void reset() override;
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void modify(uint32_t offset, uint32_t op, uint32_t bits) override;  // as Device's, without its turns
    // A companion store (op: CLR 4, SET 8, INV 12) to a channel's control register, the line
    // interrupt's chain start, without decoding the address (modify() is this); others as the
    // register read, changed and written back.
    void modifyControl(uint32_t offset, uint32_t op, uint32_t bits) {
        if (const int n = channelAt(offset, kCON); n >= 0) [[likely]]
            return controlWritten(n, companion(ch_[n].con, op, bits));
        modifyOther(offset, op, bits);
    }
    // A store to a channel's source address (the line interrupt's row) without decoding the
    // address; others as write() takes them.
    void writeStraight(uint32_t offset, uint32_t value) {
        if (const int n = channelAt(offset, kSSA); n >= 0) [[likely]]
            return ch_[n].sourceSet(value);
        write(offset, value);
    }

    void attach(Memory& memory) {
        memory_ = &memory;
        for (Channel& c : ch_) c.sourceFound = false;
        plan_.valid = false;
        pagePhys_ = kNoPage;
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
    // Whether a feed that starts from the state a feed before it started from is done again
    // from that one's plan (on by default; off: each feed goes event by event).
    void planFeeds(bool on) {
        plans_ = on;
        plan_.valid = false;
    }

    // Whether enabled channels wait for one of the events in `watchStartsOf` changed.
    Signal<void()> startEventsChanged;
    void watchStartsOf(uint64_t irqMask) {
        watched_ = irqMask;
        plan_.valid = false;
    }
    void disconnectAll() { startEventsChanged.disconnectAll(); }

    static constexpr int kChannels = 4;
    // Register offsets from DMACON: the first channel's registers, one channel's from the next;
    // a channel's control register and source address from its first.
    static constexpr uint32_t kDCH0 = 0x60, kStride = 0xC0, kCON = 0, kSSA = 0x30;

private:
    // What a feed reads and changes of a channel, its source address aside (the size
    // registers are 8 bits wide; the spare byte stays 0).
    struct Regs {
        uint32_t con = 0, econ = 0, intr = 0, dsa = 0, sptr = 0, dptr = 0, moved = 0;
        uint8_t ssiz = 0, dsiz = 0, csiz = 0, spare = 0;
    };
    struct Channel : Regs {
        uint32_t ssa = 0, dat = 0;
        // The source block in memory, looked up at the first word moved from it (null: it is
        // not one piece of memory, and each cell is looked up alone).
        const uint8_t* source = nullptr;
        bool sourceFound = false;
        void sourceSet(uint32_t value) {  // DCHxSSA written: the transfer starts again there
            ssa = value;
            sptr = 0;
            moved = 0;
            sourceFound = false;
        }
    };
    // The channel whose register `reg` (an offset from its control register) is at `offset`
    // from DMACON; -1 where no channel's is.
    static int channelAt(uint32_t offset, uint32_t reg) {
        const uint32_t n = (offset - kDCH0) / kStride;
        return offset >= kDCH0 && n < kChannels && offset == kDCH0 + n * kStride + reg ? int(n) : -1;
    }
    // A companion store's value: CLR (4), SET (8) or INV (12) of `bits` in `old`.
    static uint32_t companion(uint32_t old, uint32_t op, uint32_t bits) {
        return op == 8 ? old | bits : op == 4 ? old & ~bits : old ^ bits;
    }
    [[gnu::noinline]] void modifyOther(uint32_t offset, uint32_t op, uint32_t bits);  // read, changed, written back
    // DCHxCON written: the channel's start event may change.
    void controlWritten(int n, uint32_t value) {
        ch_[n].con = value & 0x1F7u;
        refreshStart(n);
        startsChanged();
    }
    // A feed as it went from the channels' state `before`: its moves of words from source
    // blocks and the state it left. The same feed from the same state goes the same way,
    // whatever the source addresses, as long as the blocks it looked at (`checks`) are
    // again in one piece of memory below the registers: it is done again from the plan.
    struct Plan {
        static constexpr int kMoves = 8;
        bool valid = false;
        int irq = -1;
        uint32_t dst = 0;
        size_t room = 0, done = 0;
        bool last = false;
        uint32_t dmacon = 0;
        Regs before[kChannels], after[kChannels];
        uint64_t startBitAfter[kChannels] = {}, startsAfter = 0;
        unsigned checks = 0;   // bit n: channel n's block
        unsigned changed = 0;  // bit n: channel n's state after is not its state before
        // The blocks looked at in the order they were (channel, size in bytes as its SSIZ before).
        int checkCount = 0;
        int checked[kChannels] = {};
        uint32_t blockBytes[kChannels] = {};
        struct Move {
            int n;
            uint32_t from, words;
            size_t at;  // into the feed's words
        } moves[kMoves];
        int moveCount = 0;
    };
    // The feed done again from the plan, where the plan's blocks are whole once more (false:
    // nothing done). The state is the plan's state before. (Locals throughout: the words
    // copied may alias nothing the plan holds, but the compiler cannot know.)
    bool replay(uint32_t* words, size_t& done, bool& last) {
        const Plan& p = plan_;
        const uint8_t* blocks[kChannels];
        for (int i = 0, k = p.checkCount; i < k; ++i) {
            const int n = p.checked[i];
            Channel& c = ch_[n];
            const uint8_t* b = sourceBlock(c);
            if (!b || c.ssa + p.blockBytes[i] > kRegisterBase) [[unlikely]]
                return false;
            blocks[n] = b;
        }
        for (const Plan::Move *mv = p.moves, *end = mv + p.moveCount; mv != end; ++mv) {
            const Plan::Move m = *mv;
            copyWords(words + m.at, blocks[m.n] + m.from, m.words);
        }
        for (unsigned m = p.changed; m; m &= m - 1) {
            const int n = __builtin_ctz(m);
            static_cast<Regs&>(ch_[n]) = p.after[n];
            startBit_[n] = p.startBitAfter[n];
        }
        starts_ = p.startsAfter;
        last = p.last;
        done = p.done;
        return true;
    }
    // The feed's way one event at a time; `record`: as a plan.
    size_t feedEvents(int irq, uint32_t dst, uint32_t* words, size_t room, bool& last, Plan* record);
    bool samePlanState(const Plan& p, int irq, uint32_t dst, size_t room) const {
        if (p.irq != irq || p.dst != dst || p.room != room || p.dmacon != dmacon_) return false;
        // 32 bytes a channel: two pairs of pairs of words, compared without branches.
        static_assert(sizeof(Regs) == 32);
        using Pairs = uint64_t __attribute__((vector_size(16)));
        Pairs diff = {0, 0};
        for (int n = 0; n < kChannels; ++n) {
            const auto* a = reinterpret_cast<const uint8_t*>(static_cast<const Regs*>(&ch_[n]));
            const auto* b = reinterpret_cast<const uint8_t*>(&p.before[n]);
            Pairs a0, a1, b0, b1;
            std::memcpy(&a0, a, 16), std::memcpy(&a1, a + 16, 16);
            std::memcpy(&b0, b, 16), std::memcpy(&b1, b + 16, 16);
            diff |= (a0 ^ b0) | (a1 ^ b1);
        }
        return (diff[0] | diff[1]) == 0;
    }
    // A channel's block is one piece of memory below the registers (the feed's usual case).
    const uint8_t* wholeBlock(Channel& c) {
        const uint8_t* b = sourceBlock(c);
        return b && c.ssa + sizeOf(c.ssiz) <= kRegisterBase ? b : nullptr;
    }
    static uint32_t sizeOf(uint32_t field) { return (field & 0xFFu) ? (field & 0xFFu) : 256u; }  // 0: 256 bytes
    static constexpr uint32_t kRegisterBase = Bus::kSfrBase;  // physical addresses from here are registers
    Plan plan_;
    bool plans_ = true;
    unsigned told_ = 0;  // startEventsChanged calls, to see whether a feed made one
    void startChannels(int irq);
    // A block in memory is looked up once: its bytes lie in one piece of memory or not at all.
    const uint8_t* sourceBlock(Channel& c) {
        if (!c.sourceFound) [[unlikely]] {
            c.source = lookUp(c.ssa, sizeOf(c.ssiz));
            c.sourceFound = true;
        }
        return c.source;
    }
    const uint8_t* lookUp(uint32_t phys, uint32_t bytes) {  // memory_->at, a page kept
        if (const uint32_t into = phys - pagePhys_;
            memory_ && phys < kRegisterBase && into < kPage && bytes <= kPage - into)
            return pageHost_ + into;
        return lookUpPage(phys, bytes);
    }
    const uint8_t* lookUpPage(uint32_t phys, uint32_t bytes);
    // The page of memory a block was last found in, as one piece (kNoPage: none): blocks
    // within it need no look-up.
    static constexpr uint32_t kPage = 4096, kNoPage = 0u - kPage;
    uint32_t pagePhys_ = kNoPage;
    const uint8_t* pageHost_ = nullptr;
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
