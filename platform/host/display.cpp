#include "display.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace sim {

namespace {
// A low pulse longer than this is a broad (vertical sync) pulse: normal line pulses are
// about 5 us, broad ones about 49 us.
constexpr Cycle kBroadPulse = 20 * kSysClock / 1000000;
}  // namespace

// The sync edges and the burst words are told directly where the display is their one
// listener, otherwise through their signals.
Display::Display() {
    OutputCompare& oc3 = chip().oc3;
    Spi& spi1 = chip().spi1;
    if (!oc3.listenEdges([](void* d, Cycle t, bool level) { static_cast<Display*>(d)->edge(t, level); }, this))
        connections_ += oc3.edge.connect([this](Cycle t, bool level) { edge(t, level); });
    connections_ += spi1.wordOut.connect([this](Cycle t, Cycle bit, int bits, uint32_t value) {
        words(t, bit, bits, {&value, 1});
    });
    if (!spi1.listenBursts(
            [](void* d, Cycle t, Cycle bit, int bits, std::span<const uint32_t> values) {
                static_cast<Display*>(d)->words(t, bit, bits, values);
            },
            this))
        connections_ += spi1.burstOut.connect(
            [this](Cycle t, Cycle bit, int bits, std::span<const uint32_t> values) { words(t, bit, bits, values); });
}

Display::~Display() {
    chip().oc3.unlistenEdges(this);
    chip().spi1.unlistenBursts(this);
}

void Display::flush(Cycle t) { chip().oc3.catchUp(t); }

void Display::edge(Cycle t, bool level) {
    if (level == level_) return;
    level_ = level;
    if (!level) {  // leading edge of a sync pulse: a new line begins
        if (haveLine_) {
            figures_.linePeriod = t - lastFall_;
            endLine();
        }
        haveLine_ = true;
        lastFall_ = fall_ = t;
        return;
    }
    rise_ = t;
    bool broad = t - fall_ > kBroadPulse;
    if (broad && !inVsync_) endFrame(fall_);
    inVsync_ = broad;
}

inline void Display::words(Cycle t, Cycle bit, int bits, std::span<const uint32_t> values) {
    const size_t n = values.size();
    if (n == 0) return;
    if (runs_.empty() || t != nextAt_ || bit != runs_.back().bit || bits != runs_.back().bits)
        runs_.push_back({t, bit, bits, valueCount_});
    if (valueCount_ + n > valueRoom_) [[unlikely]]
        moreRoom(n);
    copyWords(values_.get() + valueCount_, values.data(), n);
    valueCount_ += n;
    runs_.back().end = valueCount_;
    nextAt_ = t + bit * Cycle(bits) * values.size();
    haveWords_ = false;
}

void Display::moreRoom(size_t n) {
    const size_t room = std::max(2 * valueRoom_, valueCount_ + n);
    std::unique_ptr<uint32_t[]> more = std::make_unique<uint32_t[]>(room);
    std::memcpy(more.get(), values_.get(), valueCount_ * sizeof(uint32_t));
    values_ = std::move(more);
    valueRoom_ = room;
}

const std::vector<PixelWord>& Display::lineWords() {
    if (!haveWords_) {
        words_.clear();
        size_t i = 0;
        for (const Run& r : runs_)
            for (Cycle at = r.at; i < r.end; ++i, at += r.bit * Cycle(r.bits))
                words_.push_back({at, r.bit, r.bits, values_[i]});
        haveWords_ = true;
    }
    return words_;
}

// The usual line: 32-bit words back to back, the picture starting on a byte. Its words go
// into the frame whole.
inline bool Display::fastLine() {
    if (runs_.size() != 1) return false;
    const Run& run = runs_.front();
    const size_t n = valueCount_;
    if (run.bits != 32 || run.at < rise_ || n * 32 < size_t(kScreenW)) return false;
    // Where the picture starts in the run: as on the line before, unless its offset from
    // the sync's rise, its bit time or its length changed.
    if (const Cycle after = run.at - rise_; after != usual_.after || run.bit != usual_.bit || n != usual_.words) {
        const int64_t start = int64_t(after / run.bit), margin = start + int64_t(n) * 32 - kScreenW;
        usual_ = {after, run.bit, n, margin, margin >= 0 && (margin - start) % 32 == 0 ? (margin - start) / 32 : -1};
    }
    if (usual_.first < 0) return false;
    const int64_t margin = usual_.margin;
    figures_.leftMarginPixels = int(margin);
    int row = dataLines_++;
    if (haveFrame_ && row < kScreenH) {
        // The row's eight words, most significant bit first: two at a time.
        uint8_t* out = &frame_.bits[size_t(row) * kScreenW / 8];
        const uint32_t* v = values_.get() + usual_.first;
        static_assert(kScreenW == 8 * 32);
        for (int i = 0; i < 8; i += 2, out += 8) {
            uint64_t bytes, pair = uint64_t(v[i]) << 32 | v[i + 1];
            std::memcpy(&bytes, out, 8);
            bytes |= std::endian::native == std::endian::little ? __builtin_bswap64(pair) : pair;
            std::memcpy(out, &bytes, 8);
        }
    }
    return true;
}

// The pixels of a line are the last 256 bits of its burst; what comes before them, from
// the end of the sync pulse on, is the left margin.
[[gnu::always_inline]] inline void Display::endLine() {
    lineCount_++;
    if (valueCount_ == 0) return;
    if (onLine) [[unlikely]]
        onLine(lineCount_, lastFall_, lineWords());
    if (!wordByWord_ && fastLine()) {
        clearLine();
        return;
    }
    placeWords();
}

void Display::placeWords() {
    const std::vector<Word>& words = lineWords();
    // Pixel positions from the end of the sync pulse; back-to-back words follow on directly.
    positions_.clear();
    int64_t total = 0, next = 0;
    Cycle nextAt = kNever;
    for (const Word& w : words) {
        int64_t pos = w.at == nextAt ? next : (w.at >= rise_ ? int64_t((w.at - rise_) / w.bit) : 0);
        positions_.push_back(pos);
        next = pos + w.bits;
        nextAt = w.at + w.bit * Cycle(w.bits);
        total += w.bits;
    }
    int64_t margin = positions_.front() + total - kScreenW;
    if (total >= kScreenW) figures_.leftMarginPixels = int(margin);
    int row = dataLines_++;
    if (haveFrame_ && row < kScreenH) {
        uint8_t* out = &frame_.bits[size_t(row) * kScreenW / 8];
        for (size_t i = 0; i < words.size(); ++i) {
            const Word& w = words[i];
            int64_t pos = positions_[i] - margin;
            if (pos + w.bits <= 0 || pos >= kScreenW) continue;  // in the margin
            if (pos >= 0 && pos + w.bits <= kScreenW && pos % 8 == 0 && w.bits % 8 == 0) {
                for (int b = w.bits - 8; b >= 0; b -= 8, pos += 8) out[pos / 8] |= uint8_t(w.value >> b);
                continue;
            }
            for (int b = 0; b < w.bits; ++b, ++pos) {
                if (pos < 0 || pos >= kScreenW) continue;
                if ((w.value >> (w.bits - 1 - b)) & 1u) out[pos / 8] |= uint8_t(0x80 >> (pos & 7));
            }
        }
    }
    clearLine();
}

void Display::endFrame(Cycle t) {
    if (haveFrame_) {
        frame_.end = t;
        frame_.lines = lineCount_;
        frame_.pictureLines = dataLines_;
        figures_.linesPerFrame = lineCount_;
        figures_.pictureLines = dataLines_;
        figures_.framePeriod = t - frame_.start;
        figures_.frames++;
        if (onFrame) onFrame(frame_);
    }
    haveFrame_ = true;
    frame_ = Frame{};
    frame_.start = t;
    lineCount_ = 0;
    dataLines_ = 0;
}

}  // namespace sim
