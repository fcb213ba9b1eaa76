// The visualisation cycle between refills: transform, then bars, re-arming and waveform,
// with the audio handler capturing underneath.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "Brevon.h"
#include "audio.h"
#include "equalizer.h"
#include "fft.h"
#include "graphic.h"
#include "harness.h"
#include "platform.h"

using namespace testing_board;

namespace {

const unsigned char* screen() { return (const unsigned char*)getAVideo(); }
bool lit(int x, int row) { return screen()[row * 32 + ((x / 8) ^ 3)] & (0x80 >> (x % 8)); }

class Visual : public ::testing::Test {
protected:
    sim::Board board;
    void SetUp() override {
        board.powerOn();
        initFFT();
        initBrevon();
        initAudio();
        memset(VMap1, 0, sizeof VMap1);
    }
    // Plays a ramp (sample n of the file = n mod 256) from half 0, refilled by nobody.
    static void playRamp() {
        for (int h = 0; h < 2; ++h)
            for (int j = 0; j < 512; ++j) ABuffer[h][j] = char(j);
        ACfg = {0, 0, 1, 1};
        startAudio(48000, 0, 512);
    }
};

TEST_F(Visual, SilenceDrawsAVerticalLineAtTheCentreAndClearsOnlyTheRightHalf) {
    memset(VMap1, 0xFF, sizeof VMap1);
    unsigned char b[64];
    memset(b, 128, 64);
    waveDisplay(b);
    for (int row = 0; row < 200; ++row)
        for (int x = 0; x < 256; ++x) {
            bool inArea = row >= 135 && row <= 198 && x >= 128;
            ASSERT_EQ(lit(x, row), !inArea || x == 192) << "x " << x << " row " << row;
        }
}

TEST_F(Visual, EachSampleIsOneRowFromLeftToRight) {
    unsigned char b[64];
    for (int i = 0; i < 64; ++i) b[i] = (unsigned char)(i * 4 + 1);
    b[63] = 255;
    waveDisplay(b);
    for (int i = 0; i < 64; ++i) {
        int want = 128 + b[i] / 2;
        for (int x = 128; x < 256; ++x) ASSERT_EQ(lit(x, 135 + i), x == want) << "sample " << i << " x " << x;
    }
}

TEST_F(Visual, ACallWhileCapturingDoesNothing) {
    backgroundState = 0;
    inCount = 5;
    memset(xr, 0, sizeof xr);
    background();
    EXPECT_EQ(backgroundState, 0);
    EXPECT_EQ(inCount, 5);
    for (int i = 0; i < 1600; ++i) ASSERT_EQ(VMap1[i], 0);
    for (float v : xr) ASSERT_EQ(v, 0.0f);
}

TEST_F(Visual, TwoCallsGiveOneSpectrumAndTheWaveformOfTheNextCapture) {
    backgroundState = 0;
    inCount = 0;
    playRamp();
    runUntil(sim::now + ms(10), [] {
        while (backgroundState != 1) idleHook();
    });
    unsigned char first[64];
    memcpy(first, inB, 64);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(first[i], i);

    background();  // 1 -> 3: the transform of the capture; nothing drawn yet
    EXPECT_EQ(backgroundState, 3);
    for (int i = 0; i < 1600; ++i) ASSERT_EQ(VMap1[i], 0);
    float gotR[64], gotI[64];
    memcpy(gotR, xr, sizeof xr);
    memcpy(gotI, xi, sizeof xi);
    windowFFT(first);
    FFT();
    EXPECT_EQ(memcmp(gotR, xr, sizeof xr), 0);
    EXPECT_EQ(memcmp(gotI, xi, sizeof xi), 0);

    background();  // 3 -> 0 -> 1: bars, re-arm, wait for the next capture, its waveform
    EXPECT_EQ(backgroundState, 1);
    EXPECT_EQ(inCount, 64);
    // A ramp over 64 samples is all in the low bands: band 1 is the loudest (16 steps).
    EXPECT_EQ(outB[0], 0);
    EXPECT_EQ(outB[1], 65535);
    for (int k = 0; k < 16; ++k) EXPECT_EQ(screen()[6 * 32 + (k ^ 3)], 0xFF) << "bar 1, step " << k;
    // The waveform shows the new capture, which the next call transforms.
    EXPECT_NE(memcmp(inB, first, 64), 0);
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(lit(128 + inB[i] / 2, 135 + i)) << i;
    unsigned char shown[64];
    memcpy(shown, inB, 64);
    background();
    EXPECT_EQ(backgroundState, 3);
    memcpy(gotR, xr, sizeof xr);
    windowFFT(shown);
    FFT();
    EXPECT_EQ(memcmp(gotR, xr, sizeof xr), 0);
}

TEST_F(Visual, WithoutTheSpectrumEachCaptureIsDrawnAndReArmedAtOnce) {
    // Halves too short for the transform: no transform, no bars, no waiting for a capture.
    backgroundState = 0;
    inCount = 0;
    ASpectrum = 0;
    memset(xr, 0, sizeof xr);
    playRamp();
    runUntil(sim::now + ms(10), [] {
        while (backgroundState != 1) idleHook();
    });
    unsigned char captured[64];
    memcpy(captured, inB, 64);
    sim::Cycle before = sim::now;
    background();
    EXPECT_LT(sim::now - before, sim::Cycle(64 * 1500)) << "returns before another capture could complete";
    EXPECT_EQ(backgroundState, 0);
    EXPECT_EQ(inCount, 0);
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(lit(128 + captured[i] / 2, 135 + i)) << i;
    for (int row = 0; row < 200; ++row)
        for (int x = 0; x < 128; ++x) ASSERT_FALSE(lit(x, row)) << "no bars: x " << x << " row " << row;
    for (float v : xr) ASSERT_EQ(v, 0.0f);
    background();  // capturing: nothing
    EXPECT_EQ(backgroundState, 0);
    ASpectrum = 1;
}

}  // namespace
