// The bars, byte by byte in the shown buffer: logarithmic steps, markers and their decay,
// and the rows and half of the screen the bars never touch.
#include <gtest/gtest.h>

#include <cstring>

#include "equalizer.h"
#include "graphic.h"

namespace {

const unsigned char* screen() { return (const unsigned char*)getAVideo(); }
// Step k of bar i in its first (r = 0) or second (r = 1) row.
unsigned char stepByte(int i, int r, int k) { return screen()[(6 * i + r) * 32 + (k ^ 3)]; }
int litSteps(int i) {
    int n = 0;
    while (n < 16 && stepByte(i, 0, n) == 0xFF) n++;
    return n;
}

class Equalizer : public ::testing::Test {
protected:
    unsigned short v[32] = {};
    void SetUp() override { memset(VMap1, 0, sizeof VMap1); }
};

TEST_F(Equalizer, EachStepIsADoubling) {
    const struct {
        unsigned short v;
        int steps;
    } cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {8, 3}, {9, 4}, {32768, 15}, {32769, 16}, {65535, 16}};
    for (int i = 0; i < 32; ++i) peak[i] = -1;  // no markers in the way
    for (size_t c = 0; c < std::size(cases); ++c) v[c] = cases[c].v;
    equDisplay(v);
    for (size_t c = 0; c < std::size(cases); ++c) {
        int i = int(c);
        EXPECT_EQ(litSteps(i), cases[c].steps) << "v = " << cases[c].v;
        for (int k = 0; k < 16; ++k) {
            EXPECT_EQ(stepByte(i, 0, k), stepByte(i, 1, k)) << "both rows alike";
            EXPECT_EQ(stepByte(i, 0, k), k < cases[c].steps ? 0xFF : 0) << "v = " << cases[c].v << " step " << k;
        }
        EXPECT_EQ(peak[i], cases[c].steps ? cases[c].steps - 1 : -1);
    }
    EXPECT_EQ(peak[10], 15);  // 65535
}

TEST_F(Equalizer, TheMarkerStaysWhereTheBarDarkensAndFallsEveryFourthDisplay) {
    // First displays from program start, all values 0: markers at step 0 (peak 0), until
    // the fourth display lowers them to -1 after drawing.
    for (int call = 1; call <= 5; ++call) {
        equDisplay(v);
        for (int i = 0; i < 32; ++i) {
            ASSERT_EQ(stepByte(i, 0, 0), call <= 4 ? 0xFF : 0) << "call " << call << " bar " << i;
            ASSERT_EQ(litSteps(i), call <= 4 ? 1 : 0);
        }
    }
    // Calls 6..8 set bar 3 to 1000 (10 steps, marker at 9); then it goes dark.
    v[3] = 1000;
    equDisplay(v);  // call 6
    EXPECT_EQ(peak[3], 9);
    v[3] = 0;
    equDisplay(v);  // 7
    EXPECT_EQ(stepByte(3, 0, 9), 0xFF);
    EXPECT_EQ(litSteps(3), 0);
    equDisplay(v);  // 8: drawn at 9, then it falls to 8
    EXPECT_EQ(stepByte(3, 1, 9), 0xFF);
    EXPECT_EQ(peak[3], 8);
    equDisplay(v);  // 9
    EXPECT_EQ(stepByte(3, 0, 8), 0xFF);
    EXPECT_EQ(stepByte(3, 0, 9), 0);
}

TEST_F(Equalizer, OtherRowsAndTheRightHalfAreLeftAsTheyWere) {
    memset(VMap1, 0xA5, sizeof VMap1);
    for (int i = 0; i < 32; ++i) v[i] = 65535;
    equDisplay(v);
    for (int row = 0; row < 200; ++row) {
        bool barRow = row < 192 && row % 6 < 2;
        for (int b = 0; b < 32; ++b) {
            bool leftHalf = (b ^ 3) < 16;
            unsigned char want = barRow && leftHalf ? 0xFF : 0xA5;
            ASSERT_EQ(screen()[row * 32 + b], want) << "row " << row << " byte " << b;
        }
    }
}

}  // namespace
