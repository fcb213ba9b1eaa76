// SPI1's framed bursts fed by chained DMA channels, as the video signal drives them. A burst
// whose transmit events the DMA answers at once must be the one the events give taken one
// by one: the same words at the same times, the same sync edges around them, the same
// register values and flags after it, and the same lines on the display, whatever the
// channels and registers around it do. So must a burst the DMA answers from the plan of a
// burst before it (a feed from the same state goes the same way).
#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "board.h"
#include "display.h"
#include "platform.h"
#include "sim.h"

namespace {

using sim::Cycle;

constexpr int kLines = 8;
constexpr Cycle kLine = 2284 * 8;  // Timer3's period at PR3 = 2283, the bus at an eighth of the clock
uint32_t rows[kLines][8];
uint32_t other[8];
uint32_t wide[2][64];                // rows of 256 bytes
alignas(4096) uint32_t pages[2048];  // two pages of memory
const uint32_t blank[2] = {0, 0};
uint32_t poke;     // what channel 2 writes where a case points it
uint8_t copy[16];  // where a second channel on the transmit event copies to

struct Case {
    const char* name;
    std::function<void()> setUp;            // after the video chain is set up
    std::function<void(int line)> between;  // before each line is started
};

// Channel 2 moves `poke` into `reg` whenever channel 1's block is done, in the middle of the
// burst: the block-done interrupt flag of channel 1 is its start event.
void pokeAfterBlankWords(const volatile void* reg, uint32_t value) {
    poke = value;
    DCH1INT = 1u << 19;  // block done raises channel 1's interrupt event
    DmaChnOpen(2, 0, CH_AEN);
    DmaChnSetEventControl(2, (uint32_t(sim::kIrqDma1) << 8) | CH_SIRQEN);
    DmaChnSetTxfer(2, &poke, reg, 4, 4, 4);
    DmaChnEnable(2);
}

const Case kCases[] = {
    {"TheVideoChain", [] {}, nullptr},
    {"CellInterruptsOnTheRowChannel", [] { DCH0INT = 1u << 18; }, nullptr},
    {"ABlockInterruptStartsAChannelThatMovesTheRowSource", [] { pokeAfterBlankWords(&DCH0SSA, physAddr(other)); },
     nullptr},
    {"ABlockInterruptStartsAChannelThatSwitchesSpi1Off", [] { pokeAfterBlankWords(&SPI1CON, 0); }, nullptr},
    {"ABlockInterruptStartsAChannelThatChangesTheBitRate", [] { pokeAfterBlankWords(&SPI1BRG, 3); }, nullptr},
    {"ABlockInterruptStartsAChannelThatMovesTheSyncPulse", [] { pokeAfterBlankWords(&OC3R, 120); }, nullptr},
    {"ABlockInterruptStartsAChannelThatSuspendsTheDma", [] { pokeAfterBlankWords(&DMACON, DMA_ON | DMA_SUSPEND); },
     nullptr},
    {"TwoWordDestination", [] { DCH0DSIZ = 8; }, nullptr},
    {"SourceNotInWholeWords", [] { DCH0SSIZ = 30; }, nullptr},
    {"SourceOutsideMemory", [] {},
     [](int line) {
         if (line == 1) DCH0SSA = 0x100;  // for this line the row is read from no memory
     }},
    {"TwoChannelsStartOnEachTransmitEvent",
     [] {
         DmaChnOpen(2, 0, CH_AEN);
         DmaChnSetEventControl(2, (uint32_t(sim::kIrqSpi1Transmit) << 8) | CH_SIRQEN);
         DmaChnSetTxfer(2, rows[3], copy, 16, 16, 1);
         DmaChnEnable(2);
     },
     nullptr},
    {"TheChainChangedBetweenLines", [] {},
     [](int line) {
         if (line == 2) DCH1SSIZ = 4;  // one blank word
         if (line == 3) DmaChnSetTxfer(1, rows[0], &SPI1BUF, 32, 4, 4);
         if (line == 4) DmaChnSetControl(0, 0);  // no longer chained: the row never goes
     }},
    {"SuspendedForALine", [] {},
     [](int line) {
         if (line == 2) DMACONSET = DMA_SUSPEND;
         if (line == 3) DMACONCLR = DMA_SUSPEND;
     }},
    {"TheBitRateChangedBetweenLines", [] {},
     [](int line) {
         if (line == 3) SPI1BRG = 2;
         if (line == 5) SPI1BRG = 1;
     }},
    {"TheRowsBlockInterruptForALine", [] {},
     [](int line) {
         if (line == 3) DCH0INTSET = 1u << 19;
         if (line == 4) DCH0INTCLR = 1u << 19;
     }},
    {"TheRowReadFromElsewhereAndFromNoMemory", [] {},
     [](int line) {
         if (line == 2) DCH0SSA = physAddr(other);
         if (line == 3 || line == 5) DCH0SSA = 0x100;
         if (line == 4) DCH0SSA = sim::Bus::kSfrBase - 16;  // the block runs into the registers
     }},
    {"AnotherChannelStartsOnTheTransmitEventForALine",
     [] {
         DmaChnOpen(2, 0, CH_AEN);
         DmaChnSetTxfer(2, rows[3], copy, 16, 16, 1);
     },
     [](int line) {
         if (line == 3) {
             DmaChnSetEventControl(2, (uint32_t(sim::kIrqSpi1Transmit) << 8) | CH_SIRQEN);
             DmaChnEnable(2);
         }
         if (line == 4) DCH2CONCLR = CH_EN;
     }},
    {"ATimerEventChainsAChannelOntoTheTransmitEvent",  // between two bursts, in the fifth line
     [] {
         poke = 0x12345678;
         PR2 = 10000;
         T2CON = 0x8000;
         DmaChnOpen(2, 0, 0);
         DmaChnSetEventControl(2, (uint32_t(sim::kIrqTimer2) << 8) | CH_SIRQEN);
         DmaChnSetTxfer(2, &poke, copy, 4, 4, 4);
         DmaChnEnable(2);
         DmaChnOpen(3, 0, CH_CHN);  // follows channel 2
         DmaChnSetEventControl(3, (uint32_t(sim::kIrqSpi1Transmit) << 8) | CH_SIRQEN);
         DmaChnSetTxfer(3, rows[2], copy + 4, 8, 8, 1);
     },
     nullptr},
    {"RowsAcrossAndWithinPages", [] {},
     [](int line) {
         static const int at[kLines] = {1020, 1016, 1024, 8, 1020, 2040, 0, 1020};  // 1020: across
         DCH0SSA = physAddr(&pages[at[line]]);
     }},
    {"RowsTooLongForOneFeed", [] {},
     [](int line) {
         if (line == 3 || line == 4) DmaChnSetTxfer(0, wide[line - 3], &SPI1BUF, 256, 4, 4);
         if (line == 5) DCH0SSIZ = 32;
     }},
    {"AChainStartsAChannelOnATimerWithoutInterrupts",  // whose periods then must be events
     [] {
         PR2 = 999;
         T2CON = 0x8000;
         DmaChnOpen(2, 0, CH_CHN);  // follows channel 1
         DmaChnSetEventControl(2, (uint32_t(sim::kIrqTimer2) << 8) | CH_SIRQEN);
         DmaChnSetTxfer(2, rows[5], copy, 4, 4, 4);
     },
     nullptr},
};

using Log = std::vector<std::tuple<char, Cycle, uint64_t>>;

struct Outcome {
    Log log;
    std::vector<std::vector<sim::PixelWord>> lines;
    std::vector<Cycle> starts;  // when the events that start enabled channels changed
};

// How the line interrupt's writes reach their device: straight (as the firmware's are),
// through the simulated bus, or through the bus with a DMA companion store changing the
// register as any device's does (read, changed, written back).
enum class Writes { kStraight, kBus, kGeneral };

void put(Writes how, const platform::Sfr& reg, uint32_t value) {
    const uint32_t op = reg.addr & 0xCu;
    if (how == Writes::kStraight) {
        reg = value;
    } else if (how == Writes::kGeneral && op && platform::isDmaRegister(reg.addr)) {
        sim::lastReadAddr = 0;
        sim::chip().dma.sim::Device::modify(reg.addr - op - DMACON.addr, op, value);
        sim::advance(sim::costTable.sfrAccess);
    } else {
        platform::sfrWrite(reg.addr, value);
    }
}

// How the display hears the sync edges and the burst words: directly, as their one
// listener, or through their signals (someone connected to them before it); and with it
// SPI1 asks the board for the frame sync and tells it of a burst's start directly or
// through its signals; or directly, with every line decoded word by word.
enum class Display { kDirect, kSignals, kSignalsAndSync, kWordByWord };

// How a burst's transmit events are answered: each alone, by the DMA's feed event by
// event, or by the feed from the plan of a burst before where it holds.
enum class Feed { kNone, kEvents, kPlans };

Outcome runCase(const Case& c, Feed fed, Writes how = Writes::kStraight, Display wiring = Display::kDirect) {
    sim::Board board;
    board.powerOn();
    const sim::Spi::BurstFeed feed = sim::chip().spi1.burstFeed();
    if (fed == Feed::kNone) sim::chip().spi1.feedBursts({});
    sim::chip().dma.planFeeds(fed == Feed::kPlans);
    Outcome run;
    sim::Connections before;
    if (wiring == Display::kSignals || wiring == Display::kSignalsAndSync) {
        before += sim::chip().oc3.edge.connect([](Cycle, bool) {});
        before += sim::chip().spi1.burstOut.connect([](Cycle, Cycle, int, std::span<const uint32_t>) {});
    }
    if (wiring == Display::kSignalsAndSync) {  // the board's two links as connections
        sim::Spi& spi1 = sim::chip().spi1;
        spi1.unlistenFrameSync(&board);
        before += spi1.nextFrameSync.connect(
            [](Cycle from) { return sim::chip().pinDigital(2) ? sim::chip().oc3.nextRiseAfter(from) : sim::kNever; });
        before += spi1.burstStarting.connect([](Cycle at) { sim::chip().oc3.catchUp(at + 1); });
    }
    sim::Display display;
    display.decodeLinesWordByWord(wiring == Display::kWordByWord);
    display.onLine = [&](int, Cycle, const std::vector<sim::PixelWord>& words) { run.lines.push_back(words); };
    sim::Connections seen;
    seen += sim::chip().spi1.burstOut.connect([&](Cycle at, Cycle bit, int bits, std::span<const uint32_t> words) {
        for (uint32_t w : words) {
            run.log.emplace_back('w', at, uint64_t(bit) << 40 | uint64_t(bits) << 32 | w);
            at += bit * Cycle(bits);
        }
    });
    seen += sim::chip().oc3.edge.connect([&](Cycle t, bool level) { run.log.emplace_back('e', t, level); });
    seen += sim::chip().dma.startEventsChanged.connect([&] { run.starts.push_back(sim::now); });

    for (int r = 0; r < kLines; ++r)
        for (int w = 0; w < 8; ++w) rows[r][w] = 0x01010101u * uint32_t(r + 1) ^ uint32_t(w) << 28;
    for (int w = 0; w < 8; ++w) other[w] = 0xF0F0F000u | uint32_t(w);
    for (int w = 0; w < 128; ++w) wide[w / 64][w % 64] = 0x7E000000u | uint32_t(w) * 0x10203u;
    for (int w = 0; w < 2048; ++w) pages[w] = 0x5A000000u ^ uint32_t(w) * 0x1001u;
    AD1PCFGSET = 0x0004;  // SS1 digital: it sees the sync
    SpiChnOpen(1, 0xE0008820u, 4);
    OC3RS = 0;
    OC3R = 180;
    OC3CON = 0x800D;
    PR3 = 2283;
    T3CON = 0x8000;
    const Cycle periods = sim::now;  // Timer3's periods start from here
    DmaChnOpen(1, 1, 0);
    DmaChnSetEventControl(1, 0x1810);
    DmaChnSetTxfer(1, blank, &SPI1BUF, 8, 4, 4);
    DmaChnOpen(0, 0, 0);
    DmaChnSetEventControl(0, 0x1810);
    DmaChnSetTxfer(0, rows[0], &SPI1BUF, 32, 4, 4);
    DmaChnSetControl(0, 0x120);
    c.setUp();

    for (int line = 0; line < kLines; ++line) {
        // What the line interrupt does: the first word, the row, the chain started.
        put(how, SPI1BUF, 0);
        put(how, DCH0SSA, physAddr(rows[line]));
        if (c.between) c.between(line);
        put(how, SFR_AT(DCH0CONSET, 0xC0u), CH_EN);                            // channel 1
        sim::advance(uint32_t(periods + Cycle(line + 1) * kLine - sim::now));  // the next line's start
        for (int n = 0; n < 4; ++n) {
            const uint32_t o = uint32_t(n) * 0xC0u;
            for (uint32_t reg :
                 {uint32_t(SFR_AT(DCH0CON, o)), uint32_t(SFR_AT(DCH0INT, o)), uint32_t(SFR_AT(DCH0SSA, o)),
                  uint32_t(SFR_AT(DCH0SPTR, o)), uint32_t(SFR_AT(DCH0DPTR, o)), uint32_t(SFR_AT(DCH0CPTR, o))})
                run.log.emplace_back('r', sim::now, reg);
        }
        for (uint32_t reg :
             {uint32_t(DMACON), uint32_t(IFS0), uint32_t(IFS1), uint32_t(SPI1STAT), uint32_t(SPI1CON), uint32_t(OC3R)})
            run.log.emplace_back('r', sim::now, reg);
        sim::chip().oc3.catchUp(sim::now + 1);  // the line just sent is ended at this sync pulse
        run.log.emplace_back('m', sim::now, display.figures().leftMarginPixels);
    }
    for (uint8_t b : copy) run.log.emplace_back('c', 0, b);
    sim::chip().spi1.feedBursts(feed);
    sim::chip().dma.planFeeds(true);
    return run;
}

Log lineLog(const Outcome& run) {
    Log log;
    for (const auto& line : run.lines) {
        log.emplace_back('l', line.size(), 0);
        for (const sim::PixelWord& w : line)
            log.emplace_back(char('0' + w.bits), w.at, uint64_t(w.bit) << 32 | w.value);
    }
    return log;
}

class FramedBurst : public ::testing::TestWithParam<Case> {};

TEST_P(FramedBurst, IsTheBurstOfItsEventsTakenOneByOne) {
    const Outcome byWord = runCase(GetParam(), Feed::kNone);
    ASSERT_FALSE(byWord.log.empty());
    EXPECT_FALSE(byWord.lines.empty());
    for (const Feed way : {Feed::kEvents, Feed::kPlans}) {
        SCOPED_TRACE(way == Feed::kEvents ? "fed event by event" : "fed from plans");
        const Outcome fed = runCase(GetParam(), way);
        EXPECT_EQ(fed.log.size(), byWord.log.size());
        for (size_t i = 0; i < std::min(fed.log.size(), byWord.log.size()); ++i) {
            ASSERT_EQ(fed.log[i], byWord.log[i]) << "entry " << i << " of kind " << std::get<0>(byWord.log[i]);
        }
        EXPECT_EQ(lineLog(fed), lineLog(byWord));
        EXPECT_EQ(fed.starts, byWord.starts);
    }
}

// The same lines with the line interrupt's writes through the simulated bus, with the
// chain's start (DCH1CONSET) made by the general companion store, with the display
// hearing the sync and the words through their signals, and with SPI1's frame-sync question
// and burst start going to the board through theirs too.
TEST_P(FramedBurst, IsTheSameWhicheverWayTheLineWritesAndTheDisplayGo) {
    const Outcome straight = runCase(GetParam(), Feed::kPlans, Writes::kStraight);
    const std::pair<Writes, Display> ways[] = {{Writes::kBus, Display::kDirect},
                                               {Writes::kGeneral, Display::kDirect},
                                               {Writes::kStraight, Display::kSignals},
                                               {Writes::kStraight, Display::kSignalsAndSync},
                                               {Writes::kStraight, Display::kWordByWord}};
    for (const auto& [how, wiring] : ways) {
        const Outcome other = runCase(GetParam(), Feed::kPlans, how, wiring);
        ASSERT_FALSE(other.log.empty());
        EXPECT_EQ(straight.log, other.log);
        EXPECT_EQ(lineLog(straight), lineLog(other));
        EXPECT_EQ(straight.starts, other.starts);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FramedBurst, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The plain chain, checked against what it must send: per line the first word, the two
// blank words and the row, back to back (32 cycles a bit: the bus at 9 MHz, divided by 4).
TEST(FramedBurstVideo, SendsEachRowAfterTheBlankWords) {
    const Outcome run = runCase(kCases[0], Feed::kPlans);
    std::vector<std::vector<uint32_t>> bursts;
    Cycle next = 0;
    for (const auto& [kind, at, value] : run.log) {
        if (kind != 'w') continue;
        if (bursts.empty() || at != next) bursts.emplace_back();
        bursts.back().push_back(uint32_t(value));
        EXPECT_EQ(value >> 32, uint64_t(32) << 8 | 32);
        next = at + 32 * 32;
    }
    ASSERT_EQ(bursts.size(), size_t(kLines));
    for (int line = 0; line < kLines; ++line) {
        std::vector<uint32_t> expected = {0, 0, 0};
        expected.insert(expected.end(), rows[line], rows[line] + 8);
        EXPECT_EQ(bursts[size_t(line)], expected) << "line " << line;
    }
}

// Every kind of DMA register write (a register, its CLR, SET and INV companions, an address
// no register answers at) and SPI1's buffer, straight to the device and through the bus:
// afterwards every DMA register and SPI1's status read the same, at the same time.
TEST(LineWrites, StraightToTheirDeviceAsThroughTheBus) {
    const struct {
        const platform::Sfr& reg;
        uint32_t offset, value;
    } writes[] = {
        {DMACON, 0, DMA_ON},
        {DCH1CON, 0, CH_AEN | 3},
        {DCH1ECON, 0, 0x1810},
        {DCH1SSA, 0, 0x1000},
        {DCH1DSA, 0, SPI1BUF.addr & 0x1FFFFFFFu},
        {DCH1SSIZ, 0, 0x1F8},
        {DCH1DSIZ, 0, 4},
        {DCH1CSIZ, 0, 4},
        {DCH1CONSET, 0, CH_EN},
        {DCH1CONCLR, 0, CH_AEN},
        {DCH1CONINV, 0, 0x1FF},
        {DCH1ECONSET, 0, 0x0800},
        {DCH1INTSET, 0, 1u << 19},
        {DCH1INTCLR, 0, 0xFFFFFFFF},
        {DCH1SSAINV, 0, 0x30},
        {DCH0CON, 0x300, 0x80},  // past channel 3
        {DCH0CONSET, 0x300, 1},
        {DCH0DAT, 0x240, 0x5A},  // channel 3,
        {DCH0DATSET, 0x240, 0xA00},
        {DCH0CPTR, 0x240, 7},
        {DMACONSET, 0, DMA_SUSPEND},
        {DMACONINV, 0, DMA_SUSPEND | DMA_ON},
        {DMASTAT, 0, 0xFF},
        {SPI1CON, 0, 0xE0008820u},
        {SPI1BUF, 0, 0x12345678},
        {SPI1BUF, 0, 0x9ABCDEF0},
        {DCH1CONSET, 0, CH_EN},
        {DMACONSET, 0, DMA_ON},
    };
    auto run = [&](Writes how) {
        sim::Board board;
        board.powerOn();
        std::vector<uint64_t> seen;
        for (const auto& w : writes) {
            put(how, SFR_AT(w.reg, w.offset), w.value);
            seen.push_back(sim::now);
            for (uint32_t a = DMACON.addr; a < DMACON.addr + 0x360; a += 0x10) seen.push_back(platform::sfrRead(a));
            seen.push_back(platform::sfrRead(SPI1STAT.addr));
            sim::advance(41);
        }
        return seen;
    };
    const std::vector<uint64_t> straight = run(Writes::kStraight);
    EXPECT_EQ(straight, run(Writes::kBus));
    EXPECT_EQ(straight, run(Writes::kGeneral));
    EXPECT_EQ(straight.size(), std::size(writes) * 56);
}

}  // namespace
