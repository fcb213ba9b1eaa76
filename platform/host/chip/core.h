// What a CPU core and the simulated chip give each other. Two cores drive the same chip:
// the host core (the firmware compiled for the PC, its handlers called as functions) and an
// instruction-level core running the chip images. Either one:
//
//  Clock     `now` counts CPU cycles (chip/clock.h). The core moves it on as it executes and
//            calls runDueEvents() whenever `now >= nextEvent`; nothing else is checked per
//            instruction. Loads and stores to the core's own RAM do not touch the chip.
//
//  Registers the register space sits at physical 0x1F800000..0x1F8FFFFF. The core strips the
//            segment bits of a virtual address (KSEG0/KSEG1: `& 0x1FFFFFFF`) and issues
//            chip().bus.read(phys, size) / write(phys, value, size) with size 1, 2 or 4: a
//            byte or halfword store acts on its lanes only; CLR/SET/INV companions work for
//            every size. bus.peek(phys, size) reads without side effects (a debugger), and
//            bus.stableUntil(phys) is the first cycle at which a polled register can change
//            (0: unknown). Each access costs the core what the core decides.
//
//  Interrupts the interrupt controller computes the request: the highest priority of the
//            enabled pending sources (RIPL, 0 for none), the vector it is taken at (the
//            lowest vector among those of that priority) and whether that level runs on the
//            shadow register set (level 7 on this chip). It hands the request to the core
//            through Core::request() whenever it changes, and once when the core is
//            attached (chip().attach(core)). The core owns its own state: whether
//            interrupts are enabled (Status.IE), the level it runs at (Status.IPL) and the
//            nesting of handlers. It takes the request when enabled and RIPL > its level;
//            the controller is not told (the handler clears the flag).
//
//  Memory    DMA reads and writes memory through the Memory attached with
//            chip().attach(memory), at physical addresses: the host core's is a page map
//            of the host's objects, the instruction-level core gives its 32 KB of RAM at
//            physical 0x00000000. DMA reaches registers (physical 0x1F8xxxxx) through the bus.
//
//  Reset     chip().reset(const BootConfig&) brings the chip to its power-on state with the
//            image's boot configuration words: the host passes the firmware's
//            BOOT_CONFIG_WORD symbols, a loader the words at 0x1FC02FF0..0x1FC02FFF. The
//            clock is the caller's: `now = 0; clearEvents();` first.
//
//  Stop      the run ends when `stopRequested` is set (by stopAt's event, a window closed);
//            runDueEvents() runs no event after that one, and the core's loop checks it
//            between instructions. The host core, whose loop is the firmware itself,
//            checks it where it moves time on and leaves the firmware's stack there.
//
//  Handlers  the core calls tellHandler(vector, entering, now) (or handlerEvent, the same
//            the long way) at handler entry and at exit, which tells `handlerSignal()`, the
//            vector's direct listener and `handlerSignal(vector)`. The VCD trace and the
//            audio sink listen to the vectors they follow.
#pragma once
#include <cstdint>

#include "chip/bus.h"
#include "chip/clock.h"
#include "chip/signal.h"

namespace sim {

// InterruptRequest: platform/host_access.h.

class Core {
public:
    virtual ~Core() = default;
    // The controller's request: when the core is attached and whenever it changes.
    virtual void request(const InterruptRequest& r) = 0;
    // The host core's state, which the controller then hands the request to directly (the
    // same as request(), without the call); any other core: null.
    virtual HostCoreState* hostState() { return nullptr; }
    // `stopRequested` was just set: end the run.
    virtual void stop() = 0;
};

// Physical memory as DMA sees it.
class Memory {
public:
    virtual ~Memory() = default;
    // `bytes` contiguous bytes of memory at physical `phys`, or null where there is none.
    virtual uint8_t* at(uint32_t phys, uint32_t bytes) = 0;
};

// The boot configuration words DEVCFG0..DEVCFG3 (erased: 0xFFFFFFFF).
struct BootConfig {
    uint32_t devcfg[4] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
};

// stopRequested: chip/clock.h, where the events end with it.
// Sets `stopRequested` and tells the attached core.
void requestStop();
// Schedules requestStop() at `when` (and clears `stopRequested`).
void stopAt(Cycle when);

// Handler entry and exit: (vector, entering, at) for every vector, and (entering, at) for
// one vector. A listener that cares for one vector connects to that one's: a handler
// nobody watches costs nothing. The usual one listener of a vector may instead take that
// vector's direct slot (listenHandler): a plain function, told where the vector's signal
// would tell it, before the signal's connections (it is taken only while the signal has
// none, so the calls keep the order of connecting).
using HandlerListener = void (*)(void* who, bool entering, Cycle at);
namespace detail {
template <class Signature>
struct HandlerSignal : NoticingSignal<Signature> {
    HandlerSignal() : NoticingSignal<Signature>(&noticed, this) {}
    static void noticed(void* signal);  // its vectors are now told through handlerEvent
};
template <>
void HandlerSignal<void(int, bool, Cycle)>::noticed(void*);
template <>
void HandlerSignal<void(bool, Cycle)>::noticed(void* signal);
extern HandlerSignal<void(int, bool, Cycle)> everyHandler;
extern HandlerSignal<void(bool, Cycle)> vectorHandlers[64];
inline DirectListener<HandlerListener, void*> directHandlers[64];
// Whom a core tells of vector v's entry and exit: nobody (null) until a listener comes, the
// direct listener itself while it is the vector's only one, else handlerEvent (through
// tellEvery, `who` the vector's direct slot). A signal's first connection and a direct
// listener set it, the chip's reset clears it.
struct HandlerTells {
    HandlerListener fn[64];
    void* who[64];
};
inline HandlerTells handlerTells{};
void tellEvery(void* directSlot, bool entering, Cycle at);
}  // namespace detail
detail::HandlerSignal<void(int, bool, Cycle)>& handlerSignal();
detail::HandlerSignal<void(bool, Cycle)>& handlerSignal(int vector);
// Takes `vector`'s direct slot for fn(who, ...), or changes the function of `who` where it
// holds the slot; false (nothing taken) while the slot is another's or the vector's signal
// has a connection. The chip's reset clears the slot, as it ends the signals' connections.
bool listenHandler(int vector, HandlerListener fn, void* who);
void unlistenHandler(int vector, const void* who);  // only the one that took it
// Every listener of the vector's handler entry or exit: the all-vectors signal, the direct
// listener, the vector's signal.
inline void handlerEvent(int vector, bool entering, Cycle at) {
    detail::everyHandler(vector, entering, at);
    if (unsigned(vector) >= 64u) return;
    const DirectListener<HandlerListener, void*>& direct = detail::directHandlers[vector];
    if (HandlerListener fn = direct.fn()) fn(direct.who(), entering, at);
    detail::vectorHandlers[vector](entering, at);
}
// What a core calls at handler entry and exit (vector 0..63): the same as handlerEvent,
// the short way.
inline void tellHandler(int vector, bool entering, Cycle at) {
    if (HandlerListener fn = detail::handlerTells.fn[vector]) fn(detail::handlerTells.who[vector], entering, at);
}
// Whether the vector's handler has a listener to tell (false: tellHandler tells nobody).
inline bool handlerWatched(int vector) { return detail::handlerTells.fn[vector] != nullptr; }

}  // namespace sim
