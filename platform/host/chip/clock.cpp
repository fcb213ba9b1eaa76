/*
 * Sets and cancels the slots' events, keeping the cached earliest time and slot in step.
 */
#include "chip/clock.h"

#include "chip/core.h"

namespace sim {

using namespace events;

void schedule(Slot slot, Cycle when, EventFn fn, void* arg, Cycle period) {
    targets[slot] = {fn, arg, period};
    rearm(slot, when);
}

void cancel(Slot slot) {
    times[slot] = kNever;
    // Must precede recomputeNext, which takes the quiet slots' earliest time as kept.
    timeChanged(slot);
    if (slot == nextSlot) recomputeNext();
}

void clearEvents() {
    for (Cycle& t : times) t = kNever;
    quietTime = kNever;
    quietSlot = 0;
    nextEvent = kNever;
    nextSlot = 0;
    tookInterrupt = false;
    limitsChanged();
}

}  // namespace sim
