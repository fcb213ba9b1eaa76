// The SD driver on the simulated board, against the card model: the byte traffic, the
// pins and the clock rates it produces, and each way a card can fail.
#include "sdmmc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "fixtures.h"
#include "platform.h"

namespace {

using storage::Rig;
using storage::Tap;

// Sector 0 holds i ^ 0x5A at byte i, cut to 8 bits, so a test can tell its data from an idle line
// or from another sector: byte 7 must read 0x5D. The second 256 bytes repeat the first.
std::unique_ptr<sim::Medium> blankCard() {
    auto m = std::make_unique<sim::MemoryMedium>(uint64_t(8) << 20);
    uint8_t s0[512];
    for (int i = 0; i < 512; ++i) s0[i] = uint8_t(i ^ 0x5A);
    m->write(0, s0, 512);
    return m;
}

// Chip select is bit 0 of port F and is active low, hence the negation. This reads the output
// latch, which is what the driver last drove.
bool cardSelected() { return !(sim::chip().ports.lat(sim::kPortF) & 1u); }
bool lampHigh() { return (sim::chip().ports.lat(sim::kPortA) & 4u) != 0; }

// Index of the first byte of the next command frame (index c) from `from`, or npos.
size_t frameAt(const Tap& tap, uint8_t c, size_t from = 0) {
    // The bound leaves room for a whole six-byte frame, so callers may read up to index r + 5
    // without a check of their own. The match is on the value of one selected byte, so a data byte
    // equal to 0x40 | c would match too. The searches here rely on the frame coming before any
    // such data.
    for (size_t i = from; i + 5 < tap.bytes.size(); ++i)
        if (tap.bytes[i].selected && tap.bytes[i].mosi == (0x40 | c)) return i;
    return std::string::npos;
}

// A rig with a card that has been started, for tests that begin after start-up. The rig is a
// member and so exists before initSD() runs. The check is an EXPECT because gtest's ASSERT macros
// return from the function, which a constructor does not allow; a failed start-up is therefore
// reported but the test body still runs.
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
    // 0x47 is 71, and a bit lasts 2 * (71 + 1) = 144 bus clocks. With the bus at half the system
    // clock that makes the 288 cycles checked below.
    EXPECT_EQ(uint32_t(SPI2BRG), 0x47u);
    ASSERT_EQ(initMedia(), 0);
    // Checked before the loops because they index the first 17 bytes directly.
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
    // The tap holds the start-up bytes alone at this point, so the switch to the fast rate has to
    // come after the last of them, the final deselect byte included.
    for (const Tap::Byte& b : tap.bytes) EXPECT_EQ(b.bitCycles, 288u) << "250 kHz during start-up";
    EXPECT_GT(rig.card->commands.size(), 2u) << "CMD1 is repeated while the card initialises";
    // Rate 0 gives 2 * (0 + 1) = 2 bus clocks a bit, which is 4 system cycles against 288 before.
    EXPECT_EQ(uint32_t(SPI2BRG), 0u);
    EXPECT_TRUE(rig.card->ready());
    EXPECT_FALSE(cardSelected());

    char buf[512];
    // Marks where the start-up traffic ends, so that the loop below looks at the bytes of the read
    // and no earlier ones.
    size_t from = tap.bytes.size();
    sim::Cycle t0 = sim::now;
    ASSERT_EQ(readSECTOR(0, buf), 1);
    for (size_t i = from; i < tap.bytes.size(); ++i) EXPECT_EQ(tap.bytes[i].bitCycles, 4u) << "18 MHz after";
    EXPECT_EQ(uint8_t(buf[7]), 7 ^ 0x5A);
    // 6 command bytes, NCR and R1, the access time (50 us), 512 data and 2 CRC bytes, 1 more:
    // at least their bit times; at 250 kHz it would be 16.7 ms.
    double us = sim::secondsFromCycles(sim::now - t0) * 1e6;
    // The sum is 523 bytes, or 4184 bits: about 232 us at 18 MHz, and about 282 us with the access
    // time. The upper limit leaves room for the driver's own cycles and still lies far below the
    // time at the slow rate.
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
        // The rig is held back until start(), so that the socket and the fault are already in
        // place when the simulated board comes up.
        Rig rig(blankCard(), false);
        if (!c.cardIn) rig.board.cardInAt = sim::kNever;
        if (c.mute) rig.card->faults.push_back(sim::parseCardFault("mute"));
        rig.start();
        initSD();
        EXPECT_EQ(getCD(), c.cardIn ? 1 : 0) << c.what;
        Tap tap;
        // On the bus both cases look alike: the line stays at 0xFF. The call gives up after 6
        // frame bytes and 8 polls, 14 bytes in all, and hands back the last 0xFF as its result.
        EXPECT_EQ(sendSDCmd(0, 0), 0xFF) << c.what;
        EXPECT_EQ(tap.bytes.size(), 6u + 8u) << c.what;
        EXPECT_TRUE(cardSelected()) << "sendSDCmd leaves the card selected";
        // The card is still selected from the direct call above, so this also shows that a failed
        // start-up releases it from that state.
        EXPECT_EQ(initMedia(), SD_NO_IDLE) << c.what;
        EXPECT_FALSE(cardSelected());
        EXPECT_EQ(uint32_t(SPI2BRG), 0x47u);
    }
}

// The start-up of each kind of card, byte by byte: every frame with its CRC, every answer
// (one byte of 0xFF before each R1), each deselect byte, and the retries while the card
// is still initialising (it answers the first two attempts with 0x01 here).
TEST(SdDriver, EachKindStartsUpByteByByte) {
    using B = std::vector<uint8_t>;
    // One command with its reply. The deselect byte that follows is not stored here; the loop that
    // builds the expected traffic adds it after each exchange.
    struct Exchange {
        B frame, answer;  // the answer: what the card drives after the frame until deselected
    };
    // The first byte is 0x40 | index, so CMD55 is 0x77 and CMD58 is 0x7A. The last byte is a true
    // CRC for CMD0 (0x95) and for CMD8 with argument 0x1AA (0x87). The other frames reuse 0x95,
    // which works because a card in SPI mode does not check the CRC of ordinary commands by
    // default. The 0x40 in the first argument byte of acmd41hcs tells the card that the host
    // handles high capacity.
    const B cmd0{0x40, 0, 0, 0, 0, 0x95}, cmd8{0x48, 0, 0, 0x01, 0xAA, 0x87}, cmd55{0x77, 0, 0, 0, 0, 0x95},
        acmd41hcs{0x69, 0x40, 0, 0, 0, 0x95}, acmd41{0x69, 0, 0, 0, 0, 0x95}, cmd1{0x41, 0, 0, 0, 0, 0x95},
        cmd58{0x7A, 0, 0, 0, 0, 0x95}, cmd16{0x50, 0, 0, 0x02, 0x00, 0x95};
    // In R1, bit 0 means idle and bit 2 an illegal command, so 0x05 is a card that is idle and
    // does not know the command.
    const B idle{0xFF, 0x01}, ok{0xFF, 0x00}, illegal{0xFF, 0x05};
    // The first argument is taken by value, so appending to it leaves the shared idle and ok
    // answers as they were.
    auto plus = [](B a, const B& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // R7 is an R1 followed by four bytes; the last two echo the supply range (0x01) and the check
    // pattern (0xAA) sent with CMD8.
    const B r7 = plus(idle, {0x00, 0x00, 0x01, 0xAA});
    // The conversation decides the kind. An illegal CMD8 means an older card, and an illegal CMD55
    // after it leads to CMD1 and an MMC. For a card that accepts CMD8, the first OCR byte settles
    // it: 0xC0 has the power-up and capacity bits, so blocks are addressed by number and no CMD16
    // follows; 0x80 has power-up alone, so CMD16 sets 512-byte blocks.
    struct Case {
        sim::CardKind kind;
        std::vector<Exchange> talk;
        int sdKind;
    } cases[] = {
        {sim::CardKind::kSdhc,
         {{cmd0, idle},
          {cmd8, r7},
          {cmd55, idle},
          {acmd41hcs, idle},
          {cmd55, idle},
          {acmd41hcs, idle},
          {cmd55, idle},
          {acmd41hcs, ok},
          {cmd58, plus(ok, {0xC0, 0xFF, 0x80, 0x00})}},
         SD_KIND_SDHC},
        {sim::CardKind::kSd2,
         {{cmd0, idle},
          {cmd8, r7},
          {cmd55, idle},
          {acmd41hcs, idle},
          {cmd55, idle},
          {acmd41hcs, idle},
          {cmd55, idle},
          {acmd41hcs, ok},
          {cmd58, plus(ok, {0x80, 0xFF, 0x80, 0x00})},
          {cmd16, ok}},
         SD_KIND_SD2},
        {sim::CardKind::kSd1,
         {{cmd0, idle},
          {cmd8, illegal},
          {cmd55, idle},
          {acmd41, idle},
          {cmd55, idle},
          {acmd41, idle},
          {cmd55, idle},
          {acmd41, ok},
          {cmd16, ok}},
         SD_KIND_SD1},
        {sim::CardKind::kMmc,
         {{cmd0, idle}, {cmd8, illegal}, {cmd55, illegal}, {cmd1, idle}, {cmd1, idle}, {cmd1, ok}, {cmd16, ok}},
         SD_KIND_MMC},
    };
    for (const Case& c : cases) {
        const char* kind = sim::cardKindName(c.kind);
        Rig rig(blankCard(), false);
        rig.card->kind = c.kind;
        // With no initialisation time of its own, the card's idle answers come from the fault
        // alone. That fixes the number of retries at two, whatever time the driver's loop takes.
        rig.card->timing.initSeconds = 0;
        rig.card->faults.push_back(sim::parseCardFault("stuck-idle:times=2"));
        rig.start();
        initSD();
        Tap tap;
        ASSERT_EQ(initMedia(), 0) << kind;
        EXPECT_EQ(SDKind, c.sdKind) << kind;
        EXPECT_EQ(uint32_t(SPI2BRG), 0u) << kind << ": full speed after";

        std::vector<Tap::Byte> want;
        // The two trailing zeros fill fields that the comparison below does not look at; it checks
        // mosi, miso and the select state.
        for (int i = 0; i < 11; ++i) want.push_back({0xFF, 0xFF, false, 0, 0});
        for (const Exchange& e : c.talk) {
            for (uint8_t b : e.frame) want.push_back({b, 0xFF, true, 0, 0});
            for (uint8_t b : e.answer) want.push_back({0xFF, b, true, 0, 0});
            want.push_back({0xFF, 0xFF, false, 0, 0});
        }
        // The lengths must agree before the loop indexes both lists. For the high-capacity card
        // the total is 100: 11 leading bytes, 9 for CMD0, 13 for CMD8, six exchanges of 9 for the
        // CMD55 and ACMD41 pairs, and 13 for CMD58.
        ASSERT_EQ(tap.bytes.size(), want.size()) << kind;
        for (size_t i = 0; i < want.size(); ++i) {
            const Tap::Byte &got = tap.bytes[i], &w = want[i];
            ASSERT_TRUE(got.mosi == w.mosi && got.miso == w.miso && got.selected == w.selected)
                << kind << ": byte " << i << " is " << std::hex << int(got.mosi) << "/" << int(got.miso)
                << (got.selected ? " selected" : "") << ", want " << int(w.mosi) << "/" << int(w.miso)
                << (w.selected ? " selected" : "");
            EXPECT_EQ(got.bitCycles, 288u) << kind << ": 250 kHz throughout the start-up";
        }
        // A mount starts the card again, from the ready state, as the same kind.
        initSD();
        EXPECT_EQ(initMedia(), 0) << kind;
        EXPECT_EQ(SDKind, c.sdKind) << kind;
        char buf[512];
        EXPECT_EQ(readSECTOR(0, buf), 1) << kind;
        EXPECT_EQ(uint8_t(buf[3]), 3 ^ 0x5A) << kind;
    }
}

// A card that never leaves the idle state gets exactly 10000 attempts of the command it
// takes: ACMD41 (each after a CMD55) on an SD card, CMD1 on an MMC. Then 0x81, still slow.
TEST(SdDriver, ACardStuckInIdleGetsExactly10000OpConds) {
    // Expected counts for each kind. The MMC sees a single CMD55 because it refuses it as illegal,
    // after which the driver keeps to CMD1.
    struct Case {
        sim::CardKind kind;
        size_t cmd55, acmd41, cmd1;
    } cases[] = {
        {sim::CardKind::kSdhc, 10000, 10000, 0},
        {sim::CardKind::kSd2, 10000, 10000, 0},
        {sim::CardKind::kSd1, 10000, 10000, 0},
        {sim::CardKind::kMmc, 1, 0, 10000},
    };
    for (const Case& c : cases) {
        Rig rig(blankCard(), false);
        rig.card->kind = c.kind;
        rig.card->faults.push_back(sim::parseCardFault("stuck-idle"));
        rig.start();
        initSD();
        EXPECT_EQ(initMedia(), SD_INIT_TIMEOUT);
        size_t cmd55 = 0, acmd41 = 0, cmd1 = 0;
        // Counted from the card's own log, not from the bus. The app flag separates an ACMD41,
        // which follows a CMD55, from a bare command 41.
        for (const auto& k : rig.card->commands) {
            cmd55 += k.index == 55;
            acmd41 += k.index == 41 && k.app;
            cmd1 += k.index == 1;
        }
        const char* kind = sim::cardKindName(c.kind);
        EXPECT_EQ(cmd55, c.cmd55) << kind;
        EXPECT_EQ(acmd41, c.acmd41) << kind;
        EXPECT_EQ(cmd1, c.cmd1) << kind;
        EXPECT_EQ(rig.card->commands.back().index, c.cmd1 ? 1 : 41) << kind << ": nothing after the last attempt";
        EXPECT_EQ(uint32_t(SPI2BRG), 0x47u) << "the rate stays slow";
        EXPECT_EQ(SDKind, SD_KIND_NONE);
        EXPECT_FALSE(cardSelected());
    }
}

// Puts `answer` on the card's output in place of what it says after the first frame of
// command `c` (then 0xFF until deselected); the card still hears everything.
struct Garble {
    // The lambda captures this and keeps its state in the members, so the object has to stay where
    // it was built for as long as the connection lasts.
    Garble(uint8_t c, std::vector<uint8_t> answer) {
        connection = sim::chip().spi2.device.connect([this, c, answer](uint32_t mosi, int bits) {
            // The real card is clocked first, for each byte, even when its reply is then replaced.
            // Its state therefore moves on as usual, and later commands get genuine answers.
            uint32_t miso = sim::chip().spi2.linked(mosi, bits);
            const sim::Ports& p = sim::chip().ports;
            bool sel = !(p.lat(sim::kPortF) & 1u);
            // A deselect after at least one replaced byte ends the substitution for good, so a
            // repeat of the same command gets the card's own answer.
            if (!sel) {
                if (at > 0) done = true;
                at = 0;
                return miso;
            }
            if (done) return miso;
            // frame counts the bytes of the matched command: the command byte sets it to 1 and the
            // next five bring it to 6. From the following byte on, the answer is played out.
            if (frame == 0 && mosi == (0x40u | c))
                frame = 1;
            else if (frame > 0 && frame < 6)
                ++frame;
            else if (frame == 6)
                return at < answer.size() ? answer[at++] : (at++, 0xFFu);
            return miso;
        });
    }
    sim::Connection connection;
    int frame = 0;
    size_t at = 0;
    bool done = false;
};

TEST(SdDriver, AStartUpAnswerThatMakesNoSenseFailsWithItsCode) {
    // The answers start at the first poll after the frame. 0x09 is idle plus a CRC error: without
    // the illegal-command bit it does not mark an older card, so start-up fails. Silence after
    // CMD8 does count as an older card, so a version 2 card is then started as version 1 and
    // succeeds. An OCR beginning 0x40 claims high capacity but lacks the power-up bit, 0x80.
    struct Case {
        const char* what;
        sim::CardKind kind;
        uint8_t command;
        std::vector<uint8_t> answer;
        int result, kindAfter;
    } cases[] = {
        {"R7 with another check pattern", sim::CardKind::kSd2, 8, {0xFF, 0x01, 0, 0, 0x01, 0x55}, SD_BAD_IF_COND, 0},
        {"R7 without the supply range", sim::CardKind::kSdhc, 8, {0x01, 0, 0, 0x00, 0xAA}, SD_BAD_IF_COND, 0},
        {"CMD8 with a CRC error", sim::CardKind::kSd2, 8, {0x09}, SD_BAD_IF_COND, 0},
        {"CMD8 unanswered: a version 1 card", sim::CardKind::kSd2, 8, {}, 0, SD_KIND_SD1},
        {"OCR without the power-up bit", sim::CardKind::kSdhc, 58, {0x00, 0x40, 0xFF, 0x80, 0}, SD_BAD_OCR, 0},
        {"CMD58 refused", sim::CardKind::kSd2, 58, {0x04}, SD_BAD_OCR, 0},
        {"CMD58 unanswered", sim::CardKind::kSdhc, 58, {}, SD_BAD_OCR, 0},
        {"CMD16 refused", sim::CardKind::kSd1, 16, {0x40}, SD_BAD_BLOCK_LEN, 0},
        {"CMD16 unanswered", sim::CardKind::kMmc, 16, {}, SD_BAD_BLOCK_LEN, 0},
    };
    for (const Case& c : cases) {
        Rig rig(blankCard(), false);
        rig.card->kind = c.kind;
        rig.start();
        initSD();
        Garble g(c.command, c.answer);
        EXPECT_EQ(initMedia(), c.result) << c.what;
        EXPECT_EQ(SDKind, c.kindAfter) << c.what;
        // The fast rate is set after a successful start-up alone; each failure leaves the slow
        // one.
        EXPECT_EQ(uint32_t(SPI2BRG), c.result ? 0x47u : 0u) << c.what;
        EXPECT_FALSE(cardSelected()) << c.what;
    }
}

// The argument of CMD17 and CMD24: the sector's number on a high-capacity card, its byte
// address on the others; on a high-capacity card every sector is reachable.
TEST(SdDriver, HighCapacityCardsAreAddressedByBlock) {
    struct Case {
        sim::CardKind kind;
        uint32_t arg;
    } cases[] = {{sim::CardKind::kSdhc, 3},
                 {sim::CardKind::kSd2, 3 * 512},
                 {sim::CardKind::kSd1, 3 * 512},
                 {sim::CardKind::kMmc, 3 * 512}};
    for (const Case& c : cases) {
        Rig rig(blankCard(), false);
        rig.card->kind = c.kind;
        rig.start();
        initSD();
        ASSERT_EQ(initMedia(), 0);
        // Connected after start-up, so the frame searches below see the traffic of the one read
        // and the one write.
        Tap tap;
        char buf[512] = {};
        ASSERT_EQ(readSECTOR(3, buf), 1);
        // A successful write is tested as nonzero, while a successful read returns exactly 1.
        ASSERT_NE(writeSECTOR(3, buf), 0);
        size_t r = frameAt(tap, 17), w = frameAt(tap, 24);
        ASSERT_NE(r, std::string::npos);
        ASSERT_NE(w, std::string::npos);
        // The argument travels high byte first. Sector 3 is 00 00 00 03 by number and 00 00 06 00
        // as a byte address, since 3 * 512 = 0x600.
        const uint8_t arg[4] = {uint8_t(c.arg >> 24), uint8_t(c.arg >> 16), uint8_t(c.arg >> 8), uint8_t(c.arg)};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(tap.bytes[r + 1 + i].mosi, arg[i]) << sim::cardKindName(c.kind);
            EXPECT_EQ(tap.bytes[w + 1 + i].mosi, arg[i]) << sim::cardKindName(c.kind);
        }
        EXPECT_EQ(tap.bytes[r + 5].mosi, 0x95);
        // The card logs sector numbers, so both ways of addressing must end at 3.
        EXPECT_EQ(rig.card->readLog.back(), 3u);
        EXPECT_EQ(rig.card->writeLog.back(), 3u);
    }

    // 32 GiB, sparse: the last sector and one past 4 GiB of bytes, written and read back.
    const uint64_t bytes = uint64_t(32) << 30;
    // The card's kind is not set here, so the SDHC result checked below comes from what the model
    // presents for a medium of this size.
    Rig rig(std::make_unique<sim::MemoryMedium>(bytes));
    initSD();
    ASSERT_EQ(initMedia(), 0);
    EXPECT_EQ(SDKind, SD_KIND_SDHC);
    // Sector 8388608 starts at 4 GiB, so a 32-bit byte address for sector 8388613 would wrap onto
    // sector 5. The two also get the same pattern, because 8388608 is a multiple of 256. Reading
    // back through the driver could not tell them apart; the look into the medium at the sector's
    // own offset does.
    for (uint32_t sector : {uint32_t(bytes / 512 - 1), uint32_t(8388608 + 5), 5u}) {
        char out[512], in[512];
        for (int i = 0; i < 512; ++i) out[i] = char(i + sector);
        ASSERT_NE(writeSECTOR(sector, out), 0) << sector;
        ASSERT_EQ(readSECTOR(sector, in), 1) << sector;
        EXPECT_EQ(0, std::memcmp(in, out, 512)) << sector;
        uint8_t stored[512];
        rig.card->medium().read(uint64_t(sector) * 512, stored, 512);
        EXPECT_EQ(0, std::memcmp(stored, out, 512)) << sector << ": in its own place on the card";
    }
    char in[512];
    EXPECT_EQ(readSECTOR(uint32_t(bytes / 512), in), 0) << "one past the last sector";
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
    // 0x51 and 0x58 are 0x40 | 17 and 0x40 | 24. The addresses are 3 * 512 = 0x600 and 4 * 512 =
    // 0x800.
    const uint8_t read3[6] = {0x51, 0x00, 0x00, 0x06, 0x00, 0x95}, write4[6] = {0x58, 0x00, 0x00, 0x08, 0x00, 0x95};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(tap.bytes[r + i].mosi, read3[i]);
        EXPECT_EQ(tap.bytes[w + i].mosi, write4[i]);
    }
}

TEST(SdDriver, SectorNumbersWrapAt4GiB) {
    Started s;
    char buf[512];
    // This card is addressed by bytes, and 8388608 * 512 is exactly 2^32, which leaves 0 in the
    // 32-bit argument. The read succeeds, with the data of sector 0.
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
    // The medium is read directly, past the driver, so that a mistake shared by its write and its
    // read could not cancel out.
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
    // A filler that shows whether the driver stored anything: a refused read must leave the buffer
    // as it was.
    std::memset(buf, 0x33, sizeof buf);
    EXPECT_EQ(readSECTOR(1, buf), 0);
    // 6 command bytes, the NCR byte, the 0x04, and the deselect byte: no token polls.
    ASSERT_EQ(tap.bytes.size(), 6u + 2u + 1u);
    // Indices 0 to 5 are the frame and 6 is the NCR byte, so the R1 is at 7 and the deselect byte
    // at 8.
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
    // The first 8 bytes are the frame, the NCR byte and the R1, so the token polls run from index
    // 8 to 25007, and the deselect byte comes last.
    for (size_t i = 8; i < 8 + 25000; ++i) ASSERT_EQ(tap.bytes[i].miso, 0xFF);
    EXPECT_FALSE(tap.bytes.back().selected);
    for (char c : buf) ASSERT_EQ(c, 0x33) << "destination untouched";
}

TEST(SdDriver, WriteProtectedMeansNoTrafficAtAll) {
    Started s;
    s.rig.board.writeProtect = true;
    EXPECT_EQ(getWP(), 1);
    // The latches are saved so that the refused write can be shown to touch neither the select
    // line nor the lamp. The empty tap adds that not even a deselect byte is sent.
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
    // A completed write drives the lamp high, so it has to be low beforehand for a wrong change on
    // the rejected write to show.
    ASSERT_EQ(readSECTOR(0, buf), 1);  // lamp low
    s.rig.card->faults.push_back(sim::parseCardFault("write-reject"));
    Tap tap;
    EXPECT_EQ(writeSECTOR(2, buf), 0);
    // command, NCR, R1, token, 512 data, 2 CRC, the data response 0xEB, deselect byte.
    ASSERT_EQ(tap.bytes.size(), 6u + 2u + 1u + 512u + 2u + 1u + 1u);
    // The low five bits of 0xEB are 01011, the data response for a block rejected with a CRC
    // error. It is the last byte before the deselect byte, hence size - 2.
    EXPECT_EQ(tap.bytes[tap.bytes.size() - 2].miso, 0xEB);
    EXPECT_FALSE(tap.bytes.back().selected);
    EXPECT_FALSE(lampHigh()) << "RA2 untouched";
    EXPECT_TRUE(s.rig.card->writeLog.empty());
}

// Every row of the driver's failure table: the result is 0 and the card is left deselected.
TEST(SdDriver, EveryFailureReturnsZeroAndDeselects) {
    // A command refused in its R1 costs 6 + 2 + 1 = 9 bytes. In the write rows, 515 is the token,
    // 512 data bytes and 2 CRC bytes, followed by the data response. A card that stays busy adds
    // 250000 polls before the driver gives up, 250525 bytes in all.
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
        // A fresh rig for each row, so that one fault cannot carry over into the next.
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
    // Both times are set before the rig starts. The card is absent at first, so getCD() has to be
    // seen going from 0 to 1 and back.
    rig.board.cardInAt = sim::cyclesFromSeconds(0.01);
    rig.board.cardOutAt = sim::cyclesFromSeconds(0.2);
    rig.start();
    initSD();
    EXPECT_EQ(getCD(), 0);
    EXPECT_EQ(getWP(), 0);
    while (sim::now < rig.board.cardInAt) getCD();
    // The waiting loops here call nothing but getCD(), so it is the cycles its port read costs
    // that move the simulated time on to the switch.
    EXPECT_EQ(getCD(), 1);
    ASSERT_EQ(initMedia(), 0);
    char buf[512];
    EXPECT_EQ(readSECTOR(0, buf), 1);
    while (sim::now < rig.board.cardOutAt) getCD();
    EXPECT_EQ(getCD(), 0);
    EXPECT_EQ(readSECTOR(0, buf), 0) << "nothing answers once the card is out";
    EXPECT_FALSE(rig.card->powered());
}

TEST(SdDriver, ACardPulledInTheMiddleOfABlockIsGoneFromTheNextByte) {
    auto m = std::make_unique<sim::MemoryMedium>(uint64_t(8) << 20);
    uint8_t data[512];
    // An empty socket reads as 0xFF, so with data between 0 and 199 the first mismatch in the
    // buffer marks the point where the card went.
    for (int i = 0; i < 512; ++i) data[i] = uint8_t(i % 200);  // no 0xFF in it
    m->write(7 * 512, data, 512);
    Rig rig(std::move(m));
    initSD();
    ASSERT_EQ(initMedia(), 0);
    char buf[512];
    ASSERT_EQ(readSECTOR(7, buf), 1);
    // took is the start time of the next read; the difference below is the length of one whole
    // read, used to place the removal.
    const sim::Cycle took = sim::now;
    ASSERT_EQ(readSECTOR(7, buf), 1);
    const sim::Cycle sector = sim::now - took;
    rig.board.cardOutAt = sim::now + sector * 3 / 4;  // inside the block of the next read
    Tap tap;
    // The result is left unchecked, since the test is about the bytes: those before the cut are
    // the card's, and the rest must be 0xFF.
    readSECTOR(7, buf);
    size_t cut = 0;
    while (cut < 512 && uint8_t(buf[cut]) == data[cut]) ++cut;
    // Both bounds together prove that the removal fell inside the block; otherwise the loop after
    // them would show nothing.
    EXPECT_GT(cut, 0u);
    EXPECT_LT(cut, 512u);
    for (size_t i = cut; i < 512; ++i) ASSERT_EQ(uint8_t(buf[i]), 0xFF) << i;
    for (const Tap::Byte& b : tap.bytes) {
        // The margin of eight bit times, one byte, allows for the exchange that was already under
        // way when the card went.
        if (b.at > rig.board.cardOutAt + b.bitCycles * 8) {
            EXPECT_EQ(b.miso, 0xFF) << "at " << b.at;
        }
    }
    EXPECT_FALSE(rig.card->powered());
}

TEST(SdDriver, AWrongClockPhaseCannotTalkToTheCard) {
    Rig rig(blankCard());
    initSD();
    // Set after initSD(), which configures the channel itself, and before initMedia(), which then
    // talks with the wrong clock edge. The card gives no valid idle answer, so the failure has the
    // same code as an empty socket.
    SPI2CON = 0x8020;  // CKE = 0 with CKP = 0: SPI mode 1
    EXPECT_EQ(initMedia(), SD_NO_IDLE);
}

}  // namespace
