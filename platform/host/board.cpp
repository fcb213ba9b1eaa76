#include "board.h"

namespace sim {

Board::Board() = default;

void Board::powerOn() {
    reset();
    Peripherals& c = chip();
    c.ports.inputs = [this](int port, Cycle t) { return inputs(port, t); };
    // The sync output drives SS1 (shared with AN2, so only while that pin is digital).
    c.spi1.frameSync = &c.oc3;
    c.oc3.frameSyncInput = &c.spi1;
    c.spi1.frameSyncPinDigital = [] { return chip().system.pinDigital(2); };
}

void Board::press(Button b, Cycle from, Cycle duration) { presses_.push_back({b, from, from + duration}); }

void Board::hold(Button b, Cycle t) {
    if (buttonDown(b, t)) return;
    presses_.push_back({b, t, kNever});
    notifyInput(kButtonPins[b], t, false);
}

void Board::release(Button b, Cycle t) {
    for (Press& p : presses_)
        if (p.button == b && p.until == kNever) p.until = t;
    notifyInput(kButtonPins[b], t, true);
}

void Board::notifyInput(const Pin& pin, Cycle t, bool level) {
    for (auto& l : inputListeners) l(pin, t, level);
}

bool Board::buttonDown(Button b, Cycle t) const {
    for (const Press& p : presses_)
        if (p.button == b && t >= p.from && t < p.until) return true;
    return false;
}

uint32_t Board::inputs(int port, Cycle t) const {
    uint32_t level = 0xFFFFu;  // pulled up
    for (int b = kS1; b <= kS4; ++b)
        if (kButtonPins[b].port == port && buttonDown(Button(b), t)) level &= ~(1u << kButtonPins[b].bit);
    if (port == kCardDetectPin.port && cardIn(t)) level &= ~(1u << kCardDetectPin.bit);
    if (port == kWriteProtectPin.port && !(cardIn(t) && writeProtect)) level &= ~(1u << kWriteProtectPin.bit);
    return level;
}

}  // namespace sim
