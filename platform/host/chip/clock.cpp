#include "chip/clock.h"

#include "chip/core.h"

#include <algorithm>
#include <array>

namespace sim {

namespace {
struct Event {
    Cycle when = kNever;
    EventFn fn = nullptr;
    void* arg = nullptr;
};
std::array<Event, kSlots> events;
int nextSlot = 0;  // the slot of nextEvent (the lowest of those due then)

void recomputeNext() {
    int slot = 0;
    for (int i = 1; i < kSlots; ++i)
        if (events[i].when < events[slot].when) slot = i;
    nextSlot = slot;
    nextEvent = events[slot].when;
}
}  // namespace

Cycle eventTime = 0;

void schedule(Slot slot, Cycle when, EventFn fn, void* arg) {
    events[slot] = {when, fn, arg};
    if (when < nextEvent || (when == nextEvent && slot < nextSlot)) {
        nextEvent = when;
        nextSlot = slot;
    } else if (slot == nextSlot) {
        recomputeNext();
    }
}

void cancel(Slot slot) {
    events[slot].when = kNever;
    if (slot == nextSlot) recomputeNext();
}

void clearEvents() {
    for (Event& e : events) e.when = kNever;
    nextEvent = kNever;
    nextSlot = 0;
}

bool runDueEvents() {
    bool chipEvent = false;
    while (now >= nextEvent) {
        const int slot = nextSlot;
        Event e = events[slot];
        events[slot].when = kNever;
        recomputeNext();
        eventTime = e.when;
        if (slot != kSlotUser) chipEvent = true;
        e.fn(e.arg);
        if (stopRequested) break;  // the run ends with this event
    }
    return chipEvent;
}

}  // namespace sim
