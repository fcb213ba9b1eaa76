// A monitor on the board's video output. It sees only the two signals the chip drives: the
// sync level (OC3) and the pixel bits SPI1 shifts out. Like a TV's sync separator it tells
// normal line pulses from the broad pulses of vertical sync by their width, counts lines,
// and assembles each frame from the lines that carry pixels.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "chip/signal.h"
#include "sim.h"

namespace sim {

constexpr int kScreenW = 256, kScreenH = 200;

struct Frame {
    Cycle start = 0, end = 0;                             // vertical sync to vertical sync
    std::array<uint8_t, kScreenW * kScreenH / 8> bits{};  // row-major, bit 7 = leftmost pixel
    int lines = 0, pictureLines = 0;
    bool pixel(int x, int y) const { return bits[size_t(y * kScreenW + x) / 8] & (0x80 >> (x & 7)); }
};

// A word of the pixel stream: shifting starts at `at`, one bit every `bit` cycles, most
// significant bit first.
struct PixelWord {
    Cycle at, bit;
    int bits;
    uint32_t value;
};

struct SignalFigures {
    Cycle linePeriod = 0;  // CPU cycles between line sync pulses
    int linesPerFrame = 0;
    int pictureLines = 0;
    int leftMarginPixels = 0;  // from the end of the sync pulse to the picture's first pixel
    Cycle framePeriod = 0;     // CPU cycles between vertical syncs
    uint64_t frames = 0;       // complete frames seen
    double framesPerSecond() const { return framePeriod ? double(kSysClock) / double(framePeriod) : 0.0; }
};

class Display {
public:
    Display();  // connects to the chip's sync output and pixel stream, until it goes
    ~Display();
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;
    // Called with every complete frame.
    std::function<void(const Frame&)> onFrame;
    // Called with every line that carried pixels, for views of the whole line: its number in
    // the frame (1: the line of the first broad pulse), the time its sync pulse began, and
    // its words as they were sent.
    std::function<void(int line, Cycle start, const std::vector<PixelWord>& words)> onLine;
    const SignalFigures& figures() const { return figures_; }
    // Every line decoded word by word from its bit times, as an unusual line is (on: the
    // usual line's words go into the frame whole, the same bits).
    void decodeLinesWordByWord(bool on) { wordByWord_ = on; }
    // Brings the picture up to time t (the chip's outputs are emitted lazily).
    void flush(Cycle t);

private:
    using Word = PixelWord;
    void edge(Cycle t, bool level);
    [[gnu::always_inline]] inline void words(Cycle t, Cycle bit, int bits, std::span<const uint32_t> values);
    void endLine();
    bool fastLine();
    [[gnu::noinline]] void placeWords();  // the line's words, each where its bit times put it
    void endFrame(Cycle t);

    bool level_ = true;
    Cycle fall_ = 0, rise_ = 0, lastFall_ = 0;
    bool haveLine_ = false, inVsync_ = false, haveFrame_ = false;
    // The line's words as they came: their values, and runs of them sent back to back at
    // one rate and width (each up to `end` in values_).
    struct Run {
        Cycle at, bit;
        int bits;
        size_t end;
    };
    // The values, in room kept from line to line.
    std::unique_ptr<uint32_t[]> values_ = std::make_unique<uint32_t[]>(kRoom);
    size_t valueCount_ = 0, valueRoom_ = kRoom;
    static constexpr size_t kRoom = 64;
    [[gnu::noinline, gnu::cold]] void moreRoom(size_t n);  // room for n more values
    std::vector<Run> runs_;
    bool wordByWord_ = false;
    // The usual line's run as last seen: its first bit's offset from the sync's rise, its
    // bit time and words; the left margin and the first picture word (-1: not a usual line).
    struct Usual {
        Cycle after = kNever, bit = 0;
        size_t words = 0;
        int64_t margin = 0, first = -1;
    } usual_;
    Cycle nextAt_ = 0;                     // where a word following on the last run would start
    const std::vector<Word>& lineWords();  // the line's words one by one (made when asked for)
    std::vector<Word> words_;
    bool haveWords_ = false;  // words_ holds the line's words
    void clearLine() {
        valueCount_ = 0;
        runs_.clear();
        haveWords_ = false;
    }
    std::vector<int64_t> positions_;
    Frame frame_;
    int lineCount_ = 0, dataLines_ = 0;
    SignalFigures figures_;
    Connections connections_;
};

}  // namespace sim
