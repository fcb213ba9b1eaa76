// Shared set-up for tests that run firmware on the simulated board.
#pragma once
#include <functional>

#include "board.h"
#include "display.h"
#include "sim.h"

namespace testing_board {

// Runs `body` as the main program until it returns or `limit` of virtual time has passed.
// Returns true when the body returned by itself.
inline bool runUntil(sim::Cycle limit, const std::function<void()>& body) {
    sim::stopAt(limit);
    if (sim::runFirmware(body) == sim::RunEnd::kStopped) return false;
    sim::cancel(sim::kSlotStop);
    return true;
}

constexpr sim::Cycle ms(double v) { return sim::cyclesFromSeconds(v / 1000.0); }

}  // namespace testing_board
