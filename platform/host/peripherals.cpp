/*
 * Models the chip's timers, output compares, SPI ports, DMA channels, I/O ports and system
 * registers as devices mapped at their register addresses. Most state is worked out on demand from
 * the simulated clock: a timer keeps an anchor cycle and derives its count, and an output compare
 * and an SPI port catch up to the current cycle when touched. Scheduled events exist where
 * something has to happen unasked, such as a timer interrupt or the start of a framed SPI burst.
 * Because past behaviour is derived from present settings, a write first brings the device up to
 * date and only then changes a register. Timer and compare writes make a framed SPI port plan its
 * burst again, and the burst starts DMA cells whose bus writes can refill the transmit buffer.
 */
#include "peripherals.h"

#include <algorithm>
#include <cstring>

namespace sim {

// ================================================================================ Timer
Timer::Timer(int number, uint32_t base, int irq, Slot slot) : number_(number), base_(base), irq_(irq), slot_(slot) {
    mapDevice(base, base + 0x1FF, this);
}

void Timer::reset() {
    con_ = 0;
    pr_ = 0xFFFF;
    held_ = 0;
    start_ = 0;
    flagSynced_ = 0;
    nextFlagAt_ = 0;
}

uint32_t Timer::prescale() const {
    if (number_ == 1) {
        static const uint32_t t1[4] = {1, 8, 64, 256};
        return t1[(con_ >> 4) & 3u];
    }
    static const uint32_t tx[8] = {1, 2, 4, 8, 16, 32, 64, 256};
    return tx[(con_ >> 4) & 7u];
}

Cycle Timer::tickCycles() const { return Cycle(pbDiv()) * prescale(); }

// The count is derived from the cycles since start_, not stored, while the timer runs; when off,
// held_ is the count. With a tick of 8 cycles and pr_ = 9, 100 cycles after start_ are 12 whole
// ticks, and 12 % 10 reads as 2.
uint32_t Timer::countAt(Cycle t) const {
    if (!on()) return held_;
    if (t < start_) return 0;
    return uint32_t(((t - start_) / tickCycles()) % (Cycle(pr_) + 1));
}

// For a time before the anchor this returns start_, which then lies after t, so callers still have
// to compare the edges they derive with t.
Cycle Timer::periodStartAtOrBefore(Cycle t) const {
    if (t < start_) return start_;
    Cycle p = periodCycles();
    return start_ + (t - start_) / p * p;
}

// Strictly after t: with start_ = 0 and a period of 80 cycles, t = 79 gives 80 but t = 80 gives
// 160. This lets a caller standing on a rollover ask for the following one.
Cycle Timer::nextRolloverAfter(Cycle t) const {
    if (!on()) return kNever;
    if (t < start_) return start_;
    Cycle p = periodCycles();
    return start_ + ((t - start_) / p + 1) * p;
}

// Keeps the count where it is while the settings under it change.
void Timer::rebase() {
    // Has to run before con_ or pr_ changes, since countAt() reads the prescaler and the period
    // from them. A stopped timer already has its count in held_.
    if (on()) held_ = countAt(now);
}

void Timer::busDividerChanged(uint32_t oldDiv) {
    if (!on()) return;
    // tickCycles() works with the present divider, so the count reached so far is computed from
    // the old one passed in. A count of 100 at 1 cycle per tick is then anchored 200 cycles back
    // when a tick becomes 2 cycles.
    Cycle oldTick = Cycle(oldDiv) * prescale();
    held_ = now < start_ ? 0 : uint32_t(((now - start_) / oldTick) % (Cycle(pr_) + 1));
    // The min keeps the unsigned subtraction from wrapping below cycle 0.
    start_ = now - std::min<Cycle>(now, Cycle(held_) * tickCycles());
    nextFlagAt_ = 0;
    reschedule();
}

void Timer::syncFlag() {
    // nextFlagAt_ is a shortcut past the divisions below until a rollover can be due; setting it
    // to 0 elsewhere forces the full check.
    if (!on() || now < nextFlagAt_) return;
    // Several rollovers since the last check set the flag just once, as it is a single bit.
    if (nextRolloverAfter(flagSynced_) <= now) setIrqFlagQuietly(irq_);
    flagSynced_ = now;
    nextFlagAt_ = nextRolloverAfter(now);
}

void Timer::reschedule() {
    // Only an output compare clocked by this timer needs its periods (OC3 on Timer3 must not
    // keep Timer2 ticking, which with PR2 = 0 would be an event every count).
    bool wanted = on() && (irqEnabled(irq_) || std::any_of(ocs_.begin(), ocs_.end(), [this](OutputCompare* oc) {
                               return oc->pulseMode() && &oc->timer() == this;
                           }));
    // Without an enabled interrupt or a pulse output no event is needed: syncFlag() finds the
    // rollovers when the flag is looked at.
    if (!wanted) {
        cancel(slot_);
        return;
    }
    schedule(slot_, nextRolloverAfter(now), &Timer::onPeriod, this);
}

void Timer::onPeriod(void* self) {
    Timer* t = static_cast<Timer*>(self);
    // Everything here is reckoned from the event's own cycle, so the next period is exactly one
    // period on and no delay builds up.
    Cycle at = eventTime;
    for (OutputCompare* oc : t->ocs_)
        if (oc->pulseMode() && &oc->timer() == t) oc->catchUp(at);
    // Marks this rollover as accounted for, so that syncFlag() does not raise the flag again for
    // the same one.
    t->flagSynced_ = std::max(t->flagSynced_, at);
    t->nextFlagAt_ = at + t->periodCycles();
    raiseIrq(t->irq_);
    schedule(t->slot_, at + t->periodCycles(), &Timer::onPeriod, t);
}

uint32_t Timer::read(uint32_t addr) {
    switch (addr - base_) {
        case 0x00: return con_;
        case 0x10: return countAt(now);
        case 0x20: return pr_;
        default: return 0;
    }
}
uint32_t Timer::peek(uint32_t addr) { return read(addr); }

void Timer::write(uint32_t addr, uint32_t value) {
    // Pulse edges and the interrupt flag up to now depend on the old settings, so both are settled
    // before any register changes.
    for (OutputCompare* oc : ocs_)
        if (&oc->timer() == this) oc->catchUp(now);
    syncFlag();
    uint32_t off = addr - base_;
    rebase();
    if (off == 0x00) {
        bool wasOn = on();
        con_ = value & 0xFFFFu;
        // Time spent switched off must not count as rollovers, so the flag check starts from the
        // moment of switching on.
        if (!wasOn && on()) flagSynced_ = now;
    } else if (off == 0x10) {
        // Replaces the count that rebase() has just saved; the new anchor below is computed from
        // it.
        held_ = value & 0xFFFFu;
    } else if (off == 0x20) {
        pr_ = value & 0xFFFFu;
    }
    // Re-anchor the count: it stands at held_ now.
    start_ = now - std::min<Cycle>(now, Cycle(held_) * tickCycles());
    nextFlagAt_ = 0;
    reschedule();
    // A framed SPI burst is planned from the edges of a compare output, which have just moved with
    // the timer, so its start is worked out again.
    for (OutputCompare* oc : ocs_)
        if (oc->frameSyncInput) oc->frameSyncInput->frameSyncChanged();
}

// ======================================================================== Output compare
OutputCompare::OutputCompare(int number, uint32_t base) : number_(number), base_(base) {
    mapDevice(base, base + 0x1FF, this);
}

void OutputCompare::reset() {
    con_ = r_ = rs_ = 0;
    level_ = false;
    cursor_ = 0;
}

// The time base is a control bit that can change at run time, so it is looked up on each use. For
// the same reason each compare is attached to both timers, and the timers check that it is theirs.
Timer& OutputCompare::timer() const { return (con_ & 8u) ? chip().t3 : chip().t2; }

uint32_t OutputCompare::read(uint32_t addr) {
    switch (addr - base_) {
        case 0x00: return con_;
        case 0x10: return r_;
        case 0x20: return rs_;
        default: return 0;
    }
}

void OutputCompare::write(uint32_t addr, uint32_t value) {
    // Edges before this write belong to the old compare values and mode, so they are reported
    // first.
    catchUp(now);
    switch (addr - base_) {
        case 0x00: con_ = value & 0xFFFFu; break;
        case 0x10: r_ = value; break;
        case 0x20: rs_ = value; break;
        default: break;
    }
    // Listeners get the value as written, before the 16-bit mask applied to the control register.
    for (auto& l : writeListeners) l(addr - base_, value, now);
    if (addr == base_) {  // a mode change may start or stop the timer's period events
        chip().t2.reschedule();
        chip().t3.reschedule();
    }
    if (frameSyncInput) frameSyncInput->frameSyncChanged();
}

// Continuous pulses: high from count R, low from count RS, every period of the timer.
Cycle OutputCompare::nextEdgeAtOrAfter(Cycle t, bool& rising) const {
    const Timer& tm = timer();
    // Equal compare values count as no pulse at all, so neither edge is reported.
    if (!pulseMode() || !tm.on() || r_ == rs_) return kNever;
    uint64_t counts = Cycle(tm.period()) + 1;
    Cycle tick = tm.tickCycles();
    Cycle p = tm.periodStartAtOrBefore(t);
    // Both edges of the current period may already lie before t, so the following period is
    // searched too. With 10 counts of one cycle, r_ = 2, rs_ = 5 and t = 6, the first pass finds
    // nothing and the second returns the rise at 12.
    for (int k = 0; k < 2; ++k, p += counts * tick) {
        Cycle best = kNever;
        bool bestRising = false;
        // A compare value beyond the period is never reached by the count, so it yields no edge.
        if (r_ < counts) {
            Cycle e = p + Cycle(r_) * tick;
            if (e >= t && e < best) best = e, bestRising = true;
        }
        if (rs_ < counts) {
            Cycle e = p + Cycle(rs_) * tick;
            if (e >= t && e < best) best = e, bestRising = false;
        }
        if (best != kNever) {
            rising = bestRising;
            return best;
        }
    }
    return kNever;
}

void OutputCompare::catchUp(Cycle t) {
    if (!pulseMode()) {
        // The cursor moves on even without pulses, so that a later switch to pulse mode does not
        // replay edges from the time before it.
        cursor_ = std::max(cursor_, t);
        return;
    }
    while (cursor_ < t) {
        bool rising = false;
        Cycle e = nextEdgeAtOrAfter(cursor_, rising);
        // The range is half open: an edge exactly at t is left for the next call. A caller that
        // wants it included passes t + 1, as the SPI burst does.
        if (e >= t) break;
        // Advanced before the listeners run, so a nested call does not deliver this edge twice.
        cursor_ = e + 1;
        // If only one compare value lies within the period, the same edge comes round each period;
        // the listeners hear of it just when the level changes.
        if (rising != level_) {
            level_ = rising;
            for (auto& l : edgeListeners) l(e, rising);
        }
    }
    cursor_ = std::max(cursor_, t);
}

Cycle OutputCompare::nextRiseAfter(Cycle t) const {
    // The search includes t itself. When only the falling edge lies within the period no rise ever
    // comes, and the bound on the loop ends the search.
    Cycle c = t;
    for (int i = 0; i < 4; ++i) {
        bool rising = false;
        Cycle e = nextEdgeAtOrAfter(c, rising);
        if (e == kNever) return kNever;
        if (rising) return e;
        c = e + 1;
    }
    return kNever;
}

// ================================================================================== SPI
namespace {
constexpr uint32_t kSpiRbf = 1u << 0, kSpiTbe = 1u << 3, kSpiRov = 1u << 6, kSpiBusy = 1u << 11;
}

Spi::Spi(uint32_t base, int txIrq, Slot slot) : base_(base), txIrq_(txIrq), slot_(slot) {
    mapDevice(base, base + 0x1FF, this);
}

void Spi::reset() {
    con_ = brg_ = statSticky_ = 0;
    txFull_ = burstPending_ = inBurst_ = exchanging_ = rxFull_ = false;
    txb_ = rxb_ = rxShift_ = 0;
    busyUntil_ = 0;
}

// One bit lasts 2 * (BRG + 1) peripheral bus clocks: a bus divider of 2 and BRG = 3 give 2 * 2 * 4
// = 16 cycles.
Cycle Spi::bitCycles() const { return Cycle(pbDiv()) * 2 * (Cycle(brg_ & 0x1FFu) + 1); }

void Spi::settle() {
    // A plain exchange: the word in flight completes, the next one queued starts.
    while (exchanging_ && now >= busyUntil_) {
        exchanging_ = false;
        // The unread word stays and the arriving one is lost; the overflow bit then remains set
        // until software clears it.
        if (rxFull_)
            statSticky_ |= kSpiRov;
        else {
            rxb_ = rxShift_;
            rxFull_ = true;
        }
        if (txFull_) {
            // The queued word starts when the previous one ended, not at now, so words stay back
            // to back however late this is called. The loop then checks whether that word has
            // finished as well.
            Cycle t = busyUntil_;
            txFull_ = false;
            startExchange(t);
        }
    }
}

void Spi::startExchange(Cycle t) {
    uint32_t out = txb_;
    int bits = wordBits();
    // The answer is fetched at the start but reaches rxb_ only in settle(), once the word's time
    // has passed. With no device the line reads as all ones, 0xFF for 8 bits; 32 bits are a
    // separate case because shifting a 32-bit value by 32 is undefined.
    rxShift_ = device ? device(out, bits) : (bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1u);
    exchanging_ = true;
    busyUntil_ = t + bitCycles() * Cycle(bits);
    for (auto& l : wordListeners) l(t, bitCycles(), bits, out);
}

uint32_t Spi::read(uint32_t addr) {
    settle();
    switch (addr - base_) {
        case 0x00: return con_;
        case 0x10: {
            uint32_t stat = statSticky_;
            if (!txFull_) stat |= kSpiTbe;
            if (rxFull_) stat |= kSpiRbf;
            // The time comparison covers framed bursts, which set busyUntil_ but not exchanging_.
            if (exchanging_ || now < busyUntil_) stat |= kSpiBusy;
            return stat;
        }
        case 0x20: {
            uint32_t v = rxb_;
            // Reading the buffer makes room for the next word; without it that word would count as
            // an overflow.
            rxFull_ = false;
            return v;
        }
        case 0x30: return brg_;
        default: return 0;
    }
}

// The status of a plain exchange does not change before the exchange ends.
Cycle Spi::stableUntil(uint32_t addr) { return addr - base_ == 0x10 && exchanging_ ? busyUntil_ : 0; }

uint32_t Spi::peek(uint32_t addr) {
    // Returns the received word but leaves it marked unread, unlike read().
    if (addr - base_ == 0x20) return rxb_;
    return read(addr);
}

void Spi::write(uint32_t addr, uint32_t value) {
    settle();
    switch (addr - base_) {
        case 0x00: {
            bool wasOn = on();
            con_ = value;
            if (wasOn && !on()) {  // switching off empties the buffers
                txFull_ = rxFull_ = exchanging_ = burstPending_ = false;
                cancel(slot_);
            }
            break;
        }
        // Only the overflow bit can be changed here: writing it as 0 clears it, writing 1 leaves
        // it as it was.
        case 0x10: statSticky_ &= (value & kSpiRov) | ~kSpiRov; break;
        case 0x20:
            if (!on()) break;
            if (txFull_) {  // overwrites the waiting word, as an unchecked write would
                txb_ = value;
                break;
            }
            txb_ = value;
            txFull_ = true;
            // This write comes from within runBurst(), whose loop finds txFull_ set and sends the
            // word itself.
            if (inBurst_) break;
            if (framedExternalSync()) {
                if (!burstPending_ && now >= busyUntil_) frameSyncChanged();
            } else if (!exchanging_) {
                // An idle port moves the word straight to the shift register, so the buffer is
                // free again and one more word can be queued behind it.
                txFull_ = false;
                startExchange(now);
            }
            break;
        case 0x30: brg_ = value & 0x1FFu; break;
        default: break;
    }
}

// Words wait for the next rising edge of the frame-sync input.
void Spi::frameSyncChanged() {
    if (!framedExternalSync() || !txFull_ || inBurst_) return;
    bool digital = !frameSyncPinDigital || frameSyncPinDigital();
    // A new burst cannot begin while earlier words are still shifting out.
    Cycle from = std::max(now, busyUntil_);
    Cycle t = (frameSync && digital) ? frameSync->nextRiseAfter(from) : kNever;
    if (t == kNever) {
        // No rise is in sight, but the word stays in the buffer; a later change of the timer, the
        // compare or this port gets it planned again.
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
    // Whoever watches the sync pin sees its edges up to here before the first bit.
    if (s->frameSync) s->frameSync->catchUp(eventTime + 1);
    s->runBurst(eventTime);
}

// The words shift out back to back for as long as the transmit buffer is refilled in
// time; each move into the shift register is a transmit-buffer-empty event (DMA start).
void Spi::runBurst(Cycle t) {
    // The whole burst is played out in a single event: t runs ahead of the clock and listeners
    // receive each word with its own start cycle. The flag tells write() that refills belong to
    // this loop.
    inBurst_ = true;
    Cycle bit = bitCycles();
    int bits = wordBits();
    while (txFull_) {
        uint32_t word = txb_;
        // The word is copied and the buffer marked empty before the DMA event. Otherwise the
        // refill would take the overwrite path in write(), and clearing the flag afterwards would
        // lose it.
        txFull_ = false;
        setIrqFlagQuietly(txIrq_);
        chip().dma.event(txIrq_);
        for (auto& l : wordListeners) l(t, bit, bits, word);
        t += bit * Cycle(bits);
    }
    busyUntil_ = t;
    inBurst_ = false;
}

// ================================================================================== DMA
namespace {
constexpr uint32_t kDmaBase = 0xBF883000u;
constexpr uint32_t kChBase = 0xBF883060u;
constexpr uint32_t kChStride = 0xC0u;
constexpr uint32_t kChEn = 1u << 7, kChAen = 1u << 4, kChChn = 1u << 5, kChChns = 1u << 8;
constexpr uint32_t kSirqEn = 1u << 4;
constexpr uint32_t kDmaOn = 1u << 15, kDmaSuspend = 1u << 12;
// A size field of 0 means 256 bytes; 4 means 4.
uint32_t sizeOf(uint32_t field) { return (field & 0xFFu) ? (field & 0xFFu) : 256u; }
}  // namespace

Dma::Dma() { mapDevice(kDmaBase, kDmaBase + 0x3FF, this); }

void Dma::reset() {
    dmacon_ = 0;
    for (Channel& c : ch_) c = Channel{};
}

uint32_t Dma::read(uint32_t addr) {
    if (addr < kChBase) return addr == kDmaBase ? dmacon_ : 0u;
    uint32_t n = (addr - kChBase) / kChStride, off = (addr - kChBase) % kChStride;
    if (n >= 4) return 0;
    const Channel& c = ch_[n];
    switch (off) {
        case 0x00: return c.con;
        case 0x10: return c.econ;
        case 0x20: return c.intr;
        case 0x30: return c.ssa;
        case 0x40: return c.dsa;
        case 0x50: return c.ssiz;
        case 0x60: return c.dsiz;
        case 0x70: return c.sptr;
        case 0x80: return c.dptr;
        case 0x90: return c.csiz;
        // Cells move whole, so this can be other than 0 only if the cell size was changed during a
        // block.
        case 0xA0: return c.moved % sizeOf(c.csiz);
        case 0xB0: return c.dat;
        default: return 0;
    }
}

void Dma::write(uint32_t addr, uint32_t value) {
    if (addr < kChBase) {
        if (addr == kDmaBase) dmacon_ = value;
        return;
    }
    uint32_t n = (addr - kChBase) / kChStride, off = (addr - kChBase) % kChStride;
    if (n >= 4) return;
    Channel& c = ch_[n];
    switch (off) {
        case 0x00: c.con = value & 0x1F7u; break;
        case 0x10: c.econ = value; break;
        case 0x20: c.intr = value; break;
        // A new source address restarts the source pointer and the progress of the block; the
        // destination pointer keeps its place.
        case 0x30:
            c.ssa = value;
            c.sptr = 0;
            c.moved = 0;
            break;
        case 0x40:
            c.dsa = value;
            c.dptr = 0;
            c.moved = 0;
            break;
        case 0x50: c.ssiz = value & 0xFFu; break;
        case 0x60: c.dsiz = value & 0xFFu; break;
        case 0x90: c.csiz = value & 0xFFu; break;
        case 0xB0: c.dat = value; break;
        default: break;
    }
}

void Dma::event(int irq) {
    if (!(dmacon_ & kDmaOn) || (dmacon_ & kDmaSuspend)) return;
    // The channels this event starts are decided before any of them moves a cell: one
    // that a chain enables now waits for the next event.
    unsigned start = 0;
    for (int n = 0; n < 4; ++n) {
        const Channel& c = ch_[n];
        if ((c.con & kChEn) && (c.econ & kSirqEn) && int((c.econ >> 8) & 0xFFu) == irq) start |= 1u << n;
    }
    // Lower channels go first: a mask of 0101 binary moves a cell on channel 0, then on channel 2.
    for (int n = 0; start; ++n, start >>= 1)
        if (start & 1u) transferCell(n);
}

void Dma::transferCell(int n) {
    Channel& c = ch_[n];
    uint32_t ssz = sizeOf(c.ssiz), dsz = sizeOf(c.dsiz), csz = sizeOf(c.csiz);
    // sizeOf() never exceeds 256, so the largest cell fits. The cell is read completely before any
    // of it is written.
    uint8_t cell[256];
    // The usual case, a word from memory into a register, goes in one piece.
    if (csz == 4 && c.ssa + c.sptr < 0x1F800000u && c.sptr + 4 <= ssz && c.dsa >= 0x1F800000u) {
        const void* p = hostOf(c.ssa + c.sptr, 4);
        uint32_t word = 0;
        if (p) std::memcpy(&word, p, 4);
        c.sptr = (c.sptr + 4) % ssz;
        // Addresses held by the channel are physical; the OR forms the uncached virtual address
        // the devices are mapped at, 0x1F805820 becoming 0xBF805820.
        busWrite((c.dsa + c.dptr) | 0xA0000000u, word);
        c.dptr = (c.dptr + 4) % dsz;
        c.intr |= 1u << 2;
        c.moved += 4;
        // The larger of the two sizes decides the end. A 200-byte source into a 4-byte register
        // takes 50 cells of 4, the destination pointer wrapping to 0 after each.
        if (c.moved >= std::max(ssz, dsz)) blockDone(n);
        return;
    }
    for (uint32_t i = 0; i < csz; ++i) {
        uint32_t src = c.ssa + c.sptr;
        if (src >= 0x1F800000u) {
            // Registers are read as aligned words and the wanted byte shifted down: an address
            // ending in 2 takes bits 16 to 23.
            cell[i] = uint8_t(busRead((src | 0xA0000000u) & ~3u) >> (8 * (src & 3u)));
        } else {
            const uint8_t* p = static_cast<const uint8_t*>(hostOf(src, 1));
            cell[i] = p ? *p : 0;
        }
        c.sptr = (c.sptr + 1) % ssz;
    }
    // Writes into a register go as one word per cell; into memory byte by byte.
    uint32_t dst = c.dsa + c.dptr;
    if (dst >= 0x1F800000u) {
        uint32_t word = 0;
        for (uint32_t i = 0; i < csz && i < 4; ++i) word |= uint32_t(cell[i]) << (8 * i);
        busWrite(dst | 0xA0000000u, word);
        c.dptr = (c.dptr + csz) % dsz;
    } else {
        for (uint32_t i = 0; i < csz; ++i) {
            // Looked up per byte because the pointer may wrap inside the cell. A byte with no
            // memory behind it is dropped, but the pointer still advances.
            uint8_t* p = static_cast<uint8_t*>(hostOf(c.dsa + c.dptr, 1));
            if (p) *p = cell[i];
            c.dptr = (c.dptr + 1) % dsz;
        }
    }
    c.intr |= 1u << 2;  // cell done
    c.moved += csz;
    if (c.moved >= std::max(ssz, dsz)) blockDone(n);
}

void Dma::blockDone(int n) {
    Channel& c = ch_[n];
    c.moved = c.sptr = c.dptr = 0;
    c.intr |= 1u << 3;  // block done
    // Without auto-enable the channel switches itself off after one block; with it, the next event
    // begins the block again.
    if (!(c.con & kChAen)) c.con &= ~kChEn;
    // Channels chained to this one start: CHCHNS = 0 follows the channel above it in
    // natural priority (n - 1), CHCHNS = 1 the one below it (n + 1).
    for (int j = 0; j < 4; ++j) {
        const uint32_t con = ch_[j].con;
        // For example, channel 1 with CHCHN set and CHCHNS clear is enabled when channel 0
        // finishes. A channel already running is left alone.
        if (!(con & kChChn) || (con & kChEn)) continue;
        int from = (con & kChChns) ? j + 1 : j - 1;
        if (from == n) ch_[j].con |= kChEn;
    }
}

// ================================================================================ Ports
namespace {
constexpr uint32_t kPortBase = 0xBF886000u;
}

Ports::Ports() {
    mapDevice(kPortBase, kPortBase + 0x1FF, this);
    reset();
}

void Ports::reset() {
    for (int p = 0; p < 7; ++p) {
        tris_[p] = 0xFFFFu;  // all inputs
        lat_[p] = 0;
        odc_[p] = 0;
    }
}

uint32_t Ports::read(uint32_t addr) {
    int p = int((addr - kPortBase) / 0x40);
    uint32_t off = (addr - kPortBase) % 0x40;
    if (p >= 7) return 0;
    switch (off) {
        case 0x00: return tris_[p];
        case 0x10: {
            uint32_t in = inputs ? inputs(p, now) : 0xFFFFu;
            // Output pins read back the latch and input pins the outside level, which is high when
            // no input source is installed. With tris_ = 0x00FF the low byte comes from outside
            // and the high byte from the latch.
            return ((lat_[p] & ~tris_[p]) | (in & tris_[p])) & 0xFFFFu;
        }
        case 0x20: return lat_[p];
        case 0x30: return odc_[p];
        default: return 0;
    }
}

uint32_t Ports::peek(uint32_t addr) {
    // Read-modify-write of PORT works on the latch, as LAT does.
    uint32_t off = (addr - kPortBase) % 0x40;
    if (off == 0x10) return lat_[(addr - kPortBase) / 0x40];
    return read(addr);
}

void Ports::write(uint32_t addr, uint32_t value) {
    int p = int((addr - kPortBase) / 0x40);
    uint32_t off = (addr - kPortBase) % 0x40;
    if (p >= 7) return;
    // Kept so that listeners hear of real changes only. Direction is compared separately, since a
    // pin can change between input and output while the output value stays equal.
    uint32_t before = outputs(p), trisBefore = tris_[p];
    switch (off) {
        case 0x00: tris_[p] = value & 0xFFFFu; break;
        case 0x10:
        case 0x20: lat_[p] = value & 0xFFFFu; break;
        case 0x30: odc_[p] = value & 0xFFFFu; break;
        default: break;
    }
    uint32_t after = outputs(p);
    if (after != before || tris_[p] != trisBefore)
        for (auto& l : outputListeners) l(p, before, after, now);
}

// ======================================================================= System registers
namespace {
constexpr uint32_t kOscCon = 0xBF80F000u, kDdpCon = 0xBF80F200u, kDevId = 0xBF80F220u, kSysKey = 0xBF80F230u;
constexpr uint32_t kBmxCon = 0xBF882000u, kCheCon = 0xBF884000u, kAd1Pcfg = 0xBF809060u;
}  // namespace

uint32_t SystemRegs::read(uint32_t addr) {
    switch (addr) {
        case kOscCon: return osccon_;
        case kDdpCon: return ddpcon_;
        case kDevId: return 0x00938053u;  // a PIC32MX360F512L
        case kSysKey: return 0;
        case kBmxCon: return bmxcon_;
        case kCheCon: return checon_;
        case kAd1Pcfg: return ad1pcfg_;
        // All addresses in the mapped ranges that are not listed above share this one stored word.
        default: return other_;
    }
}

void SystemRegs::write(uint32_t addr, uint32_t value) {
    switch (addr) {
        // The second key counts only right after the first. Once unlocked, the state lasts until
        // the next write to this register, so several OSCCON writes can follow one unlock.
        case kSysKey:
            // Unlock: 0xAA996655 then 0x556699AA; any other write locks again.
            if (value == 0xAA996655u)
                keyStep_ = 1;
            else if (value == 0x556699AAu && keyStep_ == 1)
                keyStep_ = 2;
            else
                keyStep_ = 0;
            break;
        case kOscCon: {
            if (keyStep_ != 2) break;  // locked: the write is ignored, as on the chip
            osccon_ = value;
            // The two-bit field is a power of two: 2 sets a bus divider of 4.
            setPbDiv(1u << ((value >> 19) & 3u));
            break;
        }
        case kDdpCon: ddpcon_ = value; break;
        case kBmxCon: bmxcon_ = value; break;
        case kCheCon: checon_ = value; break;
        case kAd1Pcfg: ad1pcfg_ = value & 0xFFFFu; break;
        default: other_ = value; break;
    }
}

extern "C" const uint32_t devcfg1 __attribute__((weak));

void SystemRegs::reset() {
    // The symbol is weak, so its address is null when the program defines no such word. All ones
    // are used then, which puts 3 in the divider field, the code for a divider of 8.
    uint32_t cfg1 = &devcfg1 ? devcfg1 : 0xFFFFFFFFu;
    // Running from the primary oscillator through the PLL (x18), bus divider from word 1.
    osccon_ = (3u << 12) | (3u << 16) | (((cfg1 >> 12) & 3u) << 19);
    ddpcon_ = 1u << 3;      // JTAG port on after reset
    bmxcon_ = 0x001F0041u;  // one data RAM wait state
    checon_ = 0x00000007u;  // seven flash wait states, no prefetch
    ad1pcfg_ = 0;           // all analog
    keyStep_ = 0;
    other_ = 0;
}

// ============================================================================ The chip
Peripherals::Peripherals()
    : t1(1, 0xBF800600u, 4, kSlotT1),
      t2(2, 0xBF800800u, 8, kSlotT2),
      t3(3, 0xBF800A00u, 12, kSlotT3),
      oc1(1, 0xBF803000u),
      oc2(2, 0xBF803200u),
      oc3(3, 0xBF803400u),
      spi1(0xBF805800u, 24, kSlotSpi1),
      spi2(0xBF805A00u, 38, kSlotSpi2) {
    mapDevice(0xBF80F000u, 0xBF80F7FFu, &system);
    mapDevice(0xBF882000u, 0xBF8821FFu, &system);
    mapDevice(0xBF884000u, 0xBF8841FFu, &system);
    mapDevice(0xBF809000u, 0xBF8091FFu, &system);
    // Each compare is known to both timers because its control register can switch between them;
    // Timer1 clocks none.
    t2.attach(&oc1);
    t2.attach(&oc2);
    t3.attach(&oc1);
    t3.attach(&oc2);
    t2.attach(&oc3);
    t3.attach(&oc3);
    addFlagSyncer([this] {
        for (Timer* t : {&t1, &t2, &t3}) t->syncFlag();
    });
    // Whether a timer needs period events depends on its interrupt being enabled, so a change
    // there has to start or cancel them.
    watchInterruptRegisters([this] {
        for (Timer* t : {&t1, &t2, &t3}) t->reschedule();
    });
    pbWatchers().push_back([this](uint32_t oldDiv) {
        for (Timer* t : {&t1, &t2, &t3}) t->busDividerChanged(oldDiv);
    });
    onReset([this] {
        for (Timer* t : {&t1, &t2, &t3}) t->reset();
        for (OutputCompare* oc : {&oc1, &oc2, &oc3}) oc->reset();
        spi1.reset();
        spi2.reset();
        dma.reset();
        ports.reset();
        system.reset();
    });
}

Peripherals& chip() {
    // Built on first use, which makes it independent of the order in which other static objects
    // are initialised. The constructor must not call chip() itself, since re-entering the
    // initialisation of a local static is undefined.
    static Peripherals p;
    return p;
}

}  // namespace sim
