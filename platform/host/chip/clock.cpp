#include "chip/clock.h"

#include "chip/core.h"

#include <algorithm>
#include <array>

namespace sim {

namespace {
// The times apart from what runs then, so that finding the earliest is a short scan.
struct Target {
    EventFn fn = nullptr;
    void* arg = nullptr;
};
std::array<Cycle, kSlots> times = [] {
    std::array<Cycle, kSlots> t;
    t.fill(kNever);
    return t;
}();
std::array<Target, kSlots> targets;
int nextSlot = 0;  // the slot of nextEvent (the lowest of those due then)

void recomputeNext() {
    int slot = 0;
#pragma GCC unroll 8
    for (int i = 1; i < kSlots; ++i)
        if (times[i] < times[slot]) slot = i;
    nextSlot = slot;
    nextEvent = times[slot];
    limitsChanged();
}
}  // namespace

Cycle eventTime = 0;

void schedule(Slot slot, Cycle when, EventFn fn, void* arg) {
    targets[slot] = {fn, arg};
    rearm(slot, when);
}

void rearm(Slot slot, Cycle when) {
    times[slot] = when;
    if (when < nextEvent || (when == nextEvent && slot < nextSlot)) {
        nextEvent = when;
        nextSlot = slot;
        limitsChanged();
    } else if (slot == nextSlot) {
        recomputeNext();
    }
}

void cancel(Slot slot) {
    times[slot] = kNever;
    if (slot == nextSlot) recomputeNext();
}

void clearEvents() {
    times.fill(kNever);
    nextEvent = kNever;
    nextSlot = 0;
    limitsChanged();
}

bool runDueEvents() {
    bool chipEvent = false;
    while (now >= nextEvent) {
        const int slot = nextSlot;
        const Target e = targets[slot];
        eventTime = times[slot];
        times[slot] = kNever;
        recomputeNext();
        if (slot != kSlotUser) chipEvent = true;
        e.fn(e.arg);
        if (stopRequested) break;  // the run ends with this event
    }
    return chipEvent;
}

}  // namespace sim
