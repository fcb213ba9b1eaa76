// Pixels, lines and text in the frame buffer (single-buffer build: VH is VMap1).
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <utility>

#include "font.h"
#include "graphic.h"

namespace {

using Points = std::set<std::pair<int, int>>;

bool lit(int x, int y) { return (unsigned)VMap1[(199 - y) * 8 + x / 32] & (0x80000000u >> (x & 31)); }

Points litPoints() {
    Points p;
    for (int y = 0; y < V_RES; ++y)
        for (int x = 0; x < H_RES; ++x)
            if (lit(x, y)) p.insert({x, y});
    return p;
}

class Drawing : public ::testing::Test {
protected:
    void SetUp() override { clearScreen(); }
};

TEST_F(Drawing, PlotSetsOneBitInsideThePictureOnly) {
    plot(0, 0);
    EXPECT_EQ((unsigned)VMap1[1592], 0x80000000u);  // first word of the bottom row
    plot(255, 199);
    EXPECT_EQ(VMap1[7], 1);  // last word of the top row, bit 0
    plot(256, 0);
    plot(0, 200);
    plot((unsigned)-1, 5);
    EXPECT_EQ(litPoints(), (Points{{0, 0}, {255, 199}}));
}

struct LineCase {
    short x0, y0, x1, y1;
    Points expected;  // empty: nothing drawn
    const char* what;
};

Points span(int x0, int y0, int n, int dx, int dy) {
    Points p;
    for (int i = 0; i < n; ++i) p.insert({x0 + i * dx, y0 + i * dy});
    return p;
}

TEST_F(Drawing, LinesLeaveOutTheirLastPointAndRejectOutOfRangeEnds) {
    const LineCase cases[] = {
        {0, 0, 10, 0, span(0, 0, 10, 1, 0), "horizontal: x = 0..9, not 10"},
        {5, 5, 5, 5, {}, "a point draws nothing"},
        {10, 10, 20, 20, span(10, 10, 10, 1, 1), "45 degrees is not steep"},
        {20, 20, 10, 10, span(10, 10, 10, 1, 1), "same points drawn backwards"},
        {3, 0, 3, 4, span(3, 0, 4, 0, 1), "vertical is steep"},
        {-1, 0, 5, 5, {}, "negative x"},
        {0, 0, 257, 5, {}, "x above 256"},
        {0, 0, 5, 201, {}, "y above 200"},
        {0, -3, 5, 5, {}, "negative y"},
    };
    for (const LineCase& c : cases) {
        clearScreen();
        line(c.x0, c.y0, c.x1, c.y1);
        EXPECT_EQ(litPoints(), c.expected) << c.what;
    }
}

TEST_F(Drawing, TheLongestAcceptedLineStaysInsideThePicture) {
    line(0, 0, 256, 200);
    Points p = litPoints();
    EXPECT_EQ(p.size(), 256u);
    EXPECT_TRUE(p.count({0, 0}));
    EXPECT_EQ(p.rbegin()->first, 255);
}

TEST_F(Drawing, CharactersGoIntoTheirByteLaneAndAdvanceTheCursor) {
    putcV('A');
    for (int i = 0; i < 8; ++i) EXPECT_EQ((unsigned)VMap1[8 * i] >> 24, Font8x8[(0x41 - 0x20) * 8 + i]) << i;
    EXPECT_EQ(cx, 1);
    putcV('A');
    for (int i = 0; i < 8; ++i) EXPECT_EQ(((unsigned)VMap1[8 * i] >> 16) & 0xFF, Font8x8[(0x41 - 0x20) * 8 + i]);
    cx = 0;
    putcV(' ');  // a space erases its cell and leaves its neighbour alone
    for (int i = 0; i < 8; ++i) EXPECT_EQ((unsigned)VMap1[8 * i] >> 24, 0u);
    EXPECT_NE(VMap1[8], 0);
}

TEST_F(Drawing, ControlAndHighCharactersDoNothingAndBackspaceOnlyMovesBack) {
    struct {
        char c;
        int cxBefore, cxAfter;
    } cases[] = {{8, 0, 0}, {8, 5, 4}, {'\n', 3, 3}, {'\r', 3, 3}, {(char)0x80, 3, 3}, {(char)0xFF, 3, 3}};
    for (auto& c : cases) {
        clearScreen();
        std::memset(VMap1, 0x55, sizeof VMap1);
        cx = c.cxBefore;
        cy = 2;
        putcV(c.c);
        EXPECT_EQ(cx, c.cxAfter) << int((unsigned char)c.c);
        EXPECT_EQ(cy, 2);
        for (int w = 0; w < VWORDS; ++w) ASSERT_EQ(VMap1[w], 0x55555555) << int((unsigned char)c.c);
    }
}

TEST_F(Drawing, WrapComesBeforeScrollAndPutsEndsTheLineWithoutScrolling) {
    VMap1[8 * 8] = 0x12345678;  // a word of text row 1 ...
    cx = 32;
    cy = 24;
    putcV('B');  // wraps to row 25, so scrolls, then draws on row 24
    EXPECT_EQ(cy, 24);
    EXPECT_EQ(cx, 1);
    EXPECT_EQ(VMap1[0], 0x12345678);  // ... moved up to row 0
    EXPECT_EQ((unsigned)VMap1[24 * 64] >> 24, Font8x8[(0x42 - 0x20) * 8]);
    for (int w = 24 * 64; w < VWORDS; ++w)
        if (w % 8) {
            EXPECT_EQ(VMap1[w], 0);  // the new bottom row is blank beside the B
        }

    cx = 0;
    cy = 24;
    putsV("hi");
    EXPECT_EQ(cy, 25);  // no scroll until the next printable character
    EXPECT_EQ(cx, 0);
    putsV("");
    EXPECT_EQ(cy, 26);
    EXPECT_EQ(cx, 0);
}

TEST_F(Drawing, ClearingResetsTheCursor) {
    cx = 7;
    cy = 9;
    clearHScreen();
    EXPECT_EQ(cx, 0);
    EXPECT_EQ(cy, 0);
    cx = 7;
    clearScreen();
    EXPECT_EQ(cx, 0);
}

}  // namespace
