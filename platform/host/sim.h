// The simulated chip: one clock in CPU cycles, a handful of timed events, the interrupt
// controller, and the bus that the firmware's register objects talk to. Everything is
// deterministic: the same scenario gives the same cycle-exact behaviour.
#pragma once
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

using Cycle = uint64_t;
constexpr Cycle kNever = ~Cycle{0};
constexpr uint32_t kSysClock = 72000000;  // CPU cycles per second

// ---- clock -------------------------------------------------------------------------------
// The clock and its nearest event are plain globals: they are read on every register access.
inline Cycle now = 0;
inline Cycle nextEvent = kNever;
inline bool irqReady = false;  // an enabled interrupt above the current level is pending

void service();   // run due events, then let pending interrupts in
void dispatch();  // let pending interrupts in
void advanceThroughEvents(uint64_t cycles);

// Moves virtual time on by `cycles` of the running code. An event that falls inside them
// is run at its own time, and an interrupt it raises is taken then, before the rest of the
// cycles: the handler's time comes on top, as on the chip.
inline void advance(uint32_t cycles) {
    if (now + cycles < nextEvent && !irqReady) {
        now += cycles;
        return;
    }
    advanceThroughEvents(cycles);
}

// Runs time forward to the next event (the host side of the firmware's idle hook).
void idle();

// Timed events. Each peripheral owns a slot and keeps at most one event pending in it.
// kSlotUser is an observer's (the live window): its events do not end an idle wait.
enum Slot : int { kSlotStop, kSlotT1, kSlotT2, kSlotT3, kSlotSpi1, kSlotSpi2, kSlotBoard, kSlotUser, kSlots };
using EventFn = void (*)(void* arg);
void schedule(Slot slot, Cycle when, EventFn fn, void* arg);
void cancel(Slot slot);

// Thrown by the clock when the run's time is up; the runner catches it.
struct StopRun {};
void stopAt(Cycle when);

// ---- conversions -------------------------------------------------------------------------
constexpr Cycle cyclesFromSeconds(double s) { return static_cast<Cycle>(s * kSysClock + 0.5); }
constexpr double secondsFromCycles(Cycle c) { return static_cast<double>(c) / kSysClock; }

// Peripheral bus divider (1, 2, 4 or 8): from configuration word 1 at reset, then OSCCON.
inline uint32_t pbDivider = 8;
inline uint32_t pbDiv() { return pbDivider; }
void setPbDiv(uint32_t div);

// ---- interrupt controller ----------------------------------------------------------------
void raiseIrq(int irq);  // sets the flag in IFSx
bool irqFlag(int irq);
bool irqEnabled(int irq);
int vectorOfIrq(int irq);
int vectorPriority(int vector);
int currentLevel();  // 0 in the main program, the handler's priority inside one
bool coreInterruptsEnabled();
int activeVector();  // the innermost running handler's vector, or -1
using VectorFn = void (*)();
void setVector(int vector, VectorFn fn);

// Watches handler entry and exit (traces); called with (vector, true/false, now).
using HandlerWatch = std::function<void(int vector, bool entering, Cycle at)>;
void watchHandlers(HandlerWatch fn);

// ---- bus -----------------------------------------------------------------------------------
// A peripheral answers for a range of KSEG1 register addresses. `read` and `write` see the
// base register: the bus resolves the CLR/SET/INV companions itself using `peek`.
struct Device {
    virtual ~Device() = default;
    virtual uint32_t read(uint32_t addr) = 0;
    virtual void write(uint32_t addr, uint32_t value) = 0;
    virtual uint32_t peek(uint32_t addr) { return read(addr); }
    // A cycle before which the register's value cannot change (0: not known). A polling
    // loop on it then wakes at that cycle instead of overshooting it.
    virtual Cycle stableUntil(uint32_t) { return 0; }
};
void mapDevice(uint32_t first, uint32_t last, Device* dev);
uint32_t busRead(uint32_t addr);  // without CPU cost (DMA, tests)
void busWrite(uint32_t addr, uint32_t value);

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
Costs& costs();
// A firmware function whose body does work the call charge does not see (float arithmetic
// in software on the chip) is charged `cycles` more at each call.
void chargeFunction(const void* fn, uint32_t cycles);
struct ChargedFunction {
    const void* fn;
    uint32_t cycles;
};
constexpr size_t kMaxCharged = 16;
extern ChargedFunction charged[kMaxCharged];
extern size_t chargedCount;

// ---- physical memory for DMA -------------------------------------------------------------
uint32_t physOf(const volatile void* p);      // host object -> chip physical address
void* hostOf(uint32_t phys, uint32_t bytes);  // chip physical address -> host object (or null)

// ---- reset ---------------------------------------------------------------------------------
// Brings the whole chip to its reset state at cycle 0 (the firmware's globals are not touched).
void reset();
// Called by reset(); peripherals register their reset functions.
void onReset(std::function<void()> fn);

// A fault the firmware caused on the simulated chip (the general exception path).
struct ChipHalted : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ---- for the peripheral models ----------------------------------------------------------------
extern Cycle eventTime;                                           // the scheduled time of the event being run
void setIrqFlagQuietly(int irq);                                  // sets a flag without re-evaluating (caller does)
void watchInterruptRegisters(std::function<void()> fn);           // told when an interrupt enable changes
void addFlagSyncer(std::function<void()> fn);                     // folds lazily kept flags in before IFS is read
std::vector<std::function<void(uint32_t oldDiv)>>& pbWatchers();  // told when the divider changes

}  // namespace sim
