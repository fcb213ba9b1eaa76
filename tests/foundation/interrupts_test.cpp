// Priorities and nesting of the two timer interrupts, with handlers of the test's own.
#include <gtest/gtest.h>

#include <string>

#include "Brevon.h"
#include "harness.h"
#include "platform.h"

using namespace testing_board;

namespace {
std::string trace;
int t2Runs = 0, t3Runs = 0;
bool t2Busy = false;
}  // namespace

// Timer2 at priority 4: spends a while, so the 7 of Timer3 gets in while it runs.
extern "C" void T2Interrupt(void) {
    trace += "2(";
    t2Busy = true;
    for (int i = 0; i < 40; ++i) (void)(uint32_t)TMR1;
    t2Busy = false;
    t2Runs++;
    trace += ")";
    IFS0CLR = 0x100;
}

// Timer3 at priority 7: nothing may get in.
extern "C" void T3Interrupt(void) {
    trace += "3(";
    if (t2Busy) trace += "nested";
    for (int i = 0; i < 40; ++i) (void)(uint32_t)TMR1;
    t3Runs++;
    trace += ")";
    IFS0CLR = 0x1000;
}

TEST(Interrupts, PrioritySevenPreemptsFourAndSevenIsNeverInterrupted) {
    sim::Board board;
    board.powerOn();
    initBrevon();
    T1CON = 0x8000;
    // Timer3 every 2284 ticks, Timer2 every 500: Timer2's handler runs for about 80 ticks.
    PR3 = 2283;
    T3CON = 0x8000;
    PR2 = 499;
    T2CON = 0x8000;
    IPC3SET = 0x1C;  // 7
    IPC2SET = 0x10;  // 4
    IFS0CLR = 0x1100;
    IEC0SET = 0x1100;
    runUntil(sim::now + ms(20), [] {
        for (;;) idleHook();
    });
    EXPECT_GT(t2Runs, 100);
    EXPECT_GT(t3Runs, 300);
    // Timer3 came in inside Timer2's handler, and nothing ever inside Timer3's.
    EXPECT_NE(trace.find("2(3(nested)"), std::string::npos);
    EXPECT_EQ(trace.find("3(2("), std::string::npos);
    EXPECT_EQ(trace.find("3(3("), std::string::npos);
}

TEST(Interrupts, NothingIsTakenWhileMaskedOrBeforeMultiVectorMode) {
    sim::Board board;
    board.powerOn();
    PR3 = 99;
    T3CON = 0x8000;
    IPC3SET = 0x1C;
    IEC0SET = 0x1000;
    runUntil(sim::now + ms(1), [] {
        for (int i = 0; i < 1000; ++i) (void)(uint32_t)TMR3;
    });
    EXPECT_EQ(t3Runs, 0);  // interrupts masked at the core from reset
    EXPECT_TRUE(IFS0 & 0x1000);
    INTEnableSystemMultiVectoredInt();
    EXPECT_EQ(t3Runs, 1);  // the pending flag is taken at once
}
