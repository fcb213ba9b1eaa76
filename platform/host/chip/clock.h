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
void schedule(Slot slot, Cycle when, EventFn fn, void* arg);
// The event of `slot` again at `when`, to run what it last ran (a period event puts itself back).
void rearm(Slot slot, Cycle when);
void cancel(Slot slot);
// Runs every event due by `now`, earliest first, until one of them ends the run (sets
// `stopRequested`). Returns true if one of them was the chip's (not kSlotUser's).
bool runDueEvents();
void clearEvents();      // no event pending, `now` unchanged
extern Cycle eventTime;  // the scheduled time of the event being run

constexpr Cycle cyclesFromSeconds(double s) { return static_cast<Cycle>(s * kSysClock + 0.5); }
constexpr double secondsFromCycles(Cycle c) { return static_cast<double>(c) / kSysClock; }

// Peripheral bus divider (pbDivider, in platform/host_access.h).
inline uint32_t pbDiv() { return pbDivider; }

}  // namespace sim
