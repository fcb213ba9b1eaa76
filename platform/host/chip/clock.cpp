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

void recomputeNext() {
    Cycle n = kNever;
    for (const Event& e : events) n = std::min(n, e.when);
    nextEvent = n;
}
}  // namespace

Cycle eventTime = 0;

void schedule(Slot slot, Cycle when, EventFn fn, void* arg) {
    events[slot] = {when, fn, arg};
    if (when < nextEvent)
        nextEvent = when;
    else
        recomputeNext();
}

void cancel(Slot slot) {
    events[slot].when = kNever;
    recomputeNext();
}

void clearEvents() {
    for (Event& e : events) e.when = kNever;
    nextEvent = kNever;
}

bool runDueEvents() {
    bool chipEvent = false;
    while (now >= nextEvent) {
        int slot = 0;
        for (int i = 1; i < kSlots; ++i)
            if (events[i].when < events[slot].when) slot = i;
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
