// Board start-up, millisecond delays and the buttons, with the bus divider of configuration
// word 1 at reset set to 1 (as in graphs): initBrevon must still give a 36 MHz bus.
#include <gtest/gtest.h>

#include "Brevon.h"
#include "harness.h"
#include "platform.h"

BOOT_CONFIG_WORD(1, 0x001FC583);

using namespace testing_board;
using sim::Button;

namespace {

class Board : public ::testing::Test {
protected:
    void SetUp() override { board.powerOn(); }
    void press(Button b, double fromMs, double forMs) { board.press(b, ms(fromMs), ms(forMs)); }
    sim::Board board;
};

TEST_F(Board, StartUpSetsTheBusClockPortAAndKeepsTheButtonPin) {
    EXPECT_EQ(sim::pbDiv(), 1u);  // configuration word 1 of this image
    press(sim::kS3, 0, 1000);
    initBrevon();
    EXPECT_EQ(sim::pbDiv(), 2u);
    EXPECT_EQ(TRISA & 0xFFFFu, 0xFF80u);
    EXPECT_EQ(PORTA & 0x7Fu, 0u);      // RA0..RA6 driven low
    EXPECT_EQ(PORTA & 0x80u, 0u);      // RA7 reads the pressed S3
    EXPECT_EQ(DDPCON & 8u, 0u);        // JTAG off
    EXPECT_EQ(CHECON & 7u, 2u);        // flash wait states for 72 MHz: 30 MHz each
    EXPECT_EQ(CHECON & 0x30u, 0x30u);  // prefetch for all regions
    EXPECT_EQ(BMXCON & 0x40u, 0u);     // no data RAM wait state
    EXPECT_TRUE(sim::hostCore().interruptsEnabled());
    EXPECT_EQ(INTCON & (1u << 12), 1u << 12);  // multi-vectored
}

TEST_F(Board, Timer1StandsStillUntilTheFirstDelay) {
    initBrevon();
    EXPECT_EQ(TMR1, 0u);
    Delayms(0);
    EXPECT_EQ(T1CON, 0x8000u);
    uint32_t a = TMR1;
    sim::advance(1000);
    EXPECT_GT(TMR1, a);
}

TEST_F(Board, AMillisecondIs36000BusTicks) {
    initBrevon();
    for (unsigned n : {1u, 10u, 250u}) {
        sim::Cycle t = sim::now;
        Delayms(n);
        double elapsed = double(sim::now - t);
        // Each millisecond ends at the first poll at or past 36000 ticks (72000 cycles).
        EXPECT_GE(elapsed, n * 72000.0) << n;
        EXPECT_LE(elapsed, n * (72000.0 + 2 * sim::costs().pollCap) + 200) << n;
    }
}

TEST_F(Board, ReadKeyAddsTheCodesOfTheButtonsHeld) {
    initBrevon();
    struct {
        std::vector<Button> held;
        int code;
    } cases[] = {{{}, 0},
                 {{sim::kS1}, 8},
                 {{sim::kS2}, 4},
                 {{sim::kS3}, 2},
                 {{sim::kS4}, 1},
                 {{sim::kS1, sim::kS2}, 12},
                 {{sim::kS1, sim::kS2, sim::kS3, sim::kS4}, 15}};
    double t = 10;
    for (auto& c : cases) {
        for (Button b : c.held) press(b, t, 5);
        runUntil(ms(t + 1), [] {
            for (;;) Delayms(1);
        });
        EXPECT_EQ(readKEY(), c.code);
        t += 10;
    }
}

struct KeyCase {
    const char* what;
    std::vector<std::tuple<Button, double, double>> presses;  // button, from ms, for ms
    int code;
};

TEST_F(Board, GetKeyDebouncesAndTellsLongPresses) {
    // Samples are 10 ms apart; the press needs 10 down in a row, the release 10 up in a row.
    const KeyCase cases[] = {
        {"short S1", {{sim::kS1, 5, 200}}, 8},
        {"S1 and S2 together", {{sim::kS1, 5, 200}, {sim::kS2, 5, 200}}, 12},
        {"S2, then S1 alone: the larger code, not the OR", {{sim::kS2, 5, 100}, {sim::kS1, 120, 80}}, 8},
        {"a tap of S1 before a proper S4", {{sim::kS1, 5, 30}, {sim::kS4, 100, 200}}, 8},
        {"S4 held 50 samples past the press phase", {{sim::kS4, 5, 600}}, 1},
        {"S4 held 51 samples past the press phase", {{sim::kS4, 5, 610}}, 0x81},
        {"S1 long", {{sim::kS1, 5, 900}}, 0x88},
        {"a bounce of 50 ms during the hold does not end it", {{sim::kS4, 5, 300}, {sim::kS4, 350, 500}}, 0x81},
    };
    for (const KeyCase& c : cases) {
        board = sim::Board{};
        board.powerOn();
        for (auto [b, from, len] : c.presses) press(b, from, len);
        initBrevon();
        int code = -1;
        ASSERT_TRUE(runUntil(ms(5000), [&] { code = getKEY(); })) << c.what;
        EXPECT_EQ(code, c.code) << c.what;
    }
}

TEST_F(Board, AGeneralExceptionHaltsTheRunNamingTheCause) {
    try {
        _general_exception_handler(13u << 2, 0x00000003u);
        FAIL() << "returned";
    } catch (const sim::ChipHalted& e) {
        EXPECT_NE(std::string(e.what()).find("trap"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("0x00000034"), std::string::npos) << e.what();
    }
}

}  // namespace
