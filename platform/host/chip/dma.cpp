#include "chip/dma.h"

#include <algorithm>
#include <cstring>

#include "chip/interrupt_controller.h"
#include "platform/fields.h"
#include "platform/sfr.h"

namespace sim {

namespace {
// Register offsets from DMACON, and of a channel's registers from its DCHxCON.
constexpr uint32_t kDMACON = 0;
constexpr uint32_t kECON = DCH0ECON.addr - DCH0CON.addr, kINT = DCH0INT.addr - DCH0CON.addr;  // (kCON: Dma's)
constexpr uint32_t kDSA = DCH0DSA.addr - DCH0CON.addr;  // (a channel's source address: Dma::kSSA)
constexpr uint32_t kSSIZ = DCH0SSIZ.addr - DCH0CON.addr, kDSIZ = DCH0DSIZ.addr - DCH0CON.addr;
constexpr uint32_t kSPTR = DCH0SPTR.addr - DCH0CON.addr, kDPTR = DCH0DPTR.addr - DCH0CON.addr;
constexpr uint32_t kCSIZ = DCH0CSIZ.addr - DCH0CON.addr, kCPTR = DCH0CPTR.addr - DCH0CON.addr;
constexpr uint32_t kDAT = DCH0DAT.addr - DCH0CON.addr;
constexpr uint32_t kCHCCIF = 1u << 2, kCHBCIF = 1u << 3;  // DCHxINT: cell done, block done
constexpr uint32_t kRegisters = Bus::kSfrBase;            // physical addresses from here are registers
}  // namespace
// The size registers are 8 bits wide on this chip: sizeOf (dma.h) makes 0 256 bytes.

static_assert(DCH0CON.addr - DMACON.addr == 0x60 && DCH1CON.addr - DCH0CON.addr == 0xC0 &&
              DCH0SSA.addr - DCH0CON.addr == 0x30);

void Dma::reset() {
    dmacon_ = 0;
    starts_ = 0;
    plan_.valid = false;
    pagePhys_ = kNoPage;
    for (Channel& c : ch_) c = Channel{};
    for (uint64_t& b : startBit_) b = 0;
}

uint32_t Dma::read(uint32_t off) {
    if (off < kDCH0) return off == kDMACON ? dmacon_ : 0u;
    uint32_t n = (off - kDCH0) / kStride, reg = (off - kDCH0) % kStride;
    if (n >= kChannels) return 0;
    const Channel& c = ch_[n];
    switch (reg) {
        case kCON: return c.con;
        case kECON: return c.econ;
        case kINT: return c.intr;
        case kSSA: return c.ssa;
        case kDSA: return c.dsa;
        case kSSIZ: return c.ssiz;
        case kDSIZ: return c.dsiz;
        case kSPTR: return c.sptr;
        case kDPTR: return c.dptr;
        case kCSIZ: return c.csiz;
        case kCPTR: return c.moved % sizeOf(c.csiz);
        case kDAT: return c.dat;
        default: return 0;
    }
}

void Dma::write(uint32_t off, uint32_t value) {
    if (off < kDCH0) {
        if (off == kDMACON) {
            dmacon_ = value;
            startsChanged();
        }
        return;
    }
    uint32_t n = (off - kDCH0) / kStride, reg = (off - kDCH0) % kStride;
    if (n >= kChannels) return;
    Channel& c = ch_[n];
    switch (reg) {
        case kCON: controlWritten(int(n), value); break;
        case kECON:
            c.econ = value;
            refreshStart(int(n));
            startsChanged();
            break;
        case kINT: c.intr = value; break;
        case kSSA: c.sourceSet(value); break;
        case kDSA:
            c.dsa = value;
            c.dptr = 0;
            c.moved = 0;
            break;
        case kSSIZ:
            c.ssiz = uint8_t(value);
            c.sourceFound = false;
            break;
        case kDSIZ: c.dsiz = uint8_t(value); break;
        case kCSIZ: c.csiz = uint8_t(value); break;
        case kDAT: c.dat = value; break;
        default: break;
    }
}

// A read has no side effects here: the register as read, changed and written back (a
// channel's control register without decoding it twice).
void Dma::modify(uint32_t off, uint32_t op, uint32_t bits) { modifyControl(off, op, bits); }

void Dma::modifyOther(uint32_t off, uint32_t op, uint32_t bits) { write(off, companion(read(off), op, bits)); }

void Dma::startsChanged() {
    uint64_t mask = startMask();
    bool tell = ((mask ^ starts_) & watched_) != 0;
    starts_ = mask;
    if (tell) {
        ++told_;
        startEventsChanged();
    }
}

bool Dma::startsOn(int irq) const { return irq >= 0 && irq < 64 && (starts_ >> irq) & 1u; }

void Dma::startChannels(int irq) {
    if (!(dmacon_ & DMA_ON) || (dmacon_ & DMA_SUSPEND)) return;
    // The channels this event starts are decided before any of them moves a cell: one
    // that a chain enables now waits for the next event.
    unsigned start = 0;
    for (int n = 0; n < kChannels; ++n) {
        const Channel& c = ch_[n];
        if ((c.con & CH_EN) && (c.econ & CH_SIRQEN) && int((c.econ >> 8) & 0xFFu) == irq) start |= 1u << n;
    }
    for (int n = 0; start; ++n, start >>= 1)
        if (start & 1u) transferCell(n);
}

// Memory reached as one piece is that memory byte for byte, so a block within a page found
// whole is in it (the line buffer's rows, each block a row further on).
const uint8_t* Dma::lookUpPage(uint32_t phys, uint32_t bytes) {
    if (!memory_ || phys >= kRegisters) return nullptr;
    const uint32_t base = phys & ~(kPage - 1);
    if (phys - base + bytes <= kPage)
        if (const uint8_t* page = memory_->at(base, kPage)) {
            pagePhys_ = base;
            pageHost_ = page;
            return page + (phys - base);
        }
    return memory_->at(phys, bytes);
}

void Dma::transferCell(int n) {
    Channel& c = ch_[n];
    uint32_t ssz = sizeOf(c.ssiz), dsz = sizeOf(c.dsiz), csz = sizeOf(c.csiz);
    // The usual case, a word from memory into a register, goes in one piece.
    if (csz == 4 && c.ssa + c.sptr < kRegisters && c.sptr + 4 <= ssz && c.dsa >= kRegisters) {
        const uint8_t* block = sourceBlock(c);
        const uint8_t* p = block ? block + c.sptr : memory_ ? memory_->at(c.ssa + c.sptr, 4) : nullptr;
        uint32_t word = 0;
        if (p) std::memcpy(&word, p, 4);
        c.sptr = (c.sptr + 4) % ssz;
        bus_.write(c.dsa + c.dptr, word);
        c.dptr = (c.dptr + 4) % dsz;
        c.moved += 4;
        flag(n, kCHCCIF);
        if (c.moved >= std::max(ssz, dsz)) blockDone(n);
        return;
    }
    uint8_t cell[256];
    for (uint32_t i = 0; i < csz; ++i) {
        uint32_t src = c.ssa + c.sptr;
        if (src >= kRegisters) {
            cell[i] = uint8_t(bus_.read(src & ~3u) >> (8 * (src & 3u)));
        } else {
            const uint8_t* p = memory_ ? memory_->at(src, 1) : nullptr;
            cell[i] = p ? *p : 0;
        }
        c.sptr = (c.sptr + 1) % ssz;
    }
    // Writes into a register go as one word per cell; into memory byte by byte.
    uint32_t dst = c.dsa + c.dptr;
    if (dst >= kRegisters) {
        uint32_t word = 0;
        for (uint32_t i = 0; i < csz && i < 4; ++i) word |= uint32_t(cell[i]) << (8 * i);
        bus_.write(dst, word);
        c.dptr = (c.dptr + csz) % dsz;
    } else {
        for (uint32_t i = 0; i < csz; ++i) {
            uint8_t* p = memory_ ? memory_->at(c.dsa + c.dptr, 1) : nullptr;
            if (p) *p = cell[i];
            c.dptr = (c.dptr + 1) % dsz;
        }
    }
    c.moved += csz;
    flag(n, kCHCCIF);
    if (c.moved >= std::max(ssz, dsz)) blockDone(n);
}

void Dma::blockDone(int n) {
    Channel& c = ch_[n];
    c.moved = c.sptr = c.dptr = 0;
    flag(n, kCHBCIF);
    if (!(c.con & CH_AEN)) {
        c.con &= ~CH_EN;
        startBit_[n] = 0;
    }
    // Channels chained to this one start: CHCHNS = 0 follows the channel above it in
    // natural priority (n - 1, so channel n + 1 follows n), CHCHNS = 1 the one below it.
    for (const int j : {n + 1, n - 1})
        if (j >= 0 && j < kChannels) {
            const uint32_t con = ch_[j].con;
            if ((con & (CH_CHN | CH_EN)) == CH_CHN && bool(con & CH_CHNS) == (j < n)) {
                ch_[j].con |= CH_EN;
                refreshStart(j);
            }
        }
    startsChanged();
}

// A feed from the state a feed before it started from (its plan) goes as that one went:
// its words from the same places of the blocks (found again: the source addresses may
// differ), the state it left. Otherwise event by event, kept as the plan for next time.
size_t Dma::feed(int irq, uint32_t dst, uint32_t* words, size_t room, bool& last) {
    if (size_t done; plan_.valid && samePlanState(plan_, irq, dst, room) && replay(words, done, last)) return done;
    if (!plans_) return feedEvents(irq, dst, words, room, last, nullptr);
    Plan& p = plan_;
    p.irq = irq;
    p.dst = dst;
    p.room = room;
    p.dmacon = dmacon_;
    for (int n = 0; n < kChannels; ++n) p.before[n] = ch_[n];
    p.checks = 0;
    p.checkCount = 0;
    p.moveCount = 0;
    p.valid = true;  // until the feed does what a plan cannot say
    const unsigned told = told_;
    p.done = feedEvents(irq, dst, words, room, last, &p);
    p.last = last;
    if (told_ != told) p.valid = false;  // a watched start event changed: not to be done quietly
    p.changed = 0;
    for (int n = 0; n < kChannels; ++n) {
        p.after[n] = ch_[n];
        p.startBitAfter[n] = startBit_[n];
        if (std::memcmp(&p.after[n], &p.before[n], sizeof(Regs)) != 0) p.changed |= 1u << n;
    }
    p.startsAfter = starts_;
    return p.done;
}

size_t Dma::feedEvents(int irq, uint32_t dst, uint32_t* words, size_t room, bool& last, Plan* record) {
    size_t done = 0;
    last = false;
    auto move = [&](int n, uint32_t from, uint32_t count) {
        if (!record) return;
        if (record->moveCount == Plan::kMoves) {
            record->valid = false;
            return;
        }
        record->moves[record->moveCount++] = {n, from, count, done};
    };
    while (done < room) {
        if (!startsOn(irq) || (dmacon_ & DMA_SUSPEND)) {  // this event starts nothing
            last = true;
            return done;
        }
        int n = -1;  // the one channel the event starts
        for (int k = 0; k < kChannels; ++k)
            if (startBit_[k] == 1ull << irq) {
                if (n >= 0) return done;
                n = k;
            }
        Channel& c = ch_[n];
        const uint32_t ssz = sizeOf(c.ssiz), dsz = sizeOf(c.dsiz), bigger = std::max(ssz, dsz);
        if (sizeOf(c.csiz) != 4 || c.dsa + c.dptr != dst || (c.intr >> 16) & kCHCCIF) return done;
        // What follows depends on the source address: a plan holds while the block is whole.
        if (record) {
            if (!wholeBlock(c)) {
                record->valid = false;
            } else if (!(record->checks & 1u << n)) {
                record->checks |= 1u << n;
                record->checked[record->checkCount] = n;
                record->blockBytes[record->checkCount++] = sizeOf(c.ssiz);
            }
        }
        if (c.ssa >= kRegisters) return done;
        const uint8_t* block = sourceBlock(c);
        // With a one-word destination and the source words ahead in one piece of memory,
        // the cells up to the end of the block go at once.
        const uint32_t cells = c.moved + 4 >= bigger ? 1 : (bigger - c.moved + 3) / 4;
        if (block && dsz == 4 && c.sptr + 4 * cells <= ssz && c.ssa + ssz <= kRegisters) {
            const bool ends = cells <= room - done;
            if (ends && ((c.intr >> 16) & kCHBCIF)) return done;  // it would interrupt
            const uint32_t k = ends ? cells : uint32_t(room - done);
            std::memcpy(words + done, block + c.sptr, 4 * size_t(k));
            move(n, c.sptr, k);
            done += k;
            c.sptr = c.sptr + 4 * k == ssz ? 0 : c.sptr + 4 * k;
            c.moved += 4 * k;
            c.intr |= kCHCCIF;
            if (ends) blockDone(n);
            continue;
        }
        // Otherwise one cell, if it is a whole word from memory.
        if (c.sptr + 4 > ssz || c.ssa + c.sptr >= kRegisters) return done;
        const bool ends = c.moved + 4 >= bigger;
        if (ends && ((c.intr >> 16) & kCHBCIF)) return done;
        const uint8_t* p = block ? block + c.sptr : memory_ ? memory_->at(c.ssa + c.sptr, 4) : nullptr;
        uint32_t word = 0;
        if (p) std::memcpy(&word, p, 4);
        move(n, c.sptr, 1);
        c.sptr = (c.sptr + 4) % ssz;
        c.dptr = (c.dptr + 4) % dsz;
        c.moved += 4;
        c.intr |= kCHCCIF;
        words[done++] = word;
        if (ends) blockDone(n);
    }
    return done;
}

}  // namespace sim
