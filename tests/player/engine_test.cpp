// The PWM audio engine on the simulated board, read back from the outputs: the sink's raw
// ticks (what each run of the Timer2 handler wrote to OC1RS and OC2RS) and its levels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "Brevon.h"
#include "audio.h"
#include "audio_sink.h"
#include "fft.h"
#include "harness.h"
#include "platform.h"

using namespace testing_board;

namespace {

struct Format {
    const char* name;
    AudioCfg cfg;
    int pos;  // where the first frame's played byte lies, as the playback computes it
};

class Engine : public ::testing::Test {
protected:
    sim::Board board;
    std::unique_ptr<sim::AudioSink> sink;

    void SetUp() override {
        board.powerOn();
        sink = std::make_unique<sim::AudioSink>(true, true);
        initBrevon();
        initAudio();
    }
    // Runs `ticks` periods of Timer2 at `rate` (and a quarter more).
    static void runTicks(int ticks, int rate) {
        sim::Cycle period = 2 * sim::Cycle(36000000 / rate + 1);
        runUntil(sim::now + sim::Cycle(ticks) * period + period / 4, [] {
            for (;;) idleHook();
        });
    }
    static void fillPattern() {
        for (int h = 0; h < 2; ++h)
            for (int j = 0; j < 512; ++j) ABuffer[h][j] = char((h * 512 + j) * 37 + 11);
    }
    // What the handler should send per tick: half 0 from pos for `count` ticks, then the
    // halves alternate, each from byte size - 1 for 512 / skip ticks.
    static std::vector<uint8_t> expected(const AudioCfg& c, int pos, int count, size_t ticks) {
        std::vector<uint8_t> out;
        int half = 0, p = pos, left = count;
        while (out.size() < 2 * ticks) {
            const unsigned char* b = (const unsigned char*)ABuffer[half];
            uint8_t l = uint8_t(b[p] ^ c.fix);
            uint8_t r = c.stereo ? uint8_t(b[p + c.size] ^ c.fix) : l;
            out.push_back(l);
            out.push_back(r);
            p += c.skip;
            if (--left == 0) {
                half = 1 - half;
                p = c.size - 1;
                left = 512 / c.skip;
            }
        }
        return out;
    }
};

TEST_F(Engine, InitLeavesBothChannelsInPwmAtDutyZeroWithNoPeriodAndTheInterruptOff) {
    EXPECT_EQ(OC1CON, 0x8006u);
    EXPECT_EQ(OC2CON, 0x8006u);
    EXPECT_EQ(OC1RS, 0u);
    EXPECT_EQ(OC2RS, 0u);
    EXPECT_EQ(PR2, 0u);
    EXPECT_EQ(T2CON, 0x8000u);
    EXPECT_EQ((IPC2 >> 2) & 7u, 4u);
    EXPECT_EQ(IPC2 & 3u, 0u);
    EXPECT_FALSE(IEC0 & 0x100u);
    EXPECT_EQ(sink->level(0), 0.0);
    runTicks(100, 8000);
    EXPECT_EQ(sink->ticks(), 0u);
}

TEST_F(Engine, EachFormatPlaysItsBytesHalfAfterHalf) {
    const Format formats[] = {
        {"8-bit mono", {0, 0, 1, 1}, 44},
        {"8-bit stereo", {1, 0, 2, 1}, 44},
        {"16-bit mono", {0, 0x80, 2, 2}, 45},
        {"16-bit stereo", {1, 0x80, 4, 2}, 45},
        {"16-bit stereo, rate halved", {1, 0x80, 8, 2}, 45},
        {"24-bit mono, played as 8-bit", {0, 0, 3, 1}, 44},
    };
    fillPattern();
    size_t done = 0;
    for (const Format& f : formats) {
        ACfg = f.cfg;
        int count = (512 - f.pos) / f.cfg.skip;
        size_t ticks = size_t(count + 2 * (512 / f.cfg.skip) + 5);
        startAudio(44100, f.pos, count);
        runTicks(int(ticks), 44100);
        haltAudio();
        std::vector<uint8_t> got(sink->raw().begin() + long(done), sink->raw().end());
        done = sink->raw().size();
        ASSERT_GE(got.size(), 2 * ticks) << f.name;
        got.resize(2 * ticks);
        EXPECT_EQ(got, expected(f.cfg, f.pos, count, ticks)) << f.name;
    }
}

TEST_F(Engine, SixteenBitStereoSendsTheHighBytesCentredAndCapturesTheLeft) {
    const unsigned char frame[4] = {0x34, 0x12, 0xCD, 0xAB};
    memcpy(ABuffer[0], frame, 4);
    ACfg = {1, 0x80, 4, 2};
    backgroundState = 0;
    inCount = 0;
    startAudio(44100, 1, 1);
    runTicks(1, 44100);
    ASSERT_GE(sink->ticks(), 1u);
    EXPECT_EQ(sink->raw()[0] + 30, 176);
    EXPECT_EQ(sink->raw()[1] + 30, 73);
    EXPECT_EQ(inB[0], 0x92);
}

TEST_F(Engine, MonoEightBitGivesBothOutputsTheSameDuty) {
    memset(ABuffer, 128, sizeof ABuffer);
    ACfg = {0, 0, 1, 1};
    startAudio(8000, 0, 512);
    runTicks(3, 8000);
    haltAudio();
    EXPECT_EQ(OC1RS, 158u);
    EXPECT_EQ(OC2RS, 158u);
    EXPECT_DOUBLE_EQ(sink->level(0), 158.0 / 4500);  // a period of 36000000 / 8000 ticks
    EXPECT_DOUBLE_EQ(sink->level(1), 158.0 / 4500);
}

TEST_F(Engine, TheTickRateIsTheNearestThePeripheralClockAllows) {
    // Of all periods of PR2 + 1 ticks of 36 MHz, the one whose rate is closest to the file's.
    ACfg = {0, 0, 1, 1};
    for (int rate : {550, 8000, 11025, 16000, 22050, 32000, 37800, 44100, 47999, 48000}) {
        startAudio(rate, 0, 512);
        haltAudio();
        double best = 0;
        for (double p = 1; p <= 65536; ++p)
            if (best == 0 || std::fabs(36e6 / p - rate) < std::fabs(36e6 / best - rate)) best = p;
        EXPECT_EQ(PR2 + 1, uint32_t(best)) << rate;
    }
    startAudio(44100, 0, 512);
    haltAudio();
    EXPECT_EQ(PR2, 815u) << "44117.6 per second rather than 44063.6";
}

TEST_F(Engine, TheFlagRisesAtEverySwitchAndTheFirstHalfLastsCountTicks) {
    fillPattern();
    ACfg = {1, 0x80, 4, 2};
    startAudio(44100, 45, 116);
    EXPECT_EQ(CurBuf, 0);
    EXPECT_EQ(AEmptyFlag, 0);
    std::vector<uint64_t> raisedAt;
    std::vector<short> halves;
    runUntil(sim::now + ms(20), [&] {
        for (;;) {
            while (!AEmptyFlag) idleHook();
            raisedAt.push_back(sink->ticks());
            halves.push_back(short(CurBuf));
            AEmptyFlag = 0;
        }
    });
    ASSERT_GE(raisedAt.size(), 4u);
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(raisedAt[k], 116u + 128u * k) << "switch " << k;  // skip 4: 128 ticks a half
        EXPECT_EQ(halves[k], k % 2 ? 0 : 1);
    }
}

TEST_F(Engine, CaptureTakesExactlySixtyFourSamplesPerArming) {
    fillPattern();
    ACfg = {0, 0, 1, 1};
    backgroundState = 0;
    inCount = 0;
    startAudio(48000, 10, 400);
    runTicks(63, 48000);
    runUntil(sim::now + ms(10), [] {
        while (backgroundState == 0) idleHook();
    });
    EXPECT_EQ(sink->ticks(), 64u);
    EXPECT_EQ(backgroundState, 1);
    EXPECT_EQ(inCount, 64);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(inB[i], (unsigned char)ABuffer[0][10 + i]) << i;
    unsigned char kept[64];
    memcpy(kept, inB, 64);
    runTicks(10, 48000);
    EXPECT_GT(sink->ticks(), 64u);
    EXPECT_EQ(inCount, 64);  // nothing captured until re-armed
    EXPECT_EQ(memcmp(kept, inB, 64), 0);
}

TEST_F(Engine, HaltHoldsTheLastDutyAndAStartBeginsAgainAtHalfZero) {
    fillPattern();
    ACfg = {1, 0, 2, 1};
    startAudio(22050, 0, 256);
    runTicks(300, 22050);
    haltAudio();
    uint64_t ticks = sink->ticks();
    std::vector<uint8_t> raw = sink->raw();
    uint32_t period = 36000000 / 22050 + 1;
    double left = (raw[raw.size() - 2] + 30.0) / period, right = (raw.back() + 30.0) / period;
    runUntil(sim::now + ms(50), [] {
        for (;;) Delayms(1);
    });
    EXPECT_EQ(sink->ticks(), ticks);
    EXPECT_DOUBLE_EQ(sink->level(0), left);
    EXPECT_DOUBLE_EQ(sink->level(1), right);
    EXPECT_EQ(PR2, period - 1) << "Timer2 keeps its period";

    startAudio(22050, 2, 3);
    EXPECT_EQ(CurBuf, 0);
    runTicks(2, 22050);
    ASSERT_GE(sink->raw().size(), raw.size() + 4);
    EXPECT_EQ(sink->raw()[raw.size()], (unsigned char)ABuffer[0][2]);
    EXPECT_EQ(sink->raw()[raw.size() + 2], (unsigned char)ABuffer[0][4]);
}

TEST_F(Engine, ADutyTakesEffectAtTheNextPeriodStart) {
    PR2 = 999;  // 1000 counts, 2000 CPU cycles
    OC1RS = 250;
    // Within the current period the old duty (0) stays; from the next one, 250 of 1000.
    EXPECT_EQ(sink->level(0), 0.0);
    uint32_t count = TMR2;
    sim::advance(uint32_t(2 * (999 - count)) - 10);
    EXPECT_EQ(sink->level(0), 0.0);
    sim::advance(30);
    EXPECT_DOUBLE_EQ(sink->level(0), 0.25);
    PR2 = 499;  // a new period changes the level at once
    EXPECT_DOUBLE_EQ(sink->level(0), 0.5);
    OC1RS = 600;  // above the period: high throughout
    sim::advance(2000);
    EXPECT_DOUBLE_EQ(sink->level(0), 1.0);
}

TEST_F(Engine, TheSoundIsTheOutputLevelWithoutItsDc) {
    // A 1 kHz square wave at 8000 ticks per second: 4 ticks at 0, 4 at 255.
    for (int h = 0; h < 2; ++h)
        for (int j = 0; j < 512; ++j) ABuffer[h][j] = char((j / 4) % 2 ? 255 : 0);
    ACfg = {0, 0, 1, 1};
    startAudio(8000, 0, 512);
    runUntil(sim::now + ms(500), [] {
        for (;;) {
            while (!AEmptyFlag) idleHook();
            AEmptyFlag = 0;
        }
    });
    sink->finish(sim::now);
    const std::vector<int16_t>& out = sink->left();
    ASSERT_GE(out.size(), 23000u);
    // The last 0.2 s: DC gone, the swing is 255 counts of the 4501-count period, times the gain.
    double sum = 0, lo = 1e9, hi = -1e9;
    for (size_t i = out.size() - 9600; i < out.size(); ++i) {
        sum += out[i];
        lo = std::min(lo, double(out[i]));
        hi = std::max(hi, double(out[i]));
    }
    double swing = 255.0 / 4501 * sim::AudioSink::kGain * 32767;
    EXPECT_NEAR(sum / 9600, 0.0, swing * 0.03);
    EXPECT_NEAR(hi - lo, swing, swing * 0.1);
    // Mono: the right output is the same sound (its duty writes come a few cycles later).
    ASSERT_EQ(sink->right().size(), out.size());
    for (size_t i = out.size() - 9600; i < out.size(); ++i) ASSERT_NEAR(sink->right()[i], out[i], 1) << i;
}

// The live window takes the sound as it is made: from its first call on, what was rendered
// since the call before, and nothing twice.
TEST(Sink, TheWindowTakesTheSoundSinceItsLastCall) {
    sim::Board board;
    board.powerOn();
    sim::AudioSink sink(false, false);
    initBrevon();
    initAudio();
    memset(ABuffer, 200, sizeof ABuffer);
    ACfg = {0, 0, 1, 1};
    startAudio(8000, 0, 512);
    std::vector<int16_t> out(2 * 48000);
    runUntil(sim::now + ms(20), [] {
        for (;;) idleHook();
    });
    EXPECT_EQ(sink.take(out.data(), 48000), 0u) << "nothing before the first call";
    runUntil(sim::now + ms(100), [] {
        for (;;) idleHook();
    });
    size_t n = sink.take(out.data(), 48000);
    EXPECT_NEAR(double(n), 4800.0, 1.0) << "100 ms at 48 kHz";
    EXPECT_EQ(sink.take(out.data(), 48000), 0u) << "no time has passed";
    runUntil(sim::now + ms(50), [] {
        for (;;) idleHook();
    });
    EXPECT_EQ(sink.take(out.data(), 1000), 1000u) << "no more than asked";
    EXPECT_NEAR(double(sink.take(out.data(), 48000)), 1400.0, 1.0) << "the rest";
}

}  // namespace
