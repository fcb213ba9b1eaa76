// Reading text back from a picture: every glyph of the font, a cell that matches none, and
// text wrapped onto the next row.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "graphic.h"
#include "screen_text.h"

namespace {

// The picture of the frame buffer as the display decodes it (row-major, bit 7 leftmost).
sim::Frame pictureOf(const int* fb) {
    sim::Frame f;
    for (int row = 0; row < 200; ++row)
        for (int w = 0; w < 8; ++w) {
            uint32_t word = uint32_t(fb[row * 8 + w]);
            for (int b = 0; b < 4; ++b) f.bits[size_t(row * 32 + w * 4 + b)] = uint8_t(word >> (24 - 8 * b));
        }
    return f;
}

TEST(ScreenText, ReadsBackEveryGlyphWhereItWasWritten) {
    memset(VMap1, 0, sizeof VMap1);
    std::string all;
    for (int c = 0x20; c < 0x80; ++c) all += char(c);
    cy = 2;
    cx = 0;
    putsV(all.c_str());  // 96 characters: rows 2, 3 and 4
    cy = 20;
    cx = 7;
    putsV("Found: 3 songs");
    auto lines = sim::screenText(pictureOf(VMap1));
    ASSERT_EQ(lines.size(), 25u);
    for (const auto& l : lines) ASSERT_EQ(l.size(), 32u);
    EXPECT_EQ(lines[2] + lines[3] + lines[4], all);
    EXPECT_EQ(lines[20], std::string(7, ' ') + "Found: 3 songs" + std::string(11, ' '));
    EXPECT_EQ(lines[0], std::string(32, ' '));
}

TEST(ScreenText, ACellThatIsNoGlyphReadsAsAQuestionMark) {
    memset(VMap1, 0, sizeof VMap1);
    cy = 0;
    cx = 0;
    putsV("AB?");
    VMap1[8 * 3] |= 1 << 29;  // one more pixel (x = 2) in the A's cell, row 3
    auto lines = sim::screenText(pictureOf(VMap1));
    EXPECT_EQ(lines[0].substr(0, 4), "?B? ");
}

TEST(ScreenText, FindsTextAlsoWhereItWrapsOntoTheNextRow) {
    memset(VMap1, 0, sizeof VMap1);
    cy = 5;
    cx = 0;
    putsV("Change Card, then press any button...");
    sim::Frame f = pictureOf(VMap1);
    EXPECT_TRUE(sim::screenShows(f, "Change Card, then press any button..."));
    EXPECT_TRUE(sim::screenShows(f, "press"));
    EXPECT_FALSE(sim::screenShows(f, "Insert SDCard..."));
    EXPECT_EQ(sim::screenText(f)[6], "on..." + std::string(27, ' '));
}

}  // namespace
