// The host build's side of the firmware's register accesses that run inline in the
// firmware's own code: the simulated chip's clock, the charges for register accesses, the
// state of an SPI channel (SPI2's buffer and status, the card's byte loop, are read and
// written in place) and an output compare's duty (the audio's, written in place). The
// simulator keeps these here and nowhere else, so that an inline access and one through the
// simulated bus see the same values.
#pragma once
#include <stdint.h>

#include "platform/fields.h"

namespace sim {

using Cycle = uint64_t;
constexpr Cycle kNever = ~Cycle{0};

// Plain globals: they are read on every register access and every instruction.
inline Cycle now = 0;
inline Cycle nextEvent = kNever;  // the earliest scheduled event
inline bool irqReady = false;     // the request is above the core's level and interrupts are enabled
// How far running code may move time on by itself: nextEvent, or 0 while irqReady (then
// every charge takes the slow way, which takes the interrupt). One compare per charge.
inline Cycle chargeLimit = kNever;
// Whoever changes nextEvent or irqReady calls this.
__attribute__((no_instrument_function)) inline void limitsChanged() { chargeLimit = irqReady ? 0 : nextEvent; }

// CPU cycles charged per register access, and for function calls of the firmware. The
// call costs are set from the chip build's instruction counts (./quorrela bench): a frame of
// the graph demo is about 2.2 M instructions, 4800 per mesh point (one sqrt, one cos and the
// float arithmetic around them) and about 200 per line drawn.
struct Costs {
    uint32_t sfrAccess = 2;
    uint32_t pollCap = 64;  // a register read over and over is charged up to this much
    uint32_t functionCall = 20;
    uint32_t mathCall = 2400;  // a double-precision sqrt or cos in software, with its share of the float work
    uint32_t interruptEntry = 20;
};
inline Costs costTable;

// The charge of a polling loop: the register read last and what its next read costs. A
// read charged up to the cycle its register changes leaves 0 here: the read after it sees
// the change, so it is no repeat.
inline uint32_t lastReadAddr = 0;
inline uint32_t pollCost = 2;

// Peripheral bus divider (1, 2, 4 or 8): from configuration word 1 at reset, then OSCCON.
inline uint32_t pbDivider = 8;

// Counts the changes of what a linked device's common answer rests on: a channel's mode, the
// device's own state. A device may keep what it found out for as long as the count is the
// one it found it at.
inline uint32_t linkChanges = 0;

// The bytes a device linked to a channel has decided to send, in order (the card's answer or
// data block on its way): the device puts them in at the back, the channel's exchanges take
// them from the front.
struct ByteQueue {
    static constexpr uint32_t kCapacity = 1024;
    uint8_t bytes_[kCapacity];
    uint32_t head_ = 0, tail_ = 0;
};

// An SPI channel's registers and its exchange in flight.
struct SpiRegisters {
    uint32_t con_ = 0, brg_ = 0;
    // SPIxSTAT but BUSY, kept as the register shows it: TBE while no word waits (txFull()),
    // RBF while a word received is not read (rxFull()), the sticky ROV. A poll of the status
    // reads it as it stands.
    uint32_t stat_ = SPI_TBE;
    __attribute__((no_instrument_function)) bool txFull() const { return !(stat_ & SPI_TBE); }
    __attribute__((no_instrument_function)) bool rxFull() const { return (stat_ & SPI_RBF) != 0; }
    __attribute__((no_instrument_function)) void setTxFull(bool full) {
        stat_ = full ? stat_ & ~SPI_TBE : stat_ | SPI_TBE;
    }
    __attribute__((no_instrument_function)) void setRxFull(bool full) {
        stat_ = full ? stat_ | SPI_RBF : stat_ & ~SPI_RBF;
    }
    uint32_t txb_ = 0;  // the word waiting (while txFull()) or starting
    bool burstPending_ = false, inBurst_ = false;
    // The plain exchange in flight: the first cycle it may have ended (busyUntil_, or before
    // it where a burst moved busyUntil_ on); kNever while none is in flight. The in-place
    // accesses' one test of "has it ended?" (and of "is one in flight?").
    Cycle completeAt_ = kNever;
    __attribute__((no_instrument_function)) bool exchanging() const { return completeAt_ != kNever; }
    uint32_t rxShift_ = 0;
    uint32_t rxb_ = 0;
    Cycle busyUntil_ = 0;  // (apart from completeAt_: the two are stored one by one)
    // The device on the bus of a plain master, linked to it directly (the board's card): the
    // word it shifts back for `mosi`, clocked at `bit` cycles a bit. Called from the
    // firmware's own code too: it hands what it throws to the simulator itself
    // (sim::fromFirmware).
    // `byte_` is the same device for an 8-bit word, asked where the quick way below has no
    // answer.
    using Link = uint32_t (*)(void* context, uint32_t mosi, int bits, Cycle bit);
    using ByteLink = uint32_t (*)(void* context, uint32_t mosi, Cycle bit);
    Link link_ = nullptr;
    ByteLink byte_ = nullptr;
    void* linkContext_ = nullptr;
    // What the linked device answers for a byte by itself, as it found after the last byte it
    // was asked for (none after every link): while linkChanges is `seen` and before `until`,
    // the next of the bytes it has queued, or with none queued the line left high (0xFF)
    // before `highUntil`. Every other byte is the device's to answer. Nearly every byte of a
    // block read is one of these: served here, in the firmware's own code, with no call.
    struct QuickWay {
        uint32_t seen = 0;
        Cycle until = 0;
        ByteQueue* queue = nullptr;
        Cycle highUntil = 0;
        // Its answer for a byte at `t` while it holds: the next queued, or with none 0xFF
        // before highUntil; -1 where the byte is the device's to answer.
        __attribute__((no_instrument_function, always_inline)) int byteAt(Cycle t) const {
            ByteQueue& b = *queue;
            if (b.head_ != b.tail_) return b.bytes_[b.head_++];
            return t < highUntil ? 0xFF : -1;
        }
    };
    QuickWay quick_;
    // quick_.until on a direct channel (direct_), 0 on any other: the in-place write's one
    // test of both (kept by setQuickWay and directChanged).
    Cycle quickDirectUntil_ = 0;
    __attribute__((no_instrument_function)) void setQuickWay(const QuickWay& q) {
        quick_ = q;
        quickDirectUntil_ = direct_ ? q.until : 0;
    }
    // The byte the linked device shifts back for `mosi`, clocked at `bit` cycles a bit.
    __attribute__((no_instrument_function, always_inline)) uint32_t linkedByte(uint32_t mosi, Cycle bit) {
        const QuickWay& q = quick_;
        if (q.seen == linkChanges && now < q.until)
            if (const int miso = q.byteAt(now); miso >= 0) return uint32_t(miso);
        return byte_(linkContext_, mosi, bit);
    }
    // Somebody may watch the exchanges or stand in front of the device: set by every
    // connection made to those signals, cleared where none is found.
    bool watched_ = false;
    // A plain 8-bit master, switched on, its device linked, nobody watching, no word waiting:
    // a byte written while nothing is in flight goes straight to the link (kept by
    // directChanged at every change of con_, the link, watched_ and txFull()).
    bool direct_ = false;
    __attribute__((no_instrument_function)) void directChanged() {
        direct_ = (con_ & (SPI_ON | SPI_FRMEN | SPI_MODE16 | SPI_MODE32)) == SPI_ON && byte_ && !watched_ && !txFull();
        quickDirectUntil_ = direct_ ? quick_.until : 0;
    }
    // An exchange in flight until `until`, and its end.
    __attribute__((no_instrument_function)) void exchangeUntil(Cycle until) { busyUntil_ = completeAt_ = until; }
    __attribute__((no_instrument_function)) void exchangeEnded() { completeAt_ = kNever; }
    // The exchange in flight ends: the word shifted in is received, or overruns the one not
    // yet read (which stays).
    __attribute__((no_instrument_function)) void exchangeReceived() {
        exchangeEnded();
        if (rxFull())
            stat_ |= SPI_ROV;
        else {
            rxb_ = rxShift_;
            stat_ |= SPI_RBF;
        }
    }
    // The bit time at the programmed rate (not charged as a firmware function call where
    // the firmware's own code inlines it), kept by rateChanged at every change of brg_ and
    // of the bus divider. A change of rate is one a linked device's common answer rests on.
    Cycle bit_ = 16;
    __attribute__((no_instrument_function)) Cycle bitCycles() const { return bit_; }
    void rateChanged();
};
// SPI2's (the chip's spi2 device).
extern SpiRegisters& spi2Registers;

inline void SpiRegisters::rateChanged() {
    bit_ = Cycle(pbDivider) * 2 * (Cycle(brg_ & 0x1FFu) + 1);
    ++linkChanges;
}

// What a timer's count is made of, for a count read in place: TMRx is the cycles since the
// rollover last found (periodAt_, kNever: none since a change) shifted by tickShift_, while
// the timer is on and that rollover is less than a period (period_ cycles) back. While it is
// on, no rollover is left to fold into its flag before nextFlagAt_.
struct TimerRegisters {
    uint32_t con_ = 0;
    mutable Cycle periodAt_ = kNever;
    Cycle period_ = 0;
    int tickShift_ = 0;
    Cycle nextFlagAt_ = 0;
    // No rollover left to fold into the flag by now (what the chip folds in before its flags
    // are read or changed).
    __attribute__((no_instrument_function)) bool flagFolded() const { return !(con_ & TMR_ON) || now < nextFlagAt_; }
};
// No timer has a rollover to fold into its flag before this cycle while the program runs:
// the least nextFlagAt_ of the timers that are on and whose flag is not kept by their own
// period events (each of those sets its flag at its rollover, so while the program runs,
// always before the next event, such a timer has nothing to fold).
inline Cycle foldDueAt = 0;
// Timer1's, Timer2's and Timer3's (the chip's t1, t2, t3).
extern TimerRegisters& timer1Registers;
extern TimerRegisters& timer2Registers;
extern TimerRegisters& timer3Registers;

// The interrupt controller's request: the highest priority of the enabled pending sources
// (RIPL, 0 for none), the vector it is taken at and whether that level runs on the shadow
// register set.
struct InterruptRequest {
    int level = 0;           // RIPL: 0 when nothing enabled is pending
    int vector = -1;         // the vector of the request (-1 with level 0)
    bool shadowSet = false;  // the level has the shadow register set
    bool operator==(const InterruptRequest&) const = default;
};

// The host core's side of the request: the request it holds, whether interrupts are enabled
// and the level it runs at; irqReady follows from them.
struct HostCoreState {
    InterruptRequest request_;
    bool ie_ = false;
    int level_ = 0;
    // Takes the request held (above the level, interrupts enabled) at once inside the event
    // that raised it, and what is ready after its handler (what the core's dispatch does
    // with irqReady set), and sets tookInterrupt (chip/clock.h).
    void (*takeNow_)() = nullptr;
    __attribute__((no_instrument_function)) void hear(const InterruptRequest& r) {
        request_ = r;
        update();
    }
    __attribute__((no_instrument_function)) void update() {
        irqReady = ie_ && request_.level > level_;
        limitsChanged();
    }
    // hear({}): nothing requested, so nothing is ready (the level is never below 0).
    __attribute__((no_instrument_function)) void hearNothing() {
        request_ = {};
        irqReady = false;
        limitsChanged();
    }
};

// The interrupt controller's flags, enables and request, for a handler's acknowledge made in
// place; `host_` is the host core when that is the core the request goes to (null: another).
struct InterruptRegisters {
    uint32_t intcon_ = 0;
    uint32_t ifs_[2] = {0, 0}, iec_[2] = {0, 0};
    InterruptRequest request_;
    HostCoreState* host_ = nullptr;
};
extern InterruptRegisters& interruptRegisters;  // the chip's interrupt controller

// The I/O ports' directions and latches, and for a port read in place the level on each
// port's inputs over a span of time it is known to hold for ([inFrom_, inUntil_); empty
// where it is not known).
inline constexpr int kPortsAtoG = 7;
struct PortRegisters {
    uint32_t tris_[kPortsAtoG], lat_[kPortsAtoG], odc_[kPortsAtoG];
    uint32_t inLevel_[kPortsAtoG];
    Cycle inFrom_[kPortsAtoG], inUntil_[kPortsAtoG];
};
extern PortRegisters& portRegisters;  // the chip's ports

// An output compare's duty registers, and what lets OCxRS be written in place in PWM mode
// (the audio tick's two writes at every sample).
struct CompareRegisters {
    uint32_t r_ = 0, rs_ = 0;
    Cycle latchAt_ = kNever;  // PWM: OCxR takes OCxRS at this period start
    Cycle cursor_ = 0;        // the output is caught up to here
    // The one listener of the duty told directly (the board's audio): when the duty in
    // effect changed, `latched` at a period start, otherwise written. It only looks: it moves
    // no time and writes no register.
    void (*pwmFn_)(void* who, Cycle at, bool latched) = nullptr;
    void* pwmWho_ = nullptr;
    // Set by the device's own duty write, cleared (0) by any change of the output's mode, of
    // its timer or of who listens: PWM mode, the timer on, nobody to tell but the listener
    // above. The timer's periods start every dutyPeriod_ cycles from dutyFrom_ (at or before
    // the last write), and a write less than dutySpan_ cycles (two periods) after dutyFrom_
    // may be made in place.
    Cycle dutySpan_ = 0;
    Cycle dutyFrom_ = 0, dutyPeriod_ = 0;
};
// OC1's, OC2's and OC3's (the chip's oc1..oc3 devices).
extern CompareRegisters& oc1Registers;
extern CompareRegisters& oc2Registers;
extern CompareRegisters& oc3Registers;

}  // namespace sim
