// The tools on the chip's own core, running the chip code test programs (platform/chip/bench)
// in user mode as qemu-mipsel runs them: a watched run is the same run, the watcher sees every
// executed instruction once, and the profile's instruction counts per function are the ones
// qemu's trace gives (the counts ./quorrela bench prints).
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "core_target.h"
#include "m4k.h"
#include "observers.h"
#include "profile.h"
#include "qemu_counts.h"
#include "trace.h"

namespace {

const std::string kHarness = QUORRELA_IMAGES "/harness/";

// Linux user mode, as far as the test programs need it: write and exit.
struct UserBus : m4k::Bus {
    std::string out;
    int exitCode = -1;
    bool load(uint32_t, unsigned, m4k::Cycle, uint32_t& v) override {
        v = 0;
        return true;
    }
    bool store(uint32_t, unsigned, uint32_t, m4k::Cycle) override { return true; }
    Action exception(m4k::Core& core, const m4k::Fault& f) override {
        if (f.code != m4k::kExcSys) return Action::Stop;
        uint32_t number = core.reg(2);
        if (number == 4001) {
            exitCode = int(core.reg(4));
            return Action::Stop;
        }
        if (number == 4004) {
            std::string s(core.reg(6), '\0');
            core.peek(core.reg(5) + 0x40000000u, s.data(), s.size());
            out += s;
            core.setReg(2, uint32_t(s.size()));
            core.setReg(7, 0);
            return Action::Resume;
        }
        return Action::Stop;
    }
};

struct UserRun {
    UserBus bus;
    m4k::Core core{bus};
    debug::CoreTarget target{core};

    explicit UserRun(const std::string& elf) {
        core.addRam(0x40400000u, 4u << 20);
        core.addRam(0xBFF00000u, 1u << 20);
        m4k::Image image = m4k::readImage(elf);
        for (const auto& b : image.blocks) core.poke(b.phys + 0x40000000u, b.bytes.data(), b.bytes.size());
        core.reset();
        core.setCp0(12, 0, 0);
        core.setReg(29, 0x7FFFF000u);
        core.setPc(image.entry);
    }
    void run() { core.run(~m4k::Cycle{0} >> 2); }
};

// Counts what the core reports.
struct Counter : debug::Observer {
    uint64_t instructions = 0, exceptions = 0;
    bool instruction(uint32_t, uint32_t) override {
        ++instructions;
        return false;
    }
    void exception(int, uint32_t) override { ++exceptions; }
};

TEST(CoreTools, AWatchedRunIsTheSameRun) {
    for (const char* name : {"graphs_frame", "player_dsp"}) {
        SCOPED_TRACE(name);
        UserRun plain(kHarness + name + ".elf");
        plain.run();
        ASSERT_EQ(plain.bus.exitCode, 0) << plain.core.stopReason();

        UserRun watched(kHarness + name + ".elf");
        Counter counter;
        watched.target.observe(&counter);
        watched.run();
        EXPECT_EQ(watched.bus.exitCode, 0);
        EXPECT_EQ(watched.bus.out, plain.bus.out);
        EXPECT_EQ(watched.core.cycle(), plain.core.cycle());
        EXPECT_EQ(watched.core.instructions(), plain.core.instructions());
        // Every executed instruction once, delay slots included, nullified ones not.
        EXPECT_EQ(counter.instructions, plain.core.instructions());
        for (int r = 1; r < 32; ++r) EXPECT_EQ(watched.core.reg(r), plain.core.reg(r)) << "register " << r;
    }
}

// The delay slots passed over by untaken branch-likely instructions, per function: qemu's
// trace has a line for each of them, the core does not execute them.
struct Nullified : debug::Observer {
    const debug::Symbols& symbols;
    std::map<std::string, uint64_t> per;
    uint32_t likelyAt = 0;
    explicit Nullified(const debug::Symbols& s) : symbols(s) {}
    bool instruction(uint32_t pc, uint32_t w) override {
        if (likelyAt && pc == likelyAt + 8) {
            int f = symbols.find(likelyAt);
            ++per[f < 0 ? "?" : symbols[f].name];
        }
        uint32_t op = w >> 26, rt = (w >> 16) & 31;
        bool likely = (op >= 20 && op <= 23) || (op == 1 && (rt == 2 || rt == 3 || rt == 0x12 || rt == 0x13));
        likelyAt = likely ? pc : 0;
        return false;
    }
    void exception(int, uint32_t) override { likelyAt = 0; }
};

TEST(CoreTools, ProfileCountsAreQemusPerFunction) {
    UserRun run(kHarness + std::string("graphs_frame.elf"));
    debug::Symbols symbols = debug::Symbols::fromElf(kHarness + std::string("graphs_frame.elf"));
    debug::Profiler profiler(run.target, symbols);
    Nullified nullified(symbols);
    debug::Observers tools;
    tools.add(&profiler);
    tools.add(&nullified);
    run.target.observe(&tools);
    run.run();
    profiler.finish();
    const debug::Profile& p = profiler.profile();
    EXPECT_EQ(p.totalInstructions(), run.core.instructions());
    EXPECT_EQ(p.totalCycles(), run.core.cycle());

    auto qemu = testing_support::qemuCounts(kHarness + "graphs_frame.elf",
                                            ::testing::TempDir() + std::to_string(::getpid()) + "-graphs_frame");
    ASSERT_FALSE(qemu.empty());
    // The soft-float routines are on top of the graph demo's frame, as ./quorrela bench says;
    // every function's count is qemu's.
    std::vector<std::pair<uint64_t, std::string>> top;
    for (const auto& [name, n] : qemu) top.push_back({n, name});
    std::sort(top.rbegin(), top.rend());
    ASSERT_GE(top.size(), 6u);
    EXPECT_EQ(top[0].second, "__muldf3");
    for (const auto& [n, name] : top) EXPECT_EQ(p.costOf(name).selfInstructions + nullified.per[name], n) << name;
}

}  // namespace
