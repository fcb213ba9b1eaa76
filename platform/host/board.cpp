#include "board.h"

#include <algorithm>

namespace sim {

void Board::powerOn() {
    reset();
    Pic32mx360& c = chip();
    wiring_.clear();
    if (!c.ports.takeInputs(&Board::inputsOf, this))
        wiring_ += c.ports.inputs.connect([this](int port, Cycle t) { return inputs(port, t); });
    // The sync output drives SS1 (shared with AN2, so only while that pin is digital).
    if (!c.spi1.answerFrameSync(&Board::frameSyncAfter, this))
        wiring_ += c.spi1.nextFrameSync.connect([](Cycle from) { return frameSyncAfter(nullptr, from); });
    wiring_ += c.oc3.changed.connect([&c] { c.spi1.frameSyncChanged(); });
    // Whoever watches the sync pin sees its edges up to a burst before its first bit.
    if (!c.spi1.listenBurstStarts(&Board::burstStartsAt, this))
        wiring_ += c.spi1.burstStarting.connect([](Cycle at) { burstStartsAt(nullptr, at); });
    // SPI2 talks to the card in the socket; the card's data output is pulled up. A change of
    // the select pin's drive is a change the link's quick way rests on.
    wiring_ += c.ports.outputsChanged.connect([](int port, uint32_t, uint32_t, Cycle) {
        if (port == kCardSelectPin.port) ++linkChanges;
    });
    cardPowered_ = false;
    mosiCarry_ = misoCarry_ = 0;
    c.spi2.link(&Board::cardLink, &Board::cardByte, this);
    chipLinks_.board = this;
}

Cycle Board::frameSyncAfter(void*, Cycle from) {
    const Pic32mx360& c = chip();
    return c.pinDigital(2) ? c.oc3.nextRiseAfter(from) : kNever;
}

void Board::burstStartsAt(void*, Cycle at) { chip().oc3.catchUp(at + 1); }

void Board::ChipLinks::release() {
    if (board) {
        chip().spi2.unlink(board);
        chip().ports.releaseInputs(board);
        chip().spi1.unlistenFrameSync(board);
    }
    board = nullptr;
}

// Called from the firmware's own code too (the in-place buffer write), so what the card
// throws is handed over there (fromFirmware). A byte comes here where the channel's quick
// way (set by findQuickWay) has no answer for it.
uint32_t Board::cardLink(void* board, uint32_t mosi, int bits, Cycle bit) {
    return cardLinkFull(*static_cast<Board*>(board), mosi, bits, bit);
}

uint32_t Board::cardByte(void* board, uint32_t mosi, Cycle bit) {
    return cardLinkFull(*static_cast<Board*>(board), mosi, 8, bit);
}

__attribute__((noinline)) uint32_t Board::cardLinkFull(Board& b, uint32_t mosi, int bits, Cycle bit) {
    return fromFirmware([&] { return b.cardBus(mosi, bits, bit); });
}

uint32_t Board::cardBus(uint32_t mosi, int bits, Cycle bit) {
    Pic32mx360& c = chip();
    bool in = cardIn(now);
    if (card && in != cardPowered_) {
        if (in)
            card->powerUp(now);
        else
            card->powerDown(std::min<Cycle>(now, cardOutAt));
        cardPowered_ = in;
    }
    bool selected = cardSelected();
    if (bit != rateBitCycles_) {  // the rate changes twice a start-up: no division per byte
        rateBitCycles_ = bit;
        rate_ = double(kSysClock) / double(bit);
    }
    const double rate = rate_;
    const bool inPhase = phaseOk(c.spi2.con());
    uint32_t miso = 0;
    for (int shift = bits - 8; shift >= 0; shift -= 8) {  // most significant byte first
        uint8_t out = uint8_t(mosi >> shift);
        if (!inPhase) {
            uint8_t seen = uint8_t(mosiCarry_ << 7 | out >> 1);
            mosiCarry_ = out & 1u;
            out = seen;
        }
        int driven = (card && in) ? card->exchange(out, selected, now, rate) : -1;
        uint8_t back = driven < 0 ? 0xFF : uint8_t(driven);
        if (!inPhase) {
            uint8_t seen = uint8_t(misoCarry_ << 7 | back >> 1);
            misoCarry_ = back & 1u;
            back = seen;
        }
        miso = miso << 8 | back;
    }
    findQuickWay();
    return miso;
}

// What SPI2's quick way for the card's bytes takes for granted, with the count of changes it
// holds under: a card powered in the socket (so in it until cardOutAt) at the rate of the
// byte before, selected, SPI2 in the card's mode, the card taking quick bytes at that rate.
// Its bytes are then the ones the card has queued, and with none the line the card leaves
// high. The rate, the socket's fields and the card's own state count as changes where they
// are set; the select pin where the ports tell of its drive changing (outputsChanged).
void Board::findQuickWay() {
    const bool found =
        card && cardPowered_ && cardSelected() && phaseOk(chip().spi2.con()) && card->takesQuickBytes(rate_);
    if (found)
        chip().spi2.quickWayFound({linkChanges, cardOutAt, card->queuedBytes(), card->highUntil()});
    else
        chip().spi2.quickWayFound({linkChanges, 0, nullptr, 0});
}

// ---- buttons
void Board::press(Button b, Cycle from, Cycle duration) {
    presses_.push_back({b, from, from + duration});
    forgetInputs();
}

void Board::hold(Button b, Cycle t) {
    if (buttonDown(b, t)) return;
    presses_.push_back({b, t, kNever});
    forgetInputs();
    tell(kButtonPins[b], t);
}

void Board::release(Button b, Cycle t) {
    for (Press& p : presses_)
        if (p.button == b && p.until == kNever) p.until = t;
    forgetInputs();
    tell(kButtonPins[b], t);
}

bool Board::buttonDown(Button b, Cycle t) const {
    for (const Press& p : presses_)
        if (p.button == b && t >= p.from && t < p.until) return true;
    return false;
}

// ---- the socket
void Board::insertCard(Cycle at) {
    cardInAt = at;
    cardOutAt = kNever;
    tell(kCardDetectPin, at);
    tell(kWriteProtectPin, at);
}

void Board::pullCard(Cycle at) {
    cardOutAt = at;
    tell(kCardDetectPin, at);
    tell(kWriteProtectPin, at);
}

void Board::setWriteProtect(bool on, Cycle at) {
    writeProtect = on;
    tell(kWriteProtectPin, at);
}

// ---- pins
bool Board::inputLevel(const Pin& pin, Cycle t) const {
    for (int b = kS1; b <= kS4; ++b)
        if (pin == kButtonPins[b]) return !buttonDown(Button(b), t);
    if (pin == kCardDetectPin) return !cardIn(t);
    if (pin == kWriteProtectPin) return cardIn(t) && writeProtect;
    return true;  // pulled up
}

char Board::outputLevel(const Pin& pin) const {
    const Ports& p = chip().ports;
    if (p.tris(pin.port) & (1u << pin.bit)) return 'z';
    return (p.lat(pin.port) >> pin.bit) & 1u ? '1' : '0';
}

uint32_t Board::findInputs(int port, Cycle t) const {
    if (port < 0 || port >= kPortCount) return inputsNow(port, t);
    // The span around t without a change of any input.
    Cycle from = 0, until = kNever;
    auto edge = [&](Cycle at) {
        if (at <= t)
            from = std::max(from, at);
        else
            until = std::min(until, at);
    };
    for (const Press& p : presses_) {
        edge(p.from);
        edge(p.until);
    }
    edge(cardInAt);
    edge(cardOutAt);
    InputSpan& s = inputSpans_[port];
    s = {inputsNow(port, t), from, until, cardInAt, cardOutAt, writeProtect};
    return s.level;
}

void Board::forgetInputs() const {
    for (InputSpan& s : inputSpans_) s = InputSpan{};
    chip().ports.forgetInputs();  // whichever board they were found from
}

uint32_t Board::inputsNow(int port, Cycle t) const {
    uint32_t level = 0xFFFFu;  // pulled up
    for (int b = kS1; b <= kS4; ++b)
        if (kButtonPins[b].port == port && buttonDown(Button(b), t)) level &= ~(1u << kButtonPins[b].bit);
    if (port == kCardDetectPin.port && cardIn(t)) level &= ~(1u << kCardDetectPin.bit);
    if (port == kWriteProtectPin.port && !(cardIn(t) && writeProtect)) level &= ~(1u << kWriteProtectPin.bit);
    return level;
}

// A change made while running is told to the listeners; a scripted one ahead of time is not.
void Board::tell(const Pin& pin, Cycle at) {
    if (at <= now) inputChanged(pin, at, inputLevel(pin, at));
}

}  // namespace sim
