// The cycle profile from the fake core's run of the fixture, whose costs are known by
// construction: per round of the main loop, the loop itself 10 instructions in 13 cycles
// (three loads and a store take two), add3 7 in 9, twice 2 in 2; the tick handler 4
// instructions in 6 cycles plus 5 of entry. Read back by valgrind's callgrind_annotate.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "fake_core.h"
#include "observers.h"
#include "process.h"
#include "profile.h"

namespace {

const std::string kFixture = QUORRELA_DEBUG_FIXTURE;
constexpr uint32_t kLoop = 0x9D00001C;

std::string run(const std::string& command) {
    testsupport::Ran r = testsupport::run(command + " 2>&1");
    EXPECT_EQ(r.status, 0) << command << "\n" << r.out;
    return r.out;
}

// Counts the rounds of the main loop: how often its first instruction is reached.
struct LoopCounter : debug::Observer {
    uint64_t reached = 0;
    bool instruction(uint32_t pc, uint32_t) override {
        reached += pc == kLoop;
        return false;
    }
    void exception(int, uint32_t) override {}
};

struct ProfiledRun {
    fake::Core core{kFixture};
    debug::Symbols symbols = debug::Symbols::fromElf(kFixture);
    debug::Profiler profiler{core, symbols};
    LoopCounter loop;
    debug::Observers tools;
    uint64_t rounds = 0, ticks = 0;

    // Runs whole rounds of the main loop, to the boundary before the next round starts.
    ProfiledRun(uint32_t tickEvery, uint64_t wanted) : rounds(wanted) {
        core.tickEvery = tickEvery;
        tools.add(&loop);
        tools.add(&profiler);
        core.observer = &tools;
        while (loop.reached <= wanted) core.run(1);
        profiler.finish();
        // The boundary at the top of the loop has been seen, its instruction executed.
        EXPECT_EQ(core.reg(debug::kPc), kLoop + 4);
        core.peek(0x80000004, reinterpret_cast<uint8_t*>(&ticks), 4);
    }
};

TEST(Profile, CostsAndCallsOfEachFunction) {
    // Interrupts at every spacing, so that they land on every instruction of the loop,
    // between a call's delay slot and its target among them.
    for (uint32_t every : {0u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 17u, 19u, 23u, 50u}) {
        SCOPED_TRACE("an interrupt every " + std::to_string(every) + " instructions");
        ProfiledRun r(every, 40);
        const debug::Profile& p = r.profiler.profile();
        auto start = p.costOf("start"), add3 = p.costOf("add3"), twice = p.costOf("twice"), tick = p.costOf("tick");
        EXPECT_EQ(add3.calls, r.rounds);
        EXPECT_EQ(twice.calls, r.rounds);
        EXPECT_EQ(add3.selfCycles, 9 * r.rounds);
        EXPECT_EQ(add3.inclusiveCycles, 11 * r.rounds) << "without the handler's cycles";
        EXPECT_EQ(twice.selfInstructions, 2 * r.rounds);
        // The start-up's 7 instructions, and the next round's first.
        EXPECT_EQ(start.selfCycles, 8 + 13 * r.rounds);
        EXPECT_EQ(start.selfInstructions, 8 + 10 * r.rounds);
        EXPECT_EQ(start.calls, 1u) << "the one root of the main program";
        EXPECT_EQ(tick.calls, r.ticks) << "each interrupt a root of its own";
        EXPECT_EQ(tick.selfCycles, 11 * r.ticks);
        EXPECT_EQ(tick.inclusiveCycles, 11 * r.ticks);
        EXPECT_EQ(p.totalCycles(), r.core.cycles());
        EXPECT_EQ(p.totalInstructions(), r.core.executed);
        if (every) {
            EXPECT_GT(r.ticks, 0u);
        }
    }
}

// callgrind_annotate's table: "COST (PCT%) COST (PCT%)  FILE:FUNCTION [...]".
std::map<std::string, std::pair<uint64_t, uint64_t>> annotate(const std::string& file, bool inclusive) {
    std::string out = run(std::string(QUORRELA_CALLGRIND_ANNOTATE) + (inclusive ? " --inclusive=yes " : " ") + file);
    std::map<std::string, std::pair<uint64_t, uint64_t>> table;
    static const std::regex row(R"(^\s*([\d,]+) (?:\([^)]*\)\s+)?([\d,]+) (?:\([^)]*\)\s+)?[^:\s]+:(.+?)\s*$)");
    std::istringstream in(out);
    auto number = [](std::string s) {
        s.erase(std::remove(s.begin(), s.end(), ','), s.end());
        return std::stoull(s);
    };
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, row)) table[m[3]] = {number(m[1]), number(m[2])};
        // The functions are those of the source file.
        EXPECT_NE(out.find("fixture.S:add3"), std::string::npos) << out;
    }
    EXPECT_FALSE(table.empty()) << out;
    return table;
}

TEST(Profile, CallgrindAnnotateReadsIt) {
    ProfiledRun r(13, 100);
    std::string path = ::testing::TempDir() + std::to_string(::getpid()) + "-profile.callgrind";
    {
        std::ofstream f(path);
        r.profiler.profile().writeCallgrind(f, "fixture.elf");
    }
    auto self = annotate(path, false);
    EXPECT_EQ(self["add3"], std::make_pair(9 * r.rounds, 7 * r.rounds));
    EXPECT_EQ(self["twice"], std::make_pair(2 * r.rounds, 2 * r.rounds));
    EXPECT_EQ(self["tick"], std::make_pair(11 * r.ticks, 4 * r.ticks));
    auto incl = annotate(path, true);
    EXPECT_EQ(incl["add3"].first, 11 * r.rounds);
    EXPECT_EQ(incl["start"].first, r.core.cycles() - 11 * r.ticks);
    // Its summary line: the run's cycles and instructions.
    std::string out = run(std::string(QUORRELA_CALLGRIND_ANNOTATE) + " " + path);
    std::ostringstream total;
    total << r.core.cycles();
    std::string withCommas = total.str();
    for (int i = int(withCommas.size()) - 3; i > 0; i -= 3) withCommas.insert(size_t(i), ",");
    EXPECT_NE(out.find(withCommas), std::string::npos) << out;
}

TEST(Profile, FoldedStacks) {
    ProfiledRun r(0, 10);
    std::ostringstream f;
    r.profiler.profile().writeFolded(f);
    std::map<std::string, uint64_t> stacks;
    std::istringstream in(f.str());
    std::string stack;
    uint64_t cycles;
    while (in >> stack >> cycles) stacks[stack] += cycles;
    std::map<std::string, uint64_t> expected{
        {"start", 8 + 13 * r.rounds}, {"start;add3", 9 * r.rounds}, {"start;add3;twice", 2 * r.rounds}};
    EXPECT_EQ(stacks, expected) << f.str();

    ProfiledRun t(9, 10);
    std::ostringstream g;
    t.profiler.profile().writeFolded(g);
    EXPECT_NE(g.str().find("\ntick " + std::to_string(11 * t.ticks) + "\n"), std::string::npos) << g.str();
}

}  // namespace

namespace {

TEST(Profile, CallGraphForGraphviz) {
    ProfiledRun r(13, 50);
    std::string path = ::testing::TempDir() + std::to_string(::getpid()) + "-profile.dot";
    {
        std::ofstream f(path);
        r.profiler.profile().writeDot(f);
    }
    // graphviz's own reading of it: "node NAME x y w h LABEL ..." and "edge TAIL HEAD ...".
    std::string plain = run(std::string(QUORRELA_DOT) + " -Tplain " + path);
    std::map<std::string, std::string> label;
    std::set<std::pair<std::string, std::string>> edges;
    std::istringstream in(plain);
    for (std::string line; std::getline(in, line);) {
        std::istringstream l(line);
        std::string kind, a, b;
        l >> kind >> a;
        if (kind == "node") {
            std::string x, y, w, h, text;
            l >> x >> y >> w >> h >> std::ws;
            std::getline(l, text);
            label[a] = text.substr(0, text.find("\\n"));
        } else if (kind == "edge") {
            l >> b;
            edges.insert({a, b});
        }
    }
    auto id = [&](const std::string& name) {
        for (const auto& [k, v] : label)
            if (v == name || v == "\"" + name) return k;
        return std::string("?");
    };
    EXPECT_NE(id("start"), "?") << plain;
    EXPECT_NE(id("tick"), "?") << plain;
    EXPECT_TRUE(edges.count({id("start"), id("add3")})) << plain;
    EXPECT_TRUE(edges.count({id("add3"), id("twice")})) << plain;
    EXPECT_FALSE(edges.count({id("start"), id("tick")})) << "an interrupt is no call";
}

TEST(Profile, AWindowCountsOnlyWhatRunsInIt) {
    fake::Core core(kFixture);
    core.tickEvery = 13;
    debug::Symbols symbols = debug::Symbols::fromElf(kFixture);
    debug::Profiler profiler(core, symbols, 1000, 3000);
    core.observer = &profiler;
    core.run(4000);
    profiler.finish();
    const debug::Profile& p = profiler.profile();
    // The instructions that start in the window, the last one's cycles and an interrupt
    // entry at its edge at most.
    EXPECT_GE(p.totalCycles(), 2000u - 7);
    EXPECT_LE(p.totalCycles(), 2000u + 7);
    // 24 cycles a round outside the handler, 11 for each tick: about 2000 / (24 + 11 * 24 / 13)
    // rounds, each one call of add3 with its 11 cycles.
    auto add3 = p.costOf("add3");
    EXPECT_GE(add3.calls, 40u);
    EXPECT_LE(add3.calls, 48u);
    EXPECT_NEAR(double(add3.inclusiveCycles), 11.0 * double(add3.calls), 11.0);
    // The caller outside the window is still the caller.
    std::ostringstream folded;
    p.writeFolded(folded);
    EXPECT_NE(folded.str().find("start;add3;twice "), std::string::npos) << folded.str();
}

}  // namespace
