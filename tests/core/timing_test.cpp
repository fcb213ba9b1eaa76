// The cycle model: what each kind of instruction costs, flash wait states behind the
// prefetch cache, register access, interrupt latency, and busy waits skipped exactly.
#include "machine.h"

using namespace coretest;

namespace {

struct CycleCase {
    const char* name;
    std::string code;  // followed by a branch with `break` in its delay slot, where the run stops
    uint64_t cycles;
    uint32_t checon = 0;
    unsigned pb = 1;
    bool inFlash = false;  // at the reset vector; else in RAM (no fetch cost)
};

TEST(Timing, CyclesPerCase) {
    const std::vector<CycleCase> cases = {
        {"one cycle per instruction", "nop\n nop\n addiu $t0, $t0, 1\n sll $t1, $t0, 3\n", 6},
        {"a taken branch adds nothing", "b 1f\n nop\n nop\n1: nop\n", 5},
        {"a nullified delay slot keeps its cycle", "li $t0, 1\n beql $t0, $zero, 1f\n nop\n1: nop\n", 6},
        {"mult 16-bit, mflo right after", "li $t0, 100\n mult $t0, $t0\n mflo $t1\n", 5},
        {"mult 32 x 32, mflo right after waits", "li $t0, 0x12345\n mult $t0, $t0\n mflo $t1\n", 7},
        {"mult 32 x 32, mflo later", "li $t0, 0x12345\n mult $t0, $t0\n nop\n mflo $t1\n", 7},
        {"mul 32 x 32 holds a cycle", "li $t0, 0x12345\n mul $t1, $t0, $t0\n", 6},
        {"div of an 8-bit dividend", "li $t0, 100\n li $t1, 7\n div $zero, $t0, $t1\n mflo $t2\n", 6 + 12},
        {"div of a 16-bit dividend", "li $t0, 1000\n li $t1, 7\n div $zero, $t0, $t1\n mflo $t2\n", 6 + 19},
        {"divu of a 32-bit dividend", "li $t0, -1\n li $t1, 3\n divu $zero, $t0, $t1\n mflo $t2\n", 6 + 32},
        {"register load", "lui $t0, 0xbf80\n lw $t1, 0($t0)\n", 4 + 2},
        {"register store, bus divider 2", "lui $t0, 0xbf80\n sw $t1, 0($t0)\n", 4 + 3, 0, 2},
        // From flash with 2 wait states: 3 cycles per line fetched from the array.
        {"flash: every line waits without prefetch", "nop\n nop\n nop\n nop\n nop\n nop\n nop\n nop\n", 10 + 3 * 3, 2,
         1, true},
        {"flash: prefetch hides the following lines", "nop\n nop\n nop\n nop\n nop\n nop\n nop\n nop\n", 10 + 3, 0x32,
         1, true},
        {"flash: a loop that fits waits only once", "li $t0, 10\n1: addiu $t0, $t0, -1\n bnez $t0, 1b\n nop\n",
         33 + 2 * 3, 2, 1, true},
        {"flash: a constant from flash waits for its line", "lui $t0, 0xbfc0\n lw $t1, 0x200($t0)\n", 4 + 2 * 3, 2, 1,
         true},
    };
    for (const auto& c : cases) {
        Machine m;
        m.bus.checonValue = c.checon;
        m.bus.pb = c.pb;
        m.load(c.code + " b .\n break\n", c.inFlash ? 0xBFC00000u : 0xA0000100u);
        m.run();
        ASSERT_TRUE(m.brokeOut()) << c.name << ": " << m.core.stopReason();
        EXPECT_EQ(m.core.cycle(), c.cycles) << c.name;
    }
}

// Multi-vector mode from RAM code; vector 8 at EBase 0x80001000.
const std::string kSetup = R"(
    la $t0, 0x80001000
    mtc0 $t0, $15, 1
    li $t0, 0x20
    mtc0 $t0, $12, 1
    li $t0, 0x00800000
    mtc0 $t0, $13
    ehb
    li $t0, 1
    mtc0 $t0, $12
    ehb
)";

// The handler sets a flag in RAM and clears the request (a store to 0xBF881034); the main
// program waits for the flag, counts, clears it and waits again.
const std::string kWaiter = kSetup + R"(
    li $s1, 0xa0002000
main:
1:  lw $t1, 0($s1)
    beqz $t1, 1b
    nop
    sw $zero, 0($s1)
    addiu $s0, $s0, 1
    b main
    nop
    .org 0x1000 + 0x200 + 8 * 32 - 0x100
    li $k0, 0xbf881034
    sw $zero, 0($k0)
    li $k1, 1
    sw $k1, 0($s1)
    eret
    nop
)";

struct Trace {
    uint64_t cycle, instructions, idle;
    uint32_t s0, t1;
    std::vector<std::string> log;
};

Trace runWaiter(bool skip) {
    Machine m;
    m.core.skipIdle = skip;
    m.load(kWaiter, 0xA0000100u);
    m.requestEndsAtFlagClear();
    // Requests at uneven times, some landing in the middle of a wait loop's pass.
    m4k::Cycle t = 0;
    for (m4k::Cycle gap : {997u, 5003u, 12u, 40009u, 777u, 100003u}) {
        t += gap;
        m.core.run(t);
        m.bus.req = {1, 8, 0};
        m.core.requestChanged();
    }
    m.core.run(t + 5000);
    return {m.core.cycle(), m.core.instructions(), m.core.idleCycles(), m.r(s0), m.r(t1), m.bus.log};
}

TEST(Timing, BusyWaitsSkippedExactly) {
    const Trace on = runWaiter(true), off = runWaiter(false);
    EXPECT_EQ(on.s0, 5u) << "six requests, two of them 12 cycles apart: one wake-up for those";
    EXPECT_EQ(on.s0, off.s0);
    EXPECT_EQ(on.t1, off.t1);
    EXPECT_EQ(on.cycle, off.cycle);
    EXPECT_EQ(on.instructions, off.instructions);
    EXPECT_EQ(on.log, off.log) << "handler entries at the same cycles";
    EXPECT_GT(on.idle, 150000u) << "most of the time was a wait";
    EXPECT_EQ(off.idle, 0u);
}

// A delay as the firmware's: wait for a counting register to pass a value, a thousand times
// over, while interrupts come and go.
const std::string kDelay = kSetup + R"(
    li $s1, 0xbf800610
    li $s2, 1000
1:  lw $t1, 0($s1)
    sltiu $t1, $t1, 30000
    bnez $t1, 1b
    nop
2:  lw $t1, 0($s1)
    sltiu $t1, $t1, 30000
    beqz $t1, 2b
    nop
    addiu $s2, $s2, -1
    bnez $s2, 1b
    nop
    break
    nop
    .org 0x1000 + 0x200 + 8 * 32 - 0x100
    li $k0, 0xbf881034
    sw $zero, 0($k0)
    addiu $s3, $s3, 1
    eret
    nop
)";

TEST(Timing, RegisterPollingSkippedExactly) {
    auto runDelay = [](bool skip) {
        Machine m;
        m.core.skipIdle = skip;
        m.load(kDelay, 0xA0000100u);
        m.requestEndsAtFlagClear();
        m4k::Cycle t = 0;
        while (!m.core.stopped() && t < 400000000) {
            t += 1000003;
            m.core.run(t);
            m.bus.req = {1, 8, 0};
            m.core.requestChanged();
        }
        EXPECT_TRUE(m.brokeOut()) << m.core.stopReason();
        return Trace{m.core.cycle(), m.core.instructions(), m.core.idleCycles(), m.r(s3), m.r(t1), m.bus.log};
    };
    const Trace on = runDelay(true), off = runDelay(false);
    EXPECT_GT(on.s0, 100u) << "interrupts taken while waiting";
    EXPECT_EQ(on.s0, off.s0);
    EXPECT_EQ(on.cycle, off.cycle);
    EXPECT_EQ(on.instructions, off.instructions);
    EXPECT_EQ(on.log, off.log);
    EXPECT_GT(on.idle, on.cycle / 2) << "most of it counted as waiting";
}

TEST(Timing, InterruptLatency) {
    Machine m;
    m.load(kWaiter, 0xA0000100u);
    m.requestEndsAtFlagClear();
    m.core.run(1000);
    m.bus.req = {1, 8, 0};
    m.core.requestChanged();
    m.core.run(2000);
    ASSERT_EQ(m.bus.log.size(), 2u);
    // Accepted at the first boundary of the run, first vector instruction the entry cost later.
    EXPECT_EQ(m.bus.log[0], "enter 8 level 1 at 1000/1005") << m.bus.log[0];
}

TEST(Timing, WaitSleepsUntilTheRequest) {
    Machine m;
    m.load(kSetup +
               "\n wait\n addiu $s0, $s0, 1\n break\n nop\n .org 0x1000 + 0x200 + 8 * 32 - 0x100\n"
               " li $k0, 0xbf881034\n sw $zero, 0($k0)\n eret\n nop\n",
           0xA0000100u);
    m.requestEndsAtFlagClear();
    m.core.run(50000);
    EXPECT_EQ(m.core.cycle(), 50000u);
    EXPECT_EQ(m.r(s0), 0u);
    m.bus.req = {1, 8, 0};
    m.core.requestChanged();
    m.core.run(60000);
    ASSERT_TRUE(m.brokeOut()) << m.core.stopReason();
    EXPECT_EQ(m.r(s0), 1u) << "resumes after the wait";
}

}  // namespace
