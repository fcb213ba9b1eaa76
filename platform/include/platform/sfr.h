// What a register is. On the chip: a volatile word at its address (linker symbols made
// from sfr_map.h). On the host: an object whose reads and writes drive the simulated chip.
#pragma once
#include <stdint.h>

#if defined(QUORRELA_CHIP)

#define SFR(name, addr) extern "C" volatile uint32_t name, name##CLR, name##SET, name##INV;
#define SFR_PLAIN(name, addr) extern "C" volatile uint32_t name;
#include "platform/sfr_map.h"
#undef SFR
#undef SFR_PLAIN

// The register `offset` bytes above `reg` (the same register of another channel).
#define SFR_AT(reg, offset) (*(volatile uint32_t*)((uintptr_t) & (reg) + (offset)))

#else

#include "platform/fields.h"
#include "platform/host_access.h"

// Host code the firmware runs inline is not charged as a firmware function call.
#define SFR_OP __attribute__((no_instrument_function))
// A register store and what it does in place are inlined where the store is written: with
// the address known there, only its own branch is left.
#define SFR_STORE SFR_OP __attribute__((always_inline))

namespace platform {
uint32_t sfrRead(uint32_t addr);
void sfrWrite(uint32_t addr, uint32_t value);

// Every register's address by name.
namespace address {
#define SFR(name, a) inline constexpr uint32_t name = a;
#define SFR_PLAIN(name, a) inline constexpr uint32_t name = a;
#include "platform/sfr_map.h"
#undef SFR
#undef SFR_PLAIN
}  // namespace address

// ---- SPI2's buffer and status, in place ---------------------------------------------------
// The card's byte loop (write the buffer, poll the status, read the buffer) runs here in the
// firmware's own code: the same values at the same cycles as through the simulated bus
// (sfrRead, sfrWrite), the rare cases and the way on to the card passed to the simulator.
void hostAdvance(uint32_t cycles);  // time on through the events that fall in it
void hostSpi2Settle();              // the exchanges whose time has come end (the rare turns)

// Time on by `cycles` of the running code (as the host core's advance). This and the read's
// charge below are made part of every access that uses them: they are called in so many
// places that the optimiser would otherwise keep them as calls, in the card's byte loop too.
SFR_OP __attribute__((always_inline)) inline void hostCharge(uint32_t cycles) {
    if (__builtin_expect(sim::now + cycles < sim::chargeLimit, 1))
        sim::now += cycles;
    else
        hostAdvance(cycles);
}

// A register read that costs `settles` as the host core charges it: over and over (a
// polling loop) more each time up to a cap, until the cycle the register was due to change;
// `settles` is the first cycle the register can change (0: not known). A read charged up to
// that cycle is no repeat for the read after it, which sees the change (lastReadAddr 0).
SFR_OP __attribute__((always_inline)) inline void hostChargeRead(uint32_t addr, sim::Cycle settles) {
    const sim::Costs& c = sim::costTable;
    uint32_t cost;
    if (settles > sim::now) {
        const sim::Cycle ahead = settles - sim::now;
        cost = c.pollCap;
        if (ahead <= cost) {
            cost = uint32_t(ahead);
            addr = 0;
        }
    } else if (addr == sim::lastReadAddr) {
        const uint32_t doubled = sim::pollCost * 2;
        cost = doubled < c.pollCap ? doubled : c.pollCap;
    } else {
        cost = c.sfrAccess;
    }
    sim::lastReadAddr = addr;
    sim::pollCost = cost;
    hostCharge(cost);
}

// An exchange whose time has come completes (Spi's settle): the one compare while none has
// (none in flight: completeAt_ is kNever), the common end here, the rare ones (a word queued
// behind it, an end a burst moved on) by the simulator.
SFR_OP __attribute__((always_inline)) inline void hostSpi2Complete() {
    sim::SpiRegisters& s = sim::spi2Registers;
    if (sim::now < s.completeAt_) return;
    if (s.txFull() || sim::now < s.busyUntil_) return hostSpi2Settle();
    s.exchangeReceived();
}

// The status as Spi's read gives it. Nothing due to end by now: an exchange in flight is
// busy and steady until it ends (a poll spins until then, up to the cap, as hostChargeRead
// charges a register that settles later); with none, busy is "before busyUntil_". One due
// with nothing behind it ends here (not busy); the other turns by the simulator.
SFR_OP __attribute__((noinline)) inline uint32_t spi2StatusReadAny() {
    sim::SpiRegisters& s = sim::spi2Registers;
    if (sim::now < s.completeAt_) {
        if (s.exchanging()) {
            const uint32_t stat = s.stat_ | SPI_BUSY;
            const sim::Cycle until = s.busyUntil_, ahead = until - sim::now;
            const uint32_t cap = sim::costTable.pollCap;
            const bool ends = ahead <= cap;          // by the end of this read: the next is no repeat
            if (ends && until < sim::chargeLimit) {  // hostCharge(ahead), nothing due on the way
                sim::lastReadAddr = 0;
                sim::now = until;
                return stat;
            }
            const uint32_t cost = ends ? uint32_t(ahead) : cap;
            sim::lastReadAddr = ends ? 0 : address::SPI2STAT;
            sim::pollCost = cost;
            hostCharge(cost);
            return stat;
        }
        const uint32_t stat = s.stat_ | (sim::now < s.busyUntil_ ? SPI_BUSY : 0u);
        hostChargeRead(address::SPI2STAT, 0);
        return stat;
    }
    if (!s.txFull() && sim::now >= s.busyUntil_) {
        s.exchangeReceived();
        const uint32_t stat = s.stat_;  // RBF, not busy
        hostChargeRead(address::SPI2STAT, 0);
        return stat;
    }
    hostSpi2Settle();
    const uint32_t stat = s.stat_ | (sim::now < s.busyUntil_ ? SPI_BUSY : 0u);
    hostChargeRead(address::SPI2STAT, s.exchanging() ? s.busyUntil_ : 0);
    return stat;
}

SFR_OP __attribute__((noinline)) inline uint32_t spi2BufferReadAny() {
    hostSpi2Complete();
    sim::SpiRegisters& s = sim::spi2Registers;
    s.setRxFull(false);
    const uint32_t v = s.rxb_;
    hostChargeRead(address::SPI2BUF, 0);
    return v;
}

// A byte written while nothing is in flight to a channel that sends it straight to its
// device (SpiRegisters::direct_: no word waiting either) goes out here, as Spi's write starts
// it (the word is not kept in txb_: only a word waiting is read from there); every other write
// (a word waiting or in flight, an exchange to complete first, framed, off, watched) through
// the bus. (A framed burst, the one other user of the buffer, runs inside an event and
// never on a direct channel.)
SFR_OP __attribute__((noinline)) inline void spi2BufferWriteAny(uint32_t value) {
    sim::SpiRegisters& s = sim::spi2Registers;
    if (s.direct_ && s.completeAt_ == sim::kNever) {
        sim::lastReadAddr = 0;
        const sim::Cycle start = sim::now, bit = s.bit_;
        s.rxShift_ = s.linkedByte(value, bit);
        s.exchangeUntil(start + 8 * bit);
        hostCharge(sim::costTable.sfrAccess);
    } else {
        sfrWrite(address::SPI2BUF, value);
    }
}

// The byte loop's three accesses as they nearly always go, made where the firmware makes them
// with nothing but their own tests and stores (the forms above, out of the way, take every
// other case, and give the same for these):
// - the write of a byte the link's quick way answers (SpiRegisters::QuickWay), to a direct
//   channel with nothing in flight;
// - the first poll of the status, with the exchange in flight ending within the poll's
//   charge and nothing due on the way (busy; the poll ends where the exchange does);
// - the next poll, the exchange due with nothing behind it (it is received: RBF), no repeat;
// - the buffer read with nothing due to end (no repeat).
// Each only where its charge reaches no event (the charge limit).
SFR_STORE inline void spi2BufferWrite(uint32_t value) {
    sim::SpiRegisters& s = sim::spi2Registers;
    const sim::SpiRegisters::QuickWay& q = s.quick_;
    const sim::Cycle t = sim::now, cost = sim::costTable.sfrAccess;
    if (s.completeAt_ == sim::kNever && q.seen == sim::linkChanges && t < s.quickDirectUntil_ &&
        t + cost < sim::chargeLimit) {
        const int miso = q.byteAt(t);
        if (miso < 0) return spi2BufferWriteAny(value);
        sim::lastReadAddr = 0;
        s.rxShift_ = uint32_t(miso);
        s.exchangeUntil(t + 8 * s.bit_);
        sim::now = t + cost;
        return;
    }
    spi2BufferWriteAny(value);
}

SFR_OP __attribute__((always_inline)) inline uint32_t spi2StatusRead() {
    sim::SpiRegisters& s = sim::spi2Registers;
    const sim::Cycle t = sim::now, due = s.completeAt_;
    if (t < due) {
        const sim::Cycle until = s.busyUntil_;  // (at or after due)
        if (due != sim::kNever && until - t <= sim::costTable.pollCap && until < sim::chargeLimit) {
            sim::lastReadAddr = 0;
            sim::now = until;
            return s.stat_ | SPI_BUSY;
        }
    } else if (!s.txFull() && t >= s.busyUntil_ && sim::lastReadAddr != address::SPI2STAT) {
        const uint32_t cost = sim::costTable.sfrAccess;
        if (t + cost < sim::chargeLimit) {
            s.exchangeReceived();
            sim::lastReadAddr = address::SPI2STAT;
            sim::pollCost = cost;
            sim::now = t + cost;
            return s.stat_;
        }
    }
    return spi2StatusReadAny();
}

SFR_OP __attribute__((always_inline)) inline uint32_t spi2BufferRead() {
    sim::SpiRegisters& s = sim::spi2Registers;
    const sim::Cycle t = sim::now;
    const uint32_t cost = sim::costTable.sfrAccess;
    if (t < s.completeAt_ && sim::lastReadAddr != address::SPI2BUF && t + cost < sim::chargeLimit) {
        s.setRxFull(false);
        sim::lastReadAddr = address::SPI2BUF;
        sim::pollCost = cost;
        sim::now = t + cost;
        return s.rxb_;
    }
    return spi2BufferReadAny();
}

// ---- the audio tick's duty, the key loop's port and the delay's timer --------------------
// Written or polled thousands of times a second (OCxRS at every sample, PORTx and TMRx in
// the button and delay loops): the device is known where the access is compiled, so the
// simulator takes it there without decoding the address or a virtual call. The same
// values, times and charges as sfrRead and sfrWrite.
uint32_t hostPortRead(uint32_t addr);        // the port from the ports device (not charged)
uint32_t hostTimerCountRead(uint32_t addr);  // the count from the timer itself (not charged)
void hostCompareRsWrite(uint32_t addr, uint32_t value);
void hostFlagClear(uint32_t addr, uint32_t bits);  // IFS0CLR, IFS1CLR: every handler's acknowledge

// The line interrupt's SPI1 buffer and DMA channel writes, at every picture line: as above.
void hostSpi1BufferWrite(uint32_t value);
void hostDmaWrite(uint32_t addr, uint32_t value);
SFR_OP constexpr bool isDmaRegister(uint32_t addr) { return addr - address::DMACON < 0x400u; }  // with companions

// A timer's count (the delay loop polls TMR1 about a thousand times a simulated
// millisecond): within the period last found it is the cycles since its start, shifted;
// anything else (off, a rollover to find, a time before the count started) from the timer.
// A count changes at every tick, so nothing tells when the next read may see a change.
SFR_OP inline uint32_t timerCountRead(uint32_t addr) {
    const sim::TimerRegisters& t = addr == address::TMR1   ? sim::timer1Registers
                                   : addr == address::TMR2 ? sim::timer2Registers
                                                           : sim::timer3Registers;
    const sim::Cycle since = sim::now - t.periodAt_;
    const uint32_t v = (t.con_ & TMR_ON) && sim::now >= t.periodAt_ && since < t.period_
                           ? uint32_t(since >> t.tickShift_)
                           : hostTimerCountRead(addr);
    hostChargeRead(addr, 0);
    return v;
}

// OCxRS in PWM mode, while the output allows it (CompareRegisters::dutySpan_): what the
// device's duty write does, here. A duty due by now takes effect first; the new one at the
// timer's next period start (none when it is the one in effect); the listener hears both.
SFR_STORE inline void compareRsWrite(uint32_t addr, uint32_t value) {
    sim::CompareRegisters& d = addr == address::OC1RS   ? sim::oc1Registers
                               : addr == address::OC2RS ? sim::oc2Registers
                                                        : sim::oc3Registers;
    const sim::Cycle t = sim::now, into = t - d.dutyFrom_;
    if (into >= d.dutySpan_) return hostCompareRsWrite(addr, value);
    sim::lastReadAddr = 0;
    if (!d.pwmFn_) {  // nobody to tell (the usual case): the same steps with no call between them
        const sim::Cycle period = d.dutyPeriod_;
        const uint32_t r = d.latchAt_ <= t ? d.rs_ : d.r_;
        d.r_ = r;
        if (d.cursor_ < t) d.cursor_ = t;
        d.rs_ = value;
        const sim::Cycle from = into >= period ? d.dutyFrom_ + period : d.dutyFrom_;
        d.dutyFrom_ = from;
        d.latchAt_ = r != value ? from + period : sim::kNever;
        return hostCharge(sim::costTable.sfrAccess);
    }
    if (d.latchAt_ <= t) {
        const sim::Cycle at = d.latchAt_;
        d.r_ = d.rs_;
        d.latchAt_ = sim::kNever;
        if (d.pwmFn_) d.pwmFn_(d.pwmWho_, at, true);
    }
    if (d.cursor_ < t) d.cursor_ = t;
    d.rs_ = value;
    const sim::Cycle from = into >= d.dutyPeriod_ ? d.dutyFrom_ + d.dutyPeriod_ : d.dutyFrom_;  // at or before t
    d.dutyFrom_ = from;
    d.latchAt_ = d.r_ != value ? from + d.dutyPeriod_ : sim::kNever;
    if (d.pwmFn_) d.pwmFn_(d.pwmWho_, t, false);
    hostCharge(sim::costTable.sfrAccess);
}

// A handler's acknowledge (IFS0CLR, IFS1CLR) with the host core taking the request and no
// timer's flag to fold in first (sim::foldDueAt; the program runs before the next event):
// the bits cleared here, and the request dropped where the clear leaves no enabled source
// pending (mostly the handler's own flag, alone). The request to be found again among
// others still pending, and the rest, as the controller does it.
SFR_STORE inline void flagClear(uint32_t addr, uint32_t bits) {
    sim::InterruptRegisters& c = sim::interruptRegisters;
    const int w = addr == address::IFS1 + 4u, o = 1 - w;
    const uint32_t was = c.ifs_[w], left = was & ~bits;
    const bool dropped = (was & bits & c.iec_[w]) != 0;
    if (!c.host_ || sim::now >= sim::foldDueAt || sim::now >= sim::nextEvent ||
        (dropped && (c.intcon_ & INT_MVEC) && ((left & c.iec_[w]) | (c.ifs_[o] & c.iec_[o]))))
        return hostFlagClear(addr, bits);
    sim::lastReadAddr = 0;
    c.ifs_[w] = left;
    if (dropped && c.request_.level != 0) {
        c.request_ = {};
        c.host_->hearNothing();
    }
    hostCharge(sim::costTable.sfrAccess);
}

SFR_OP constexpr bool isPortRegister(uint32_t addr) {
    return addr - address::PORTA <= address::PORTG - address::PORTA &&
           (addr - address::PORTA) % (address::TRISB - address::TRISA) == 0;
}

// A port (the key loop reads PORTA and PORTD four times a pass): the latch where a pin is
// an output, the board's level where it is an input, while that level is known to hold;
// otherwise from the ports device. The ports tell no cycle they are stable until.
SFR_OP inline uint32_t portRead(uint32_t addr) {
    const unsigned p = (addr - address::PORTA) / (address::TRISB - address::TRISA);
    const sim::PortRegisters& r = sim::portRegisters;
    const uint32_t v = sim::now >= r.inFrom_[p] && sim::now < r.inUntil_[p]
                           ? ((r.lat_[p] & ~r.tris_[p]) | (r.inLevel_[p] & r.tris_[p])) & 0xFFFFu
                           : hostPortRead(addr);
    hostChargeRead(addr, 0);
    return v;
}

// Any register: SPI2's buffer and status in place, the registers above straight to their
// device, the others through the simulated bus. For a register named in the source the
// address is known where it is compiled (and only its own branch is left).
SFR_OP __attribute__((always_inline)) inline uint32_t readRegister(uint32_t addr) {
    if (addr == address::SPI2STAT) return spi2StatusRead();
    if (addr == address::SPI2BUF) return spi2BufferRead();
    if (isPortRegister(addr)) return portRead(addr);
    if (addr == address::TMR1 || addr == address::TMR2 || addr == address::TMR3) return timerCountRead(addr);
    return sfrRead(addr);
}
SFR_STORE inline void writeRegister(uint32_t addr, uint32_t value) {
    if (addr == address::SPI2BUF) return spi2BufferWrite(value);
    if (addr == address::OC1RS || addr == address::OC2RS || addr == address::OC3RS) return compareRsWrite(addr, value);
    if (addr == address::SPI1BUF) return hostSpi1BufferWrite(value);
    if (isDmaRegister(addr)) return hostDmaWrite(addr, value);
    if (addr == address::IFS0 + 4u || addr == address::IFS1 + 4u) return flagClear(addr, value);
    sfrWrite(addr, value);
}

// A register of the simulated chip. Every access goes through the simulated bus, costs
// time and may let a pending interrupt in, as on the chip. A read whose value is dropped
// must say so with a conversion, `(void)(uint32_t)REG;`: a bare `(void)REG;` reads nothing.
// Its operators are the chip's load and store instructions, not calls: they are not charged
// as firmware functions.
struct Sfr {
    uint32_t addr;
    SFR_OP __attribute__((always_inline)) operator uint32_t() const { return readRegister(addr); }
    SFR_STORE const Sfr& operator=(uint32_t v) const {
        writeRegister(addr, v);
        return *this;
    }
    SFR_STORE const Sfr& operator=(const Sfr& other) const {
        writeRegister(addr, uint32_t(other));
        return *this;
    }
    SFR_OP const Sfr& operator|=(uint32_t v) const {
        writeRegister(addr, readRegister(addr) | v);
        return *this;
    }
    SFR_OP const Sfr& operator&=(uint32_t v) const {
        writeRegister(addr, readRegister(addr) & v);
        return *this;
    }
    SFR_OP const Sfr& operator^=(uint32_t v) const {
        writeRegister(addr, readRegister(addr) ^ v);
        return *this;
    }
    // &REG yields the register's chip address, as it would on the chip (DMA targets).
    SFR_OP const volatile void* operator&() const {
        return reinterpret_cast<const volatile void*>(static_cast<uintptr_t>(addr));
    }
};
}  // namespace platform

#define SFR(name, a) \
    inline constexpr ::platform::Sfr name{a}, name##CLR{(a) + 4u}, name##SET{(a) + 8u}, name##INV{(a) + 12u};
#define SFR_PLAIN(name, a) inline constexpr ::platform::Sfr name{a};
#include "platform/sfr_map.h"
#undef SFR
#undef SFR_PLAIN

#define SFR_AT(reg, offset) (::platform::Sfr{(reg).addr + (uint32_t)(offset)})
#undef SFR_STORE
#undef SFR_OP

#endif
