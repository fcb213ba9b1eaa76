// The audio outputs' duty written at every sample, and the button port polled by the key
// loop: the values read back, the times a duty takes effect, what listeners are told, and
// what a read costs, whichever way a listener or the board is wired.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "audio_sink.h"
#include "board.h"
#include "platform.h"
#include "sim.h"

namespace {

struct Told {
    sim::Cycle at;
    bool latched;
    bool operator==(const Told&) const = default;
};

// Timer2 with a period of 750 counts of 8 cycles (6000 cycles), its first period from `start`.
constexpr sim::Cycle kPeriod = 6000;

void startTimer2() {
    PR2 = 749;
    T2CON = 0x8000;
}

void advanceTo(sim::Cycle t) {
    ASSERT_LE(sim::now, t);
    sim::advance(uint32_t(t - sim::now));
    ASSERT_EQ(sim::now, t);
}

enum class Wiring { kSignal, kDirect };

// OC1RS written at `delta` cycles from a period start (at the start, just before, just
// after), in PWM mode or not: OCxR takes the value at the first period start after the
// write, and only in PWM mode; every write is told at once, every latch at its own time.
TEST(AudioDuty, AWriteTakesEffectAtTheNextPeriodStartInPwmModeOnly) {
    const struct {
        const char* what;
        uint32_t con;  // OC1CON
        int64_t delta;
        bool pwm;
    } cases[] = {
        {"PWM, at a period start", 0x8006, 0, true},  {"PWM, a cycle before one", 0x8006, -1, true},
        {"PWM, a cycle after one", 0x8006, 1, true},  {"PWM without fault pin, mid period", 0x8006, 2500, true},
        {"PWM with fault pin", 0x8007, -1, true},     {"continuous pulses", 0x8005, 0, false},
        {"PWM mode, switched off", 0x0006, 1, false},
    };
    for (Wiring wiring : {Wiring::kSignal, Wiring::kDirect})
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << (wiring == Wiring::kDirect ? ", direct" : ", signal"));
            sim::reset();
            std::vector<Told> told;
            sim::Connection signal;
            sim::OutputCompare& oc = sim::chip().oc1;
            auto record = [&told](sim::Cycle at, bool latched) { told.push_back({at, latched}); };
            if (wiring == Wiring::kDirect) {
                ASSERT_TRUE(oc.listenPwm(
                    [](void* who, sim::Cycle at, bool latched) {
                        static_cast<std::vector<Told>*>(who)->push_back({at, latched});
                    },
                    &told));
            } else {
                signal = oc.pwm.connect(record);
            }
            OC1R = 40;
            OC1RS = 40;
            OC1CON = c.con;
            startTimer2();
            const sim::Cycle start = sim::chip().t2.periodStartAtOrBefore(sim::now);
            const sim::Cycle base = start + 3 * kPeriod, at = sim::Cycle(int64_t(base) + c.delta);
            const sim::Cycle latch = at >= base ? base + kPeriod : base;  // the first start after `at`
            advanceTo(at);
            told.clear();
            OC1RS = 200;
            ASSERT_EQ(told.size(), 1u);
            EXPECT_EQ(told[0], (Told{at, false}));
            EXPECT_EQ(oc.rs(), 200u);
            // Written again before the latch (where there is room), the same start takes the later value.
            const bool again = latch - at >= 4;
            const sim::Cycle second = (at + latch) / 2;
            if (again) {
                advanceTo(second);
                OC1RS = 201;
            }
            const uint32_t value = again ? 201u : 200u;
            oc.catchUp(latch - 1);
            EXPECT_EQ(oc.duty(), 40u) << "a cycle before the period start";
            oc.catchUp(latch);
            EXPECT_EQ(oc.duty(), c.pwm ? value : 40u) << "at the period start";
            std::vector<Told> expected = {{at, false}};
            if (again) expected.push_back({second, false});
            if (c.pwm) expected.push_back({latch, true});
            EXPECT_EQ(told, expected);
            // The duty in effect written again: nothing to latch.
            advanceTo(latch + 7);
            told.clear();
            OC1RS = c.pwm ? value : 40u;
            oc.catchUp(latch + 3 * kPeriod);
            EXPECT_EQ(told, (std::vector<Told>{{latch + 7, false}}));
            EXPECT_EQ(OC1R, c.pwm ? value : 40u);
            EXPECT_EQ(OC1RS, c.pwm ? value : 40u);
            if (wiring == Wiring::kDirect) oc.unlistenPwm(&told);
        }
}

// The sink takes the direct slot when it is free and shares the signal otherwise; a
// listener on the signal is told after it, and a reset ends both.
TEST(AudioDuty, TheSinkHearsTheSameTicksWiredDirectlyOrThroughTheSignal) {
    auto run = [](bool someoneFirst, std::vector<Told>& before, std::vector<Told>& after) {
        sim::reset();
        sim::Connection first;
        if (someoneFirst)
            first = sim::chip().oc1.pwm.connect([&](sim::Cycle at, bool l) { before.push_back({at, l}); });
        sim::AudioSink sink(true, true);
        EXPECT_FALSE(sim::chip().oc1.listenPwm([](void*, sim::Cycle, bool) {}, nullptr)) << "slot or signal taken";
        sim::Connection last = sim::chip().oc1.pwm.connect([&](sim::Cycle at, bool l) { after.push_back({at, l}); });
        OC1CON = 0x8006;
        OC2CON = 0x8006;
        startTimer2();
        for (uint32_t v = 30; v < 60; ++v) {
            sim::advance(uint32_t(kPeriod / 3));
            OC1RS = v;
            OC2RS = 90 - v;
        }
        sink.finish(sim::now + kPeriod);
        std::vector<int16_t> heard = sink.left();
        heard.insert(heard.end(), sink.right().begin(), sink.right().end());
        return heard;
    };
    std::vector<Told> none, afterDirect, before, afterShared;
    const std::vector<int16_t> direct = run(false, none, afterDirect), shared = run(true, before, afterShared);
    EXPECT_GT(direct.size(), 80u);  // 48 kHz frames of the 40 000 cycles written
    EXPECT_NE(std::count(direct.begin(), direct.end(), int16_t{0}), long(direct.size()));
    EXPECT_EQ(direct, shared);
    EXPECT_GT(afterDirect.size(), 31u);  // the mode, the 30 writes and the latches
    EXPECT_EQ(afterShared, afterDirect);
    EXPECT_EQ(before, afterDirect);
    // A reset ends the direct listener as it ends the signal's.
    {
        sim::reset();
        std::vector<Told> told;
        ASSERT_TRUE(sim::chip().oc1.listenPwm(
            [](void* who, sim::Cycle at, bool l) {
                static_cast<std::vector<Told>*>(who)->push_back({at, l});
            },
            &told));
        sim::reset();
        OC1CON = 0x8006;
        OC1RS = 5;
        EXPECT_TRUE(told.empty());
    }
}

// OC1RS written as the firmware writes it (in place where the output allows) and the same
// writes through the simulated bus (the device's own write), with the timer, the mode, the
// bus clock and the listeners changed between them: the same duty at the same times, the
// same notifications, the same time after every write.
TEST(AudioDuty, WrittenInPlaceTheSameAsThroughTheBus) {
    // clang-format off
    enum Change {
        kNothing, kNewPeriod, kCount, kTimerOffOn, kPulses, kPwm, kFaultPin, kOnTimer3, kOnTimer2,
        kSignal, kNoSignal, kNoListener, kListener, kDutyRegister, kBusClock, kEffective,
    };
    // clang-format on
    constexpr sim::Cycle kToStart = ~sim::Cycle{0};  // the gap up to the timer's next period start
    const struct {
        sim::Cycle gap;  // cycles before the write
        Change change;   // made before the gap
    } steps[] = {
        // clang-format off
        {kToStart, kNothing},     {5, kNothing},             {kPeriod, kNothing},        {1, kNothing},
        {kPeriod - 1, kNothing},  {kPeriod + 1, kNothing},   {2 * kPeriod + 5, kNothing}, {0, kNothing},
        {3 * kPeriod, kNothing},  {kPeriod, kNewPeriod},     {777, kNothing},            {4000, kCount},
        {4000, kNothing},         {10, kTimerOffOn},         {kPeriod, kNothing},        {kPeriod, kPulses},
        {kPeriod, kNothing},      {kPeriod, kPwm},           {kPeriod, kNothing},        {kPeriod, kFaultPin},
        {kPeriod, kNothing},      {kPeriod, kOnTimer3},      {2500, kNothing},           {2500, kOnTimer2},
        {kPeriod, kNothing},      {kPeriod, kSignal},        {kPeriod, kNothing},        {kPeriod, kNoSignal},
        {kPeriod, kNothing},      {kPeriod, kNoListener},    {kPeriod, kNothing},        {kPeriod, kListener},
        {kPeriod, kNothing},      {kPeriod, kDutyRegister},  {kPeriod, kNothing},        {kPeriod, kBusClock},
        {kPeriod, kNothing},      {kPeriod, kNothing},       {kPeriod, kEffective},      {kPeriod, kNothing},
        {kPeriod / 2, kNothing},  {kToStart, kNothing},      {kToStart, kNothing},
        // clang-format on
    };
    auto busDivider = [](uint32_t code) {  // PBDIV: 0..3 for 1, 2, 4, 8
        SYSKEY = 0xAA996655u;
        SYSKEY = 0x556699AAu;
        OSCCON = (OSCCON & ~(3u << 19)) | (code << 19);
        SYSKEY = 0x33333333u;
    };
    auto run = [&](bool inPlace, int& written) {
        sim::reset();
        sim::OutputCompare& oc = sim::chip().oc1;
        std::vector<Told> direct, signal;
        auto listener = [](void* who, sim::Cycle at, bool l) {
            static_cast<std::vector<Told>*>(who)->push_back({at, l});
        };
        EXPECT_TRUE(oc.listenPwm(listener, &direct));
        sim::Connection connection;
        OC1R = 40;
        OC1CON = 0x8006;
        startTimer2();
        PR3 = 999;
        T3CON = 0x8000;
        std::vector<uint64_t> seen;
        uint32_t value = 50;
        written = 0;
        for (int round = 0; round < 3; ++round)
            for (const auto& step : steps) {
                switch (step.change) {
                    case kNothing: break;
                    case kNewPeriod: PR2 = 599 + 150 * uint32_t(round % 2); break;
                    case kCount: TMR2 = 100; break;
                    case kTimerOffOn:
                        T2CON = 0;
                        sim::advance(30);
                        T2CON = 0x8000;
                        break;
                    case kPulses: OC1CON = 0x8005; break;
                    case kPwm: OC1CON = 0x8006; break;
                    case kFaultPin: OC1CON = 0x8007; break;
                    case kOnTimer3: OC1CON = 0x800E; break;
                    case kOnTimer2: OC1CON = 0x8006; break;
                    case kSignal:
                        connection = oc.pwm.connect([&](sim::Cycle at, bool l) { signal.push_back({at, l}); });
                        break;
                    case kNoSignal: connection = sim::Connection(); break;
                    case kNoListener: oc.unlistenPwm(&direct); break;
                    case kListener: EXPECT_TRUE(oc.listenPwm(listener, &direct)); break;
                    case kDutyRegister: OC1R = 90; break;
                    case kBusClock: busDivider(round % 2 ? 3u : 2u); break;
                    case kEffective: value = oc.duty(); break;
                }
                const sim::Timer& timer = oc.timer();
                sim::advance(uint32_t(step.gap == kToStart ? timer.nextRolloverAfter(sim::now) - sim::now : step.gap));
                seen.push_back(sim::now);
                if (inPlace) {
                    written += oc.dutyInPlace();
                    OC1RS = value;
                } else {
                    platform::sfrWrite(OC1RS.addr, value);
                }
                seen.insert(seen.end(), {sim::now, platform::sfrRead(OC1R.addr), platform::sfrRead(OC1RS.addr)});
                value = (value * 7 + 3) % 250;
            }
        for (const std::vector<Told>* told : {&direct, &signal})
            for (const Told& t : *told) seen.insert(seen.end(), {t.at, t.latched});
        seen.push_back(direct.size());
        seen.push_back(signal.size());
        return seen;
    };
    int inPlace = 0, bus = 0;
    const std::vector<uint64_t> mine = run(true, inPlace), theirs = run(false, bus);
    EXPECT_EQ(mine, theirs);
    EXPECT_GT(inPlace, 40) << "written in place";
}

// The button port read by the firmware on both sides of a press's edges, with the board
// asked directly and with the board behind the port's signal: the same level and the same
// charge (the second read of a poll costs more, as a poll does), and a listener connected
// after the board answers in its place while it is connected.
TEST(ButtonPort, TheSameLevelsAndChargesDirectOrThroughTheSignal) {
    const sim::Cycle from = 50000, until = 80000;
    const sim::Cycle times[] = {from - 5, from - 1, from, from + 1, until - 2, until - 1, until, until + 9};
    auto run = [&](Wiring wiring) {
        sim::Board board;
        board.powerOn();
        sim::Connection signal;
        if (wiring == Wiring::kSignal) {
            sim::chip().ports.releaseInputs(&board);
            signal =
                sim::chip().ports.inputs.connect([&board](int port, sim::Cycle t) { return board.inputs(port, t); });
        }
        board.press(sim::kS1, from, until - from);
        std::vector<uint64_t> seen;
        for (sim::Cycle t : times) {
            sim::now = t;  // nothing is scheduled: any time may be looked at
            sim::lastReadAddr = 0;
            const uint32_t first = PORTD, second = PORTD;  // a poll: the second read at its own time
            seen.insert(seen.end(), {first & 0x40u, second & 0x40u, sim::now - t});
        }
        {
            sim::Connection over = sim::chip().ports.inputs.connect([](int, sim::Cycle) { return 0u; });
            seen.push_back(PORTD & 0xFFFFu);
        }
        seen.push_back(PORTD & 0x40u);
        return seen;
    };
    const std::vector<uint64_t> direct = run(Wiring::kDirect), signal = run(Wiring::kSignal);
    EXPECT_EQ(direct, signal);
    const uint64_t poll = 3 * sim::costs().sfrAccess;  // a read, and the second of a poll at twice that
    ASSERT_EQ(sim::costs().sfrAccess, 2u);
    const std::vector<uint64_t> expected = {
        0x40, 0x40, poll,  // up
        0x40, 0,    poll,  // the first read a cycle before the press, the second in it
        0,    0,    poll,  //
        0,    0,    poll,  //
        0,    0x40, poll,  // the second read at the release
        0,    0x40, poll,  // and just after it
        0x40, 0x40, poll,  //
        0x40, 0x40, poll,  //
        0,                 // the later listener answers
        0x40,              // and the board again once it is gone
    };
    EXPECT_EQ(direct, expected);
}

// The named registers taken straight to their device and the same accesses through the
// simulated bus (sfrRead, sfrWrite): the same values, the same time after each access (the
// poll charges included), the same duty notifications, with a press and period starts
// falling among them.
TEST(StraightAccesses, TheSameAsThroughTheBus) {
    auto run = [](bool straight) {
        sim::Board board;
        board.powerOn();
        board.press(sim::kS2, 30000, 20000);
        std::vector<Told> told;
        sim::Connection c = sim::chip().oc2.pwm.connect([&](sim::Cycle at, bool l) { told.push_back({at, l}); });
        T1CON = 0x8000;
        OC2CON = 0x8006;
        startTimer2();
        std::vector<uint64_t> seen;
        auto read = [&](const platform::Sfr& r) {
            seen.push_back(straight ? uint32_t(r) : platform::sfrRead(r.addr));
            seen.push_back(sim::now);
        };
        for (uint32_t i = 0; i < 400; ++i) {
            if (straight)
                OC2RS = 30 + i % 200;
            else
                platform::sfrWrite(OC2RS.addr, 30 + i % 200);
            for (int k = 0; k < 5; ++k) read(TMR1);
            read(PORTD);
            read(PORTD);
            read(TMR2);
            read(TMR3);
            read(PORTA);
            sim::advance(97);
        }
        seen.push_back(OC2R);
        for (const Told& t : told) seen.insert(seen.end(), {t.at, t.latched});
        return seen;
    };
    const std::vector<uint64_t> straight = run(true), bus = run(false);
    EXPECT_EQ(straight, bus);
    EXPECT_GT(straight.size(), 400u * 20);
}

}  // namespace
