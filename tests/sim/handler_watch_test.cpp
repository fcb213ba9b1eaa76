// Who hears a handler's entry and exit: a listener of one vector hears that vector's runs,
// the same ones whichever way it is wired (its signal or the vector's direct slot), and a
// vector nobody watches is told to nobody. The audio sink's tick figures are the same with
// the sink in the direct slot and behind the signal.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

#include "audio_sink.h"
#include "platform.h"
#include "sim.h"

namespace {

struct Heard {
    int vector;
    bool entering;
    sim::Cycle at;
    bool operator==(const Heard&) const = default;
    friend std::ostream& operator<<(std::ostream& os, const Heard& h) {
        return os << (h.entering ? "+" : "-") << h.vector << "@" << h.at;
    }
};
using Log = std::vector<Heard>;

enum class Way { kEvery, kSignal, kDirect };

// A listener of one vector (or of all of them) wired one way; what it hears goes to `log`.
struct Listener {
    Listener(Log* l, int v, Way w) : log(l), vector(v), way(w) {}
    Log* log;
    int vector;
    Way way;
    sim::Connection c;
    static void direct(void* who, bool entering, sim::Cycle at) {
        auto* l = static_cast<Listener*>(who);
        l->log->push_back({l->vector, entering, at});
    }
    bool wire() {
        switch (way) {
            case Way::kEvery:
                c = sim::handlerSignal().connect([this](int v, bool e, sim::Cycle at) { log->push_back({v, e, at}); });
                return true;
            case Way::kSignal:
                c = sim::handlerSignal(vector).connect([this](bool e, sim::Cycle at) {
                    log->push_back({vector, e, at});
                });
                return true;
            case Way::kDirect: return sim::listenHandler(vector, &direct, this);
        }
        return false;
    }
    ~Listener() { sim::unlistenHandler(vector, this); }
};

// Timer2 (priority 4) and Timer3 (priority 5) raised alone, together, and Timer3 inside a
// Timer2 handler; `wireInside` (if set) is called inside the first Timer2 handler.
void (*wireInside)() = nullptr;
void runHandlers() {
    sim::hostCore().bind(sim::kVectorTimer2, [] {
        if (wireInside) std::exchange(wireInside, nullptr)();
        sim::advance(7);
        IFS0CLR = 0x0100;
        if (IFS0 & 0x8000'0000u) {  // the nested round: Timer3 raised inside
            IFS0CLR = 0x8000'0000u;
            IFS0SET = 0x1000;
            sim::advance(3);
        }
    });
    sim::hostCore().bind(sim::kVectorTimer3, [] {
        sim::advance(5);
        IFS0CLR = 0x1000;
    });
    IPC2 = 4u << 2;
    IPC3 = 5u << 2;
    IEC0 = 0x1100;
    INTEnableSystemMultiVectoredInt();
    IFS0SET = 0x0100;
    sim::advance(11);
    IFS0SET = 0x1000;
    sim::advance(13);
    IFS0SET = 0x1100;
    sim::advance(17);
    IFS0SET = 0x8000'0100u;  // Timer2, then Timer3 nested in it (bit 31: a flag nobody enables)
    sim::advance(19);
    IFS0SET = 0x0100;
}

Log only(const Log& all, int vector) {
    Log out;
    for (const Heard& h : all)
        if (h.vector == vector) out.push_back(h);
    return out;
}

TEST(HandlerWatch, AVectorsListenerHearsItsRunsWiredEitherWay) {
    // The reference: the all-vectors signal alone.
    Log all;
    {
        sim::reset();
        Listener every{&all, 0, Way::kEvery};
        ASSERT_TRUE(every.wire());
        runHandlers();
    }
    {
        constexpr int k2 = sim::kVectorTimer2, k3 = sim::kVectorTimer3;
        std::vector<int> runs;  // + entry, - exit
        for (const Heard& h : all) runs.push_back(h.entering ? h.vector : -h.vector);
        EXPECT_EQ(runs, (std::vector<int>{k2, -k2, k3, -k3, k3, -k3, k2, -k2, k2, k3, -k3, -k2, k2, -k2}));
        for (size_t i = 1; i < all.size(); ++i) EXPECT_LE(all[i - 1].at, all[i].at);
    }

    const struct {
        const char* what;
        std::vector<std::pair<int, Way>> wiring;  // in connecting order
        uint64_t watched;                         // the vectors told at all
    } cases[] = {
        {"Timer2 on its signal", {{sim::kVectorTimer2, Way::kSignal}}, 1u << sim::kVectorTimer2},
        {"Timer2 direct", {{sim::kVectorTimer2, Way::kDirect}}, 1u << sim::kVectorTimer2},
        {"Timer3 direct", {{sim::kVectorTimer3, Way::kDirect}}, 1u << sim::kVectorTimer3},
        {"Timer2 direct, then on its signal",
         {{sim::kVectorTimer2, Way::kDirect}, {sim::kVectorTimer2, Way::kSignal}},
         1u << sim::kVectorTimer2},
        {"Timer2 direct, Timer3 on its signal",
         {{sim::kVectorTimer2, Way::kDirect}, {sim::kVectorTimer3, Way::kSignal}},
         (1u << sim::kVectorTimer2) | (1u << sim::kVectorTimer3)},
        {"all, then Timer3 direct", {{0, Way::kEvery}, {sim::kVectorTimer3, Way::kDirect}}, ~uint64_t(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim::reset();
        std::vector<Log> logs(c.wiring.size());
        std::vector<std::unique_ptr<Listener>> listeners;
        for (size_t i = 0; i < c.wiring.size(); ++i) {
            listeners.emplace_back(new Listener{&logs[i], c.wiring[i].first, c.wiring[i].second});
            ASSERT_TRUE(listeners.back()->wire());
        }
        uint64_t watched = 0;
        for (int v = 0; v < 64; ++v) watched |= uint64_t(sim::handlerWatched(v)) << v;
        EXPECT_EQ(watched, c.watched);
        runHandlers();
        for (size_t i = 0; i < c.wiring.size(); ++i) {
            const auto [vector, way] = c.wiring[i];
            EXPECT_EQ(logs[i], way == Way::kEvery ? all : only(all, vector)) << "listener " << i;
        }
    }

    // The direct and the signal's listeners of one vector are called in connecting order.
    {
        sim::reset();
        Log both;
        Listener direct{&both, sim::kVectorTimer2, Way::kDirect}, signal{&both, sim::kVectorTimer2, Way::kSignal};
        ASSERT_TRUE(direct.wire());
        ASSERT_TRUE(signal.wire());
        sim::handlerEvent(sim::kVectorTimer2, true, 40);
        EXPECT_EQ(both, (Log{{sim::kVectorTimer2, true, 40}, {sim::kVectorTimer2, true, 40}}));
    }
}

TEST(HandlerWatch, TheDirectSlotIsTakenOnlyWhereItKeepsTheOrder) {
    sim::reset();
    Log a, b;
    Listener first{&a, sim::kVectorTimer2, Way::kSignal}, second{&b, sim::kVectorTimer2, Way::kDirect};
    ASSERT_TRUE(first.wire());
    EXPECT_FALSE(second.wire()) << "the vector's signal has a connection";
    first.c.disconnect();
    EXPECT_TRUE(second.wire());
    Listener third{&a, sim::kVectorTimer2, Way::kDirect};
    EXPECT_FALSE(third.wire()) << "the slot is another's";
    sim::unlistenHandler(sim::kVectorTimer2, &third);  // not the one that took it: nothing
    sim::handlerEvent(sim::kVectorTimer2, true, 1);
    EXPECT_EQ(b.size(), 1u);
    // A reset ends it, as it ends the signals' connections; the slot is free again.
    sim::reset();
    EXPECT_FALSE(sim::handlerWatched(sim::kVectorTimer2));
    sim::handlerEvent(sim::kVectorTimer2, true, 2);
    EXPECT_EQ(b.size(), 1u);
    EXPECT_TRUE(third.wire());
    EXPECT_FALSE(sim::handlerWatched(sim::kVectorTimer3));
}

// Wired inside a handler, the direct listener hears that run's end and the whole of the next
// one, as a connection made there does.
TEST(HandlerWatch, WiredInsideAHandlerDirectOrOnTheSignal) {
    static Log heard[2];
    static Listener* wiring;
    for (Way way : {Way::kSignal, Way::kDirect}) {
        sim::reset();
        Log& log = heard[way == Way::kDirect];
        Listener late{&log, sim::kVectorTimer2, way};
        wiring = &late;
        wireInside = [] { ASSERT_TRUE(wiring->wire()); };
        EXPECT_FALSE(sim::handlerWatched(sim::kVectorTimer2));
        runHandlers();
        ASSERT_EQ(log.size(), 7u);  // the first run's end, then three whole runs
        EXPECT_FALSE(log.front().entering);
    }
    EXPECT_EQ(heard[0], heard[1]);
}

// The audio sink's ticks and rates, the raw ticks and what it tells its tick listener: the
// same with the sink in Timer2's direct slot and behind the signal (the slot taken first),
// with and without the raw ticks and a tick listener (a usual tick is counted in place only
// with a listener and without raw ticks), over three rates' runs (the first rate again last).
TEST(HandlerWatch, TheSinkCountsTheSameTicksEveryWayItIsWired) {
    struct Outcome {
        uint64_t ticks;
        std::vector<std::pair<sim::Cycle, uint64_t>> rates;
        std::vector<uint8_t> raw;
        std::vector<int> told;
        void heard(bool entering) { told.push_back(entering); }
    };
    static uint32_t sample;
    auto run = [](bool slotTaken, bool raw, bool listener) {
        sim::reset();
        sample = 40;
        Log other;
        Listener first{&other, sim::kVectorTimer2, Way::kDirect};
        if (slotTaken) {
            EXPECT_TRUE(first.wire());
        }
        Outcome o{};
        {
            sim::AudioSink sink(false, raw);
            if (listener) sink.listenTicks<Outcome, &Outcome::heard>(&o);
            sim::hostCore().bind(sim::kVectorTimer2, [] {
                OC1RS = sample++ % 200;
                OC2RS = 300 - sample % 200;
                IFS0CLR = 0x0100;
            });
            OC1CON = 0x8006;
            OC2CON = 0x8006;
            PR2 = 749;
            T2CON = 0x8000;
            IPC2 = 4u << 2;
            IEC0 = 0x0100;
            INTEnableSystemMultiVectoredInt();
            sim::advance(40 * 6000 + 100);
            PR2 = 499;  // a second rate
            sim::advance(30 * 4000 + 100);
            PR2 = 749;  // the first again
            sim::advance(20 * 6000 + 100);
            sink.finish(sim::now);
            o.ticks = sink.ticks();
            for (const sim::AudioSink::Rate& r : sink.rates()) o.rates.push_back({r.period, r.ticks});
            o.raw = sink.raw();
        }
        EXPECT_EQ(other.size(), slotTaken ? 2 * o.ticks : 0u);
        if (!slotTaken) {
            EXPECT_TRUE(sim::listenHandler(sim::kVectorTimer2, &Listener::direct, &first)) << "given back";
        }
        return o;
    };
    const Outcome reference = run(false, true, false);  // counted the general way
    ASSERT_GT(reference.ticks, 80u);
    ASSERT_EQ(reference.rates.size(), 2u);
    EXPECT_EQ(reference.rates[0].second + reference.rates[1].second, reference.ticks);
    EXPECT_GT(reference.rates[0].second, 55u);  // both runs at the first rate
    EXPECT_EQ(reference.raw.size(), 2 * reference.ticks);
    std::vector<int> told;
    for (uint64_t i = 0; i < reference.ticks; ++i) told.insert(told.end(), {true, false});
    const struct {
        bool slotTaken, raw, listener;
    } cases[] = {
        {false, false, false}, {false, true, true}, {true, true, true},
        {false, false, true},  {true, false, true}, {true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "slot taken " << c.slotTaken << ", raw " << c.raw << ", listener " << c.listener);
        const Outcome o = run(c.slotTaken, c.raw, c.listener);
        EXPECT_EQ(o.ticks, reference.ticks);
        EXPECT_EQ(o.rates, reference.rates);
        EXPECT_EQ(o.raw, c.raw ? reference.raw : std::vector<uint8_t>{});
        EXPECT_EQ(o.told, c.listener ? told : std::vector<int>{});
    }
}

}  // namespace
