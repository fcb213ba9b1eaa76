// The simulated chip as the host build runs it: the host core (the firmware compiled for
// the PC, its handlers called as functions), the costs it charges for the firmware's work,
// and the host's memory as the chip's physical memory.
#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "chip/clock.h"
#include "chip/core.h"
#include "chip/pic32mx360.h"
#include "chip/signal.h"

namespace sim {

// ---- the host core -----------------------------------------------------------------------
// The firmware runs as host code; time moves with its register accesses and calls.
// (irqReady, in platform/host_access.h: the request is above the core's level and interrupts
// are enabled.)
void dispatch();  // takes the request while irqReady
void advanceThroughEvents(uint64_t cycles);

// Moves virtual time on by `cycles` of the running code. An event that falls inside them
// is run at its own time, and an interrupt it raises is taken then, before the rest of the
// cycles: the handler's time comes on top, as on the chip.
inline void advance(uint32_t cycles) {
    if (now + cycles < chargeLimit) {
        now += cycles;
        return;
    }
    advanceThroughEvents(cycles);
}

// Runs time forward to the next event (the host side of the firmware's idle hook).
void idle();

// How a run of the firmware ended.
enum class RunEnd { kReturned, kStopped };

// Runs `body` (the firmware's main, or a piece of firmware a test runs) on a stack of its
// own until it returns or the run is stopped. The host core acts on `stopRequested` where
// it moves time on (after the event that set it) by leaving that stack for good: the
// firmware's frames are never unwound, and nothing is thrown through them. An exception
// the simulator throws while the firmware runs (a chip fault, a card image that cannot be
// read) is caught where the firmware called in and rethrown here, on the caller's stack.
// Outside such a run (a test calling firmware functions itself) exceptions pass as usual.
RunEnd runFirmware(const std::function<void()>& body);
// Leaves the firmware's stack for good, to runFirmware, which then rethrows `error` (if
// any). Outside a run: rethrows `error`, or with none does nothing.
void leaveFirmware(std::exception_ptr error = nullptr);

// Where the firmware calls into the simulator: an exception goes no further than this (the
// firmware's frames are not unwound); the run ends with it.
template <class F>
decltype(auto) fromFirmware(F&& f) {
    std::exception_ptr error;
    try {
        return f();
    } catch (...) {
        error = std::current_exception();
    }
    leaveFirmware(std::move(error));
    throw std::logic_error("not reached: leaveFirmware rethrows outside a run");
}

// Its request, enable and level are kept in HostCoreState (platform/host_access.h), where
// the controller hands it the request directly and a handler's acknowledge made in place
// drops it.
class HostCore final : public Core, public HostCoreState {
public:
    constexpr HostCore() { takeNow_ = &takeNow; }
    void request(const InterruptRequest& r) override { hear(r); }
    HostCoreState* hostState() override { return this; }
    void stop() override {}  // acted on where the core moves time on

    using VectorFn = void (*)();
    void bind(int vector, VectorFn fn) { vectors_[size_t(vector)] = fn; }
    void reset();  // interrupts disabled, level 0, the image's handlers bound
    void take();   // runs the handler of the request

    bool interruptsEnabled() const { return ie_; }
    void setInterruptsEnabled(bool on) {
        ie_ = on;
        update();
    }
    int level() const { return level_; }  // 0 in the main program, the handler's priority inside one

private:
    static void takeNow();  // takeNow_: the one host core's
    VectorFn vectors_[kVectorCount] = {};
};
extern HostCore theHostCore;
inline HostCore& hostCore() { return theHostCore; }

// The boot configuration words of the firmware linked in (its BOOT_CONFIG_WORD symbols).
BootConfig imageBootConfig();

// Another core in place of the host's (a chip image run): its DMA memory and the image's
// configuration words.
struct OtherCore {
    Core* core = nullptr;
    Memory* memory = nullptr;
    BootConfig config;
};
inline OtherCore otherCore;

// Brings the whole chip to its reset state at cycle 0 with the image's configuration words
// (the firmware's globals are not touched), with the host core and memory attached, or the
// other core and its memory and words when one is set.
void reset();

// A fault the firmware caused on the simulated chip (the general exception path).
struct ChipHalted : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The costs charged (platform/host_access.h holds them: costTable).
Costs& costs();
// A firmware function whose body does work the call charge does not see (float arithmetic
// in software on the chip) is charged `cycles` more at each call.
void chargeFunction(const void* fn, uint32_t cycles);
// No function charged beyond the call charge (a program charges its functions once at start;
// a test that charges its own begins with this).
void forgetChargedFunctions();
struct ChargedFunction {
    const void* fn;
    uint32_t cycles;
};
constexpr size_t kMaxCharged = 16;
extern ChargedFunction charged[kMaxCharged];
extern size_t chargedCount;
// The charged functions by address, for the call hook: the one whose address falls in a
// slot (a multiplicative hash of the address under a key that keeps them apart), so that a
// call is looked up with one compare. An empty slot holds a null address.
constexpr unsigned kChargeSlotBits = 8;
constexpr size_t kChargeSlots = size_t(1) << kChargeSlotBits;
extern const void* chargeSlotFn[kChargeSlots];  // (a table of addresses alone: one scaled load)
extern uint32_t chargeSlotCycles[kChargeSlots];
extern uintptr_t chargeKey;  // odd
inline size_t chargeSlotOf(const void* fn) {
    return (reinterpret_cast<uintptr_t>(fn) * chargeKey) >> (8 * sizeof(uintptr_t) - kChargeSlotBits);
}

// ---- the host's memory as physical memory ------------------------------------------------
uint32_t physOf(const volatile void* p);      // host object -> chip physical address
void* hostOf(uint32_t phys, uint32_t bytes);  // chip physical address -> host object (or null)

}  // namespace sim
