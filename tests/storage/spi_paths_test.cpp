// SPI2's buffer and status as the firmware reaches them in place, against the same accesses
// through the simulated bus: every value read and every cycle the same, over a card start-up
// and a block read, with the rare turns (a word written while one is in flight, an overrun,
// the channel switched off, an event falling inside an access, a listener on the exchanges
// for part of the block, a 16-bit word). And the card link's quick way against its full way.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "fixtures.h"
#include "platform.h"
#include "sdmmc.h"

namespace {

using storage::Rig;

// What one run saw: each value read (or 0 for a write) and the cycle after the access.
struct Trace {
    std::vector<uint32_t> values;
    std::vector<sim::Cycle> at;
    std::vector<sim::Cycle> events;  // when the observer's events ran
    std::vector<size_t> eventsAfter;  // ... after how many accesses
    std::vector<uint8_t> sectorBytes;
    std::vector<uint32_t> heard;  // the words a listener heard while connected (mosi, miso)
    size_t putsHeard = 0;         // the words written meanwhile
};

// The register accesses of the byte loop, in place or through the bus.
struct InPlace {
    static uint32_t stat() { return SPI2STAT; }
    static uint32_t buf() { return SPI2BUF; }
    static void put(uint32_t v) { SPI2BUF = v; }
};
struct ThroughBus {
    static uint32_t stat() { return platform::sfrRead(SPI2STAT.addr); }
    static uint32_t buf() { return platform::sfrRead(SPI2BUF.addr); }
    static void put(uint32_t v) { platform::sfrWrite(SPI2BUF.addr, v); }
};

template <class Access>
struct Driver {
    Trace& trace;
    uint32_t gap = 0;  // cycles charged after every access (as the code between them would)
    void note(uint32_t v) {
        trace.values.push_back(v);
        trace.at.push_back(sim::now);
        if (gap) sim::advance(gap);
    }
    uint32_t stat() {
        uint32_t v = Access::stat();
        note(v);
        return v;
    }
    uint32_t buf() {
        uint32_t v = Access::buf();
        note(v);
        return v;
    }
    size_t puts = 0;
    void put(uint32_t v) {
        Access::put(v);
        note(0);
        ++puts;
    }
    uint8_t x(uint8_t b) {
        put(b);
        while (!(stat() & 1)) {}
        return uint8_t(buf());
    }
    void select(bool on) {
        if (on)
            PORTFCLR = 1;
        else
            PORTFSET = 1;
    }
    uint8_t command(uint8_t index, uint32_t arg, uint8_t crc) {
        select(true);
        for (uint8_t b :
             {uint8_t(0x40 | index), uint8_t(arg >> 24), uint8_t(arg >> 16), uint8_t(arg >> 8), uint8_t(arg), crc})
            x(b);
        uint8_t r = 0xFF;
        for (int i = 0; i < 8 && r == 0xFF; ++i) r = x(0xFF);
        return r;
    }
    void deselect() {
        select(false);
        x(0xFF);
    }
};

void observe(void* trace) {
    Trace& t = *static_cast<Trace*>(trace);
    t.events.push_back(sim::now);
    t.eventsAfter.push_back(t.values.size());
}

// A 4 MB card whose block 3 holds i * mul + add at byte i (the block the reads below take).
std::unique_ptr<sim::MemoryMedium> cardWithBlock3(int mul, int add) {
    auto medium = std::make_unique<sim::MemoryMedium>(uint64_t(4) << 20);
    uint8_t block[512];
    for (int i = 0; i < 512; ++i) block[i] = uint8_t(i * mul + add);
    medium->write(3 * 512, block, 512);
    return medium;
}

template <class Access>
Trace run() {
    Rig rig(cardWithBlock3(5, 1));
    rig.card->timing.initSeconds = 0.002;
    Trace trace;
    Driver<Access> d{trace};
    PORTFSET = 1;
    TRISFCLR = 1;
    SPI2CON = 0x8120;  // plain master, mode 0, 8 bits
    SPI2BRG = 0x47;    // 250 kHz
    // An observer's events at cycles that fall inside accesses of the loop below.
    sim::schedule(sim::kSlotUser, sim::now + 20000, observe, &trace);
    for (int i = 0; i < 10; ++i) d.x(0xFF);
    EXPECT_EQ(d.command(0, 0, 0x95), 0x01);
    d.deselect();
    EXPECT_EQ(d.command(8, 0x1AA, 0x87), 0x01);
    for (int i = 0; i < 4; ++i) d.x(0xFF);
    d.deselect();
    uint8_t r = 0xFF;
    for (int tries = 0; tries < 1000 && r != 0; ++tries) {
        d.command(55, 0, 0x95);
        d.deselect();
        r = d.command(41, 0x40000000, 0x95);
        d.deselect();
    }
    EXPECT_EQ(r, 0);
    // Full speed; then a read of sector 3 (byte address on this card).
    SPI2CON = 0;
    SPI2BRG = 0;
    SPI2CON = 0x8120;
    sim::schedule(sim::kSlotUser, sim::now + 777, observe, &trace);
    // A listener from the command to the middle of the block hears every word, then the
    // bytes go without it again; one that comes in the middle of the quick bytes hears every
    // word from there on too.
    size_t putsBefore = d.puts;
    auto listen = [&trace] {
        return sim::chip().spi2.exchanged.connect(
            [&trace](uint32_t mosi, uint32_t miso, int) { trace.heard.push_back(mosi << 8 | miso); });
    };
    std::optional<sim::Connection> listener = listen();
    EXPECT_EQ(d.command(17, 3 * 512, 0x95), 0x00);
    while (d.x(0xFF) != 0xFE) {}
    for (int i = 0; i < 512 + 2; ++i) {
        if (i == 200 || i == 400) {
            listener.reset();
            trace.putsHeard += d.puts - putsBefore;
        }
        if (i == 300) {
            putsBefore = d.puts;
            listener = listen();
        }
        trace.sectorBytes.push_back(d.x(0xFF));
    }
    // Two words written back to back (the second waits behind the first), a third while
    // the second is in flight (it takes the second's place), an overrun, then the flag cleared.
    d.put(0xFF);
    d.put(0xFF);
    d.stat();
    d.put(0xFF);
    for (int i = 0; i < 40; ++i) d.stat();
    d.buf();
    d.stat();
    SPI2STATCLR = 1u << 6;
    d.stat();
    // A 16-bit word, then bytes again.
    SPI2CON = 0x8520;
    d.x(0xFF);
    SPI2CON = 0x8120;
    d.x(0xFF);
    d.deselect();
    // Switched off: a write goes nowhere, the status says so.
    SPI2CON = 0;
    d.put(0x55);
    d.stat();
    d.buf();
    return trace;
}

TEST(Spi2InPlace, GivesTheBussValuesAtTheSameCyclesOverAStartUpAndABlockRead) {
    const Trace bus = run<ThroughBus>();
    const Trace inPlace = run<InPlace>();
    ASSERT_GT(bus.values.size(), 2000u);
    ASSERT_EQ(inPlace.values.size(), bus.values.size());
    for (size_t i = 0; i < bus.values.size(); ++i) {
        ASSERT_EQ(inPlace.values[i], bus.values[i]) << "access " << i;
        ASSERT_EQ(inPlace.at[i], bus.at[i]) << "access " << i;
    }
    EXPECT_EQ(inPlace.events, bus.events);
    ASSERT_EQ(bus.events.size(), 2u);
    ASSERT_EQ(bus.sectorBytes.size(), 514u);
    EXPECT_EQ(inPlace.sectorBytes, bus.sectorBytes);
    EXPECT_EQ(inPlace.heard, bus.heard);
    EXPECT_EQ(inPlace.heard.size(), inPlace.putsHeard);
    EXPECT_GT(inPlace.putsHeard, 200u);
    for (int i = 0; i < 512; ++i) EXPECT_EQ(bus.sectorBytes[size_t(i)], uint8_t(i * 5 + 1)) << i;
    // The turns the loop above was meant to take, seen on the bus path.
    bool overrun = false, busyWithAWordWaiting = false;
    for (uint32_t v : bus.values) {
        overrun = overrun || (v & (1u << 6));
        busyWithAWordWaiting = busyWithAWordWaiting || ((v & (1u << 11)) && !(v & (1u << 3)));
    }
    EXPECT_TRUE(overrun);
    EXPECT_TRUE(busyWithAWordWaiting);
}

}  // namespace

namespace {

// ---- the card link's remembered quick way against the full way ---------------------------
// The driver reads and writes sectors with its own byte loop (SPI2 in place, straight to the
// card's link) while a change is made from outside at a cycle inside a block. Once with the
// link taking the quick way it found, once with every byte's way found anew (a listener
// counts a change after every word): the same bytes at the same cycles.
struct LinkCase {
    const char* name;
    void (*change)(Rig& rig, sim::SdCard& spare);
    void (*before)(Rig& rig) = nullptr;  // after a clean read, before the change is set
};

const LinkCase kLinkCases[] = {
    {"nothing", [](Rig&, sim::SdCard&) {}},
    {"card pulled", [](Rig& rig, sim::SdCard&) { rig.board.pullCard(sim::now); }},
    {"socket empty until later", [](Rig& rig, sim::SdCard&) { rig.board.cardInAt = sim::now + 40000; }},
    {"another card, muted, an answer on its way", [](Rig& rig, sim::SdCard& spare) { rig.board.card = &spare; }},
    {"deselected",
     [](Rig&, sim::SdCard&) {
         sim::Ports& p = sim::chip().ports;
         p.write(LATF.addr - TRISA.addr, p.lat(sim::kPortF) | 1u);
     }},
    {"card powered down", [](Rig& rig, sim::SdCard&) { rig.card->powerDown(sim::now); }},
    {"clock phase off", [](Rig&, sim::SdCard&) { sim::chip().spi2.write(0, 0x8020); }},
    {"rate changed", [](Rig&, sim::SdCard&) { sim::chip().spi2.write(SPI2BRG.addr - SPI2CON.addr, 3); }},
    {"bus divider changed",
     [](Rig&, sim::SdCard&) {
         sim::SystemRegs& sys = sim::chip().system;  // mapped from OSCCON
         const uint32_t key = SYSKEY.addr - OSCCON.addr;
         sys.write(key, 0xAA996655u);
         sys.write(key, 0x556699AAu);
         sys.write(0, (sys.read(0) & ~OSC_PBDIV_MASK) | (2u << OSC_PBDIV_SHIFT));  // the bus at a quarter
     }},
    {"clock not checked, slower rate",
     [](Rig& rig, sim::SdCard&) {
         rig.card->setStrictClock(false);
         sim::chip().spi2.write(SPI2BRG.addr - SPI2CON.addr, 0x47);
     }},
    {"muted", [](Rig& rig, sim::SdCard&) { rig.card->faults.push_back(sim::parseCardFault("mute")); }},
    {"fault list replaced",
     [](Rig& rig, sim::SdCard&) { rig.card->faults = std::vector<sim::CardFault>{sim::parseCardFault("mute")}; }},
    // A card that follows a clock faster than it should (36 MHz) until it is strict again.
    {"clock checked again", [](Rig& rig, sim::SdCard&) { rig.card->setStrictClock(true); },
     [](Rig& rig) {
         rig.card->setStrictClock(false);
         SYSKEY = 0xAA996655u;  // the bus at the system clock
         SYSKEY = 0x556699AAu;
         OSCCON = OSCCON & ~OSC_PBDIV_MASK;
     }},
};

struct LinkTrace {
    std::vector<int> results;
    std::vector<sim::Cycle> at;
    std::vector<char> data;
    uint32_t cleanBlockChanges = 0;  // changes counted over one sector read with nothing changed
};

void applyChange(void* arg) {
    auto* c = static_cast<std::pair<const LinkCase*, std::pair<Rig*, sim::SdCard*>>*>(arg);
    c->first->change(*c->second.first, *c->second.second);
}

LinkTrace runLink(const LinkCase& c, bool fullWay) {
    Rig rig(std::make_unique<sim::MemoryMedium>(uint64_t(4) << 20));
    sim::SdCard spare(std::make_unique<sim::MemoryMedium>(uint64_t(4) << 20));
    rig.card->timing.initSeconds = 0.002;
    // The spare has the answer to a CMD0 on its way, and is muted.
    spare.powerUp(0);
    for (int i = 0; i < 10; ++i) spare.exchange(0xFF, false, 0, 100e3);
    for (uint8_t b : {0x40, 0, 0, 0, 0, 0x95}) spare.exchange(b, true, 0, 100e3);
    spare.faults.push_back(sim::parseCardFault("mute"));
    std::optional<sim::Connection> everyWord;
    if (fullWay)
        everyWord = sim::chip().spi2.wordOut.connect([](sim::Cycle, sim::Cycle, int, uint32_t) { ++sim::linkChanges; });
    LinkTrace t;
    auto note = [&t](int r) {
        t.results.push_back(r);
        t.at.push_back(sim::now);
    };
    initSD();
    note(initMedia());
    char block[512];
    for (int i = 0; i < 512; ++i) block[i] = char(i * 3 + 7);
    note(writeSECTOR(5, block));
    char got[512];
    const sim::Cycle before = sim::now;
    const uint32_t changes = sim::linkChanges;
    note(readSECTOR(5, got));
    t.cleanBlockChanges = sim::linkChanges - changes;
    t.data.insert(t.data.end(), got, got + 512);
    // The change half-way through the next block; then the driver goes on, starting the card
    // again where a read fails.
    if (c.before) {
        c.before(rig);
        note(readSECTOR(5, got));
        t.data.insert(t.data.end(), got, got + 512);
    }
    std::pair<const LinkCase*, std::pair<Rig*, sim::SdCard*>> arg{&c, {&rig, &spare}};
    sim::schedule(sim::kSlotUser, sim::now + (sim::now - before) * 2 / 3, applyChange, &arg);
    for (int i = 0; i < 4; ++i) {
        const int r = readSECTOR(5, got);
        note(r);
        t.data.insert(t.data.end(), got, got + 512);
        if (!r) note(initMedia());
    }
    note(writeSECTOR(6, block));
    note(readSECTOR(6, got));
    t.data.insert(t.data.end(), got, got + 512);
    return t;
}

TEST(CardLink, TheQuickWayItKeepsGivesTheBytesAndCyclesOfTheFullWay) {
    for (const LinkCase& c : kLinkCases) {
        SCOPED_TRACE(c.name);
        const LinkTrace quick = runLink(c, false);
        const LinkTrace full = runLink(c, true);
        EXPECT_EQ(quick.results, full.results);
        EXPECT_EQ(quick.at, full.at);
        EXPECT_TRUE(quick.data == full.data);
        // The block of a clean read went the quick way: a handful of full bytes (the command,
        // its answer, the token's wait), not one per byte.
        EXPECT_LT(quick.cleanBlockChanges, 64u);
        EXPECT_GT(full.cleanBlockChanges, 512u);
        EXPECT_EQ(quick.results[0], 0);  // started
        EXPECT_NE(quick.results[1], 0);  // written
        EXPECT_EQ(quick.results[2], 1);  // read
    }
}

// ---- the bit time ---------------------------------------------------------------------------
// A byte's exchange lasts 8 bits of 2 (BRG + 1) bus clocks, the bus clock being the system
// clock over PBDIV, whichever of the two was changed last (the channel keeps its bit time
// and must hear of the bus divider's changes too): RBF rises exactly that many cycles after
// the buffer write, taken in place, as in the driver's loop.
TEST(Spi2InPlace, AByteTakesEightBitsOfTwiceBrgPlusOneBusClocksWhicheverChangedLast) {
    const struct {
        uint32_t pbdiv;  // OSCCON's code: 0..3 for 1, 2, 4, 8
        uint32_t brg;
        bool dividerLast;
    } cases[] = {{1, 0, true}, {0, 0, true}, {3, 5, true}, {2, 0x47, false}, {0, 3, false}, {1, 0x1FF, true}};
    Rig rig(std::make_unique<sim::MemoryMedium>(uint64_t(4) << 20));
    initSD();  // SPI2 a plain master
    auto divider = [](uint32_t code) {
        SYSKEY = 0xAA996655u;
        SYSKEY = 0x556699AAu;
        OSCCON = (OSCCON & ~OSC_PBDIV_MASK) | (code << OSC_PBDIV_SHIFT);
        SYSKEY = 0x33333333u;
    };
    const uint32_t stat = SPI2STAT.addr - SPI2CON.addr;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "PBDIV code " << c.pbdiv << ", BRG " << c.brg);
        if (c.dividerLast) {
            SPI2BRG = c.brg;
            divider(c.pbdiv);
        } else {
            divider(c.pbdiv);
            SPI2BRG = c.brg;
        }
        ASSERT_TRUE(sim::chip().spi2.direct_);  // the in-place write takes the byte
        const sim::Cycle bytes = 8 * 2 * (sim::Cycle(1) << c.pbdiv) * (c.brg + 1);
        const sim::Cycle t0 = sim::now;
        SPI2BUF = 0xFF;
        sim::advance(uint32_t(t0 + bytes - 1 - sim::now));
        EXPECT_FALSE(sim::chip().spi2.peek(stat) & SPI_RBF);
        sim::advance(1);
        EXPECT_TRUE(sim::chip().spi2.peek(stat) & SPI_RBF);
        (void)(uint32_t)SPI2BUF;
    }
}

}  // namespace

namespace {

// ---- the byte loop's usual turns in place, against the bus ----------------------------------
// The in-place accesses take the byte loop's usual turns (a write the link's quick way
// answers, a first poll that reaches the end of the exchange, the poll that finds it ended, the
// buffer read) by themselves and leave the rest to their general forms. Over a block read at
// each case's bit time and costs, with an observer's event at a cycle that moves from the
// byte's write to past its read (so that every one of those turns meets an event inside its
// charge, at its end, or none), the values and cycles are the bus's.
struct TurnCase {
    const char* name;
    uint32_t pbdivCode;  // OSCCON's: 0..3 for a bus at 1/1, 1/2, 1/4, 1/8
    uint32_t brg;
    uint32_t pollCap, sfrAccess;
    // Besides the loop's own: the buffer read while the byte is in flight and twice once it
    // is in, the status once more; and cycles charged after every access.
    bool moreReads = false;
    uint32_t gap = 0;
};

// (A byte's first poll has the exchange's bytes less the write's charge ahead of it.)
const TurnCase kTurnCases[] = {
    {"a byte ends within the first poll", 0, 3, 64, 2},              // 62 ahead
    {"a byte ends at the first poll's cap", 0, 3, 62, 2},            // 62 ahead
    {"a byte ends a cycle past the first poll's cap", 0, 3, 61, 2},  // 62 ahead
    {"the programs' rate", 1, 0, 64, 2},                             // 30 ahead
    {"a slow byte, polled again after the cap", 3, 0, 64, 2},        // 126 ahead
    {"more reads", 1, 0, 64, 2, true},
    {"more reads that cost a cycle", 1, 0, 64, 1, true},
    {"accesses that cost nothing", 2, 0, 64, 0},
    {"a slow byte, its end passed between two polls", 3, 0, 64, 2, false, 70},
    {"more reads, cycles charged between the accesses", 3, 0, 64, 2, true, 20},
};

template <class Access>
Trace runTurns(const TurnCase& c) {
    Rig rig(cardWithBlock3(11, 3));
    rig.card->timing.initSeconds = 0.002;
    initSD();
    EXPECT_EQ(initMedia(), 0);
    SYSKEY = 0xAA996655u;
    SYSKEY = 0x556699AAu;
    OSCCON = (OSCCON & ~OSC_PBDIV_MASK) | (c.pbdivCode << OSC_PBDIV_SHIFT);
    SYSKEY = 0x33333333u;
    SPI2CON = 0;
    SPI2BRG = c.brg;
    SPI2CON = 0x8120;
    const sim::Costs costs = sim::costTable;
    sim::costTable.pollCap = c.pollCap;
    sim::costTable.sfrAccess = c.sfrAccess;
    Trace trace;
    Driver<Access> d{trace};
    EXPECT_EQ(d.command(17, 3 * 512, 0x95), 0x00);
    d.gap = c.gap;
    const sim::Cycle span = 8 * sim::chip().spi2.bitCycles() + 4 * (c.sfrAccess + c.gap) + 8;
    for (size_t i = 0; i < 700 && trace.sectorBytes.size() < 514; ++i) {
        sim::schedule(sim::kSlotUser, sim::now + i % span, observe, &trace);
        d.put(0xFF);
        if (c.moreReads) d.buf();  // the word before (no repeat of the last byte's read)
        while (!(d.stat() & 1)) {}
        if (c.moreReads) d.stat();
        const uint8_t b = uint8_t(d.buf());
        if (c.moreReads) d.buf();
        if (!trace.sectorBytes.empty() || b == 0xFE) trace.sectorBytes.push_back(b);
    }
    d.gap = 0;
    sim::costTable = costs;
    d.deselect();
    return trace;
}

TEST(Spi2InPlace, TheByteLoopsUsualTurnsGiveTheBussValuesAndCyclesWhereverAnEventFalls) {
    for (const TurnCase& c : kTurnCases) {
        SCOPED_TRACE(c.name);
        const Trace bus = runTurns<ThroughBus>(c);
        const Trace inPlace = runTurns<InPlace>(c);
        ASSERT_EQ(bus.sectorBytes.size(), 514u);  // the token and the block with its CRC
        ASSERT_EQ(inPlace.values.size(), bus.values.size());
        for (size_t i = 0; i < bus.values.size(); ++i) {
            ASSERT_EQ(inPlace.values[i], bus.values[i]) << "access " << i;
            ASSERT_EQ(inPlace.at[i], bus.at[i]) << "access " << i;
        }
        // Each event in the same access, at its own cycle.
        EXPECT_EQ(inPlace.events, bus.events);
        EXPECT_EQ(inPlace.eventsAfter, bus.eventsAfter);
        EXPECT_GT(bus.events.size(), 400u);
        EXPECT_EQ(inPlace.sectorBytes, bus.sectorBytes);
        EXPECT_EQ(bus.sectorBytes[1], 3);
    }
}

}  // namespace
