// The chip's timed events, interrupt flags, timer counts, handler watchers and the board's
// input levels: the short cuts the simulator takes on its hot paths, each held against the
// plain way of getting the same answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "board.h"
#include "platform.h"
#include "sim.h"

namespace {

uint32_t phys(const platform::Sfr& r) { return r.addr & 0x1FFFFFFFu; }

// What a core is handed.
struct RecordingCore final : sim::Core {
    std::vector<sim::InterruptRequest> seen;
    void request(const sim::InterruptRequest& r) override { seen.push_back(r); }
    void stop() override {}
};

// ---- interrupt flags

// Where a flag store ends: the flags, the request, every request handed over on the way to
// a recording core, and what the host core holds (when it is the one attached).
struct FlagOutcome {
    uint32_t ifs[2];
    sim::InterruptRequest request;
    std::vector<sim::InterruptRequest> seen;
    sim::InterruptRequest held;
    bool ready;
    sim::Cycle limit;
    bool operator==(const FlagOutcome&) const = default;
};

// A controller with every vector at some priority, some sources enabled and pending (or
// only the source under test enabled), and
// Timer2 and Timer3 running with rollovers not yet folded into their flags (one of them
// with its interrupt enabled, whose period events do run). `core`: the one attached (null:
// the host core, with interrupts disabled).
void setUpFlags(RecordingCore* core, uint32_t seed, int irq) {
    sim::reset();
    if (core) sim::chip().attach(*core);
    sim::Bus& bus = sim::chip().bus;
    std::mt19937 random(seed);
    bus.write(phys(INTCON), INT_MVEC);
    for (uint32_t i = 0; i < 12; ++i) bus.write(phys(IPC0) + 0x10u * i, random() & 0x1F1F1F1Fu);
    const uint32_t timers = seed & 1u ? 0x0100u : 0x1000u;  // one timer's interrupt enabled
    if (seed & 2u) {
        // The source alone enabled (beside the timer), at a priority of its own.
        const int v = sim::vectorOfIrq(irq);
        bus.write(phys(IPC0) + 0x10u * uint32_t(v >> 2) + 8, 6u << (8 * (v & 3) + 2));
        bus.write(phys(IEC0), (irq < 32 ? 1u << irq : 0u) | timers);
        bus.write(phys(IEC1), irq < 32 ? 0u : 1u << (irq & 31));
    } else {
        bus.write(phys(IEC0), (random() & ~0x1100u) | timers);
        bus.write(phys(IEC1), random());
    }
    bus.write(phys(IFS0), random() & ~0x1110u);
    bus.write(phys(IFS1), random());
    bus.write(phys(PR2), 9);
    bus.write(phys(PR3), 13);
    bus.write(phys(T2CON), TMR_ON);
    bus.write(phys(T3CON), TMR_ON);
    sim::advance(1000);
    if (core) core->seen.clear();
}

FlagOutcome outcome(const RecordingCore* core) {
    const sim::InterruptController& intc = sim::chip().intc;
    const sim::HostCore& host = sim::hostCore();
    FlagOutcome o{{0, 0},
                  intc.request(),
                  core ? core->seen : std::vector<sim::InterruptRequest>{},
                  core ? sim::InterruptRequest{} : host.request_,
                  core ? false : sim::irqReady,
                  core ? 0 : sim::chargeLimit};
    for (int irq = 0; irq < sim::kIrqCount; ++irq)
        if (intc.flag(irq)) o.ifs[irq >> 5] |= 1u << (irq & 31);
    return o;
}

// Every set-up above for every interrupt source, its bit alone and with the other bits of a
// word that has some of them set: f(seed, irq, others).
template <class F>
void forEachFlagCase(F&& f) {
    constexpr int kIrqs[] = {
#define IRQ(name, irq, vector) irq,
#include "chip/interrupts.h"
#undef IRQ
    };
    for (uint32_t seed = 0; seed < 4; ++seed)
        for (int irq : kIrqs)
            for (uint32_t others : {0u, 0x5A5A5A5Au}) f(seed, irq, others);
}

TEST(Flags, ClearSetAndInvertOfEverySourceAsAReadThenAWriteWouldDo) {
    forEachFlagCase([](uint32_t seed, int irq, uint32_t others) {
        for (uint32_t op : {4u, 8u, 12u}) {
            const uint32_t reg = irq < 32 ? phys(IFS0) : phys(IFS1);
            const uint32_t bits = (1u << (irq & 31)) | others;
            RecordingCore fastCore, plainCore;
            setUpFlags(&fastCore, seed, irq);
            sim::chip().bus.write(reg + op, bits);
            const FlagOutcome fast = outcome(&fastCore);
            setUpFlags(&plainCore, seed, irq);
            const uint32_t old = sim::chip().bus.read(reg);
            sim::chip().bus.write(reg, op == 4 ? old & ~bits : op == 8 ? old | bits : old ^ bits);
            const FlagOutcome plain = outcome(&plainCore);
            EXPECT_EQ(fast, plain) << "irq " << irq << " op +" << op << " others " << std::hex << others << " seed "
                                   << seed;
        }
    });
    sim::reset();
}

// A handler's acknowledge as the firmware stores it (IFSxCLR in place) and the same store
// through the bus: the same flags, requests and time after it, for every source over the
// set-ups above, handed to a recording core or to the host core, with the timers' rollovers
// still to be folded in or folded by a read just before; and with the host core taking
// Timer2's and Timer3's interrupts (Timer3's nested in Timer2's handler, which takes a
// while), the same handlers at the same times.
TEST(Flags, AHandlersClearInPlaceAsThroughTheBus) {
    forEachFlagCase([](uint32_t seed, int irq, uint32_t others) {
        const uint32_t clr = irq < 32 ? IFS0CLR.addr : IFS1CLR.addr, bits = (1u << (irq & 31)) | others;
        for (const bool toHost : {false, true})
            for (const bool foldedFirst : {false, true}) {
                RecordingCore inPlaceCore, busCore;
                setUpFlags(toHost ? nullptr : &inPlaceCore, seed, irq);
                if (foldedFirst) (void)(uint32_t)IFS0;
                platform::Sfr{clr} = bits;
                const FlagOutcome inPlace = outcome(toHost ? nullptr : &inPlaceCore);
                const sim::Cycle inPlaceAt = sim::now;
                setUpFlags(toHost ? nullptr : &busCore, seed, irq);
                if (foldedFirst) (void)(uint32_t)IFS0;
                platform::sfrWrite(clr, bits);
                EXPECT_EQ(inPlace, outcome(toHost ? nullptr : &busCore))
                    << "irq " << irq << " others " << std::hex << others << " seed " << seed << " host " << toHost
                    << " folded " << foldedFirst;
                EXPECT_EQ(inPlaceAt, sim::now);
            }
    });
    static bool inPlace;
    auto handled = [](bool clearInPlace) {
        inPlace = clearInPlace;
        sim::reset();
        sim::hostCore().bind(sim::kVectorTimer2, [] {
            sim::advance(700);  // long enough for Timer3's to come in
            inPlace ? void(IFS0CLR = 0x0100) : platform::sfrWrite(IFS0CLR.addr, 0x0100);
        });
        sim::hostCore().bind(sim::kVectorTimer3,
                             [] { inPlace ? void(IFS0CLR = 0x1000) : platform::sfrWrite(IFS0CLR.addr, 0x1000); });
        std::vector<uint64_t> seen;
        sim::Connection c = sim::handlerSignal().connect([&](int v, bool entering, sim::Cycle at) {
            seen.insert(seen.end(), {uint64_t(v), entering, at, uint64_t(sim::hostCore().level())});
        });
        IPC2 = 3u << 2;  // Timer2 at 3, Timer3 at 5
        IPC3 = 5u << 2;
        PR2 = 249;  // 2000 cycles
        PR3 = 61;   // 496 cycles
        T2CON = TMR_ON;
        T3CON = TMR_ON;
        IEC0 = 0x1100;
        INTEnableSystemMultiVectoredInt();
        sim::advance(50000);
        seen.push_back(sim::now);
        sim::reset();
        return seen;
    };
    const std::vector<uint64_t> a = handled(true), b = handled(false);
    EXPECT_EQ(a, b);
    EXPECT_GT(a.size(), 4u * 2 * 120);
}

// The host core ready to take a request when its handler's flag is cleared (a clear made
// with interrupts on): nothing is left to take, in place as through the bus.
TEST(Flags, AClearThatLeavesNothingPendingLeavesTheHostCoreNothingToTake) {
    static int taken;
    for (const bool inPlace : {true, false}) {
        sim::reset();
        taken = 0;
        sim::hostCore().bind(sim::kVectorTimer2, [] {
            ++taken;
            IFS0CLR = 0x0100;
        });
        IPC2 = 4u << 2;
        IEC0 = 0x0100;
        INTCON = INT_MVEC;
        IFS0SET = 0x0100;
        sim::hostCore().setInterruptsEnabled(true);
        ASSERT_TRUE(sim::irqReady);
        const sim::Cycle before = sim::now;
        inPlace ? void(IFS0CLR = 0x0100) : platform::sfrWrite(IFS0CLR.addr, 0x0100);
        EXPECT_EQ(taken, 0) << "in place " << inPlace;
        EXPECT_FALSE(sim::irqReady);
        EXPECT_EQ(sim::chargeLimit, sim::nextEvent);
        EXPECT_EQ(sim::hostCore().request_, sim::InterruptRequest{});
        EXPECT_EQ(sim::now, before + sim::costTable.sfrAccess);
    }
    sim::reset();
}

TEST(Flags, ClearingARolloverNotYetFoldedInClearsIt) {
    // Timer3 runs with its interrupt disabled: its flag is kept lazily. A clear after a
    // rollover must clear that rollover's flag, and the next rollover must set it again.
    sim::reset();
    PR3 = 9;  // 10 counts of 8 cycles
    T3CON = TMR_ON;
    sim::advance(200);
    IFS0CLR = 0x1000;
    EXPECT_FALSE(sim::chip().intc.flag(sim::kIrqTimer3));
    EXPECT_FALSE(IFS0 & 0x1000);
    sim::advance(80);
    EXPECT_TRUE(IFS0 & 0x1000);
    IFS0INV = 0x1000;
    EXPECT_FALSE(IFS0 & 0x1000);
    IFS0SET = 0x1000;
    EXPECT_TRUE(IFS0 & 0x1000);
}

// ---- timed events

// Events run earliest first and, due at the same cycle, in slot order, whatever was
// scheduled, cancelled, scheduled or put back again before, some of them thousands of years
// ahead: held against a plain list of what is pending, after random sequences of these and
// with events that schedule others.
TEST(Events, RunEarliestFirstAndInSlotOrderAfterCancelsAndReschedules) {
    struct Ran {
        int slot;
        sim::Cycle at;
        bool operator==(const Ran&) const = default;
    };
    static std::vector<Ran> ran;
    std::mt19937 random(7);
    bool known[sim::kSlots] = {};         // the slot's event has been scheduled with `record`
    sim::Cycle period[sim::kSlots] = {};  // and comes back this long after it ran (0: not)
    for (int round = 0; round < 200; ++round) {
        sim::reset();
        sim::clearEvents();
        sim::Cycle pending[sim::kSlots];
        std::fill(std::begin(pending), std::end(pending), sim::kNever);
        ran.clear();
        const sim::Cycle base = sim::now + 100, far = sim::Cycle(1) << 62;
        auto record = [](void* slot) { ran.push_back({int(reinterpret_cast<intptr_t>(slot)), sim::eventTime}); };
        for (int op = 0; op < 12; ++op) {
            const auto slot = sim::Slot(random() % (sim::kSlots - 1) + 1);  // not the stop slot
            if (random() % 3 == 0) {
                sim::cancel(slot);
                pending[slot] = sim::kNever;
            } else {
                // Few times, so many ties; in every fourth round some thousands of years on.
                const sim::Cycle at = (round % 4 == 3 && random() % 3 == 0 ? far : base) + random() % 4;
                // Put back to run what it ran before, or scheduled with what it runs (in every
                // other round some to come back a few cycles after they ran).
                if (known[slot] && random() % 2) {
                    sim::rearm(slot, at);
                } else {
                    period[slot] = round % 2 && random() % 2 ? 3 + random() % 3 : 0;
                    sim::schedule(slot, at, record, reinterpret_cast<void*>(intptr_t(slot)), period[slot]);
                }
                known[slot] = true;
                pending[slot] = at;
            }
            EXPECT_EQ(sim::nextEvent, *std::min_element(std::begin(pending), std::end(pending))) << "round " << round;
        }
        for (const sim::Cycle until : {base + 10, far + 10}) {
            std::vector<Ran> expected;
            for (;;) {  // the earliest, the lowest slot of those; one that comes back put back
                const int s = int(std::min_element(std::begin(pending), std::end(pending)) - std::begin(pending));
                if (pending[s] > until) break;
                expected.push_back({s, pending[s]});
                pending[s] = period[s] ? pending[s] + period[s] : sim::kNever;
            }
            ran.clear();
            sim::now = until;
            sim::runDueEvents();
            EXPECT_EQ(ran, expected) << "round " << round;
            EXPECT_EQ(sim::nextEvent, *std::min_element(std::begin(pending), std::end(pending))) << "round " << round;
            for (int s = 1; s < sim::kSlots; ++s)  // (those coming back would run until far on)
                if (period[s]) sim::cancel(sim::Slot(s)), pending[s] = sim::kNever;
        }
    }
    sim::reset();
}

TEST(Events, AnEventScheduledWhileOthersRunTakesItsTurn) {
    // Due at the same cycle in a lower slot: it runs before the higher slots still due.
    static std::vector<int> order;
    sim::reset();
    sim::clearEvents();
    order.clear();
    const sim::Cycle t = sim::now + 50;
    auto mark = [](void* slot) { order.push_back(int(reinterpret_cast<intptr_t>(slot))); };
    auto early = [](void*) {
        order.push_back(sim::kSlotSpi1);
        sim::schedule(
            sim::kSlotT1, sim::eventTime, [](void*) { order.push_back(sim::kSlotT1); }, nullptr);
        sim::schedule(
            sim::kSlotSpi1, sim::eventTime + 1, [](void*) { order.push_back(-sim::kSlotSpi1); }, nullptr);
    };
    sim::schedule(sim::kSlotBoard, t, mark, reinterpret_cast<void*>(intptr_t(sim::kSlotBoard)));
    sim::schedule(sim::kSlotSpi1, t, early, nullptr);
    sim::schedule(sim::kSlotT3, t, mark, reinterpret_cast<void*>(intptr_t(sim::kSlotT3)));
    sim::now = t + 5;
    sim::runDueEvents();
    EXPECT_EQ(order, (std::vector<int>{sim::kSlotT3, sim::kSlotSpi1, sim::kSlotT1, sim::kSlotBoard, -sim::kSlotSpi1}));
    sim::reset();
}

// ---- timer counts

// The count, the last period start and the next rollover, found by adding periods to the
// last one found, against the plain division, at times that go forward in small and large
// steps and now and then back.
TEST(Timers, CountsAndRolloversAsTheDivisionGivesThem) {
    struct Case {
        uint32_t con, pr;
    } cases[] = {{TMR_ON, 0}, {TMR_ON, 9}, {TMR_ON | 0x10, 812}, {TMR_ON | 0x70, 3}, {TMR_ON | 0x40, 0xFFFF}};
    std::mt19937 random(3);
    for (const Case& c : cases) {
        sim::reset();
        sim::now = 1234;
        sim::Bus& bus = sim::chip().bus;
        bus.write(phys(PR2), c.pr);
        bus.write(phys(T2CON), c.con);
        const sim::Cycle t0 = sim::now;
        const sim::Timer& t2 = sim::chip().t2;
        const sim::Cycle tick = sim::Cycle(sim::pbDiv()) << std::array{0, 1, 2, 3, 4, 5, 6, 8}[(c.con >> 4) & 7];
        const sim::Cycle period = tick * (c.pr + 1);
        ASSERT_EQ(t2.periodCycles(), period);
        sim::Cycle t = t0;
        for (int step = 0; step < 3000; ++step) {
            const uint32_t r = random() % 16;
            if (r < 10)
                t += random() % (2 * tick + 1);
            else if (r < 14)
                t += random() % (3 * period + 1);
            else if (r < 15)
                t -= std::min<sim::Cycle>(t - t0, random() % (2 * period + 1));
            else
                t += 1000 * period;
            const sim::Cycle start = t0 + (t - t0) / period * period;
            ASSERT_EQ(t2.countAt(t), uint32_t((t - t0) / tick % (c.pr + 1))) << std::hex << c.con << " at " << t;
            ASSERT_EQ(t2.periodStartAtOrBefore(t), start) << std::hex << c.con << " at " << t;
            ASSERT_EQ(t2.nextRolloverAfter(t), start + period) << std::hex << c.con << " at " << t;
        }
    }
    sim::reset();
}

// The bus divider set anew: a running timer keeps its count and goes on at the new rate,
// one that is off counts at the new rate once started.
TEST(Timers, ABusDividerChangeKeepsTheCountAndChangesItsRate) {
    sim::reset();
    sim::Bus& bus = sim::chip().bus;
    ASSERT_EQ(sim::pbDiv(), 8u);
    bus.write(phys(T2CON), TMR_ON);
    sim::now += 800;
    EXPECT_EQ(sim::chip().t2.countAt(sim::now), 100u);
    bus.write(phys(SYSKEY), 0xAA996655u);
    bus.write(phys(SYSKEY), 0x556699AAu);
    bus.write(phys(OSCCON), (bus.read(phys(OSCCON)) & ~OSC_PBDIV_MASK) | 1u << OSC_PBDIV_SHIFT);
    ASSERT_EQ(sim::pbDiv(), 2u);
    sim::now += 200;
    EXPECT_EQ(sim::chip().t2.countAt(sim::now), 200u);
    EXPECT_EQ(sim::chip().t2.periodCycles(), 2u * 0x10000u);
    bus.write(phys(T3CON), TMR_ON | 0x10);  // 1:2
    sim::now += 200;
    EXPECT_EQ(sim::chip().t3.countAt(sim::now), 50u);
    EXPECT_EQ(sim::chip().t2.countAt(sim::now), 300u);
    sim::reset();
}

// ---- counts and levels read in place

// A register read of the firmware in place (TMRx, and PORTx below) and the same read through
// the simulated bus: the values and the time after each read (the poll charges: a read over
// and over costs more each time) at times that go forward within a count, across
// rollovers, far ahead and now and then back, with the counts written and the timers
// switched off and on among them. Nothing is scheduled: any time may be looked at.
enum class Read { kInPlace, kBus };

uint32_t readBy(Read how, uint32_t addr) {
    return how == Read::kInPlace ? uint32_t(platform::Sfr{addr}) : platform::sfrRead(addr);
}

TEST(InPlaceReads, TimerCountsAsTheTimerGivesThem) {
    const struct Case {
        const char* what;
        uint32_t con1, con2, pr2, con3;
    } cases[] = {
        {"the delay's Timer1 alone, 1:1", TMR_ON, 0, 0xFFFF, 0},
        {"Timer2 1:1 with a short period, Timer3 1:8", TMR_ON, TMR_ON, 9, TMR_ON | 0x30},
        {"Timer1 1:256, Timer2 1:16 period 1, Timer3 off", TMR_ON | 0x30, TMR_ON | 0x40, 0, 0},
        {"Timer1 1:8, Timer2 1:256 full period, Timer3 1:2", TMR_ON | 0x10, TMR_ON | 0x70, 0xFFFF, TMR_ON | 0x10},
    };
    const uint32_t counts[] = {TMR1.addr, TMR2.addr, TMR3.addr};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto run = [&](Read how) {
            sim::reset();
            sim::now = 777;
            PR2 = c.pr2;
            T1CON = c.con1;
            T2CON = c.con2;
            T3CON = c.con3;
            std::mt19937 random(11);
            std::vector<uint64_t> seen;
            for (int step = 0; step < 3000; ++step) {
                const uint32_t r = random() % 32;
                if (r < 16)
                    sim::now += random() % 40;
                else if (r < 24)
                    sim::now += random() % 300000;
                else if (r < 26)
                    sim::now -= std::min<sim::Cycle>(sim::now - 777, random() % 200000);
                else if (r < 27)
                    sim::now += sim::Cycle(random() % 1000) << 20;
                else if (r < 28)
                    SFR_AT(TMR1, 0x200 * (random() % 3)) = random() % 0x10000;  // TMRx written
                else if (r < 29) {
                    const platform::Sfr con = SFR_AT(T1CON, 0x200 * (random() % 3));
                    con = uint32_t(con) ^ TMR_ON;  // off, or on again from where it stood
                } else if (r < 30)
                    (void)sim::chip().t2.periodStartAtOrBefore(sim::now);  // as an output compare looks
                const uint32_t reg = counts[random() % 3];
                for (uint32_t k = random() % 8 + 1; k-- > 0;) {  // a poll of one to eight reads (the cap)
                    seen.push_back(readBy(how, reg));
                    seen.push_back(sim::now);
                }
            }
            return seen;
        };
        const std::vector<uint64_t> inPlace = run(Read::kInPlace), bus = run(Read::kBus);
        EXPECT_EQ(inPlace, bus);
    }
    sim::reset();
}

// The ports read in place and through the bus, on both sides of the presses' edges and the
// socket's, forwards and back, with the buttons' pins made outputs and inputs again, a
// press added and a live key held and let go after a level was read, the socket's fields
// changed by hand, and a listener connected in front of the board and gone again.
TEST(InPlaceReads, PortLevelsAsThePortsGiveThem) {
    const uint32_t portRegs[] = {PORTA.addr, PORTD.addr, PORTF.addr, PORTG.addr};
    auto run = [&](Read how) {
        sim::Board board;
        board.powerOn();
        board.press(sim::kS1, 1000, 1000);  // RD6
        board.press(sim::kS3, 1500, 100);   // RA7
        board.cardInAt = 3000;
        board.writeProtect = true;
        std::vector<uint64_t> seen;
        auto readAll = [&](sim::Cycle t) {
            for (uint32_t reg : portRegs) {
                sim::now = t;
                for (int k = 0; k < 2; ++k) {  // a poll: the second read costs more
                    seen.push_back(readBy(how, reg));
                    seen.push_back(sim::now);
                }
            }
        };
        const sim::Cycle times[] = {0, 999, 1000, 1001, 1499, 1500, 1599, 1600, 1999, 2000, 2999, 3000, 9000};
        for (sim::Cycle t : times) readAll(t);
        for (size_t i = std::size(times); i-- > 0;) readAll(times[i]);
        readAll(1200);
        TRISD = 0xFF3F;  // RD6, RD7 outputs: the latch
        LATD = 0x0080;
        readAll(1200);
        TRISD = 0xFFFF;
        readAll(1200);
        board.press(sim::kS2, 1100, 500);  // RD7, about a time just read
        readAll(1200);
        readAll(5000);
        sim::now = 5000;
        board.hold(sim::kS4, 5000);  // RD13, a live key
        readAll(5100);
        board.release(sim::kS4, 5200);
        readAll(5100);
        readAll(5200);
        board.cardOutAt = 5300;  // the socket by hand, inside a span read before
        readAll(5400);
        board.writeProtect = false;
        readAll(5400);
        board.cardOutAt = sim::kNever;
        readAll(5400);
        {
            sim::Connection over = sim::chip().ports.inputs.connect([](int, sim::Cycle) { return 0x1234u; });
            readAll(5400);
        }
        readAll(5400);
        sim::reset();
        return seen;
    };
    const std::vector<uint64_t> inPlace = run(Read::kInPlace), bus = run(Read::kBus);
    EXPECT_EQ(inPlace, bus);
    EXPECT_EQ(inPlace.size(), 39u * 4 * 2 * 2);
}

// ---- handler watchers

TEST(Handlers, AVectorsWatchersHearOnlyItsHandlerAndEveryHandlersWatchersHearAll) {
    sim::reset();
    static int runs = 0;
    sim::hostCore().bind(sim::kVectorTimer2, [] {
        ++runs;
        IFS0CLR = 0x0100;
    });
    sim::hostCore().bind(sim::kVectorTimer3, [] {
        ++runs;
        IFS0CLR = 0x1000;
    });
    std::vector<int> every;
    std::vector<bool> timer2;
    sim::Connection a =
        sim::handlerSignal().connect([&](int v, bool entering, sim::Cycle) { every.push_back(entering ? v : -v); });
    sim::Connection b =
        sim::handlerSignal(sim::kVectorTimer2).connect([&](bool entering, sim::Cycle) { timer2.push_back(entering); });
    IPC2 = 4u << 2;
    IPC3 = 5u << 2;
    IEC0 = 0x1100;
    INTEnableSystemMultiVectoredInt();
    IFS0SET = 0x1100;  // both: Timer3 first (the higher priority), then Timer2
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(every,
              (std::vector<int>{sim::kVectorTimer3, -sim::kVectorTimer3, sim::kVectorTimer2, -sim::kVectorTimer2}));
    EXPECT_EQ(timer2, (std::vector<bool>{true, false}));
    sim::reset();  // ends both connections
    EXPECT_FALSE(a.connected());
    EXPECT_FALSE(b.connected());

    // Nobody watching, then a watcher connected inside the handler: it hears that handler's
    // end, and the whole of the next one.
    static sim::Connection late;
    static std::vector<int> heard;
    sim::hostCore().bind(sim::kVectorTimer2, [] {
        late = sim::handlerSignal(sim::kVectorTimer2).connect([](bool entering, sim::Cycle) {
            heard.push_back(entering);
        });
        IFS0CLR = 0x0100;
    });
    IPC2 = 4u << 2;
    IEC0 = 0x0100;
    INTEnableSystemMultiVectoredInt();
    IFS0SET = 0x0100;
    EXPECT_EQ(heard, (std::vector<int>{false}));
    IFS0SET = 0x0100;  // the next connection, made inside, hears the end of this one
    EXPECT_EQ(heard, (std::vector<int>{false, true, false}));
    sim::reset();
    late.disconnect();
}

// ---- the board's input levels

// A port's inputs, read where a level holds and on both sides of each edge, in and out of
// order, with presses added and live keys and the socket changed between two reads: always
// the level of each pin at that time.
TEST(BoardInputs, EveryReadSeesTheLevelOfItsTime) {
    sim::Board board;
    board.powerOn();
    board.press(sim::kS1, 1000, 1000);  // RD6 low in [1000, 2000)
    board.press(sim::kS3, 1500, 100);   // RA7 low in [1500, 1600)
    board.writeProtect = true;
    board.cardInAt = 3000;
    auto check = [&](sim::Cycle t, const char* when) {
        for (int port : {sim::kPortA, sim::kPortD, sim::kPortF, sim::kPortG}) {
            const uint32_t in = board.inputs(port, t);
            for (const sim::Pin& pin : {sim::kButtonPins[1], sim::kButtonPins[2], sim::kButtonPins[3],
                                        sim::kButtonPins[4], sim::kCardDetectPin, sim::kWriteProtectPin})
                if (pin.port == port) {
                    EXPECT_EQ(bool(in >> pin.bit & 1u), board.inputLevel(pin, t))
                        << when << ": port " << port << " bit " << pin.bit << " at " << t;
                }
        }
    };
    const sim::Cycle times[] = {0, 999, 1000, 1001, 1499, 1500, 1599, 1600, 1999, 2000, 2999, 3000, 10000};
    for (sim::Cycle t : times) check(t, "forward");
    for (size_t i = std::size(times); i-- > 0;) check(times[i], "backward");
    // Through the port register, as the firmware reads it.
    sim::now = 1200;
    EXPECT_EQ(sim::chip().bus.read(phys(PORTD)) & 0x40u, 0u);
    sim::now = 2000;
    EXPECT_EQ(sim::chip().bus.read(phys(PORTD)) & 0x40u, 0x40u);
    // A press added for a time already read; a live key; the socket changed by hand.
    check(5000, "before the changes");
    board.press(sim::kS2, 4000, 2000);
    check(5000, "a press added");
    sim::now = 5000;
    board.hold(sim::kS4, 5000);
    check(5000, "S4 held");
    check(7000, "S4 held");
    board.release(sim::kS4, 6000);
    check(5999, "S4 released");
    check(6000, "S4 released");
    // The socket's fields changed by hand, each read right after within a span read before.
    check(5100, "before the socket changes");
    board.cardOutAt = 5300;
    check(5400, "the card pulled out");
    board.cardOutAt = sim::kNever;
    check(5100, "the card back");
    board.writeProtect = false;
    check(5200, "the tab moved");
    board.cardInAt = 5150;
    check(5120, "another card, later");
    check(5150, "another card");
    sim::reset();
}

}  // namespace

// ---- a timer's period interrupt in one step

// A run of Timer2's and Timer3's period interrupts (and Timer1's) with the host core taking
// them, traced at every handler entry and exit and after every step of the main program:
// the same in one step as by the general way (flag, request, hand-over, take), whatever
// changes between the periods.
struct PeriodCase {
    const char* name;
    uint32_t pr2, pr3, ipc2, ipc3;
    int busy;            // the main program's steps: charges of about this many cycles (0: it idles)
    int toggleEnable;    // every n-th step Timer3's enable goes off and on again (0: never)
    int swapPriority;    // every n-th step Timer3's priority goes between 7 and 3
    int maskEvery;       // every n-th step is made with interrupts disabled
    int watchFrom;       // the step at which a watcher of every handler connects
    int handlerWork;     // cycles Timer2's handler takes (long: Timer3's nests in it); below 0:
                         // Timer3's handler, after its acknowledge (Timer2's period comes in it)
    int leaveFlagEvery;  // every n-th tick Timer2's handler leaves its flag set (taken again)
    bool reenable;       // Timer2's handler masks interrupts and clears and sets its own enable (every third tick)
    uint32_t pr1;        // Timer1 with its interrupt too, at Timer2's priority (0: off)
    int stopAtLine;      // Timer3's handler ends the run at its n-th line
    bool aligned;        // the timers' counts start together (rollovers of the same cycle)
    bool quietTimer1;    // Timer1 runs without its interrupt (its rollovers wait to be folded in)
};

struct TraceStep {
    int what;  // a vector entered (+), left (-), a watcher's (+-100 more); 0: a main step
    sim::Cycle now, nextEvent, limit;
    uint32_t ifs0;
    int request, held, level;
    bool ready;
    bool operator==(const TraceStep&) const = default;
};

const PeriodCase* periodCase;
bool ackThroughBus;  // the handlers' acknowledges through the bus instead of in place
std::vector<TraceStep> periodTrace;

void acknowledge(uint32_t bits) {
    if (ackThroughBus)
        platform::sfrWrite(IFS0CLR.addr, bits);
    else
        IFS0CLR = bits;
}
int periodTicks, periodLines;

void tracePeriod(int what) {
    const sim::InterruptController& intc = sim::chip().intc;
    periodTrace.push_back({what, sim::now, sim::nextEvent, sim::chargeLimit, intc.ifs_[0], intc.request().vector,
                           sim::hostCore().request_.vector, sim::hostCore().level(), sim::irqReady});
}

void periodTick() {
    const PeriodCase& c = *periodCase;
    tracePeriod(sim::kVectorTimer2);
    ++periodTicks;
    if (c.reenable && periodTicks % 3 == 0) {
        const uint32_t s = coreDisableInterrupts();
        IEC0CLR = 0x0100;
        IEC0SET = 0x0100;
        coreRestoreInterrupts(s);
    }
    if (c.handlerWork > 0) sim::advance(uint32_t(c.handlerWork));
    if (!c.leaveFlagEvery || periodTicks % c.leaveFlagEvery) acknowledge(0x0100);
    tracePeriod(-sim::kVectorTimer2);
}

void periodLine() {
    tracePeriod(sim::kVectorTimer3);
    if (++periodLines == periodCase->stopAtLine) sim::requestStop();
    acknowledge(0x1000);
    if (periodCase->handlerWork < 0) sim::advance(uint32_t(-periodCase->handlerWork));
    tracePeriod(-sim::kVectorTimer3);
}

void periodTimer1() {
    tracePeriod(sim::kVectorTimer1);
    acknowledge(0x0010);
    tracePeriod(-sim::kVectorTimer1);
}

// The trace of one run; `oneStep`: how many main steps found Timer2's next period to be
// taken in one step. By the general way the handlers acknowledge through the bus.
std::vector<TraceStep> runPeriods(const PeriodCase& c, bool fused, int& oneStep) {
    sim::reset();
    sim::Pic32mx360& chip = sim::chip();
    for (sim::Timer* t : {&chip.t1, &chip.t2, &chip.t3}) t->fuseInterrupts(fused);
    ackThroughBus = !fused;
    periodCase = &c;
    periodTrace.clear();
    periodTicks = periodLines = 0;
    oneStep = 0;
    sim::hostCore().bind(sim::kVectorTimer1, periodTimer1);
    sim::hostCore().bind(sim::kVectorTimer2, periodTick);
    sim::hostCore().bind(sim::kVectorTimer3, periodLine);
    sim::Connection watcher;
    sim::runFirmware([&] {
        PR2 = c.pr2;
        PR3 = c.pr3;
        IPC2 = c.ipc2;
        IPC3 = c.ipc3;
        uint32_t enables = 0x1100;
        if (c.aligned) {  // each timer switched on one count (8 cycles) after the one before
            TMR2 = 1;
            TMR3 = 2;
        }
        auto switchOn = [&](const platform::Sfr& con) {
            con = TMR_ON;
            if (c.aligned)
                for (int i = 0; i < 3; ++i) IPC6 = 0;
        };
        if (c.pr1) {
            PR1 = c.pr1;
            IPC1 = c.ipc2;
            if (!c.quietTimer1) enables |= 0x10;
        }
        switchOn(c.pr1 ? T1CON : IPC6);
        switchOn(T2CON);
        switchOn(T3CON);
        IEC0 = enables;
        INTEnableSystemMultiVectoredInt();
        const sim::Cycle end = sim::now + 200000;
        for (int step = 1; sim::now < end; ++step) {
            if (step == c.watchFrom)
                watcher = sim::handlerSignal().connect(
                    [](int v, bool entering, sim::Cycle) { tracePeriod(entering ? 100 + v : -100 - v); });
            if (c.toggleEnable && step % c.toggleEnable == 0) {
                IEC0CLR = 0x1000;
                IEC0SET = 0x1000;
            }
            if (c.swapPriority && step % c.swapPriority == 0) IPC3 = (step / c.swapPriority) % 2 ? 3u << 2 : 7u << 2;
            const bool masked = c.maskEvery && step % c.maskEvery == 0;
            const uint32_t was = masked ? coreDisableInterrupts() : 0;
            if (c.busy)
                sim::advance(uint32_t(c.busy + step % 7));
            else
                idleHook();
            if (masked) coreRestoreInterrupts(was);
            if (chip.t2.periodInOneStep()) ++oneStep;
            tracePeriod(0);
        }
    });
    tracePeriod(0);
    watcher.disconnect();
    for (sim::Timer* t : {&chip.t1, &chip.t2, &chip.t3}) t->fuseInterrupts(true);
    sim::reset();
    return periodTrace;
}

TEST(PeriodInterrupts, InOneStepAsByTheGeneralWay) {
    constexpr uint32_t k4 = 4u << 2, k5 = 5u << 2, k7 = 7u << 2;
    const PeriodCase cases[] = {
        {"the player's", 203, 571, k4, k7, 0, 0, 0, 0, 0, 0, 0, false, 0, 0, false, false},
        {"a busy main program", 203, 571, k4, k7, 37, 0, 0, 0, 0, 0, 0, false, 0, 0, false, false},
        {"due at once, one priority", 99, 199, k5, k5, 50, 0, 0, 0, 0, 0, 0, false, 99, 0, true, false},
        {"due at once, the later one higher", 99, 199, k4, k7, 0, 0, 0, 0, 0, 0, 0, false, 0, 0, true, false},
        {"due at once, watched", 99, 199, k5, k5, 0, 0, 0, 0, 1, 0, 0, false, 99, 0, true, false},
        {"due at once, nearly", 99, 199, k4, k7, 0, 0, 0, 0, 0, 0, 0, false, 99, 0, false, false},
        {"an enable changed between ticks", 203, 571, k4, k7, 101, 3, 0, 0, 0, 0, 0, false, 0, 0, false, false},
        {"a priority changed between ticks", 203, 571, k4, k7, 60, 0, 4, 0, 0, 0, 0, false, 0, 0, false, false},
        {"interrupts masked for a while", 203, 571, k4, k7, 300, 0, 0, 5, 0, 0, 0, false, 0, 0, false, false},
        {"a watcher connected mid-run", 203, 571, k4, k7, 0, 0, 0, 0, 40, 0, 0, false, 0, 0, false, false},
        {"a handler that re-enables", 203, 571, k4, k7, 45, 0, 0, 0, 0, 0, 0, true, 0, 0, false, false},
        {"a flag left set", 203, 571, k4, k7, 0, 0, 0, 0, 0, 0, 4, false, 0, 0, false, false},
        {"a line nested in a tick", 203, 571, k4, k7, 0, 0, 0, 0, 0, 1200, 0, false, 0, 0, false, false},
        {"a tick longer than its period", 203, 571, k4, k7, 70, 0, 0, 0, 0, 1700, 0, false, 0, 0, false, false},
        {"a tick's period in a line", 203, 571, k4, k7, 70, 0, 0, 0, 0, -1700, 0, false, 0, 0, false, false},
        {"the run ended by a handler", 203, 571, k4, k7, 80, 0, 0, 0, 0, 0, 0, false, 0, 20, false, false},
        {"a quiet timer's rollovers to fold", 203, 571, k4, k7, 0, 0, 0, 0, 0, 0, 0, false, 1000, 0, false, true},
        {"a quiet timer often rolling over", 203, 571, k4, k7, 25, 0, 0, 0, 0, 0, 0, false, 7, 0, false, true},
    };
    for (const PeriodCase& c : cases) {
        int oneStep = 0, general = 0;
        const std::vector<TraceStep> fused = runPeriods(c, true, oneStep), plain = runPeriods(c, false, general);
        EXPECT_EQ(general, 0) << c.name;
        EXPECT_GT(oneStep, 0) << c.name;  // the one step was there to be taken
        ASSERT_GT(plain.size(), 100u) << c.name;
        const size_t n = std::min(fused.size(), plain.size());
        size_t first = 0;
        while (first < n && fused[first] == plain[first]) ++first;
        EXPECT_EQ(fused.size(), plain.size()) << c.name;
        if (first < n)
            ADD_FAILURE() << c.name << ": step " << first << " differs: what " << fused[first].what << "/"
                          << plain[first].what << " at " << fused[first].now << "/" << plain[first].now;
    }
}
