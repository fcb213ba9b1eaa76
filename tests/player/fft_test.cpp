// The 64-point transform against a double-precision DFT of the same samples, and the
// power scale's auto-ranging.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "fft.h"

namespace {

// The transform's own convention: line f = sum x[n] e^(+j 2 pi f n / 64).
std::vector<std::complex<double>> dft(const unsigned char* s) {
    std::vector<std::complex<double>> X(64);
    for (int f = 0; f < 64; ++f)
        for (int n = 0; n < 64; ++n) X[size_t(f)] += double(s[n] - 128) * std::polar(1.0, 2.0 * M_PI * f * n / 64.0);
    return X;
}

// Amplitude must stay at or below 127 so that every sample fits a byte: 120 gives 8 to 248.
void sine(unsigned char* s, int f, double amplitude, double phase = 0.0) {
    for (int n = 0; n < 64; ++n)
        s[n] = (unsigned char)std::lround(128.0 + amplitude * std::sin(2 * M_PI * f * n / 64 + phase));
}

class Fft : public ::testing::Test {
protected:
    void SetUp() override {
        initFFT();
        // The maximum is a global that powerScale carries from call to call; left over from a
        // louder test, it would shrink this test's bands.
        maxScale = 0;
    }
    void transform(unsigned char* s) {
        windowFFT(s);
        FFT();
    }
};

TEST_F(Fft, TablesAreTheTwiddlesAndTheSixBitReversal) {
    // Six bits read backwards: 1 = 000001 becomes 100000 = 32, and 31 = 011111 becomes 111110 =
    // 62.
    EXPECT_EQ(rev[1], 32);
    EXPECT_EQ(rev[3], 48);
    EXPECT_EQ(rev[31], 62);
    for (int n = 0; n < 32; ++n) {
        // The constant is 2 pi / 64. Equality is exact, so the table's values must match cosines
        // and sines taken in double and then rounded to float.
        EXPECT_EQ(wr[n], (float)std::cos(n * 0.09817477042468103)) << n;
        EXPECT_EQ(wi[n], (float)std::sin(n * 0.09817477042468103)) << n;
        int r = 0;
        for (int b = 0; b < 6; ++b) r |= ((n >> b) & 1) << (5 - b);
        EXPECT_EQ(rev[n], r);
    }
}

TEST_F(Fft, EveryLineMatchesADoublePrecisionDft) {
    std::mt19937 rng(7);
    std::vector<std::vector<unsigned char>> inputs;
    for (int k = 0; k < 20; ++k) {
        std::vector<unsigned char> s(64);
        for (auto& v : s) v = (unsigned char)(rng() & 0xFF);
        inputs.push_back(s);
    }
    std::vector<unsigned char> extreme(64);
    for (int n = 0; n < 64; ++n) extreme[size_t(n)] = n % 2 ? 255 : 0;  // line 32 at full scale
    inputs.push_back(extreme);
    inputs.push_back(std::vector<unsigned char>(64, 0));  // -128 throughout: all in line 0

    for (auto& s : inputs) {
        // The reference comes first because transform takes the samples through a non-const
        // pointer.
        auto X = dft(s.data());
        transform(s.data());
        for (int f = 0; f < 64; ++f) {
            int p = 0;  // position of line f: its six bits reversed
            for (int b = 0; b < 6; ++b) p |= ((f >> b) & 1) << (5 - b);
            EXPECT_NEAR(xr[p], X[size_t(f)].real(), 0.02) << "line " << f;
            EXPECT_NEAR(xi[p], X[size_t(f)].imag(), 0.02) << "line " << f;
        }
    }
}

TEST_F(Fft, PowerScaleGivesTheDftPowersAgainstTheRunningMaximum) {
    std::mt19937 rng(11);
    for (int k = 0; k < 10; ++k) {
        unsigned char s[64];
        for (auto& v : s) v = (unsigned char)(rng() & 0xFF);
        auto X = dft(s);
        // Read before powerScale can raise it. It is not reset between rounds, so each round is
        // scaled against the loudest line of all rounds so far.
        float before = maxScale;
        double max = before;
        for (int f = 1; f < 32; ++f) max = std::max(max, std::norm(X[size_t(f)]));
        transform(s);
        unsigned short r[32];
        powerScale(r);
        EXPECT_NEAR(maxScale, max, max * 1e-5);
        EXPECT_EQ(r[0], 0);
        for (int f = 1; f < 32; ++f) {
            // The line that sets the maximum works out at 65536, one more than 16 bits hold, hence
            // the cap.
            double want = std::min(65535.0, std::norm(X[size_t(f)]) * 65536.0 / max);
            EXPECT_NEAR(r[f], want, 1.0 + want * 1e-4) << "band " << f;
        }
    }
}

TEST_F(Fft, AWholeNumberOfCyclesFillsItsOwnBandOnly) {
    for (int f = 1; f <= 31; ++f) {
        // Each sinusoid must set its own maximum to reach 65535.
        maxScale = 0;
        unsigned char s[64];
        sine(s, f, 100.0);
        transform(s);
        unsigned short r[32];
        powerScale(r);
        EXPECT_EQ(r[f], 65535) << f;
        for (int g = 1; g < 32; ++g) {
            if (g == f) continue;
            // Rounding the sine to bytes leaks a little power into other bands; 70 is about 0.1
            // percent of full scale.
            EXPECT_LT(r[g], 70) << "band " << g << " with the sinusoid in " << f;
        }
    }
}

TEST_F(Fft, AQuieterSpectrumIsScaledAgainstTheEarlierMaximum) {
    unsigned char s[64];
    unsigned short r[32];
    sine(s, 5, 120.0);
    transform(s);
    powerScale(r);
    ASSERT_EQ(r[5], 65535);
    sine(s, 5, 60.0);
    transform(s);
    powerScale(r);
    EXPECT_NEAR(r[5], 65535 / 4.0, 65535 * 0.02);  // half the amplitude, a quarter of the power
}

TEST_F(Fft, SilenceGivesZerosWithoutAScaleAndWithOne) {
    unsigned char s[64];
    unsigned short r[32];
    for (int level : {128, 0, 255}) {  // any constant: the constant part is band 0, left out
        std::fill(s, s + 64, (unsigned char)level);
        maxScale = 0;
        transform(s);
        powerScale(r);  // a zero maximum: nothing to divide by
        // Exact zero: a constant must cancel completely in bands 1 to 31, since any residue would
        // become the maximum and be scaled up to full height.
        EXPECT_EQ(maxScale, 0.0f);
        for (int f = 0; f < 32; ++f) EXPECT_EQ(r[f], 0) << level << " band " << f;
    }
    // With a nonzero maximum the division does take place; silence must still give zeros and leave
    // the maximum as it was.
    maxScale = 1000.0f;
    transform(s);
    powerScale(r);
    for (int f = 0; f < 32; ++f) EXPECT_EQ(r[f], 0);
    EXPECT_EQ(maxScale, 1000.0f);
}

}  // namespace
