// SPI2's buffer and status as the firmware reaches them in place, against the same accesses
// through the simulated bus: every value read and every cycle the same, over a card start-up
// and a block read, with the rare turns (a word written while one is in flight, an overrun,
// the channel switched off, an event falling inside an access, a listener on the exchanges
// for part of the block).
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "fixtures.h"
#include "platform.h"

namespace {

using storage::Rig;

// What one run saw: each value read (or 0 for a write) and the cycle after the access.
struct Trace {
    std::vector<uint32_t> values;
    std::vector<sim::Cycle> at;
    std::vector<sim::Cycle> events;  // when the observer's events ran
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
    void note(uint32_t v) {
        trace.values.push_back(v);
        trace.at.push_back(sim::now);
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

void observe(void* trace) { static_cast<Trace*>(trace)->events.push_back(sim::now); }

template <class Access>
Trace run() {
    auto medium = std::make_unique<sim::MemoryMedium>(uint64_t(4) << 20);
    uint8_t block[512];
    for (int i = 0; i < 512; ++i) block[i] = uint8_t(i * 5 + 1);
    medium->write(3 * 512, block, 512);
    Rig rig(std::move(medium));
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
    // bytes go without it again.
    size_t putsBefore = d.puts;
    std::optional<sim::Connection> listener = sim::chip().spi2.exchanged.connect(
        [&trace](uint32_t mosi, uint32_t miso, int) { trace.heard.push_back(mosi << 8 | miso); });
    EXPECT_EQ(d.command(17, 3 * 512, 0x95), 0x00);
    while (d.x(0xFF) != 0xFE) {}
    for (int i = 0; i < 512 + 2; ++i) {
        if (i == 200) {
            listener.reset();
            trace.putsHeard = d.puts - putsBefore;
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
