// The simulated chip's registers as the firmware sees them.
#include <gtest/gtest.h>

#include <cstring>

#include "peripherals.h"
#include "platform.h"
#include "sim.h"

namespace {

class Chip : public ::testing::Test {
protected:
    void SetUp() override { sim::reset(); }
};

TEST_F(Chip, CompanionRegistersClearSetAndInvert) {
    LATA = 0x00F0;
    LATASET = 0x000F;
    EXPECT_EQ(LATA, 0x00FFu);
    LATACLR = 0x00F0;
    EXPECT_EQ(LATA, 0x000Fu);
    LATAINV = 0x00FF;
    EXPECT_EQ(LATA, 0x00F0u);
    IEC0SET = 0x1100;
    IEC0CLR = 0x0100;
    EXPECT_EQ(IEC0, 0x1000u);
}

TEST_F(Chip, EveryAccessTakesTime) {
    sim::Cycle t = sim::now;
    T2CON = 0;
    (void)(uint32_t)T2CON;
    EXPECT_EQ(sim::now - t, 2u * sim::costs().sfrAccess);
}

TEST_F(Chip, TimersCountBusTicksThroughTheirPrescaler) {
    // Erased configuration word 1: bus at 72 MHz / 8 from reset.
    ASSERT_EQ(sim::pbDiv(), 8u);
    struct {
        uint32_t con;
        uint32_t ticksPer800Cycles;
    } cases[] = {{0x8000, 100}, {0x8010, 50}, {0x8030, 12}, {0x8070, 0}};
    for (auto& c : cases) {
        T2CON = 0;
        PR2 = 0xFFFF;
        TMR2 = 0;
        T2CON = c.con;
        sim::Cycle t = sim::now;
        sim::advance(800 - uint32_t(sim::now - t));
        EXPECT_EQ(TMR2, c.ticksPer800Cycles) << std::hex << c.con;
    }
}

TEST_F(Chip, TheBusDividerNeedsTheSystemKey) {
    OSCCON = (OSCCON & ~(3u << 19)) | (1u << 19);
    EXPECT_EQ(sim::pbDiv(), 8u);  // locked: ignored
    SYSKEY = 0xAA996655u;
    SYSKEY = 0x556699AAu;
    OSCCON = (OSCCON & ~(3u << 19)) | (1u << 19);
    SYSKEY = 0x33333333u;
    EXPECT_EQ(sim::pbDiv(), 2u);
}

TEST_F(Chip, PeriodMatchesRaiseTheFlagWhetherOrNotAnyoneListens) {
    PR3 = 9;
    T3CON = 0x8000;
    EXPECT_FALSE(IFS0 & 0x1000);
    sim::advance(10 * 8 + 1);
    EXPECT_TRUE(IFS0 & 0x1000);
    IFS0CLR = 0x1000;
    EXPECT_FALSE(IFS0 & 0x1000);
}

TEST_F(Chip, DmaMovesOneCellPerEventAndChainsToTheNextChannel) {
    static uint32_t src1[2] = {0x11111111, 0x22222222};
    static uint32_t src0[3] = {0xA, 0xB, 0xC};
    static uint32_t dst[1];
    DmaChnOpen(1, 1, 0);
    DmaChnSetEventControl(1, 0x1810);
    DmaChnSetTxfer(1, src1, dst, 8, 4, 4);
    DmaChnOpen(0, 0, 0);
    DmaChnSetEventControl(0, 0x1810);
    DmaChnSetTxfer(0, src0, dst, 12, 4, 4);
    DmaChnSetControl(0, 0x120);
    DmaChnEnable(1);
    uint32_t seen[6];
    for (uint32_t& s : seen) {
        sim::chip().dma.event(24);
        s = dst[0];
    }
    const uint32_t expected[6] = {0x11111111, 0x22222222, 0xA, 0xB, 0xC, 0xC};
    EXPECT_EQ(0, std::memcmp(seen, expected, sizeof seen));  // the sixth event finds both done
    EXPECT_FALSE(DCH0CON & 0x80);
    EXPECT_FALSE(DCH1CON & 0x80);
    sim::chip().dma.event(25);  // another interrupt starts nothing
    EXPECT_EQ(dst[0], 0xCu);
}

TEST_F(Chip, PortsReadTheBoardOnInputsAndTheLatchOnOutputs) {
    sim::chip().ports.inputs = [](int port, sim::Cycle) { return port == sim::kPortD ? 0x00F0u : 0xFFFFu; };
    TRISD = 0xFF0F;  // bits 4..7 outputs
    LATD = 0x0050;
    EXPECT_EQ(PORTD & 0xFFu, 0x50u);
    TRISD = 0xFFFF;
    EXPECT_EQ(PORTD & 0xFFu, 0xF0u);
}

}  // namespace
