// The card model against the SD card's SPI-mode rules, byte by byte, without the driver.
#include "sdcard.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using sim::SdCard;

// The host side of the bus, one byte at a time.
struct Bus {
    SdCard card;
    // Bus time in system clock cycles. It goes on only when raw() sends a byte or a test adds to
    // it, so the card's access, busy and initialisation times pass in simulated time.
    sim::Cycle t = 0;
    // Bits per second. At 250 kHz a byte takes 32 us; start() raises the rate to 18 MHz, but only
    // once the card is initialised, because the card does not follow a fast clock before that.
    double rate = 250e3;
    explicit Bus(uint64_t bytes = 1 << 20) : card(std::make_unique<sim::MemoryMedium>(bytes)) { card.powerUp(0); }

    // Time moves on by eight bit periods before the exchange, so the card sees the time at which
    // the byte ends. The result is -1 when the card drives nothing, which x() hides; tests that
    // need the difference call raw().
    int raw(uint8_t b, bool selected = true) {
        t += sim::Cycle(8 * double(sim::kSysClock) / rate);
        return card.exchange(b, selected, t, rate);
    }
    // An undriven line reads as 0xFF, as with a pull-up on it, so a mute card and an idle one look
    // the same here.
    uint8_t x(uint8_t b = 0xFF) {
        int r = raw(b);
        return r < 0 ? 0xFF : uint8_t(r);
    }
    void idleClocks(int bytes) {
        for (int i = 0; i < bytes; ++i) raw(0xFF, false);
    }
    // A negative crc makes the frame carry the right CRC7. Any other value goes out as the whole
    // last byte, end bit included, so 0x95 is right for CMD0 with argument 0 and lets a test send
    // a wrong one elsewhere.
    void frame(uint8_t index, uint32_t arg, int crc = -1) {
        uint8_t f[6] = {uint8_t(0x40 | index), uint8_t(arg >> 24), uint8_t(arg >> 16),
                        uint8_t(arg >> 8),     uint8_t(arg),       0};
        f[5] = crc >= 0 ? uint8_t(crc) : uint8_t(SdCard::crc7(f, 5) << 1 | 1);
        for (uint8_t b : f) x(b);
    }
    // Sends a command; returns the response (R1 and `extra` bytes), empty when none came
    // within 8 bytes. `polls` tells how many bytes it took.
    std::vector<uint8_t> cmd(uint8_t index, uint32_t arg, int extra = 0, int crc = -1, int* polls = nullptr) {
        frame(index, arg, crc);
        // The top bit of an R1 is 0, so the first byte other than 0xFF is the response and 0xFF
        // means keep waiting.
        for (int i = 1; i <= 8; ++i) {
            uint8_t r = x();
            if (r != 0xFF) {
                if (polls) *polls = i;
                std::vector<uint8_t> resp{r};
                // The extra bytes are read whatever R1 says. A card that rejects the command
                // leaves the line idle, which is why an illegal CMD8 with four extra bytes gives
                // 05 FF FF FF FF.
                for (int k = 0; k < extra; ++k) resp.push_back(x());
                return resp;
            }
        }
        return {};
    }
    void deselect() { raw(0xFF, false); }
    void start() {  // power-up clocks, CMD0, CMD8, then ACMD41 with HCS until ready, then full speed
        idleClocks(10);
        ASSERT_EQ(cmd(0, 0), std::vector<uint8_t>{0x01});
        cmd(8, 0x1AA, 4);
        // With no initialisation time the first ACMD41 must already answer 0x00, so no retry loop
        // is needed. CMD55 has to come directly before it, as it turns only the next command into
        // an application command.
        card.timing.initSeconds = 0;
        cmd(55, 0);
        ASSERT_EQ(cmd(41, 0x40000000), std::vector<uint8_t>{0x00});
        rate = 18e6;
    }
};

TEST(SdCardModel, CrcsAreThePublishedExamples) {
    const uint8_t cmd0[5] = {0x40, 0, 0, 0, 0}, cmd8[5] = {0x48, 0, 0, 0x01, 0xAA}, cmd17[5] = {0x51, 0, 0, 0, 0};
    // crc7 returns the bare seven bits; the frame byte holds them above an end bit of 1. For CMD0
    // that is 0x4A, and 0x4A << 1 | 1 is 0x95.
    EXPECT_EQ(SdCard::crc7(cmd0, 5) << 1 | 1, 0x95);
    EXPECT_EQ(SdCard::crc7(cmd8, 5) << 1 | 1, 0x87);
    EXPECT_EQ(SdCard::crc7(cmd17, 5) << 1 | 1, 0x55);
    uint8_t ones[512];
    std::memset(ones, 0xFF, sizeof ones);
    EXPECT_EQ(SdCard::crc16(ones, 512), 0x7FA1);
}

// The data CRC by its definition: the message, a bit at a time from the first byte's top
// bit, divided by x^16 + x^12 + x^5 + 1 in a shift register starting from 0.
uint16_t crc16BitByBit(const uint8_t* p, size_t n) {
    uint16_t reg = 0;
    for (size_t i = 0; i < n; ++i)
        for (int b = 7; b >= 0; --b) {
            // The message bit joins at the top of the register, so no 16 zero bits have to follow
            // the message. For the single byte 0x01, seven zero bits leave the register at 0 and
            // the last bit feeds back, giving 0x1021.
            bool feedback = ((reg >> 15) ^ (p[i] >> b)) & 1u;
            reg = uint16_t(reg << 1);
            if (feedback) reg ^= 0x1021;
        }
    return reg;
}

TEST(SdCardModel, DataCrcIsTheDivisionForEveryByteValueAndLength) {
    std::vector<std::vector<uint8_t>> blocks;
    blocks.push_back(std::vector<uint8_t>(512, 0x00));
    // A CRC that starts from 0 is linear, so a block with one bit set shows what that bit alone
    // contributes. Bit 17, for example, is 0x40 in byte 2; the first nine cover bytes 0 to 7, the
    // last two bytes 256 and 511.
    for (int bit : {0, 7, 8, 17, 26, 35, 44, 53, 62, 2049, 4095}) {  // one bit set: each byte position
        std::vector<uint8_t> b(512, 0);
        b[size_t(bit / 8)] = uint8_t(0x80 >> (bit % 8));
        blocks.push_back(b);
    }
    std::vector<uint8_t> all(256);  // every byte value once, in both orders
    for (int v = 0; v < 256; ++v) all[size_t(v)] = uint8_t(v);
    blocks.push_back(all);
    blocks.push_back(std::vector<uint8_t>(all.rbegin(), all.rend()));
    // The fixed seed and unsigned wrap-around give the same bytes in every run. Bits 16 to 23 are
    // used because the low bits of such a generator repeat after short periods.
    uint32_t x = 12345;
    for (size_t n : {1, 2, 3, 7, 8, 9, 15, 16, 17, 511, 512}) {  // pseudo-random, odd and whole lengths
        std::vector<uint8_t> b(n);
        for (uint8_t& v : b) v = uint8_t((x = x * 1103515245u + 12345u) >> 16);
        blocks.push_back(b);
    }
    for (const auto& b : blocks)
        EXPECT_EQ(SdCard::crc16(b.data(), b.size()), crc16BitByBit(b.data(), b.size())) << b.size() << " bytes";
}

TEST(SdCardModel, OutputQueueKeepsItsOrderWhenItMovesToTheFront) {
    sim::ByteFifo q;
    uint8_t in[1000];
    // The step of 13 is odd, so the values repeat only after 256 bytes and a shift by less than
    // that cannot go unnoticed.
    for (int i = 0; i < 1000; ++i) in[i] = uint8_t(i * 13 + 1);
    q.push(in, 1000);
    for (int i = 0; i < 900; ++i) ASSERT_EQ(q.pop(), in[i]);
    q.push(in, 600);  // beyond the end: the 100 left move to the front first
    q.push(0x5A);
    ASSERT_EQ(q.size(), 701u);
    for (int i = 900; i < 1000; ++i) ASSERT_EQ(q.pop(), in[i]);
    for (int i = 0; i < 600; ++i) ASSERT_EQ(q.pop(), in[i]);
    EXPECT_EQ(q.pop(), 0x5A);
    EXPECT_TRUE(q.empty());
    // The queue is empty here, so this fill and one more byte make it exactly full. The push after
    // that must throw rather than overwrite a byte still waiting.
    const std::vector<uint8_t> most(sim::ByteFifo::kCapacity - 1, 0x33);
    q.push(most.data(), most.size());
    q.push(0);
    EXPECT_THROW(q.push(0), std::logic_error) << "full";
}

TEST(SdCardModel, PowerUpNeedsClocksThenAResetWithAGoodCrc) {
    Bus bus;
    bus.idleClocks(9);  // 72 clocks: not yet
    EXPECT_TRUE(bus.cmd(0, 0).empty());
    bus.deselect();  // 80
    EXPECT_TRUE(bus.cmd(0, 0, 0, 0x01).empty()) << "a reset with a bad CRC is not taken in SD mode";
    bus.deselect();
    int polls = 0;
    EXPECT_EQ(bus.cmd(0, 0, 0, -1, &polls), std::vector<uint8_t>{0x01});
    EXPECT_EQ(polls, 2) << "one byte of 0xFF (NCR) before the response";
}

TEST(SdCardModel, IdleStateCommandsAnswerAsAStandardCapacityCard) {
    Bus bus;
    bus.card.timing.initSeconds = 0.001;
    bus.idleClocks(10);
    ASSERT_EQ(bus.cmd(0, 0), std::vector<uint8_t>{0x01});
    struct Case {
        const char* what;
        uint8_t index;
        uint32_t arg;
        int extra;
        int crc;
        std::vector<uint8_t> expected;
    };
    // In R1, 0x01 is idle, 0x04 an illegal command and 0x08 a CRC error, so 0x05 and 0x09 are an
    // error while idle. The 0x95 is wrong for these commands: only CMD8 is checked for it. CMD1
    // stands last because it starts the initialisation.
    const Case cases[] = {
        {"CMD8 echoes voltage and pattern (R7)", 8, 0x1AA, 4, -1, {0x01, 0x00, 0x00, 0x01, 0xAA}},
        {"CMD8 with a bad CRC", 8, 0x1AA, 0, 0x95, {0x09}},
        {"CMD58 OCR: 2.7-3.6 V, not powered up yet", 58, 0, 4, 0x95, {0x01, 0x00, 0xFF, 0x80, 0x00}},
        {"CMD17 is illegal while idle", 17, 0, 0, 0x95, {0x05}},
        {"CMD24 is illegal while idle", 24, 0, 0, 0x95, {0x05}},
        {"CMD16 is illegal while idle", 16, 512, 0, 0x95, {0x05}},
        {"unknown CMD9", 9, 0, 0, 0x95, {0x05}},
        {"CMD1 starts the initialisation", 1, 0, 0, 0x95, {0x01}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bus.cmd(c.index, c.arg, c.extra, c.crc), c.expected) << c.what;
        bus.deselect();
    }
    // The clock is moved on without bus traffic. CMD55 still answers idle afterwards; the change
    // to ready shows in the answer to ACMD41.
    bus.t += sim::cyclesFromSeconds(0.001);
    EXPECT_EQ(bus.cmd(55, 0, 0, 0x95), std::vector<uint8_t>{0x01});
    EXPECT_EQ(bus.cmd(41, 0, 0, 0x95), std::vector<uint8_t>{0x00}) << "ready once its time is over";
    EXPECT_EQ(bus.cmd(58, 0, 4, 0x95), (std::vector<uint8_t>{0x00, 0x80, 0xFF, 0x80, 0x00})) << "power-up bit, CCS 0";
    EXPECT_EQ(bus.cmd(9, 0, 0, 0x95), std::vector<uint8_t>{0x04});
    EXPECT_EQ(bus.cmd(55, 0, 0, 0x95), std::vector<uint8_t>{0x00});
    EXPECT_EQ(bus.cmd(13, 0, 0, 0x95), std::vector<uint8_t>{0x04}) << "unknown ACMD13";
    // 513 is over the largest block length of 512, so R1 carries the parameter error 0x40.
    EXPECT_EQ(bus.cmd(16, 513, 0, 0x95), std::vector<uint8_t>{0x40});
    EXPECT_EQ(bus.cmd(16, 512, 0, 0x95), std::vector<uint8_t>{0x00});
}

// Each kind answers the start-up commands as its cards do. Every row is sent in order to a
// fresh card of each kind (no initialisation time), with a good CRC.
TEST(SdCardModel, EachKindAnswersTheStartUpCommandsAsItsCardsDo) {
    using K = sim::CardKind;
    const K kinds[] = {K::kSdhc, K::kSd2, K::kSd1, K::kMmc};
    using R = std::vector<uint8_t>;
    struct Step {
        const char* what;
        uint8_t index;
        uint32_t arg;
        int extra;
        R sdhc, sd2, sd1, mmc;
    };
    // The rows depend on each other. CMD55 makes the 41 after it an application command, CMD1 is
    // what makes the MMC ready, and CMD16 sets the length for CMD17: bytes 100 to 115 stay inside
    // block 0, while a high-capacity card reads block 100.
    const Step steps[] = {
        {"CMD0", 0, 0, 0, {0x01}, {0x01}, {0x01}, {0x01}},
        {"CMD8: R7 from version 2, illegal before",
         8,
         0x1AA,
         4,
         {0x01, 0, 0, 0x01, 0xAA},
         {0x01, 0, 0, 0x01, 0xAA},
         {0x05, 0xFF, 0xFF, 0xFF, 0xFF},
         {0x05, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"CMD58 while idle: no power-up bit, no CCS",
         58,
         0,
         4,
         {0x01, 0x00, 0xFF, 0x80, 0},
         {0x01, 0x00, 0xFF, 0x80, 0},
         {0x01, 0x00, 0xFF, 0x80, 0},
         {0x01, 0x00, 0xFF, 0x80, 0}},
        {"CMD55: no application commands on an MMC", 55, 0, 0, {0x01}, {0x01}, {0x01}, {0x05}},
        {"ACMD41 with HCS (plain CMD41 on the MMC)", 41, 0x40000000, 0, {0x00}, {0x00}, {0x00}, {0x05}},
        {"CMD1", 1, 0, 0, {0x00}, {0x00}, {0x00}, {0x00}},
        {"CMD58 once ready: CCS only on high capacity",
         58,
         0,
         4,
         {0x00, 0xC0, 0xFF, 0x80, 0},
         {0x00, 0x80, 0xFF, 0x80, 0},
         {0x00, 0x80, 0xFF, 0x80, 0},
         {0x00, 0x80, 0xFF, 0x80, 0}},
        {"CMD16 to 16 bytes", 16, 16, 0, {0x00}, {0x00}, {0x00}, {0x00}},
        {"CMD17 at 100: block 100, or a byte address 16 bytes fit behind", 17, 100, 0, {0x00}, {0x00}, {0x00}, {0x00}},
    };
    for (K kind : kinds) {
        Bus bus;
        // Set by hand before the first command, since the default medium of 1 MiB would not make a
        // high-capacity card. Its 2048 blocks still hold the block 100 of the last row.
        bus.card.kind = kind;
        bus.card.timing.initSeconds = 0;
        bus.idleClocks(10);
        for (const Step& s : steps) {
            const R& want = kind == K::kSdhc ? s.sdhc : kind == K::kSd2 ? s.sd2 : kind == K::kSd1 ? s.sd1 : s.mmc;
            EXPECT_EQ(bus.cmd(s.index, s.arg, s.extra), want) << sim::cardKindName(kind) << ": " << s.what;
            bus.deselect();
        }
    }
}

// A high-capacity card leaves the idle state only for a host that sent CMD8 since the reset
// and sets HCS; a standard-capacity card takes any host.
TEST(SdCardModel, AHighCapacityCardWaitsForAHostThatKnowsIt) {
    struct Case {
        sim::CardKind kind;
        bool cmd8;
        uint32_t arg;
        bool viaCmd1;
        uint8_t after100Tries;
    } cases[] = {
        {sim::CardKind::kSdhc, true, 0x40000000, false, 0x00},
        {sim::CardKind::kSdhc, true, 0x40000000, true, 0x00},
        {sim::CardKind::kSdhc, true, 0, false, 0x01},
        {sim::CardKind::kSdhc, false, 0x40000000, false, 0x01},
        {sim::CardKind::kSdhc, false, 0x40000000, true, 0x01},
        {sim::CardKind::kSd2, false, 0, false, 0x00},
        {sim::CardKind::kSd2, true, 0, true, 0x00},
    };
    for (const Case& c : cases) {
        Bus bus;
        bus.card.kind = c.kind;
        // A try takes at least eight bytes of 32 us, so 100 tries last far longer than this 1 ms.
        // A card still idle at the end has refused the host and is not merely slow.
        bus.card.timing.initSeconds = 0.001;
        bus.idleClocks(10);
        ASSERT_EQ(bus.cmd(0, 0), std::vector<uint8_t>{0x01});
        if (c.cmd8) bus.cmd(8, 0x1AA, 4);
        uint8_t r = 0xFF;
        for (int i = 0; i < 100 && r != 0; ++i) {  // 100 tries: 29 ms at 250 kHz
            if (!c.viaCmd1) bus.cmd(55, 0);
            r = bus.cmd(c.viaCmd1 ? 1 : 41, c.arg)[0];
        }
        EXPECT_EQ(r, c.after100Tries) << sim::cardKindName(c.kind) << (c.cmd8 ? " after CMD8" : " without CMD8")
                                      << (c.viaCmd1 ? ", CMD1 " : ", ACMD41 ") << std::hex << c.arg;
        EXPECT_EQ(bus.card.ready(), c.after100Tries == 0);
    }
}

// Block numbers and fixed 512-byte blocks on a high-capacity card, byte addresses and the
// CMD16 length on the others; both reject what lies beyond the card.
TEST(SdCardModel, AddressesByKind) {
    const uint64_t big = uint64_t(8) << 30;  // 8 GiB, sparse
    Bus hc(big), sd(uint64_t(1) << 30);
    EXPECT_EQ(hc.card.kind, sim::CardKind::kSdhc) << "chosen from the size";
    EXPECT_EQ(sd.card.kind, sim::CardKind::kSd2);
    EXPECT_EQ(sim::cardKindFor(sim::kStandardCapacityMax), sim::CardKind::kSd2);
    // The limit itself still counts as standard capacity; one block more changes the kind.
    EXPECT_EQ(sim::cardKindFor(sim::kStandardCapacityMax + 512), sim::CardKind::kSdhc);

    const uint32_t far = 10000000;  // byte 5.1e9: past what a 32-bit byte address reaches
    uint8_t data[512];
    for (int i = 0; i < 512; ++i) data[i] = uint8_t(i * 5 + 1);
    // The medium takes byte offsets, and the cast must come before the multiplication: 10000000 *
    // 512 is 5120000000, which in 32 bits would wrap to 825032704, the start of block 1611392.
    hc.card.medium().write(uint64_t(far) * 512, data, 512);
    hc.start();
    hc.card.timing.readSeconds = 0;
    ASSERT_EQ(hc.cmd(16, 16), std::vector<uint8_t>{0x00}) << "taken, and ignored for reads and writes";
    ASSERT_EQ(hc.cmd(17, far), std::vector<uint8_t>{0x00});
    while (hc.x() != 0xFE) {}
    uint8_t got[512];
    for (uint8_t& b : got) b = hc.x();
    EXPECT_EQ(0, std::memcmp(got, data, 512)) << "512 bytes of block 10000000";
    // Clocks out the two CRC bytes, so that the block is finished before the next command looks
    // for its response.
    hc.x(), hc.x();
    EXPECT_EQ(hc.card.readLog.back(), far);
    // The rows run in order on two cards that both start with a block length of 16. 8 GiB is
    // 16777216 blocks, so that number is the first one past the end and 16777215 the last valid
    // one.
    struct Case {
        Bus* bus;
        uint8_t index;
        uint32_t arg;
        uint8_t r1;
        const char* what;
    } cases[] = {
        {&hc, 17, uint32_t(big / 512), 0x40, "block past the end"},
        {&hc, 24, uint32_t(big / 512 - 1), 0x00, "write of the last block, block length 16 or not"},
        {&sd, 24, 512, 0x40, "no write with a block length of 16"},
        {&sd, 17, uint32_t(1) << 30, 0x40, "byte address past the end"},
        {&sd, 17, 100, 0x20, "512 bytes from byte 100 cross a block"},
    };
    sd.start();
    ASSERT_EQ(sd.cmd(16, 16), std::vector<uint8_t>{0x00});
    for (const Case& c : cases) {
        // With the length of 16, a read at byte 100 would fit in its block. Only with 512 does it
        // reach from byte 100 to 611, over the boundary at 512, and earn the address error 0x20.
        if (c.bus == &sd && c.r1 == 0x20) sd.cmd(16, 512), sd.deselect();
        EXPECT_EQ(c.bus->cmd(c.index, c.arg), std::vector<uint8_t>{c.r1}) << c.what;
        c.bus->deselect();
    }
}

TEST(SdCardModel, TooFastAClockBeforeInitialisationIsNotFollowed) {
    Bus bus;
    bus.rate = 18e6;
    bus.idleClocks(10);
    EXPECT_TRUE(bus.cmd(0, 0).empty());
    // No further idle clocks are sent, so the ones given at 18 MHz must have counted; the slower
    // rate alone makes the reset succeed.
    bus.rate = 400e3;
    EXPECT_EQ(bus.cmd(0, 0), std::vector<uint8_t>{0x01});
}

TEST(SdCardModel, ReadSendsTokenDataAndCrcAfterTheAccessTime) {
    Bus bus;
    uint8_t data[512];
    for (int i = 0; i < 512; ++i) data[i] = uint8_t(i * 7 + 3);
    bus.card.medium().write(5 * 512, data, 512);
    bus.start();
    bus.card.timing.readSeconds = 20e-6;  // 45 bytes at 18 MHz
    ASSERT_EQ(bus.cmd(17, 5 * 512, 0, 0x95), std::vector<uint8_t>{0x00});
    // The access time runs from the end of the command frame, and cmd() has already read two bytes
    // since then. The loop below stops on the token without counting it, hence the third.
    int bytes = 3;  // NCR, R1, and the token's own
    while (bus.x() == 0xFF) ++bytes;
    EXPECT_NEAR(bytes, 45, 1) << "the token 20 us (45 bytes at 18 MHz) after the command";
    uint8_t got[512];
    for (uint8_t& b : got) b = bus.x();
    uint16_t crc = uint16_t(bus.x() << 8);
    crc |= bus.x();
    EXPECT_EQ(0, std::memcmp(got, data, 512));
    EXPECT_EQ(crc, SdCard::crc16(data, 512));
    EXPECT_EQ(bus.x(), 0xFF);

    // The card holds 1048576 bytes: that address is the first past the end, the one 512 lower is
    // the last block, and 100 is not on a block boundary.
    struct Case {
        uint32_t arg;
        uint8_t r1;
    } bad[] = {{uint32_t(1 << 20), 0x40}, {uint32_t((1 << 20) - 512), 0x00}, {100, 0x20}};
    for (const auto& c : bad) {
        EXPECT_EQ(bus.cmd(17, c.arg, 0, 0x95), std::vector<uint8_t>{c.r1}) << c.arg;
        bus.deselect();
    }
}

TEST(SdCardModel, WriteAnswersAcceptedThenBusyThenCommits) {
    Bus bus;
    bus.start();
    bus.card.timing.writeSeconds = 50e-6;
    ASSERT_EQ(bus.cmd(24, 3 * 512, 0, 0x95), std::vector<uint8_t>{0x00});
    bus.x(0xFF);  // one byte gap before the token
    bus.x(0xFE);
    for (int i = 0; i < 512; ++i) bus.x(uint8_t(i));
    // Dummy CRC bytes: in SPI mode the card does not check them until CMD59 turns checking on.
    bus.x(0xFF), bus.x(0xFF);
    // Only the low five bits of the data response are defined, and 0x05 there means accepted.
    EXPECT_EQ(bus.x() & 0x1F, 0x05);
    EXPECT_EQ(bus.x(), 0x00) << "busy";
    uint8_t before[512];
    bus.card.medium().read(3 * 512, before, 512);
    // Byte 1 is compared because byte 0 of the new data is 0 as well and could not show whether
    // the block had been written.
    EXPECT_EQ(before[1], 0) << "not in the medium while programming";
    // Deselected the card drives nothing; selected again it is still busy.
    EXPECT_EQ(bus.raw(0xFF, false), -1);
    EXPECT_EQ(bus.x(), 0x00);
    // Starts from the two busy bytes already read. The deselected byte is not counted though its
    // time passed, which the tolerance covers: 50 us at 18 MHz is 112.5 bytes.
    int busy = 2;
    while (bus.x() == 0x00) ++busy;
    EXPECT_NEAR(busy, 112, 3);  // 50 us at 18 MHz
    uint8_t after[512];
    bus.card.medium().read(3 * 512, after, 512);
    EXPECT_EQ(after[1], 1);
    EXPECT_EQ(after[511], 255);
    // The log holds block numbers, although this card was given the byte address 1536.
    EXPECT_EQ(bus.card.writeLog, std::vector<uint32_t>{3});
}

TEST(SdCardModel, PullingTheCardOutWhileItProgramsLosesTheBlock) {
    Bus bus;
    bus.start();
    bus.card.timing.writeSeconds = 1e-3;
    ASSERT_EQ(bus.cmd(24, 0, 0, 0x95), std::vector<uint8_t>{0x00});
    bus.x(0xFE);
    // 512 data bytes and two for the CRC, after which the card gives its data response and
    // programs for 1 ms. The power goes right after that response, well within this time.
    for (int i = 0; i < 514; ++i) bus.x(0x5A);
    EXPECT_EQ(bus.x() & 0x1F, 0x05);
    bus.card.powerDown(bus.t);
    uint8_t b = 0;
    bus.card.medium().read(0, &b, 1);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(bus.raw(0xFF), -1) << "no power, no answer";
}

TEST(SdCardModel, AFaultSwitchedOnWhileABlockIsOnItsWayTakesEffectAtTheNextByte) {
    Bus bus;
    uint8_t data[512];
    for (int i = 0; i < 512; ++i) data[i] = uint8_t(i ^ 0xA5);
    bus.card.medium().write(0, data, 512);
    bus.start();
    bus.card.timing.readSeconds = 0;
    ASSERT_EQ(bus.cmd(17, 0, 0, 0x95), std::vector<uint8_t>{0x00});
    while (bus.x() == 0xFF) {}
    for (int i = 0; i < 100; ++i) ASSERT_EQ(bus.x(), data[i]);
    bus.card.faults.push_back(sim::parseCardFault("mute"));
    // raw() is needed here, as x() would turn the missing answer into 0xFF.
    EXPECT_EQ(bus.raw(0xFF), -1) << "muted in the middle of the block";
    bus.card.faults.clear();
    // The byte clocked while muted used up no data. Neighbouring bytes differ (data[100] is 0xC1,
    // data[101] is 0xC0), so a skipped one would show.
    EXPECT_EQ(bus.x(), data[100]) << "the block goes on where it was";
}

TEST(SdCardModel, CrcCheckingSwitchedOnRejectsTheDriversFixedCrc) {
    Bus bus;
    bus.start();
    // CMD59 itself still passes with a wrong CRC because checking starts only after it. From then
    // on CMD17 with argument 0 needs 0x55, so 0x95 gives the CRC error 0x08, without the idle bit
    // on an initialised card.
    ASSERT_EQ(bus.cmd(59, 1, 0, 0x95), std::vector<uint8_t>{0x00});
    EXPECT_EQ(bus.cmd(17, 0, 0, 0x95), std::vector<uint8_t>{0x08});
    EXPECT_EQ(bus.cmd(17, 0, 0, -1), std::vector<uint8_t>{0x00});
}

TEST(SdCardModel, FaultTextsParse) {
    sim::CardFault f = sim::parseCardFault("read-error:sector=2048-2050,after=1,times=2,r1=0x04");
    EXPECT_EQ(f.kind, sim::CardFault::kReadError);
    EXPECT_EQ(f.first, 2048u);
    EXPECT_EQ(f.last, 2050u);
    EXPECT_EQ(f.after, 1u);
    EXPECT_EQ(f.times, 2u);
    EXPECT_EQ(f.r1, 0x04);
    EXPECT_EQ(sim::parseCardFault("busy-forever").kind, sim::CardFault::kBusyForever);
    // In turn: an unknown kind, a key without a value, a range that runs backwards, an R1 with its
    // top bit set, an unknown key and a negative count. Each must throw, so a mistyped fault
    // cannot pass as no fault.
    for (const char* bad :
         {"melt", "no-token:sector", "no-token:sector=5-4", "read-error:r1=0x80", "mute:when=3", "no-token:times=-1"})
        EXPECT_THROW(sim::parseCardFault(bad), std::invalid_argument) << bad;
}

}  // namespace
