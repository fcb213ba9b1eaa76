// The video state machine, frame pointers and signal, in the build this file is compiled
// for (single or double buffer). The picture is checked as the display decodes it.
#include <gtest/gtest.h>

#include <vector>

#include "Brevon.h"
#include "graphic.h"
#include "harness.h"
#include "platform.h"

using namespace testing_board;

namespace {

struct Line {
    short state, count;
};

class Video : public ::testing::Test {
protected:
    void SetUp() override {
        board.powerOn();
        display = std::make_unique<sim::Display>();
        watch = sim::handlerSignal().connect([this](int v, bool entering, sim::Cycle) {
            if (v == sim::kVectorTimer3 && !entering) lines.push_back({VState, VCount});
        });
        initBrevon();
    }
    sim::Board board;
    std::unique_ptr<sim::Display> display;
    std::vector<Line> lines;
    sim::Connection watch;
};

TEST_F(Video, StatesFollowEachOtherWithTheirLineCounts) {
    initVideo();
    runUntil(sim::now + ms(40), [] {
        for (;;) idleHook();
    });
    ASSERT_GT(lines.size(), 600u);
    // The first interrupt ends state 3 and starts a frame with 29 blank lines.
    EXPECT_EQ(lines[0].state, 0);
    EXPECT_EQ(lines[0].count, 29);
    // Runs of states 0, 1, 2, 3 with 29, 3, 30, 200 lines, for every frame.
    const short order[4] = {0, 1, 2, 3}, length[4] = {29, 3, 30, 200};
    size_t i = 0;
    for (int run = 0; i < lines.size() && run < 8; ++run) {
        int k = run % 4, n = 0;
        while (i < lines.size() && lines[i].state == order[k]) ++i, ++n;
        if (i < lines.size()) {
            EXPECT_EQ(n, length[k]) << "run " << run;
        }
    }
}

TEST_F(Video, TheSignalHasNtscLineTimingAndSendsEveryRowOnce) {
    // A different pattern on every row: the row number in the first word, its inverse last.
    for (int r = 0; r < V_RES; ++r) {
        VMap1[r * 8] = (int)(0x80000000u | (unsigned)r);
        VMap1[r * 8 + 7] = ~r;
    }
    std::vector<sim::Frame> frames;
    display->onFrame = [&](const sim::Frame& f) { frames.push_back(f); };
    initVideo();
    runUntil(sim::now + ms(60), [] {
        for (;;) idleHook();
    });
    ASSERT_GE(frames.size(), 2u);
    const sim::SignalFigures& f = display->figures();
    EXPECT_EQ(f.linePeriod, 2284u * 2);  // 2284 counts of the 36 MHz bus
    EXPECT_EQ(f.linesPerFrame, 262);
    EXPECT_EQ(f.pictureLines, 200);
    EXPECT_EQ(f.leftMarginPixels, 96);
    EXPECT_NEAR(f.framesPerSecond(), 60.16, 0.005);
    const sim::Frame& fr = frames.back();
    for (int r = 0; r < V_RES; ++r) {
        uint32_t first = 0, last = 0;
        for (int b = 0; b < 32; ++b) {
            first = first << 1 | (fr.pixel(b, r) ? 1u : 0u);
            last = last << 1 | (fr.pixel(224 + b, r) ? 1u : 0u);
        }
        ASSERT_EQ(first, 0x80000000u | (unsigned)r) << "row " << r;
        ASSERT_EQ(last, (uint32_t)~r) << "row " << r;
    }
}

// The usual line's words go into the frame whole: the same frames as a display that
// places every word by its bit times (both watch the same signal, one of them through
// the chip's signals).
TEST_F(Video, RowsTakenWholeAreTheRowsPlacedWordByWord) {
    uint32_t x = 0x2545F491u;
    for (int i = 0; i < V_RES * 8; ++i) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        VMap1[i] = (int)x;
    }
    sim::Display wordByWord;
    wordByWord.decodeLinesWordByWord(true);
    std::vector<sim::Frame> whole, placed;
    display->onFrame = [&](const sim::Frame& f) { whole.push_back(f); };
    wordByWord.onFrame = [&](const sim::Frame& f) { placed.push_back(f); };
    initVideo();
    runUntil(sim::now + ms(60), [] {
        for (;;) idleHook();
    });
    ASSERT_GE(whole.size(), 2u);
    ASSERT_EQ(whole.size(), placed.size());
    for (size_t k = 0; k < whole.size(); ++k) {
        EXPECT_EQ(whole[k].bits, placed[k].bits) << "frame " << k;
        EXPECT_EQ(whole[k].pictureLines, placed[k].pictureLines);
    }
    EXPECT_EQ(display->figures().leftMarginPixels, wordByWord.figures().leftMarginPixels);
}

// Displays come and go on the same board (and across a reset of the chip): one that is
// gone is never called again, and the one watching now sees whole frames.
TEST_F(Video, DisplaysReplacedOneAfterAnotherEachSeeTheirOwnFrames) {
    initVideo();
    for (int round = 0; round < 3; ++round) {
        display = std::make_unique<sim::Display>();
        uint64_t frames = 0;
        display->onFrame = [&](const sim::Frame&) { ++frames; };
        runUntil(sim::now + ms(40), [] {
            for (;;) idleHook();
        });
        EXPECT_GE(frames, 1u) << "round " << round;
        EXPECT_EQ(display->figures().linesPerFrame, 262) << "round " << round;
        display.reset();  // the next edge and word find no listener of it
    }
    runUntil(sim::now + ms(20), [] {
        for (;;) idleHook();
    });
    // A display made before a reset of the chip is not called after it.
    auto before = std::make_unique<sim::Display>();
    board.powerOn();
    initBrevon();
    display = std::make_unique<sim::Display>();
    initVideo();
    runUntil(sim::now + ms(40), [] {
        for (;;) idleHook();
    });
    EXPECT_EQ(before->figures().frames, 0u);
    EXPECT_GE(display->figures().frames, 1u);
    before.reset();
}

TEST_F(Video, SwapWaitsForTheLastPictureLineOnlyDuringThePicture) {
    initVideo();
    // Run into the picture until VCount is 5, then swap: it returns four lines later.
    runUntil(sim::now + ms(20), [] {
        while (!(VState == 3 && VCount == 5)) idleHook();
    });
    sim::Cycle before = sim::now;
    swapV();
    EXPECT_EQ(VState, 3);
    EXPECT_EQ(VCount, 1);
    EXPECT_NEAR(double(sim::now - before), 4.0 * 2284 * 2, 2284.0);
    EXPECT_EQ(VPtr, VA);
    for (short state : {0, 1, 2}) {
        runUntil(sim::now + ms(20), [state] {
            while (VState != state) idleHook();
        });
        sim::Cycle t = sim::now;
        swapV();
        EXPECT_LT(sim::now - t, 200u) << "state " << state;
    }
}

TEST_F(Video, HaltThenInitRestartsFromTheFirstState) {
    initVideo();
    runUntil(sim::now + ms(5), [] {
        for (;;) idleHook();
    });
    haltVideo();
    short s = VState, c = VCount;
    runUntil(sim::now + ms(5), [] {
        for (;;) Delayms(1);
    });
    EXPECT_EQ(VState, s);
    EXPECT_EQ(VCount, c);
    lines.clear();
    initVideo();
    runUntil(sim::now + ms(1), [] {
        for (;;) idleHook();
    });
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].state, 0);
    EXPECT_EQ(lines[0].count, 29);
}

#if VIDEO_DOUBLE_BUFFER
TEST_F(Video, DoubleBufferDrawsHiddenAndSwapShowsIt) {
    initVideo();
    EXPECT_EQ(VA, VMap1);
    EXPECT_EQ(VH, VMap2);
    plot(0, 199);
    EXPECT_EQ(VMap2[0], (int)0x80000000u);
    EXPECT_EQ(getAVideo(), (void*)VMap1);  // the shown buffer, not the drawn one
    swapV();
    EXPECT_EQ(VA, VMap2);
    EXPECT_EQ(VH, VMap1);
    EXPECT_EQ(getAVideo(), (void*)VMap2);
}

TEST_F(Video, SingleModeLetsTheOtherBufferFinishItsFrame) {
    VMap2[0] = -1;  // top-left word lit only in buffer 2
    initVideo();
    runUntil(sim::now + ms(20), [] {
        while (VState != 0) idleHook();
    });
    swapV();  // buffer 2 shown from this frame on
    runUntil(sim::now + ms(20), [] {
        while (!(VState == 3 && VCount == 100)) idleHook();
    });
    singleV();
    EXPECT_EQ(VA, VMap1);
    EXPECT_EQ(VH, VMap1);
    EXPECT_GE(VPtr, VMap2);  // rows keep coming from buffer 2 ...
    EXPECT_LT(VPtr, VMap2 + VWORDS);
    runUntil(sim::now + ms(20), [] {
        while (VState != 0) idleHook();
    });
    EXPECT_EQ(VPtr, VMap1);  // ... until the next frame starts
}
#else
TEST_F(Video, SingleBufferSwapKeepsBothOnTheOneBufferButStillWaits) {
    initVideo();
    singleV();
    runUntil(sim::now + ms(20), [] {
        while (!(VState == 3 && VCount == 3)) idleHook();
    });
    swapV();
    EXPECT_EQ(VCount, 1);
    EXPECT_EQ(VA, VMap1);
    EXPECT_EQ(VH, VMap1);
    EXPECT_EQ(VPtr, VMap1);
}
#endif

}  // namespace
