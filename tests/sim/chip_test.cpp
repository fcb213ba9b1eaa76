// The simulated chip's registers as the firmware sees them.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chip/dma.h"
#include "chip/signal.h"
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

// An output compare's pulse edges follow the period starts of its timer, found by adding
// periods to the last one: after any change of the timer, the output or the bus clock they
// are where the timer's count puts them, looked for ahead or behind, with the output
// caught up to some of those times in between (as a burst does at its sync rise).
TEST_F(Chip, PulseEdgesStayOnTheirTimersCountThroughEveryChange) {
    sim::OutputCompare& oc = sim::chip().oc3;
    auto busDivider = [](uint32_t code) {  // PBDIV: 0..3 for 1, 2, 4, 8
        SYSKEY = 0xAA996655u;
        SYSKEY = 0x556699AAu;
        OSCCON = (OSCCON & ~(3u << 19)) | (code << 19);
        SYSKEY = 0x33333333u;
    };
    OC3RS = 0;
    OC3R = 180;
    OC3CON = 0x800D;  // continuous pulses on Timer3
    PR3 = 2283;
    T3CON = 0x8000;
    PR2 = 1777;
    T2CON = 0x8020;  // Timer2 at a quarter of the bus rate
    // The rise moved while the output's next edge, the fall at a period start, stays.
    const sim::Timer& t3 = oc.timer();
    const sim::Cycle p = t3.periodStartAtOrBefore(sim::now) + t3.periodCycles();
    oc.catchUp(p - 10);
    EXPECT_EQ(oc.nextRiseAfter(p - 5), p + 180 * t3.tickCycles());
    OC3R = 900;
    oc.catchUp(p - 5);
    EXPECT_EQ(oc.nextRiseAfter(p - 5), p + 900 * t3.tickCycles());
    OC3R = 180;
    const struct {
        const char* what;
        std::function<void()> change;
    } changes[] = {
        {"running on", [] {}},
        {"a shorter period", [] { PR3 = 999; }},
        {"the count set", [] { TMR3 = 500; }},
        {"the rise moved late", [] { OC3R = 900; }},
        {"the bus at half the clock", [&] { busDivider(1); }},
        {"the bus there and back at once",
         [&] {
             busDivider(0);
             sim::advance(77);
             busDivider(1);
         }},
        {"a prescaler", [] { T3CON = 0x8010; }},
        {"clocked by Timer2", [] { OC3CON = 0x8005; }},
        {"Timer2's period changed", [] { PR2 = 1200; }},
        {"past Timer2's period: no rise", [] { PR2 = 800; }},
    };
    for (const auto& c : changes) {
        c.change();
        sim::advance(1234);
        const sim::Timer& tm = oc.timer();
        const sim::Cycle period = tm.periodCycles(), r = OC3R;
        for (int step : {0, 3, 5, 9, 10, 17, 40, 41, 100, 2, 1, 250, 0}) {  // on, far ahead and back
            const sim::Cycle t = sim::now + sim::Cycle(step) * period / 4;
            sim::Cycle rise = tm.periodStartAtOrBefore(t) + r * tm.tickCycles();
            if (rise < t) rise += period;
            if (r > tm.period()) rise = sim::kNever;
            EXPECT_EQ(oc.nextRiseAfter(t), rise) << c.what << ", " << step << " quarter periods on";
            if (step % 2) oc.catchUp(t);
        }
    }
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
    sim::Connection board =
        sim::chip().ports.inputs.connect([](int port, sim::Cycle) { return port == sim::kPortD ? 0x00F0u : 0xFFFFu; });
    TRISD = 0xFF0F;  // bits 4..7 outputs
    LATD = 0x0050;
    EXPECT_EQ(PORTD & 0xFFu, 0x50u);
    TRISD = 0xFFFF;
    EXPECT_EQ(PORTD & 0xFFu, 0xF0u);
}

// ---- the register space

TEST_F(Chip, EveryUnmodelledRegisterKeepsItsOwnValue) {
    // Registers the firmware names but nothing gives a behaviour, and addresses of the same
    // blocks that are not in the firmware's map at all (NVMKEY, AD1CON1, BMXDKPBA, ...).
    const uint32_t regs[] = {OSCTUN.addr, NVMCON.addr, RCON.addr,   RSWRST.addr, 0xBF80F410u,
                             0xBF80F420u, 0xBF809000u, 0xBF882010u, 0xBF884010u, 0xBF8860F0u};
    for (size_t i = 0; i < std::size(regs); ++i) sim::chip().bus.write(regs[i] & 0x1FFFFFFFu, 0x100u + uint32_t(i));
    for (size_t i = 0; i < std::size(regs); ++i)
        EXPECT_EQ(sim::chip().bus.read(regs[i] & 0x1FFFFFFFu), 0x100u + uint32_t(i)) << std::hex << regs[i];
    OSCTUN = 5;
    EXPECT_EQ(RCON, 0x102u);
    EXPECT_EQ(NVMCON, 0x101u);
}

TEST_F(Chip, ByteAndHalfwordStoresActOnTheirLanesOnly) {
    struct Case {
        const char* what;
        uint32_t offset;  // from the register
        unsigned size;
        uint32_t value;
        uint32_t expected;  // the register afterwards, from 0x11223344
    } cases[] = {
        {"byte 0", 0, 1, 0xAA, 0x112233AA},       {"byte 1", 1, 1, 0xAA, 0x1122AA44},
        {"byte 3", 3, 1, 0xAA, 0xAA223344},       {"halfword 0", 0, 2, 0xBEEF, 0x1122BEEF},
        {"halfword 2", 2, 2, 0xBEEF, 0xBEEF3344}, {"word", 0, 4, 0xCAFEF00D, 0xCAFEF00D},
        {"CLR byte 1", 5, 1, 0x33, 0x11220044},   {"SET halfword 2", 10, 2, 0x00FF, 0x11FF3344},
        {"INV byte 0", 12, 1, 0xFF, 0x112233BB},  {"SET word", 8, 4, 0x80000001, 0x91223345},
    };
    sim::Bus& bus = sim::chip().bus;
    const uint32_t ipc = IPC5.addr & 0x1FFFFFFFu, tris = TRISE.addr & 0x1FFFFFFFu;
    for (const Case& c : cases) {
        bus.write(ipc, 0x11223344);
        bus.write(ipc + c.offset, c.value, c.size);
        EXPECT_EQ(bus.read(ipc), c.expected) << c.what;
        // A 16-bit port register keeps its upper half at 0 whatever lane is stored.
        bus.write(tris, 0x3344);
        bus.write(tris + c.offset, c.value, c.size);
        EXPECT_EQ(bus.read(tris), c.expected & 0xFFFFu) << c.what << " (TRISE)";
    }
    // Loads of a lane.
    bus.write(ipc, 0x11223344);
    EXPECT_EQ(bus.read(ipc + 1, 1), 0x33u);
    EXPECT_EQ(bus.read(ipc + 2, 2), 0x1122u);
    EXPECT_EQ(bus.peek(ipc + 3, 1), 0x11u);
}

// ---- interrupts

// Where each source is taken on this chip family (IRQ number -> vector).
constexpr int kVectorTable[][2] = {
    {0, 0},   {1, 1},   {2, 2},   {3, 3},   {4, 4},   {5, 5},   {6, 6},   {7, 7},   {8, 8},   {9, 9},   {10, 10},
    {11, 11}, {12, 12}, {13, 13}, {14, 14}, {15, 15}, {16, 16}, {17, 17}, {18, 18}, {19, 19}, {20, 20}, {21, 21},
    {22, 22}, {23, 23}, {24, 23}, {25, 23}, {26, 24}, {27, 24}, {28, 24}, {29, 25}, {30, 25}, {31, 25}, {32, 26},
    {33, 27}, {34, 28}, {35, 29}, {36, 30}, {37, 31}, {38, 31}, {39, 31}, {40, 32}, {41, 32}, {42, 32}, {43, 33},
    {44, 33}, {45, 33}, {46, 34}, {47, 35}, {48, 36}, {49, 37}, {50, 38}, {51, 39}, {56, 44},
};

int takenAt = -1;
template <int V>
void handlerOf() {
    takenAt = V;
    IFS0 = 0;
    IFS1 = 0;
}
template <int... V>
constexpr sim::HostCore::VectorFn handlers(std::integer_sequence<int, V...>, int v) {
    constexpr sim::HostCore::VectorFn fns[] = {&handlerOf<V>...};
    return fns[v];
}

TEST_F(Chip, EveryInterruptSourceIsTakenAtItsVector) {
    for (const auto& [irq, vector] : kVectorTable) {
        sim::reset();
        sim::hostCore().bind(vector, handlers(std::make_integer_sequence<int, 64>{}, vector));
        takenAt = -1;
        SFR_AT(IPC0, 0x10u * uint32_t(vector >> 2)) = 5u << (8 * (vector & 3) + 2);
        SFR_AT(IEC0, 0x10u * uint32_t(irq >> 5)) = 1u << (irq & 31);
        SFR_AT(IFS0, 0x10u * uint32_t(irq >> 5)) = 1u << (irq & 31);
        EXPECT_EQ(sim::chip().intc.request().vector, -1) << "single-vector mode: irq " << irq;
        INTEnableSystemMultiVectoredInt();
        EXPECT_EQ(takenAt, vector) << "irq " << irq;
    }
}

// What a core is handed: the level, the vector and whether it has the shadow set.
struct RecordingCore final : sim::Core {
    std::vector<sim::InterruptRequest> seen;
    int stops = 0;
    void request(const sim::InterruptRequest& r) override { seen.push_back(r); }
    void stop() override { ++stops; }
};

TEST_F(Chip, TheControllerHandsItsRequestToTheCoreWhichKeepsItsOwnState) {
    RecordingCore core;
    sim::chip().attach(core);
    sim::Bus& bus = sim::chip().bus;
    auto reg = [](const platform::Sfr& r) { return r.addr & 0x1FFFFFFFu; };
    bus.write(reg(INTCON), INT_MVEC);
    bus.write(reg(IPC2), 4u << 2);  // Timer2 at 4
    bus.write(reg(IPC3), 7u << 2);  // Timer3 at 7
    bus.write(reg(IEC0), 0x1100u);
    bus.write(reg(IFS0), 0x0100u);
    ASSERT_FALSE(core.seen.empty());
    EXPECT_EQ(core.seen.back(), (sim::InterruptRequest{4, sim::kVectorTimer2, false}));
    bus.write(reg(IFS0) + 8, 0x1000u);  // IFS0SET: Timer3 too
    EXPECT_EQ(core.seen.back(), (sim::InterruptRequest{7, sim::kVectorTimer3, true}));
    EXPECT_EQ(bus.read(reg(INTSTAT)), uint32_t(sim::kVectorTimer3) | 7u << 8);
    bus.write(reg(IFS0) + 4, 0x1100u);  // both cleared
    EXPECT_EQ(core.seen.back(), sim::InterruptRequest{});
    // The run's end is the core's to act on.
    sim::stopAt(sim::now + 10);
    sim::now += 10;
    sim::runDueEvents();
    EXPECT_TRUE(sim::stopRequested);
    EXPECT_EQ(core.stops, 1);
    sim::reset();
}

// A timer's flag is set at its rollover whether or not its interrupt is enabled: enabling
// it afterwards (however the enable is written) requests it at once, as on the chip.
TEST_F(Chip, ATimerFlagSetWhileItsInterruptWasOffIsRequestedWhenItIsEnabled) {
    sim::Bus& bus = sim::chip().bus;
    auto reg = [](const platform::Sfr& r) { return r.addr & 0x1FFFFFFFu; };
    const struct {
        const char* name;
        uint32_t addr, value;
    } enables[] = {
        {"IEC0", reg(IEC0), 0x1000u}, {"IEC0SET", reg(IEC0) + 8, 0x1000u}, {"IEC0INV", reg(IEC0) + 12, 0x1000u}};
    for (const auto& e : enables) {
        SCOPED_TRACE(e.name);
        sim::reset();
        bus.write(reg(INTCON), INT_MVEC);
        bus.write(reg(IPC3), 7u << 2);
        bus.write(reg(PR3), 9);
        bus.write(reg(T3CON), 0x8000);
        sim::advance(10 * 8 + 1);  // one rollover, its interrupt off
        ASSERT_EQ(sim::chip().intc.request(), sim::InterruptRequest{});
        bus.write(e.addr, e.value);
        EXPECT_EQ(sim::chip().intc.request(), (sim::InterruptRequest{7, sim::kVectorTimer3, true}));
        EXPECT_TRUE(bus.read(reg(IFS0)) & 0x1000u);
    }
    sim::reset();
}

// A reset while a source is requested must leave the core with no request: the host core
// would otherwise take the stale vector for ever once the next program enables interrupts.
TEST_F(Chip, AResetClearsTheRequestTheCoreHolds) {
    sim::Bus& bus = sim::chip().bus;
    auto reg = [](const platform::Sfr& r) { return r.addr & 0x1FFFFFFFu; };
    bus.write(reg(INTCON), INT_MVEC);
    bus.write(reg(IPC2), 4u << 2);
    bus.write(reg(IEC0), 0x0100u);
    bus.write(reg(IFS0), 0x0100u);
    ASSERT_EQ(sim::chip().intc.request(), (sim::InterruptRequest{4, sim::kVectorTimer2, false}));
    RecordingCore core;
    sim::chip().attach(core);
    sim::chip().reset(sim::BootConfig{});
    ASSERT_FALSE(core.seen.empty());
    EXPECT_EQ(core.seen.back(), sim::InterruptRequest{});
    sim::reset();
}

// ---- DMA

TEST_F(Chip, ATimerInterruptAsAChannelsStartEventStartsIt) {
    // Channel 2 copies one byte per Timer2 period into memory; Timer2's interrupt stays
    // disabled, so nothing but the channel wants its period events.
    static const uint8_t src[4] = {1, 2, 3, 4};
    static uint8_t dst[4];
    DmaChnOpen(2, 0, 0);
    DmaChnSetEventControl(2, (uint32_t(sim::kIrqTimer2) << 8) | CH_SIRQEN);
    DmaChnSetTxfer(2, src, dst, 4, 4, 1);
    DmaChnEnable(2);
    PR2 = 99;  // 100 counts of 8 cycles
    T2CON = TMR_ON;
    sim::advance(3 * 800 + 100);
    EXPECT_EQ(dst[0], 1);
    EXPECT_EQ(dst[1], 2);
    EXPECT_EQ(dst[2], 3);
    EXPECT_EQ(dst[3], 0);
    sim::advance(800);
    EXPECT_EQ(dst[3], 4);
    EXPECT_FALSE(DCH2CON & CH_EN);  // the block is done
}

// An instruction-level core gives its RAM at physical 0: DMA reads and writes it there.
struct Ram final : sim::Memory {
    uint8_t bytes[32768] = {};
    uint8_t* at(uint32_t phys, uint32_t n) override { return phys + n <= sizeof bytes ? bytes + phys : nullptr; }
};

TEST_F(Chip, DmaReachesMemoryThroughTheCoresMemory) {
    static Ram ram;
    sim::chip().attach(ram);
    for (int i = 0; i < 8; ++i) ram.bytes[0x100 + i] = uint8_t(0xA0 + i);
    sim::Bus& bus = sim::chip().bus;
    auto ch = [](const platform::Sfr& r) { return r.addr & 0x1FFFFFFFu; };
    bus.write(ch(DMACON), DMA_ON);
    bus.write(ch(DCH0ECON), (uint32_t(sim::kIrqSpi1Transmit) << 8) | CH_SIRQEN);
    bus.write(ch(DCH0SSA), 0x100);
    bus.write(ch(DCH0DSA), 0x200);
    bus.write(ch(DCH0SSIZ), 8);
    bus.write(ch(DCH0DSIZ), 8);
    bus.write(ch(DCH0CSIZ), 8);
    bus.write(ch(DCH0CON), CH_EN);
    sim::chip().interrupt(sim::kIrqSpi1Transmit);
    EXPECT_EQ(0, std::memcmp(ram.bytes + 0x200, ram.bytes + 0x100, 8));
    sim::reset();
}

// Memory in pieces: physical 0x1000..0x2FFF one piece (two pages), 0x3000..0x3FFF another
// elsewhere, nothing around them. Words moved from blocks anywhere in it by DMA are the
// words there, however the blocks lie on its pages and pieces, in whatever order.
struct Pieces final : sim::Memory {
    uint8_t low[8192], high[4096];
    uint8_t* at(uint32_t phys, uint32_t n) override {
        if (phys >= 0x1000 && phys + n <= 0x3000) return low + (phys - 0x1000);
        if (phys >= 0x3000 && phys + n <= 0x4000) return high + (phys - 0x3000);
        return nullptr;
    }
    uint32_t word(uint32_t phys) {  // byte by byte; none there reads 0
        uint32_t w = 0;
        for (uint32_t i = 0; i < 4; ++i)
            if (const uint8_t* p = at(phys + i, 1)) w |= uint32_t(*p) << (8 * i);
        return w;
    }
};

TEST_F(Chip, DmaFindsEachBlockWhereverItLiesInMemory) {
    static Pieces memory;
    for (size_t i = 0; i < sizeof memory.low; ++i) memory.low[i] = uint8_t(i * 7 + 1);
    for (size_t i = 0; i < sizeof memory.high; ++i) memory.high[i] = uint8_t(i * 13 + 5);
    sim::chip().attach(memory);
    sim::Bus& bus = sim::chip().bus;
    auto phys = [](const platform::Sfr& r) { return r.addr & 0x1FFFFFFFu; };
    bus.write(phys(DMACON), DMA_ON);
    bus.write(phys(DCH0ECON), (uint32_t(sim::kIrqSpi1Transmit) << 8) | CH_SIRQEN);
    bus.write(phys(DCH0DSA), phys(SFR_AT(DCH0DAT, 0x240)));  // a plain register: it keeps each word
    bus.write(phys(DCH0SSIZ), 16);
    bus.write(phys(DCH0DSIZ), 4);
    bus.write(phys(DCH0CSIZ), 4);
    const uint32_t blocks[] = {0x1000,
                               0x1010,
                               0x1FF8 /* across pages of one piece */,
                               0x2000,
                               0x2FF8 /* across pieces */,
                               0x3000,
                               0x1010,
                               0x3FF8 /* into nothing */,
                               0x0FF8 /* from nothing */,
                               0x3FF0,
                               0x2FF0,
                               0x1FF0};
    for (uint32_t ssa : blocks) {
        bus.write(phys(DCH0SSA), ssa);
        bus.write(phys(DCH0CON), CH_EN);
        for (uint32_t k = 0; k < 4; ++k) {
            sim::chip().interrupt(sim::kIrqSpi1Transmit);
            EXPECT_EQ(bus.read(phys(SFR_AT(DCH0DAT, 0x240))), memory.word(ssa + 4 * k))
                << std::hex << ssa << " word " << k;
        }
        EXPECT_FALSE(bus.read(phys(DCH0CON)) & CH_EN);
    }
    sim::reset();
}

// ---- the wiring primitive

// The DMA's and the display's word copies: every count from none to past the fixed sizes,
// at every alignment of source and destination, copies exactly those words.
TEST(CopyWords, IsMemcpyForEveryCount) {
    std::array<uint8_t, 4 * 48 + 8> from;
    for (size_t i = 0; i < from.size(); ++i) from[i] = uint8_t(i * 37 + 11);
    for (size_t n = 0; n <= 40; ++n)
        for (size_t off = 0; off < 8; ++off) {
            std::array<uint32_t, 48> to, expected;
            to.fill(0xDEADBEEFu);
            expected.fill(0xDEADBEEFu);
            std::memcpy(expected.data() + 2, from.data() + off, 4 * n);
            sim::copyWords(to.data() + 2, from.data() + off, n);
            EXPECT_EQ(to, expected) << n << " words from offset " << off;
        }
}

TEST(Signal, AConnectionEndsWithItsOwnerAndWithDisconnectAll) {
    sim::Signal<void(int)> s;
    std::vector<int> calls;
    {
        sim::Connection a = s.connect([&](int v) { calls.push_back(v); });
        s(1);
    }
    s(2);
    sim::Connection b = s.connect([&](int v) { calls.push_back(10 * v); });
    sim::Connection c = s.connect([&](int v) { calls.push_back(100 * v); });
    s(3);
    s.disconnectAll();
    s(4);
    EXPECT_EQ(calls, (std::vector<int>{1, 30, 300}));
    EXPECT_FALSE(b.connected());
}

TEST(Signal, ListenersMayComeAndGoWhileItIsCalled) {
    sim::Signal<void()> s;
    std::vector<std::string> calls;
    auto second = std::make_unique<sim::Connection>();
    sim::Connection later;
    sim::Connection first = s.connect([&] {
        calls.push_back("first");
        second.reset();  // the next one goes before its turn
        if (!later.connected()) later = s.connect([&] { calls.push_back("later"); });
    });
    *second = s.connect([&] { calls.push_back("second"); });
    s();
    s();
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "first", "later"}));
}

TEST(Signal, TheLatestConnectionAnswers) {
    sim::Signal<int(int)> s;
    EXPECT_FALSE(s.connected());
    EXPECT_EQ(s(1), 0);
    sim::Connection a = s.connect([](int v) { return v + 1; });
    {
        sim::Connection b = s.connect([&s](int v) { return 10 * s.below(v); });  // stands in front of a
        EXPECT_EQ(s(1), 20);
    }
    EXPECT_EQ(s(1), 2);
}

// A connection's function is kept in place or, when it holds more than a few pointers or
// owns something, on the heap: either way it is called until it is disconnected, kept
// across the list growing and being swept, and destroyed exactly once when it goes.
TEST(Signal, KeepsEachKindOfFunctionUntilItIsDisconnected) {
    sim::Signal<int(int)> s;
    auto owned = std::make_shared<int>(7);
    std::vector<sim::Connection> held;
    held.push_back(s.connect([owned](int v) { return v + *owned; }));  // owns: on the heap
    std::array<int, 8> big{1, 2, 3, 4, 5, 6, 7, 8};
    held.push_back(s.connect([big](int v) { return v * big[7]; }));  // large: on the heap
    held.push_back(s.connect(+[](int v) { return v - 1; }));         // a plain function: in place
    for (int i = 0; i < 20; ++i) held.push_back(s.connect([&s](int v) { return s.below(v); }));  // in place
    EXPECT_EQ(owned.use_count(), 2);
    EXPECT_EQ(s(10), 9);
    held.erase(held.begin() + 2, held.begin() + 12);  // swept from the middle: the rest move
    EXPECT_EQ(s(10), 80);
    held.erase(held.begin() + 1, held.end());
    EXPECT_EQ(s(10), 17);
    EXPECT_EQ(owned.use_count(), 2);
    held.clear();
    EXPECT_EQ(owned.use_count(), 1);
    EXPECT_EQ(s(10), 0);
    sim::Signal<void()> v;  // a void signal ignores what its connections return
    int calls = 0;
    sim::Connection c = v.connect([&calls, owned] { return ++calls; });
    v();
    v.disconnectAll();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(owned.use_count(), 1);
}

}  // namespace
