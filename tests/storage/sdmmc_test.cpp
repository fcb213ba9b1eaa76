// The SD driver on the simulated board, against the card model: the byte traffic, the
// pins and the clock rates it produces, and each way a card can fail.
#include "sdmmc.h"

#include <gtest/gtest.h>

#include <cstring>

#include "fixtures.h"
#include "platform.h"

namespace {

using storage::Rig;
using storage::Tap;

std::unique_ptr<sim::Medium> blankCard() {
    auto m = std::make_unique<sim::MemoryMedium>(uint64_t(8) << 20);
    uint8_t s0[512];
    for (int i = 0; i < 512; ++i) s0[i] = uint8_t(i ^ 0x5A);
    m->write(0, s0, 512);
    return m;
}

bool cardSelected() { return !(sim::chip().ports.lat(sim::kPortF) & 1u); }
bool lampHigh() { return (sim::chip().ports.lat(sim::kPortA) & 4u) != 0; }

// Index of the first byte of the next command frame (index c) from `from`, or npos.
size_t frameAt(const Tap& tap, uint8_t c, size_t from = 0) {
    for (size_t i = from; i + 5 < tap.bytes.size(); ++i)
        if (tap.bytes[i].selected && tap.bytes[i].mosi == (0x40 | c)) return i;
    return std::string::npos;
}

struct Started {
    Rig rig{blankCard()};
    Started() {
        initSD();
        EXPECT_EQ(initMedia(), 0);
    }
};

TEST(SdDriver, StartsAt250kHzWithClocksAndAResetThenRunsAt18MHz) {
    Rig rig(blankCard());
    Tap tap;
    initSD();
    EXPECT_EQ(uint32_t(SPI2BRG), 0x47u);
    ASSERT_EQ(initMedia(), 0);
    ASSERT_GE(tap.bytes.size(), 11u + 6u);
    for (int i = 0; i < 11; ++i) {  // 88 clocks with the card deselected
        EXPECT_FALSE(tap.bytes[i].selected) << i;
        EXPECT_EQ(tap.bytes[i].mosi, 0xFF);
    }
    const uint8_t reset[6] = {0x40, 0, 0, 0, 0, 0x95};
    for (int i = 0; i < 6; ++i) {
        EXPECT_TRUE(tap.bytes[11 + i].selected);
        EXPECT_EQ(tap.bytes[11 + i].mosi, reset[i]);
    }
    for (const Tap::Byte& b : tap.bytes) EXPECT_EQ(b.bitCycles, 288u) << "250 kHz during start-up";
    EXPECT_GT(rig.card->commands.size(), 2u) << "CMD1 is repeated while the card initialises";
    EXPECT_EQ(uint32_t(SPI2BRG), 0u);
    EXPECT_TRUE(rig.card->ready());
    EXPECT_FALSE(cardSelected());

    char buf[512];
    size_t from = tap.bytes.size();
    sim::Cycle t0 = sim::now;
    ASSERT_EQ(readSECTOR(0, buf), 1);
    for (size_t i = from; i < tap.bytes.size(); ++i) EXPECT_EQ(tap.bytes[i].bitCycles, 4u) << "18 MHz after";
    EXPECT_EQ(uint8_t(buf[7]), 7 ^ 0x5A);
    // 6 command bytes, NCR and R1, the access time (50 us), 512 data and 2 CRC bytes, 1 more:
    // at least their bit times; at 250 kHz it would be 16.7 ms.
    double us = sim::secondsFromCycles(sim::now - t0) * 1e6;
    EXPECT_GT(us, (6 + 2 + 512 + 2 + 1) * 8 / 18.0 + 50);
    EXPECT_LT(us, 2000);
}

TEST(SdDriver, ANoAnswerEndsAfterEightPollsAndStartUpFailsWith0x80) {
    struct Case {
        const char* what;
        bool cardIn;
        bool mute;
    } cases[] = {{"empty socket", false, false}, {"a card that never answers", true, true}};
    for (const Case& c : cases) {
        Rig rig(blankCard(), false);
        if (!c.cardIn) rig.board.cardInAt = sim::kNever;
        if (c.mute) rig.card->faults.push_back(sim::parseCardFault("mute"));
        rig.start();
        initSD();
        EXPECT_EQ(getCD(), c.cardIn ? 1 : 0) << c.what;
        Tap tap;
        EXPECT_EQ(sendSDCmd(0, 0), 0xFF) << c.what;
        EXPECT_EQ(tap.bytes.size(), 6u + 8u) << c.what;
        EXPECT_TRUE(cardSelected()) << "sendSDCmd leaves the card selected";
        EXPECT_EQ(initMedia(), SD_NO_IDLE) << c.what;
        EXPECT_FALSE(cardSelected());
        EXPECT_EQ(uint32_t(SPI2BRG), 0x47u);
    }
}

TEST(SdDriver, ACardStuckInIdleGetsExactly10000OpConds) {
    Rig rig(blankCard(), false);
    rig.card->faults.push_back(sim::parseCardFault("stuck-idle"));
    rig.start();
    initSD();
    EXPECT_EQ(initMedia(), SD_INIT_TIMEOUT);
    size_t opConds = 0;
    for (const auto& c : rig.card->commands) opConds += c.index == 1;
    EXPECT_EQ(opConds, 10000u);
    EXPECT_EQ(uint32_t(SPI2BRG), 0x47u) << "the rate stays slow";
    EXPECT_FALSE(cardSelected());
}

TEST(SdDriver, EveryCommandCarriesCrcByte0x95AndAByteAddress) {
    Started s;
    Tap tap;
    char buf[512] = {};
    ASSERT_EQ(readSECTOR(3, buf), 1);
    ASSERT_NE(writeSECTOR(4, buf), 0);
    size_t r = frameAt(tap, 17), w = frameAt(tap, 24);
    ASSERT_NE(r, std::string::npos);
    ASSERT_NE(w, std::string::npos);
    const uint8_t read3[6] = {0x51, 0x00, 0x00, 0x06, 0x00, 0x95}, write4[6] = {0x58, 0x00, 0x00, 0x08, 0x00, 0x95};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(tap.bytes[r + i].mosi, read3[i]);
        EXPECT_EQ(tap.bytes[w + i].mosi, write4[i]);
    }
}

TEST(SdDriver, SectorNumbersWrapAt4GiB) {
    Started s;
    char buf[512];
    ASSERT_EQ(readSECTOR(8388608u, buf), 1);
    EXPECT_EQ(s.rig.card->commands.back().index, 17);
    EXPECT_EQ(s.rig.card->commands.back().arg, 0u);
    EXPECT_EQ(uint8_t(buf[1]), 1 ^ 0x5A) << "sector 0's bytes";
}

TEST(SdDriver, WriteThenReadBackAndTheLamp) {
    Started s;
    char out[512], in[512];
    for (int i = 0; i < 512; ++i) out[i] = char(i * 13);
    ASSERT_NE(writeSECTOR(9, out), 0);
    EXPECT_TRUE(lampHigh()) << "high after a completed write";
    uint8_t stored[512];
    s.rig.card->medium().read(9 * 512, stored, 512);
    EXPECT_EQ(0, std::memcmp(stored, out, 512));
    ASSERT_EQ(readSECTOR(9, in), 1);
    EXPECT_FALSE(lampHigh()) << "a read drives it low";
    EXPECT_EQ(0, std::memcmp(in, out, 512));
}

TEST(SdDriver, ReadRefusedByTheCommandSkipsTheTokenWait) {
    Started s;
    s.rig.card->faults.push_back(sim::parseCardFault("read-error:r1=0x04"));
    Tap tap;
    char buf[512];
    std::memset(buf, 0x33, sizeof buf);
    EXPECT_EQ(readSECTOR(1, buf), 0);
    // 6 command bytes, the NCR byte, the 0x04, and the deselect byte: no token polls.
    ASSERT_EQ(tap.bytes.size(), 6u + 2u + 1u);
    EXPECT_EQ(tap.bytes[7].miso, 0x04);
    EXPECT_FALSE(tap.bytes[8].selected);
    EXPECT_EQ(buf[0], 0x33);
    EXPECT_FALSE(cardSelected());
}

TEST(SdDriver, ATokenThatNeverComesIsPolledExactly25000Times) {
    Started s;
    s.rig.card->faults.push_back(sim::parseCardFault("no-token"));
    Tap tap;
    char buf[512];
    std::memset(buf, 0x33, sizeof buf);
    EXPECT_EQ(readSECTOR(1, buf), 0);
    ASSERT_EQ(tap.bytes.size(), 6u + 2u + 25000u + 1u);
    for (size_t i = 8; i < 8 + 25000; ++i) ASSERT_EQ(tap.bytes[i].miso, 0xFF);
    EXPECT_FALSE(tap.bytes.back().selected);
    for (char c : buf) ASSERT_EQ(c, 0x33) << "destination untouched";
}

TEST(SdDriver, WriteProtectedMeansNoTrafficAtAll) {
    Started s;
    s.rig.board.writeProtect = true;
    EXPECT_EQ(getWP(), 1);
    uint32_t latF = sim::chip().ports.lat(sim::kPortF), latA = sim::chip().ports.lat(sim::kPortA);
    Tap tap;
    char buf[512] = {};
    EXPECT_EQ(writeSECTOR(2, buf), 0);
    EXPECT_TRUE(tap.bytes.empty());
    EXPECT_EQ(sim::chip().ports.lat(sim::kPortF), latF);
    EXPECT_EQ(sim::chip().ports.lat(sim::kPortA), latA);
    EXPECT_TRUE(s.rig.card->writeLog.empty());
}

TEST(SdDriver, ARejectedBlockGetsNoBusyWait) {
    Started s;
    char buf[512] = {};
    ASSERT_EQ(readSECTOR(0, buf), 1);  // lamp low
    s.rig.card->faults.push_back(sim::parseCardFault("write-reject"));
    Tap tap;
    EXPECT_EQ(writeSECTOR(2, buf), 0);
    // command, NCR, R1, token, 512 data, 2 CRC, the data response 0xEB, deselect byte.
    ASSERT_EQ(tap.bytes.size(), 6u + 2u + 1u + 512u + 2u + 1u + 1u);
    EXPECT_EQ(tap.bytes[tap.bytes.size() - 2].miso, 0xEB);
    EXPECT_FALSE(tap.bytes.back().selected);
    EXPECT_FALSE(lampHigh()) << "RA2 untouched";
    EXPECT_TRUE(s.rig.card->writeLog.empty());
}

// Every row of the driver's failure table: the result is 0 and the card is left deselected.
TEST(SdDriver, EveryFailureReturnsZeroAndDeselects) {
    struct Case {
        const char* fault;
        bool write;
        size_t polls;  // bytes expected on the bus, 0 for any
    } cases[] = {
        {"read-error", false, 9},
        {"read-error-token", false, 0},
        {"no-token", false, 6 + 2 + 25000 + 1},
        {"write-error", true, 9},
        {"write-reject", true, 6 + 2 + 515 + 1 + 1},
        {"write-fail", true, 6 + 2 + 515 + 1 + 1},
        {"busy-forever", true, 6 + 2 + 515 + 1 + 250000 + 1},
    };
    for (const Case& c : cases) {
        Started s;
        s.rig.card->faults.push_back(sim::parseCardFault(c.fault));
        Tap tap;
        char buf[512] = {};
        int r = c.write ? writeSECTOR(6, buf) : readSECTOR(6, buf);
        EXPECT_EQ(r, 0) << c.fault;
        EXPECT_FALSE(cardSelected()) << c.fault;
        ASSERT_FALSE(tap.bytes.empty());
        EXPECT_FALSE(tap.bytes.back().selected) << c.fault << ": ends with the deselect byte";
        if (c.polls) {
            EXPECT_EQ(tap.bytes.size(), c.polls) << c.fault;
        }
        EXPECT_TRUE(s.rig.card->writeLog.empty()) << c.fault;
    }
}

TEST(SdDriver, SocketSwitchesAndRemoval) {
    Rig rig(blankCard(), false);
    rig.board.cardInAt = sim::cyclesFromSeconds(0.01);
    rig.board.cardOutAt = sim::cyclesFromSeconds(0.2);
    rig.start();
    initSD();
    EXPECT_EQ(getCD(), 0);
    EXPECT_EQ(getWP(), 0);
    while (sim::now < rig.board.cardInAt) getCD();
    EXPECT_EQ(getCD(), 1);
    ASSERT_EQ(initMedia(), 0);
    char buf[512];
    EXPECT_EQ(readSECTOR(0, buf), 1);
    while (sim::now < rig.board.cardOutAt) getCD();
    EXPECT_EQ(getCD(), 0);
    EXPECT_EQ(readSECTOR(0, buf), 0) << "nothing answers once the card is out";
    EXPECT_FALSE(rig.card->powered());
}

TEST(SdDriver, AWrongClockPhaseCannotTalkToTheCard) {
    Rig rig(blankCard());
    initSD();
    SPI2CON = 0x8020;  // CKE = 0 with CKP = 0: SPI mode 1
    EXPECT_EQ(initMedia(), SD_NO_IDLE);
}

}  // namespace
