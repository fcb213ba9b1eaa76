// Inside the core: the predecoded instruction form and the memories.
#pragma once
#include <cstdint>
#include <vector>

#include "m4k.h"

namespace m4k {

// Every kind of decoded instruction. The interpreter has two entry points per kind: one for
// an instruction inside a straight run, one for the last instruction of a run (a delay slot
// or an instruction after which the core looks at its state again).
#define M4K_KINDS(X)                                                                                                   \
    X(Undecoded)                                                                                                       \
    X(Stop)                                                                                                            \
    X(FetchFault)                                                                                                      \
    X(SwitchView)                                                                                                      \
    X(Reserved)                                                                                                        \
    X(CopUnusable)                                                                                                     \
    X(Nop)                                                                                                             \
    X(Sll)                                                                                                             \
    X(Srl) X(Sra) X(Rotr) X(Sllv) X(Srlv) X(Srav) X(Rotrv) X(Jr) X(Jalr) X(Movz) X(Movn) X(Syscall) X(Break) X(Mfhi)   \
        X(Mthi) X(Mflo) X(Mtlo) X(Mult) X(Multu) X(Div) X(Divu) X(Add) X(Addu) X(Sub) X(Subu) X(And) X(Or) X(Xor)      \
            X(Nor) X(Slt) X(Sltu) X(Tge) X(Tgeu) X(Tlt) X(Tltu) X(Teq) X(Tne) X(Bltz) X(Bgez) X(Bltzl) X(Bgezl)        \
                X(Tgei) X(Tgeiu) X(Tlti) X(Tltiu) X(Teqi) X(Tnei) X(Bltzal) X(Bgezal) X(Bltzall) X(Bgezall) X(J)       \
                    X(Jal) X(Beq) X(Bne) X(Blez) X(Bgtz) X(Beql) X(Bnel) X(Blezl) X(Bgtzl) X(Addi) X(Addiu) X(Slti)    \
                        X(Sltiu) X(Andi) X(Ori) X(Xori) X(Lui) X(Mfc0) X(Mtc0) X(Rdpgpr) X(Wrpgpr) X(Di) X(Ei) X(Eret) \
                            X(Wait) X(Madd) X(Maddu) X(Mul) X(Msub) X(Msubu) X(Clz) X(Clo) X(Ext) X(Ins) X(Wsbh)       \
                                X(Seb) X(Seh) X(Rdhwr) X(Lb) X(Lh) X(Lwl) X(Lw) X(Lbu) X(Lhu) X(Lwr) X(Ll) X(Sb) X(Sh) \
                                    X(Swl) X(Sw) X(Swr) X(Sc)

// clang-format off
// The kinds the fast interpreter also runs two at a time, when one follows another in the same
// straight run: the pair has one entry, so one jump runs both. The most frequent kinds, none of
// which ends a run or changes what the core looks at between instructions. The second list
// is the same, in the same order (checked where they are expanded), for a nested expansion.
#define M4K_PAIR_KINDS(X) X(Or) X(Addu) X(Addiu) X(Sll) X(Srl) X(Ext) X(Sltu) X(Andi) X(Subu) X(Lui) X(Lw) X(Sw) X(Nop)
#define M4K_PAIR_KINDS_AFTER(X, first) \
    X(first, Or) X(first, Addu) X(first, Addiu) X(first, Sll) X(first, Srl) X(first, Ext) X(first, Sltu) \
    X(first, Andi) X(first, Subu) X(first, Lui) X(first, Lw) X(first, Sw) X(first, Nop)
// The branches and jumps that also run with a delay slot of a pair kind as one entry.
#define M4K_SLOT_BRANCHES(X) X(Beq) X(Bne) X(Blez) X(Bgtz) X(Bltz) X(Bgez) X(J) X(Jal) X(Jr)
// clang-format on

enum Kind : uint16_t {
#define M4K_ENUM(k) k##_,
    M4K_KINDS(M4K_ENUM)
#undef M4K_ENUM
        kKinds
};

// Flags of a decoded instruction.
enum : uint8_t {
    kDelaySlot = 1,  // follows a branch or jump
    kRunEnd = 2,     // the last instruction of a straight run
    kBusyLoop = 4,   // a backward branch closing a short loop that only reads
};

struct Op {
    const void* h;         // the interpreter's entry for this instruction (straight-run mode)
    uint32_t imm;          // immediate, mask, or signed offset in instructions to the target
    uint32_t run;          // instructions from this one to the end of its straight run, inclusive
    uint32_t cachedUntil;  // the run's lines are in the prefetch cache while Core::lineCount_ is below
    uint16_t k;            // kind * 2 + (1 if the last of a run)
    uint8_t d, s, t, sa;   // destination (0 mapped to the sink), sources, shift or position
    uint8_t flags;
    uint8_t far;    // the target is outside this memory: found at run time
    uint32_t line;  // flash: the prefetch cache's number of the instruction's 16-byte line
};
static_assert(sizeof(Op) == 32);
constexpr uint32_t kNoLine = ~0u;        // not in flash
constexpr uint32_t kAlwaysCached = ~0u;  // cachedUntil of a run outside flash

constexpr int kSink = 32;  // register index that absorbs writes to $0
constexpr int kHi = 33;    // scratch slots after the sink (not architectural)

// One memory: its bytes and, for code, one decoded instruction per word plus an end marker.
struct Region {
    uint32_t phys = 0, size = 0;
    bool flash = false;
    std::vector<uint8_t> mem;
    std::vector<Op> ops;
    std::vector<uint8_t> codePage;  // RAM: 4 KB pages holding decoded code
    uint32_t lineBase = 0;          // flash: index of its first 16-byte line in the cache map
    Op* op(uint32_t off) { return ops.data() + (off >> 2); }
};

const char* kindName(unsigned kind);
// Fills `o` from the instruction word `w` (everything but the handler and the run).
void decodeWord(uint32_t w, Op& o, bool afterBranch, std::string* unsupported);
bool isBranch(uint32_t w);         // a branch or jump, with a delay slot
bool endsRun(uint32_t w);          // an instruction after which the core looks at its state
bool readsOnly(uint32_t w);        // may sit in a busy-wait loop (no store, no CP0 or MDU)
int32_t branchOffset(uint32_t w);  // in instructions, relative to the delay slot; j/jal: none

}  // namespace m4k
