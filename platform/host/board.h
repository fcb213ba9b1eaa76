// The board around the simulated chip: the four push buttons (active low, pulled up), the
// SD socket (its switches, and the card behind SPI2 and the select pin RF0), the indicator
// lamp, and the wiring of the sync output to SPI1's frame-sync input.
#pragma once
#include <type_traits>
#include <vector>

#include "chip/pic32mx360.h"
#include "chip/signal.h"
#include "sdcard.h"
#include "sim.h"

namespace sim {

enum Button : int { kS1 = 1, kS2, kS3, kS4 };

// Port pins of the buttons, the socket and the lamp.
struct Pin {
    int port;
    int bit;
    bool operator==(const Pin&) const = default;
};
constexpr Pin kButtonPins[5] = {{0, 0}, {kPortD, 6}, {kPortD, 7}, {kPortA, 7}, {kPortD, 13}};
constexpr Pin kCardSelectPin{kPortF, 0};
constexpr Pin kCardDetectPin{kPortF, 1};
constexpr Pin kWriteProtectPin{kPortG, 1};
constexpr Pin kIndicatorPin{kPortA, 2};

// A field of the socket, set from outside at any time (tests, tools, the live window): each
// change is one the card link's quick way rests on (linkChanges). Reads as the plain value.
template <class T>
class SocketField {
public:
    SocketField(T v) : v_(v) {}
    SocketField(const SocketField&) = default;
    SocketField& operator=(const SocketField& other) { return *this = other.v_; }
    SocketField& operator=(T v) {
        v_ = v;
        ++linkChanges;
        return *this;
    }
    operator T() const { return v_; }
    T operator->() const requires std::is_pointer_v<T> { return v_; }

private:
    T v_;
};

struct Press {
    Button button;
    Cycle from, until;
};

class Board {
    // Each port's input levels hold between the presses' and the card's changes: the level
    // last found, the span it holds for, and the socket it was found with.
    struct InputSpan {
        uint32_t level = 0;
        Cycle from = kNever, until = 0;  // empty
        Cycle cardInAt = 0, cardOutAt = 0;
        bool writeProtect = false;
    };
    mutable InputSpan inputSpans_[kPortCount];

public:
    // Resets the chip (cycle 0) and wires this board to it.
    void powerOn();

    // ---- buttons
    void press(Button b, Cycle from, Cycle duration);
    // A press of unknown length (a key held in the live window): down from t until release.
    void hold(Button b, Cycle t);
    void release(Button b, Cycle t);
    bool buttonDown(Button b, Cycle t) const;
    const std::vector<Press>& presses() const { return presses_; }

    // ---- the SD socket: card detect (RF1, low while a card is in), write protect (RG1,
    // high while the card in it has its tab set). Empty by default.
    SocketField<Cycle> cardInAt = kNever;   // inserted at this time ...
    SocketField<Cycle> cardOutAt = kNever;  // ... and pulled out at this time
    bool writeProtect = false;
    // The card in the socket while cardIn (not owned). Without one, nothing answers.
    SocketField<SdCard*> card = nullptr;
    bool cardIn(Cycle t) const { return t >= cardInAt && t < cardOutAt; }
    // The socket changed by hand while running (the live window): told to the listeners.
    void insertCard(Cycle at);  // in from `at` on
    void pullCard(Cycle at);
    void setWriteProtect(bool on, Cycle at);

    // ---- pins
    // The level an input pin has at t (a button, a socket switch; an unused pin is pulled up).
    bool inputLevel(const Pin& pin, Cycle t) const;
    // What the chip drives on a pin: '0', '1', or 'z' where it is an input.
    char outputLevel(const Pin& pin) const;
    // Every input pin of a port (read at each PORT read: kept between the inputs' changes).
    uint32_t inputs(int port, Cycle t) const {
        if (port >= 0 && port < kPortCount) {
            const InputSpan& s = inputSpans_[port];
            if (t >= s.from && t < s.until && s.cardInAt == cardInAt && s.cardOutAt == cardOutAt &&
                s.writeProtect == writeProtect)
                return s.level;
        }
        return findInputs(port, t);
    }
    // An input pin changed while running (a live key, the socket): (pin, time, new level).
    // Scripted changes (press, a card's stay) are known in advance and not told.
    Signal<void(const Pin&, Cycle, bool)> inputChanged;

private:
    static uint32_t cardLink(void* board, uint32_t mosi, int bits, Cycle bit);  // SPI2's device
    static uint32_t cardByte(void* board, uint32_t mosi, Cycle bit);            // ... for a byte
    static uint32_t cardLinkFull(Board& b, uint32_t mosi, int bits, Cycle bit);
    // The ports' source. The ports may keep a span of the buttons' ports; the socket's
    // fields are set by hand at any time (they are checked at every read).
    static uint32_t inputsOf(const void* board, int port, Cycle t, Cycle& from, Cycle& until) {
        const Board& b = *static_cast<const Board*>(board);
        const uint32_t level = b.inputs(port, t);
        if (port != kCardDetectPin.port && port != kWriteProtectPin.port) {
            from = b.inputSpans_[port].from;
            until = b.inputSpans_[port].until;
        }
        return level;
    }
    uint32_t cardBus(uint32_t mosi, int bits, Cycle bit);
    static Cycle frameSyncAfter(void*, Cycle from);  // SS1: OC3's next rise
    static void burstStartsAt(void*, Cycle at);      // OC3's edges up to a burst's start
    void findQuickWay();  // SPI2's quick way, after every byte taken the full way
    // Chip select is low only while RF0 drives it low; an undriven pin is pulled up.
    bool cardSelected() const {
        const Ports& p = chip().ports;
        return !((p.tris(kCardSelectPin.port) | p.lat(kCardSelectPin.port)) & (1u << kCardSelectPin.bit));
    }
    // The card works in SPI mode 0 (or 3): CKP = 0 with CKE = 1. In the other two modes
    // each side samples the other's bits one edge late, off by a bit.
    static bool phaseOk(uint32_t spiCon) { return ((spiCon >> 6) & 1u) != ((spiCon >> 8) & 1u); }
    void tell(const Pin& pin, Cycle at);
    uint32_t findInputs(int port, Cycle t) const;
    uint32_t inputsNow(int port, Cycle t) const;
    void forgetInputs() const;
    std::vector<Press> presses_;
    bool cardPowered_ = false;
    uint8_t mosiCarry_ = 0, misoCarry_ = 0;  // the bit a wrong clock phase shifts over
    Cycle rateBitCycles_ = 0;                // the SPI2 bit rate, kept from the last exchange
    double rate_ = 0;
    Connections wiring_;
    // The direct links of the chip's devices to this board (SPI2's to the card, the ports'
    // inputs, SPI1's frame sync), undone when the board goes or is assigned anew (a board
    // moved from is not linked; the one it came from still is, until it goes).
    struct ChipLinks {
        ChipLinks() = default;
        ChipLinks(ChipLinks&&) noexcept {}
        ChipLinks& operator=(ChipLinks&&) noexcept {
            release();
            return *this;
        }
        ~ChipLinks() { release(); }
        void release();
        const Board* board = nullptr;
    } chipLinks_;
};

}  // namespace sim
