// Instruction semantics at their edges, one table per group. Programs run at the reset
// vector (boot flash) and end with `break`, which the test bus turns into the end of the run.
#include "machine.h"

using namespace coretest;

namespace {

// One program and the single register value it must leave. `code` is a std::string so that a case
// can put shared set-up such as kBytes in front of its own instruction.
struct RegCase {
    const char* name;
    std::string code;
    Reg reg;
    uint32_t expect;
};

// Each case gets a Machine of its own, so registers, HI/LO and RAM left by one program can't help
// the next. The ASSERT returns from this helper only: a case that ends wrongly skips the rest of
// its table, while the calling test function carries on.
void runRegCases(const std::vector<RegCase>& cases) {
    for (const auto& c : cases) {
        Machine m;
        // The leading newline matters for programs that end in a bare label such as "1:": the
        // label then names the break, so a taken branch lands on the end of the run.
        m.load(c.code + "\n    break\n    nop\n");
        m.run();
        // Checked before the register: a program that stopped for another reason could still hold
        // the expected value by chance.
        ASSERT_TRUE(m.brokeOut()) << c.name << ": " << m.core.stopReason();
        EXPECT_EQ(m.r(c.reg), c.expect) << c.name;
    }
}

// Edge values where sign extension, shift counts or field widths go wrong first. Examples: sllv by
// 33 uses 33 & 31 = 1, giving 2; sltiu with -1 compares 5 with 0xFFFFFFFF unsigned, giving 1; ext
// at bit 4, 8 bits wide, takes 0x67 out of 0x12345678. The movz, movn and ins cases load $t2 first
// because the old value is part of the result.
TEST(Instructions, ArithmeticAndLogic) {
    runRegCases({
        {"addu wraps", "li $t0, 0x7fffffff\n li $t1, 1\n addu $t2, $t0, $t1", t2, 0x80000000u},
        {"subu wraps", "li $t1, 1\n subu $t2, $zero, $t1", t2, 0xFFFFFFFFu},
        {"addiu sign-extends", "li $t0, 5\n addiu $t2, $t0, -6", t2, 0xFFFFFFFFu},
        {"sll by 0", "li $t0, 0x80000001\n sll $t2, $t0, 0", t2, 0x80000001u},
        {"sll by 31", "li $t0, 3\n sll $t2, $t0, 31", t2, 0x80000000u},
        {"srl by 31", "li $t0, 0x80000000\n srl $t2, $t0, 31", t2, 1u},
        {"sra by 31", "li $t0, 0x80000000\n sra $t2, $t0, 31", t2, 0xFFFFFFFFu},
        {"sra by 0", "li $t0, 0x80000000\n sra $t2, $t0, 0", t2, 0x80000000u},
        {"sllv uses 5 bits", "li $t0, 1\n li $t1, 33\n sllv $t2, $t0, $t1", t2, 2u},
        {"srav by 31", "li $t0, 0x40000000\n li $t1, 31\n srav $t2, $t0, $t1", t2, 0u},
        {"rotr by 0", "li $t0, 0x12345678\n rotr $t2, $t0, 0", t2, 0x12345678u},
        {"rotr by 31", "li $t0, 0x80000001\n rotr $t2, $t0, 31", t2, 0x00000003u},
        {"rotrv by 32 is 0", "li $t0, 0x12345678\n li $t1, 32\n rotrv $t2, $t0, $t1", t2, 0x12345678u},
        {"slt signed", "li $t0, -1\n li $t1, 1\n slt $t2, $t0, $t1", t2, 1u},
        {"sltu unsigned", "li $t0, -1\n li $t1, 1\n sltu $t2, $t0, $t1", t2, 0u},
        {"sltiu compares with the sign-extended immediate", "li $t0, 5\n sltiu $t2, $t0, -1", t2, 1u},
        {"slti negative", "li $t0, -5\n slti $t2, $t0, -4", t2, 1u},
        {"andi zero-extends", "li $t0, -1\n andi $t2, $t0, 0x8000", t2, 0x8000u},
        {"ori zero-extends", "ori $t2, $zero, 0xffff", t2, 0xFFFFu},
        {"xori", "li $t0, 0xff00ff00\n xori $t2, $t0, 0xffff", t2, 0xFF0000FFu},
        {"nor", "li $t0, 0xf0f0f0f0\n nor $t2, $t0, $zero", t2, 0x0F0F0F0Fu},
        {"lui", "lui $t2, 0x8123", t2, 0x81230000u},
        {"movz moves on zero", "li $t2, 1\n li $t0, 7\n movz $t2, $t0, $zero", t2, 7u},
        {"movz keeps on nonzero", "li $t2, 1\n li $t0, 7\n movz $t2, $t0, $t0", t2, 1u},
        {"movn moves on nonzero", "li $t2, 1\n li $t0, 7\n movn $t2, $t0, $t0", t2, 7u},
        {"clz of 0", "clz $t2, $zero", t2, 32u},
        {"clz of 1", "li $t0, 1\n clz $t2, $t0", t2, 31u},
        {"clz of the top bit", "li $t0, 0x80000000\n clz $t2, $t0", t2, 0u},
        {"clo of all ones", "li $t0, -1\n clo $t2, $t0", t2, 32u},
        {"ext whole word", "li $t0, 0x89abcdef\n ext $t2, $t0, 0, 32", t2, 0x89ABCDEFu},
        {"ext top bit", "li $t0, 0x80000000\n ext $t2, $t0, 31, 1", t2, 1u},
        {"ext middle", "li $t0, 0x12345678\n ext $t2, $t0, 4, 8", t2, 0x67u},
        {"ins whole word", "li $t2, 0x11111111\n li $t0, 0x89abcdef\n ins $t2, $t0, 0, 32", t2, 0x89ABCDEFu},
        {"ins top bit", "li $t2, 0x7fffffff\n li $t0, 1\n ins $t2, $t0, 31, 1", t2, 0xFFFFFFFFu},
        {"ins middle keeps the rest", "li $t2, 0xffffffff\n ins $t2, $zero, 8, 4", t2, 0xFFFFF0FFu},
        {"seb", "li $t0, 0x1280\n seb $t2, $t0", t2, 0xFFFFFF80u},
        {"seh", "li $t0, 0x18000\n seh $t2, $t0", t2, 0xFFFF8000u},
        {"wsbh", "li $t0, 0x11223344\n wsbh $t2, $t0", t2, 0x22114433u},
        {"writes to $zero vanish", "addiu $zero, $zero, 5\n or $t2, $zero, $zero", t2, 0u},
        {"loads into $zero vanish",
         "li $t0, 0xa0000000\n li $t1, 9\n sw $t1, 0($t0)\n lw $zero, 0($t0)\n move $t2, $zero", t2, 0u},
    });
}

// HI and LO are checked as one 64-bit pair. 0x10001 squared is 0x100020001, so mul keeps
// 0x00020001; madd adds 1 to 0:0xFFFFFFFF and must carry to 1:0; msubu takes 1 from 1:0 and must
// borrow, leaving 0 in HI. 0x80000000 / -1 would be 2^31, which doesn't fit, and is expected to
// wrap to 0x80000000.
TEST(Instructions, MultiplyAndDivide) {
    // The divisions name $zero as destination so that the assembler emits the bare instruction.
    // The form with a real destination is a macro that adds its own check for a zero divisor, and
    // the zero cases would then test that check.
    runRegCases({
        {"mul low word", "li $t0, 0x10001\n li $t1, 0x10001\n mul $t2, $t0, $t1", t2, 0x00020001u},
        {"mult -1 * -1 lo", "li $t0, -1\n mult $t0, $t0\n mflo $t2", t2, 1u},
        {"mult -1 * -1 hi", "li $t0, -1\n mult $t0, $t0\n mfhi $t2", t2, 0u},
        {"mult -1 * 1 hi", "li $t0, -1\n li $t1, 1\n mult $t0, $t1\n mfhi $t2", t2, 0xFFFFFFFFu},
        {"multu max hi", "li $t0, -1\n multu $t0, $t0\n mfhi $t2", t2, 0xFFFFFFFEu},
        {"madd carries into hi", "li $t0, 0xffffffff\n mtlo $t0\n mthi $zero\n li $t1, 1\n madd $t1, $t1\n mfhi $t2",
         t2, 1u},
        {"msubu borrows from hi", "mtlo $zero\n li $t0, 1\n mthi $t0\n msubu $t0, $t0\n mfhi $t2", t2, 0u},
        {"div rounds toward zero", "li $t0, 7\n li $t1, -2\n div $zero, $t0, $t1\n mflo $t2", t2, 0xFFFFFFFDu},
        {"div remainder takes the dividend's sign", "li $t0, -7\n li $t1, 2\n div $zero, $t0, $t1\n mfhi $t2", t2,
         0xFFFFFFFFu},
        {"divu", "li $t0, 0xfffffffe\n li $t1, 2\n divu $zero, $t0, $t1\n mflo $t2", t2, 0x7FFFFFFFu},
        // Unpredictable on the chip; this core gives the dividend and no remainder.
        {"div by zero", "li $t0, 7\n div $zero, $t0, $zero\n mflo $t2", t2, 7u},
        {"divu by zero hi", "li $t0, 7\n li $t2, 5\n mthi $t2\n divu $zero, $t0, $zero\n mfhi $t2", t2, 0u},
        {"div overflow", "li $t0, 0x80000000\n li $t1, -1\n div $zero, $t0, $t1\n mflo $t2", t2, 0x80000000u},
    });
}

// Memory at 0xA0000000: 11 22 33 44 55 66 77 88; the register starts as 0xAABBCCDD.
const std::string kBytes =
    "li $s0, 0xa0000000\n li $t0, 0x44332211\n sw $t0, 0($s0)\n li $t0, 0x88776655\n sw $t0, 4($s0)\n"
    " li $t2, 0xaabbccdd\n";

// lwr fills the register from the bottom with the bytes from the address to the end of its word;
// lwl fills it from the top with the bytes from the address down to the start of its word. At +1,
// lwr takes 22 33 44 and keeps AA (0xAA443322), and lwl takes 22 11 and keeps CCDD (0x2211CCDD).
// An unaligned load is lwr at the address and lwl at the address + 3.
TEST(Instructions, LoadsAtEveryAlignment) {
    runRegCases({
        {"lwr +0", kBytes + "lwr $t2, 0($s0)", t2, 0x44332211u},
        {"lwr +1", kBytes + "lwr $t2, 1($s0)", t2, 0xAA443322u},
        {"lwr +2", kBytes + "lwr $t2, 2($s0)", t2, 0xAABB4433u},
        {"lwr +3", kBytes + "lwr $t2, 3($s0)", t2, 0xAABBCC44u},
        {"lwl +0", kBytes + "lwl $t2, 0($s0)", t2, 0x11BBCCDDu},
        {"lwl +1", kBytes + "lwl $t2, 1($s0)", t2, 0x2211CCDDu},
        {"lwl +2", kBytes + "lwl $t2, 2($s0)", t2, 0x332211DDu},
        {"lwl +3", kBytes + "lwl $t2, 3($s0)", t2, 0x44332211u},
        {"unaligned word at +1", kBytes + "lwr $t2, 1($s0)\n lwl $t2, 4($s0)", t2, 0x55443322u},
        {"unaligned word at +3", kBytes + "lwr $t2, 3($s0)\n lwl $t2, 6($s0)", t2, 0x77665544u},
        {"lb sign-extends", kBytes + "lb $t2, 7($s0)", t2, 0xFFFFFF88u},
        {"lbu", kBytes + "lbu $t2, 7($s0)", t2, 0x88u},
        {"lh sign-extends", kBytes + "lh $t2, 6($s0)", t2, 0xFFFF8877u},
        {"lhu", kBytes + "lhu $t2, 6($s0)", t2, 0x8877u},
        {"lw from program flash", "li $t0, 0xbfc00000\n lw $t2, 0($t0)", t2, 0x3C08BFC0u},  // lui $t0, 0xbfc0
    });
}

TEST(Instructions, StoresAtEveryAlignment) {
    // Reads the whole aligned word back into $t3, so the expected value shows the bytes written
    // and also those that must stay. Example: swr at +1 puts DD CC BB at offsets 1 to 3 and leaves
    // 11 at 0, which reads as 0xBBCCDD11.
    auto st = [](const char* insn) { return kBytes + insn + "\n lw $t3, 0($s0)"; };
    // In the ll/sc case $t3 goes in as the value to store and comes out as the success flag, so 1
    // is expected and not 5.
    runRegCases({
        {"swl +0", st("swl $t2, 0($s0)"), t3, 0x443322AAu},
        {"swl +1", st("swl $t2, 1($s0)"), t3, 0x4433AABBu},
        {"swl +2", st("swl $t2, 2($s0)"), t3, 0x44AABBCCu},
        {"swl +3", st("swl $t2, 3($s0)"), t3, 0xAABBCCDDu},
        {"swr +0", st("swr $t2, 0($s0)"), t3, 0xAABBCCDDu},
        {"swr +1", st("swr $t2, 1($s0)"), t3, 0xBBCCDD11u},
        {"swr +2", st("swr $t2, 2($s0)"), t3, 0xCCDD2211u},
        {"swr +3", st("swr $t2, 3($s0)"), t3, 0xDD332211u},
        {"sb", st("sb $t2, 2($s0)"), t3, 0x44DD2211u},
        {"sh", st("sh $t2, 2($s0)"), t3, 0xCCDD2211u},
        {"store to flash has no effect", "li $t0, 0xbd000000\n li $t1, 5\n sw $t1, 0($t0)\n lw $t3, 0($t0)", t3,
         0xFFFFFFFFu},
        {"KSEG0 and KSEG1 are one RAM",
         "li $t0, 0x80000010\n li $t1, 0xa0000010\n li $t2, 42\n sw $t2, 0($t0)\n"
         " lw $t3, 0($t1)",
         t3, 42u},
        {"ll/sc succeeds", "li $t0, 0xa0000000\n ll $t1, 0($t0)\n li $t3, 5\n sc $t3, 0($t0)", t3, 1u},
    });
}

// The sums tell which instructions ran: the delay slot adds 1 and the instruction after it adds
// 10. So 1 means a taken branch with its slot, 11 an untaken branch with its slot, and 10 an
// untaken likely branch whose slot was dropped. In the loop case the slot runs on the last,
// untaken pass too, hence 10 x 2 = 20.
TEST(Instructions, BranchesAndDelaySlots) {
    // The link cases start at .org 0x40 so that the return address is a known number: the jal at
    // 0x40 links 0x48. Before the bltzal stands a one-word li (0x44 + 8 = 0x4C), before the jalr a
    // two-word la (0x48 + 8 = 0x50). The jr case clears address bit 29, moving from 0xBFC00000 to
    // 0x9FC00000; bal must then link an address in the new segment, so the difference is 0.
    runRegCases({
        {"taken branch runs its delay slot",
         "li $t2, 0\n beq $zero, $zero, 1f\n addiu $t2, $t2, 1\n addiu $t2, $t2, 10\n1:", t2, 1u},
        {"untaken branch runs its delay slot",
         "li $t2, 0\n bne $zero, $zero, 1f\n addiu $t2, $t2, 1\n addiu $t2, $t2, 10\n1:", t2, 11u},
        {"taken likely branch runs its delay slot",
         "li $t2, 0\n beql $zero, $zero, 1f\n addiu $t2, $t2, 1\n addiu $t2, $t2, 10\n1:", t2, 1u},
        {"untaken likely branch nullifies its delay slot",
         "li $t2, 0\n bnel $zero, $zero, 1f\n addiu $t2, $t2, 1\n addiu $t2, $t2, 10\n1:", t2, 10u},
        {"bgezl untaken", "li $t0, -1\n li $t2, 0\n bgezl $t0, 1f\n addiu $t2, $t2, 1\n1:", t2, 0u},
        {"bltzl taken", "li $t0, -1\n li $t2, 0\n bltzl $t0, 1f\n addiu $t2, $t2, 1\n addiu $t2, $t2, 10\n1:", t2, 1u},
        {"blez of 0", "li $t2, 0\n blez $zero, 1f\n nop\n li $t2, 5\n1:", t2, 0u},
        {"bgtz of negative", "li $t0, -3\n li $t2, 0\n bgtz $t0, 1f\n nop\n li $t2, 5\n1:", t2, 5u},
        {"jal links past its delay slot", ".org 0x40\n jal 1f\n nop\n1:\n move $t2, $ra", t2, 0xBFC00048u},
        {"bltzal links when not taken", ".org 0x40\n li $t0, 1\n bltzal $t0, 1f\n nop\n1:\n move $t2, $ra", t2,
         0xBFC0004Cu},
        {"jalr links into rd", ".org 0x40\n la $t0, 1f\n jalr $t3, $t0\n nop\n1:\n move $t2, $t3", t2, 0xBFC00050u},
        {"jr through the other segment",
         "la $t0, 1f\n li $t1, 0xdfffffff\n and $t0, $t0, $t1\n jr $t0\n nop\n li $t2, 99\n"
         "1:\n bal 2f\n nop\n2:\n la $t4, 2b\n and $t4, $t4, $t1\n subu $t2, $ra, $t4",
         t2, 0u},
        {"loop counts", "li $t0, 10\n li $t2, 0\n1:\n addiu $t0, $t0, -1\n bnez $t0, 1b\n addiu $t2, $t2, 2", t2, 20u},
    });
}

// ---- exceptions --------------------------------------------------------------------------------
// The bootstrap vector (Status.BEV = 1) keeps Cause in $k0, EPC in $k1, BadVAddr in $s7 and
// stops with break.
const std::string kHandler = "\n .org 0x380\n mfc0 $k0, $13\n mfc0 $k1, $14\n mfc0 $s7, $8\n break\n nop\n";

// A faulting program and what kHandler must have saved for it. For a fault in a delay slot, `bd`
// is true and `epc` names the branch, not the instruction that faulted.
struct ExcCase {
    const char* name;
    std::string code;  // the faulting instruction is at label f, placed at 0xBFC00100
    uint32_t cause;    // ExcCode
    bool bd;
    uint32_t epc;
    uint32_t badVAddr;  // 0: not checked
};

// Code in RAM rewritten a few instructions ahead of the store, in a loop: the instructions
// after the store still run, and the next pass runs the instruction as written (also where
// the rewritten one ran as the second of a pair with the one before it).
TEST(Instructions, CodeRewrittenAheadRunsAsWritten) {
    // The store rewrites label 2 (or, for comparison, the data word at label 4, in the same
    // page but away from the code).
    auto program = [](const char* where) {
        // The instruction at label 3 lies behind the break and is never run there; it is loaded as
        // data and stored over the target. Only the address in $t0 differs between the two
        // variants, so their instruction and cycle counts can be compared.
        return std::string("    la $t0, ") + where + R"(
    lw $t1, 3f
    li $v0, 0
    li $v1, 0
    li $s0, 2
1:  addu $a0, $a0, $zero
2:  addiu $v0, $v0, 1
    sw $t1, 0($t0)
    addiu $v1, $v1, 1
    addiu $s0, $s0, -1
    bnez $s0, 1b
    nop
    break
    nop
3:  addiu $v0, $v0, 100
    .space 128
4:  .word 0
)";
    };
    // Both programs run from RAM at 0xA0000100, because a store to flash has no effect and the
    // rewrite would be lost.
    Machine code, data;
    code.load(program("2f"), 0xA0000100u);
    code.run();
    data.load(program("4f"), 0xA0000100u);
    data.run();
    ASSERT_TRUE(code.brokeOut()) << code.core.stopReason();
    ASSERT_TRUE(data.brokeOut()) << data.core.stopReason();
    // The first pass adds 1 with the old instruction and the second adds 100 with the new one. 2
    // would mean that a stale decoded copy ran again; the data variant below does give 2, since
    // its code never changes.
    EXPECT_EQ(code.r(v0), 101u) << "the second pass runs the rewritten instruction";
    EXPECT_EQ(code.r(v1), 2u) << "the instruction after the store runs in both passes";
    EXPECT_EQ(code.r(s0), 0u);
    EXPECT_EQ(data.r(v0), 2u);
    EXPECT_EQ(code.core.instructions(), data.core.instructions()) << "no instruction lost or counted twice";
    EXPECT_EQ(code.core.cycle(), data.core.cycle());
}

// The set-up branches to .org 0x100, which fixes the faulting address at 0xBFC00100 however long
// the set-up is. The two fetch cases differ: the jr itself completes and the fault belongs to its
// target, so EPC holds the target address.
TEST(Exceptions, CauseEpcAndBadVAddr) {
    // The null pointer case first clears Status bit 2 (ERL), which is set after reset and makes
    // the user segment unmapped, so that address 0 goes through the fixed mapping. The ehb makes
    // sure the new Status is in force before the load.
    const std::vector<ExcCase> cases = {
        {"add overflows", "li $t0, 0x7fffffff\n li $t1, 1\n b 1f\n nop\n .org 0x100\n1: add $t2, $t0, $t1", 12, false,
         0xBFC00100u, 0},
        {"addi overflows", "li $t0, 0x80000000\n b 1f\n nop\n .org 0x100\n1: addi $t2, $t0, -1", 12, false, 0xBFC00100u,
         0},
        {"sub overflows", "li $t0, 0x80000000\n li $t1, 1\n b 1f\n nop\n .org 0x100\n1: sub $t2, $t0, $t1", 12, false,
         0xBFC00100u, 0},
        {"overflow in a delay slot",
         "li $t0, 0x7fffffff\n b 1f\n nop\n .org 0x100\n1: beq $zero, $zero, 2f\n"
         " addi $t2, $t0, 1\n2:",
         12, true, 0xBFC00100u, 0},
        {"teq traps", "li $t0, 3\n b 1f\n nop\n .org 0x100\n1: teq $t0, $t0", 13, false, 0xBFC00100u, 0},
        {"lw unaligned", "li $t0, 0xa0000002\n b 1f\n nop\n .org 0x100\n1: lw $t2, 0($t0)", 4, false, 0xBFC00100u,
         0xA0000002u},
        {"sh unaligned", "li $t0, 0xa0000003\n b 1f\n nop\n .org 0x100\n1: sh $t2, 0($t0)", 5, false, 0xBFC00100u,
         0xA0000003u},
        {"load past RAM", "li $t0, 0xa0008000\n b 1f\n nop\n .org 0x100\n1: lw $t2, 0($t0)", 7, false, 0xBFC00100u, 0},
        {"register hole", "li $t0, 0xbf8f0000\n b 1f\n nop\n .org 0x100\n1: lw $t2, 0($t0)", 7, false, 0xBFC00100u, 0},
        {"null pointer (user segment, mapped 1 GB up)",
         "mfc0 $t0, $12\n ins $t0, $zero, 2, 1\n mtc0 $t0, $12\n ehb\n b 1f\n nop\n .org 0x100\n1: lw $t2, 0($zero)", 7,
         false, 0xBFC00100u, 0},
        {"fetch with no memory", "li $t0, 0x9e000000\n b 1f\n nop\n .org 0x100\n1: jr $t0\n nop", 6, false, 0x9E000000u,
         0},
        {"fetch unaligned", "li $t0, 0xbfc00102\n b 1f\n nop\n .org 0x100\n1: jr $t0\n nop", 4, false, 0xBFC00102u,
         0xBFC00102u},
        {"syscall", "b 1f\n nop\n .org 0x100\n1: syscall", 8, false, 0xBFC00100u, 0},
        {"floating point", "b 1f\n nop\n .org 0x100\n1: mtc1 $t0, $f0", 11, false, 0xBFC00100u, 0},
        {"reserved opcode", "b 1f\n nop\n .org 0x100\n1: .word 0xfc000000", 10, false, 0xBFC00100u, 0},
    };
    for (const auto& c : cases) {
        Machine m;
        // kHandler opens with .org 0x380, so a case's code has to end below that offset; the
        // assembler can't move the location counter back.
        m.load(c.code + kHandler);
        m.run();
        ASSERT_TRUE(m.brokeOut()) << c.name << ": " << m.core.stopReason();
        // ExcCode is bits 6 to 2 of Cause, and the next check reads BD from bit 31.
        EXPECT_EQ((m.r(k0) >> 2) & 31, c.cause) << c.name;
        EXPECT_EQ((m.r(k0) >> 31) != 0, c.bd) << c.name;
        EXPECT_EQ(m.r(k1), c.epc) << c.name;
        if (c.badVAddr) {
            EXPECT_EQ(m.r(s7), c.badVAddr) << c.name;
        }
        // For a coprocessor-unusable exception, bits 29 and 28 of Cause give the number of the
        // unit; the floating-point unit is 1.
        if (c.cause == 11) {
            EXPECT_EQ((m.r(k0) >> 28) & 3, 1u) << c.name << ": coprocessor 1";
        }
        // Read from the core because the handler doesn't save Status. The bit is still set since
        // the handler ends in break and not in eret.
        EXPECT_EQ(m.core.cp0(12) & 2, 2u) << c.name << ": EXL set";
    }
}

// With EXL already set, a second exception keeps EPC and BD of the first.
TEST(Exceptions, NestedKeepsEpc) {
    // Both exceptions enter at 0x380. On the first entry $s0 is 0, so the bnez falls through, its
    // delay slot sets $s0 to 1, and the syscall raises the second exception. On the second entry
    // the bnez is taken and the registers are saved.
    Machine m;
    m.load(
        "li $t0, 0x7fffffff\n b 1f\n nop\n .org 0x100\n1: addi $t2, $t0, 1\n"
        " .org 0x380\n bnez $s0, 2f\n li $s0, 1\n syscall\n2: mfc0 $k0, $13\n mfc0 $k1, $14\n break\n nop\n");
    m.run();
    ASSERT_TRUE(m.brokeOut()) << m.core.stopReason();
    // Cause does follow the second exception (8, syscall), while EPC still points at the addi that
    // raised the first.
    EXPECT_EQ((m.r(k0) >> 2) & 31, 8u);
    EXPECT_EQ(m.r(k1), 0xBFC00100u);
}

// An instruction the core doesn't model ends the run instead of raising an exception. The pc stays
// on that instruction, and the reason gives its name and address.
TEST(Exceptions, UnsupportedInstructionStopsWithItsName) {
    Machine m;
    m.load("nop\n .org 0x20\n jalx 0xbfc00000\n nop\n");
    m.run();
    EXPECT_TRUE(m.core.stopped());
    EXPECT_NE(m.core.stopReason().find("jalx"), std::string::npos) << m.core.stopReason();
    EXPECT_NE(m.core.stopReason().find("0xBFC00020"), std::string::npos) << m.core.stopReason();
    EXPECT_EQ(m.core.pc(), 0xBFC00020u);
}

// ---- eret, register sets, interrupts -------------------------------------------------------------

TEST(Eret, ErrorLevelReturnsToErrorEpcAndKeepsTheSet) {
    // 0x40 written to SRSCtl (register 12, select 2) is 1 in the PSS field, bits 9 to 6. A return
    // from error level must ignore it.
    Machine m;
    // From reset (ERL set): PSS = 1, ErrorEPC = label; eret goes there in set 0.
    m.load(
        "la $t0, 1f\n mtc0 $t0, $30\n li $t1, 0x40\n mtc0 $t1, $12, 2\n ehb\n eret\n nop\n li $t2, 5\n"
        "1: li $t3, 7\n mfc0 $t4, $12\n break\n nop\n");
    m.run();
    ASSERT_TRUE(m.brokeOut()) << m.core.stopReason();
    EXPECT_EQ(m.core.css(), 0u);
    // The li $t2, 5 sits between eret and the label. Zero here shows that eret went straight to
    // ErrorEPC; it has no delay slot.
    EXPECT_EQ(m.r(t2), 0u);
    EXPECT_EQ(m.r(t3), 7u);
    EXPECT_EQ(m.r(t4) & 4, 0u) << "ERL cleared";
    EXPECT_EQ(m.r(t4) & 2, 0u) << "EXL untouched (clear)";
}

// Writing 2 to Status sets EXL and clears ERL and BEV together. With ERL still set, eret would use
// ErrorEPC; with BEV set, it would not switch to the previous set.
TEST(Eret, ExceptionLevelReturnsToEpcInThePreviousSet) {
    Machine m;
    // Leave bootstrap mode, then EXL = 1, EPC = label, PSS = 1: eret goes there in set 1.
    m.load(
        "li $t0, 2\n mtc0 $t0, $12\n la $t0, 1f\n mtc0 $t0, $14\n li $t1, 0x40\n mtc0 $t1, $12, 2\n ehb\n eret\n"
        " nop\n1: li $t3, 7\n mfc0 $t4, $12\n break\n nop\n");
    m.run();
    ASSERT_TRUE(m.brokeOut()) << m.core.stopReason();
    EXPECT_EQ(m.core.css(), 1u);
    // The code after the label runs in set 1, so its results are looked up there, and the same
    // register in set 0 must stay untouched.
    EXPECT_EQ(m.core.shadowReg(1, t3), 7u);
    EXPECT_EQ(m.core.shadowReg(0, t3), 0u);
    EXPECT_EQ(m.core.shadowReg(1, t4) & 2, 0u) << "EXL cleared";
}

// wrpgpr writes $t5 of set 1 from $t1 of set 0, and rdpgpr reads it back into $t6 of set 0. Since
// $t5 of set 0 stays 0, the 1234 in $t6 can only have come by way of set 1.
TEST(Eret, PreviousSetRegistersAreReachable) {
    Machine m;
    m.load("li $t0, 0x40\n mtc0 $t0, $12, 2\n ehb\n li $t1, 1234\n wrpgpr $t5, $t1\n rdpgpr $t6, $t5\n break\n nop\n");
    m.run();
    ASSERT_TRUE(m.brokeOut()) << m.core.stopReason();
    EXPECT_EQ(m.core.shadowReg(1, t5), 1234u);
    EXPECT_EQ(m.r(t6), 1234u);
    EXPECT_EQ(m.core.shadowReg(0, t5), 0u);
}

// Multi-vector start-up as the images do it, a main loop counting in $s0, and vector 8 and
// 12 handlers that note what they see, clear the request (a store to 0xBF881034) and return.
const std::string kVectored = R"(
    la $t0, 0x9fc01000
    mtc0 $t0, $15, 1
    li $t0, 0x20
    mtc0 $t0, $12, 1
    li $t0, 0x00800000
    mtc0 $t0, $13
    ehb
    mfc0 $t0, $12
    li $t1, ~0x0040fc07
    and $t0, $t0, $t1
    ori $t0, $t0, IPL
    mtc0 $t0, $12
    ehb
    ei
main:
    addiu $s0, $s0, 1
    b main
    nop
    .org 0x1000 + 0x200 + 8 * 32
    mfc0 $s1, $12, 2
    mfc0 $s2, $14
    rdpgpr $s3, $s0
    li $k0, 0xbf881034
    sw $zero, 0($k0)
    addiu $s4, $s4, 1
    eret
    nop
    .org 0x1000 + 0x200 + 12 * 32
    mfc0 $s1, $12, 2
    mfc0 $s2, $14
    rdpgpr $s3, $s0
    li $k0, 0xbf881034
    sw $zero, 0($k0)
    addiu $s4, $s4, 1
    eret
    nop
)";

// IPL must be defined ahead of kVectored, whose ori puts it into Status. The level is shifted to
// bit 10, where the field starts: level 3 becomes 3072 (0xC00).
std::string vectored(int ipl) { return ".set IPL, " + std::to_string(ipl << 10) + "\n" + kVectored; }

// A request is taken only if its level is above Status.IPL: 3 against 3 waits, 4 against 3 goes
// in. With EBase 0x9FC01000 and a spacing of 32 bytes, vector 8 is at 0x9FC01300 and vector 12 at
// 0x9FC01380.
TEST(Interrupts, VectorShadowSetAndReturn) {
    struct Case {
        const char* name;
        m4k::Request req;
        int ipl;
        bool taken;
    };
    const std::vector<Case> cases = {
        {"level 3 in the normal set", {3, 8, 0}, 0, true},
        {"level 7 in the shadow set", {7, 12, 1}, 0, true},
        {"masked by Status.IPL", {3, 8, 0}, 3, false},
        {"above Status.IPL", {4, 8, 0}, 3, true},
    };
    for (const auto& c : cases) {
        Machine m;
        m.load(vectored(c.ipl));
        // The handler's store has to end the request; otherwise the same interrupt would be taken
        // again right after eret and $s4 would count past 1.
        m.requestEndsAtFlagClear();
        // The main loop never reaches a break, so both runs are bounded by their argument.
        m.run(200);  // into the main loop
        const uint32_t before = m.core.shadowReg(0, s0);
        m.bus.req = c.req;
        // The request was written straight into the bus, so the core is told to look at it again.
        m.core.requestChanged();
        m.run(200);
        // The handler runs in the register set named by the request, so $s1 to $s4 must be read
        // from that set.
        const int set = c.req.shadowSet;
        const uint32_t handled = m.core.shadowReg(set, s4);
        EXPECT_EQ(handled, c.taken ? 1u : 0u) << c.name;
        EXPECT_GT(m.core.shadowReg(0, s0), before) << c.name << ": main goes on";
        EXPECT_EQ(m.core.css(), 0u) << c.name << ": back in the normal set";
        // Without an entry the handler's notes were never written, so there is nothing more to
        // check.
        if (!c.taken) continue;
        const uint32_t srsctl = m.core.shadowReg(set, s1);
        EXPECT_EQ(srsctl & 15u, static_cast<uint32_t>(set)) << c.name << ": CSS";
        EXPECT_EQ((srsctl >> 6) & 15u, 0u) << c.name << ": PSS";
        // The interrupted code is the main loop, which still runs at the uncached reset address,
        // within the first 0x100 bytes of the image.
        const uint32_t epc = m.core.shadowReg(set, s2);
        EXPECT_TRUE(epc >= 0xBFC00000u && epc < 0xBFC00100u) << c.name << std::hex << ": EPC " << epc;
        // The handler's copy of the main loop's counter, fetched with rdpgpr. It can't exceed the
        // present count, because the loop has gone on since.
        EXPECT_LE(m.core.shadowReg(set, s3), m.core.shadowReg(0, s0)) << c.name << ": previous set's $s0";
        ASSERT_EQ(m.bus.log.size(), 2u) << c.name;
        EXPECT_EQ(m.bus.log[0].rfind("enter " + std::to_string(c.req.vector), 0), 0u) << m.bus.log[0];
        EXPECT_EQ(m.bus.log[1].rfind("return " + std::to_string(c.req.vector), 0), 0u) << m.bus.log[1];
    }
}

// The request is pending from the start, but the program has written 0 to Status, which leaves the
// enable bit clear while it counts $s5 up to $s6. The handler copies $s5 to $s7, so $s7 records
// how far the loop was at entry. The nops after ei give the interrupt room to come before the
// break.
TEST(Interrupts, DiHoldsOffUntilEi) {
    Machine m;
    m.load(".set IPL, 0\n" + std::string(R"(
    la $t0, 0x9fc01000
    mtc0 $t0, $15, 1
    li $t0, 0x20
    mtc0 $t0, $12, 1
    li $t0, 0x00800000
    mtc0 $t0, $13
    mtc0 $zero, $12
    ehb
    li $s5, 0
1:  addiu $s5, $s5, 1
    bne $s5, $s6, 1b
    nop
    ei
    nop
    nop
    break
    nop
    .org 0x1000 + 0x200 + 8 * 32
    move $s7, $s5
    li $k0, 0xbf881034
    sw $zero, 0($k0)
    eret
    nop
)"));
    m.requestEndsAtFlagClear();
    m.bus.req = {2, 8, 0};
    // Set after loading and before the run; the program itself never writes $s6.
    m.core.setReg(s6, 50);  // the loop's length
    m.run(100000);
    ASSERT_TRUE(m.brokeOut()) << m.core.stopReason();
    EXPECT_EQ(m.r(s7), 50u) << "taken right after ei, not while interrupts were off";
}

// ---- loading ------------------------------------------------------------------------------------

TEST(Images, HexAndElfLoadTheSameBytes) {
    const std::string elf = assemble("li $t0, 0x12345678\n .org 0x200\n .word 0xdeadbeef\n break\n");
    const std::string hex = elf + ".hex";
    int rc = 0;
    // The HEX file has to carry physical addresses: 0xBFC00000 + 0x60000000 wraps in 32 bits to
    // 0x1FC00000.
    const std::string out =
        sh("mipsel-linux-gnu-objcopy -O ihex --change-addresses 0x60000000 " + elf + " " + hex, &rc);
    ASSERT_EQ(rc, 0) << out;
    const m4k::Image a = m4k::readImage(elf), b = m4k::readImage(hex);
    // One block each: .org fills the gap up to 0x200 with bytes, and the reader must join the many
    // short HEX records that follow on from each other.
    ASSERT_EQ(a.blocks.size(), 1u);
    ASSERT_EQ(b.blocks.size(), 1u);
    EXPECT_EQ(a.blocks[0].phys, 0x1FC00000u);
    EXPECT_EQ(b.blocks[0].phys, 0x1FC00000u);
    EXPECT_EQ(a.blocks[0].bytes, b.blocks[0].bytes);
}

// Each text has one fault. The bytes 04 00 00 00 11 22 33 44 add up to 0xAE, so the right checksum
// is 0x52: the first case has FF instead, while the second has 52 and lacks only the end record.
TEST(Images, BadFilesAreNamed) {
    const auto dir = scratch();
    struct Case {
        const char* name;
        const char* text;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"checksum", ":0400000011223344FF\n:00000001FF\n", "checksum"},
        {"no end", ":040000001122334452\n", "end-of-file"},
        {"not hex", "hello\n", "':'"},
    };
    for (const auto& c : cases) {
        const auto path = (dir / (std::string(c.name) + ".hex")).string();
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before readImage opens it.
        std::ofstream(path) << c.text;
        try {
            m4k::readImage(path);
            // Reached only if readImage didn't throw. The failure is not fatal, so the remaining
            // files are still tried.
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

}  // namespace
