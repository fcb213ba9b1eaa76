#include "board.h"

#include <algorithm>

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
    // SPI2 talks to the card in the socket; the card's data output is pulled up.
    cardPowered_ = false;
    mosiCarry_ = misoCarry_ = 0;
    c.spi2.device = [this](uint32_t mosi, int bits) { return cardBus(mosi, bits); };
}

uint32_t Board::cardBus(uint32_t mosi, int bits) {
    Peripherals& c = chip();
    bool in = cardIn(now);
    if (card && in != cardPowered_) {
        if (in)
            card->powerUp(now);
        else
            card->powerDown(std::min(now, cardOutAt));
        cardPowered_ = in;
    }
    // Chip select is low only while RF0 drives it low; an undriven pin is pulled up.
    bool selected = !(c.ports.tris(kCardSelectPin.port) & (1u << kCardSelectPin.bit)) &&
                    !(c.ports.lat(kCardSelectPin.port) & (1u << kCardSelectPin.bit));
    Cycle bit = c.spi2.bitCycles();
    if (bit != rateBitCycles_) {  // the rate changes twice a start-up: no division per byte
        rateBitCycles_ = bit;
        rate_ = double(kSysClock) / double(bit);
    }
    const double rate = rate_;
    // The card works in SPI mode 0 (or 3): CKP = 0 with CKE = 1. In the other two modes
    // each side samples the other's bits one edge late, off by a bit.
    uint32_t con = c.spi2.con();
    bool phaseOk = ((con >> 6) & 1u) != ((con >> 8) & 1u);
    uint32_t miso = 0;
    for (int shift = bits - 8; shift >= 0; shift -= 8) {  // most significant byte first
        uint8_t out = uint8_t(mosi >> shift);
        if (!phaseOk) {
            uint8_t seen = uint8_t(mosiCarry_ << 7 | out >> 1);
            mosiCarry_ = out & 1u;
            out = seen;
        }
        int driven = (card && in) ? card->exchange(out, selected, now, rate) : -1;
        uint8_t back = driven < 0 ? 0xFF : uint8_t(driven);
        if (!phaseOk) {
            uint8_t seen = uint8_t(misoCarry_ << 7 | back >> 1);
            misoCarry_ = back & 1u;
            back = seen;
        }
        miso = miso << 8 | back;
    }
    return miso;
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
