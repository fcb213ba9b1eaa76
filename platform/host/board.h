// The board around the simulated chip: the four push buttons (active low, pulled up), the
// SD socket (its switches, and the card behind SPI2 and the select pin RF0), and the wiring
// of the sync output to SPI1's frame-sync input.
#pragma once
#include <functional>
#include <vector>

#include "peripherals.h"
#include "sdcard.h"

namespace sim {

enum Button : int { kS1 = 1, kS2, kS3, kS4 };

// Port pins of the buttons and the socket.
struct Pin {
    int port;
    int bit;
};

struct Press {
    Button button;
    Cycle from, until;
};

class Board {
public:
    Board();
    // Resets the chip (cycle 0) and wires this board to it.
    void powerOn();

    void press(Button b, Cycle from, Cycle duration);
    // A press of unknown length (a key held in the live window): down from t until release.
    void hold(Button b, Cycle t);
    void release(Button b, Cycle t);
    bool buttonDown(Button b, Cycle t) const;
    const std::vector<Press>& presses() const { return presses_; }

    // SD socket switches: card detect (RF1, low while a card is in), write protect (RG1,
    // high while the card's tab is set). Empty socket by default.
    Cycle cardInAt = kNever;   // inserted at this time ...
    Cycle cardOutAt = kNever;  // ... and pulled out at this time
    bool writeProtect = false;
    bool cardIn(Cycle t) const { return t >= cardInAt && t < cardOutAt; }
    // The card in the socket while cardIn (not owned). Without one, nothing answers.
    SdCard* card = nullptr;

    // Pin levels the board drives into the ports.
    uint32_t inputs(int port, Cycle t) const;

    // Told of input pin changes made while running (live keys, the socket pulled):
    // (pin, time, new level).
    std::vector<std::function<void(const Pin&, Cycle, bool)>> inputListeners;
    void notifyInput(const Pin& pin, Cycle t, bool level);

private:
    uint32_t cardBus(uint32_t mosi, int bits);
    std::vector<Press> presses_;
    bool cardPowered_ = false;
    uint8_t mosiCarry_ = 0, misoCarry_ = 0;  // the bit a wrong clock phase shifts over
    Cycle rateBitCycles_ = 0;                // the SPI2 bit rate, kept from the last exchange
    double rate_ = 0;
};

constexpr Pin kButtonPins[5] = {{0, 0}, {kPortD, 6}, {kPortD, 7}, {kPortA, 7}, {kPortD, 13}};
constexpr Pin kCardSelectPin{kPortF, 0};
constexpr Pin kCardDetectPin{kPortF, 1};
constexpr Pin kWriteProtectPin{kPortG, 1};
constexpr Pin kIndicatorPin{kPortA, 2};

}  // namespace sim
