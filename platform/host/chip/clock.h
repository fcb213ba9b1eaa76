// The simulated chip's one clock, in CPU cycles, and its timed events. Everything is
// deterministic: the same scenario gives the same cycle-exact behaviour.
//
// A core moves `now` on as it runs and, whenever `now >= nextEvent`, calls runDueEvents()
// before its next instruction; that is the only check it makes per instruction. Events run
// at their own time (`eventTime`), which may lie a little before `now`.
#pragma once
#include <cstdint>

// Cycle, kNever and the plain globals read on every register access and every instruction:
// `now`, `nextEvent` (the earliest scheduled event), and the bus divider `pbDivider`.
#include "platform/host_access.h"

namespace sim {

constexpr uint32_t kSysClock = 72000000;  // CPU cycles per second

// Each peripheral owns a slot and keeps at most one event pending in it. Events due at the
// same cycle run in slot order. kSlotUser is an observer's (the live window): its events do
// not end an idle wait.
enum Slot : int { kSlotStop, kSlotT1, kSlotT2, kSlotT3, kSlotSpi1, kSlotSpi2, kSlotBoard, kSlotUser, kSlots };
using EventFn = void (*)(void* arg);
// `period`: the event comes back that many cycles after it ran, unless it moves itself (a
// timer's period event): it is put back as it is taken, before it runs (0: it is not).
void schedule(Slot slot, Cycle when, EventFn fn, void* arg, Cycle period = 0);
// The event of `slot` again at `when`, to run what it last ran (a period event puts itself back).
inline void rearm(Slot slot, Cycle when);
void cancel(Slot slot);
// Runs every event due by `now`, earliest first, until one of them ends the run (sets
// `stopRequested`) or has the host core take the interrupt it raised: then its handler has
// run inside the event (where nothing else was due, as the host core would have taken it
// right after these events), and `tookInterrupt` is set until the next call. Returns true
// if one of them was the chip's (not kSlotUser's).
inline bool runDueEvents();
inline bool stopRequested = false;  // the run ends (chip/core.h)
inline bool tookInterrupt = false;
void clearEvents();          // no event pending, `now` unchanged
inline Cycle eventTime = 0;  // the scheduled time of the event being run

// The queue itself (run, put back and looked through on every event: inline where it is used).
namespace events {
// The times apart from what runs then, so that finding the earliest is a short scan.
struct Target {
    EventFn fn = nullptr;
    void* arg = nullptr;
    Cycle period = 0;
};
constinit inline Cycle times[kSlots] = {kNever, kNever, kNever, kNever, kNever, kNever, kNever, kNever};
constinit inline Target targets[kSlots] = {};
constinit inline int nextSlot = 0;  // the slot of nextEvent (the lowest of those due then)
static_assert(kSlots == 8);
// The timers' and SPI1's slots (the line's bursts) are set again at nearly every event; the
// others (the stop, SPI2, the board, the observer) seldom. The earliest of those others is
// kept, found again only where one of them is set, so that finding the earliest of all
// looks at four times and the one kept.
constexpr bool busySlot(int slot) { return slot >= kSlotT1 && slot <= kSlotSpi1; }
static_assert(kSlotT1 == 1 && kSlotT2 == 2 && kSlotT3 == 3 && kSlotSpi1 == 4);
constinit inline Cycle quietTime = kNever;  // the earliest of the other slots, and its slot
constinit inline int quietSlot = 0;

inline void recomputeQuiet() {
    static constexpr int kQuiet[4] = {kSlotStop, kSlotSpi2, kSlotBoard, kSlotUser};
    int slot = kQuiet[0];
#pragma GCC unroll 4
    for (int i = 1; i < 4; ++i)
        if (times[kQuiet[i]] < times[slot]) slot = kQuiet[i];
    quietSlot = slot;
    quietTime = times[slot];
}

inline void recomputeNext() {
    int slot = kSlotT1;
#pragma GCC unroll 4
    for (int i = kSlotT2; i <= kSlotSpi1; ++i)
        if (times[i] < times[slot]) slot = i;
    Cycle t = times[slot];
    if (quietTime < t || (quietTime == t && quietSlot < slot)) {
        slot = quietSlot;
        t = quietTime;
    }
    nextSlot = slot;
    nextEvent = t;
    limitsChanged();
}

// The time of `slot` changed.
inline void timeChanged(int slot) {
    if (!busySlot(slot)) recomputeQuiet();
}
}  // namespace events

inline void rearm(Slot slot, Cycle when) {
    using namespace events;
    times[slot] = when;
    timeChanged(slot);
    if (when < nextEvent || (when == nextEvent && slot < nextSlot)) {
        nextEvent = when;
        nextSlot = slot;
        limitsChanged();
    } else if (slot == nextSlot) {
        recomputeNext();
    }
}

inline bool runDueEvents() {
    using namespace events;
    bool chipEvent = false;
    tookInterrupt = false;
    while (now >= nextEvent) {
        const int slot = nextSlot;
        const Target e = targets[slot];
        eventTime = times[slot];
        times[slot] = e.period ? eventTime + e.period : kNever;
        if (!busySlot(slot)) [[unlikely]]
            recomputeQuiet();
        recomputeNext();
        if (slot != kSlotUser) chipEvent = true;
        e.fn(e.arg);
        if (stopRequested || tookInterrupt) break;  // the run ends with this event, or its handler ran
    }
    return chipEvent;
}

constexpr Cycle cyclesFromSeconds(double s) { return static_cast<Cycle>(s * kSysClock + 0.5); }
constexpr double secondsFromCycles(Cycle c) { return static_cast<double>(c) / kSysClock; }

// Peripheral bus divider (pbDivider, in platform/host_access.h).
inline uint32_t pbDiv() { return pbDivider; }

}  // namespace sim
