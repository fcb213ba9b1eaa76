#include "screen_text.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "font.h"

namespace sim {

namespace {
// Glyph bitmap (8 rows of 8 bits, top row in the low byte) -> character.
const std::unordered_map<uint64_t, char>& glyphs() {
    static const std::unordered_map<uint64_t, char> table = [] {
        std::unordered_map<uint64_t, char> t;
        for (int c = 0x20; c < 0x80; ++c) {
            uint64_t key = 0;
            for (int row = 0; row < 8; ++row) key |= uint64_t(Font8x8[(c - 0x20) * 8 + row]) << (8 * row);
            t.emplace(key, char(c));  // the first code of a shape wins
        }
        return t;
    }();
    return table;
}
}  // namespace

std::vector<std::string> screenText(const Frame& frame) {
    const auto& table = glyphs();
    std::vector<std::string> lines(kTextRows, std::string(kTextColumns, ' '));
    for (int r = 0; r < kTextRows; ++r) {
        for (int c = 0; c < kTextColumns; ++c) {
            uint64_t key = 0;
            for (int row = 0; row < 8; ++row) {
                // A cell is one byte of a frame row: bit 7 the leftmost pixel, as in the font.
                key |= uint64_t(frame.bits[size_t((r * 8 + row) * kScreenW + c * 8) / 8]) << (8 * row);
            }
            auto it = table.find(key);
            lines[size_t(r)][size_t(c)] = it == table.end() ? '?' : it->second;
        }
    }
    return lines;
}

std::string screenTextBlock(const Frame& frame) {
    std::string out;
    for (const std::string& line : screenText(frame)) out += line + "\n";
    return out;
}

bool screenShows(const Frame& frame, const std::string& text) {
    std::string all;
    for (const std::string& line : screenText(frame)) all += line;
    return all.find(text) != std::string::npos;
}

}  // namespace sim
