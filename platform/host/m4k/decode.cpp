// Instruction words into their decoded form. Field names follow the instruction formats:
// op 31:26, rs 25:21, rt 20:16, rd 15:11, sa 10:6, funct 5:0, immediate 15:0.
#include <string>

#include "internal.h"

namespace m4k {

namespace {

constexpr uint32_t opOf(uint32_t w) { return w >> 26; }
constexpr uint32_t rsOf(uint32_t w) { return (w >> 21) & 31; }
constexpr uint32_t rtOf(uint32_t w) { return (w >> 16) & 31; }
constexpr uint32_t rdOf(uint32_t w) { return (w >> 11) & 31; }
constexpr uint32_t saOf(uint32_t w) { return (w >> 6) & 31; }
constexpr uint32_t fnOf(uint32_t w) { return w & 63; }
// Sign extension goes through int16_t: 0xFFFC becomes 0xFFFFFFFC, which is -4 in wrapping 32-bit
// arithmetic.
constexpr uint32_t simm(uint32_t w) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(w))); }
constexpr uint32_t zimm(uint32_t w) { return w & 0xFFFF; }
// Register 0 must stay zero, so a result aimed at it is redirected to kSink. Sources are not
// mapped this way and still read index 0.
constexpr uint8_t dst(uint32_t r) { return r ? static_cast<uint8_t>(r) : kSink; }

// Built from the M4K_KINDS list, so the index is the position in that list; kindName relies on it
// matching the Kind value.
const char* const kNames[] = {
#define M4K_NAME(k) #k,
    M4K_KINDS(M4K_NAME)
#undef M4K_NAME
};

// Opcodes and function codes used below.
enum : uint32_t {
    kSpecial = 0x00,
    kRegimm = 0x01,
    kJ = 0x02,
    kJal = 0x03,
    kBeq = 0x04,
    kBne = 0x05,
    kBlez = 0x06,
    kBgtz = 0x07,
    kCop0 = 0x10,
    kCop1 = 0x11,
    kCop2 = 0x12,
    kCop1x = 0x13,
    kBeql = 0x14,
    kBnel = 0x15,
    kBlezl = 0x16,
    kBgtzl = 0x17,
    kSpecial2 = 0x1C,
    kJalx = 0x1D,
    kSpecial3 = 0x1F,
};

// The operands of one instruction before they are copied into an Op: d is the destination, s and t
// the sources. sa and imm are reused by kinds that need other small values, such as a CP0 register
// number and its select. Fields left out of an initialiser are zero.
struct Fields {
    Kind k;
    uint8_t d = 0, s = 0, t = 0, sa = 0;
    uint32_t imm = 0;
};

// Unlisted function codes, and shift encodings with unexpected bits, leave the switch and become
// Reserved_. The trap lambda also serves multiply and divide, which likewise read two registers
// and name no destination.
Fields special(uint32_t w, std::string* why) {
    const uint8_t rs = rsOf(w), rt = rtOf(w), rd = rdOf(w), sa = saOf(w);
    auto r3 = [&](Kind k) { return Fields{k, dst(rd), rs, rt, 0, 0}; };
    auto trap = [&](Kind k) { return Fields{k, 0, rs, rt, 0, 0}; };
    switch (fnOf(w)) {
        // A shift left into register 0 has no effect whatever its other fields hold, so the test
        // looks at rd alone.
        case 0x00: return (rd == 0) ? Fields{Nop_} : Fields{Sll_, dst(rd), 0, rt, sa};  // nop, ssnop, ehb
        case 0x02:
            // Bit 21, the lowest bit of rs, turns a logical right shift into a rotate; values of
            // rs above 1 are reserved. The variable forms below use the sa field the same way.
            if (rs == 1) return Fields{Rotr_, dst(rd), 0, rt, sa};
            if (rs == 0) return Fields{Srl_, dst(rd), 0, rt, sa};
            break;
        case 0x03: return Fields{Sra_, dst(rd), 0, rt, sa};
        case 0x04: return r3(Sllv_);
        case 0x06:
            if (sa == 1) return r3(Rotrv_);
            if (sa == 0) return r3(Srlv_);
            break;
        case 0x07: return r3(Srav_);
        case 0x08: return Fields{Jr_, 0, rs};  // jr, jr.hb
        case 0x09: return Fields{Jalr_, dst(rd), rs};
        case 0x0A: return r3(Movz_);
        case 0x0B: return r3(Movn_);
        // The 20-bit code field travels in imm.
        case 0x0C: return Fields{Syscall_, 0, 0, 0, 0, (w >> 6) & 0xFFFFF};
        case 0x0D: return Fields{Break_, 0, 0, 0, 0, (w >> 6) & 0xFFFFF};
        case 0x0F: return Fields{Nop_};  // sync
        case 0x10: return Fields{Mfhi_, dst(rd)};
        case 0x11: return Fields{Mthi_, 0, rs};
        case 0x12: return Fields{Mflo_, dst(rd)};
        case 0x13: return Fields{Mtlo_, 0, rs};
        case 0x18: return trap(Mult_);
        case 0x19: return trap(Multu_);
        case 0x1A: return trap(Div_);
        case 0x1B: return trap(Divu_);
        case 0x20: return r3(Add_);
        case 0x21: return r3(Addu_);
        case 0x22: return r3(Sub_);
        case 0x23: return r3(Subu_);
        case 0x24: return r3(And_);
        case 0x25: return r3(Or_);
        case 0x26: return r3(Xor_);
        case 0x27: return r3(Nor_);
        case 0x2A: return r3(Slt_);
        case 0x2B: return r3(Sltu_);
        case 0x30: return trap(Tge_);
        case 0x31: return trap(Tgeu_);
        case 0x32: return trap(Tlt_);
        case 0x33: return trap(Tltu_);
        case 0x34: return trap(Teq_);
        case 0x36: return trap(Tne_);
        default: break;
    }
    (void)why;
    return Fields{Reserved_};
}

// Branch offsets are kept as the raw signed count of instructions, not multiplied by 4. The
// linking forms name register 31 directly, without dst, since it can never be register 0.
Fields regimm(uint32_t w) {
    const uint8_t rs = rsOf(w);
    const uint32_t off = simm(w);
    switch (rtOf(w)) {
        case 0x00: return Fields{Bltz_, 0, rs, 0, 0, off};
        case 0x01: return Fields{Bgez_, 0, rs, 0, 0, off};
        case 0x02: return Fields{Bltzl_, 0, rs, 0, 0, off};
        case 0x03: return Fields{Bgezl_, 0, rs, 0, 0, off};
        case 0x08: return Fields{Tgei_, 0, rs, 0, 0, simm(w)};
        case 0x09: return Fields{Tgeiu_, 0, rs, 0, 0, simm(w)};
        case 0x0A: return Fields{Tlti_, 0, rs, 0, 0, simm(w)};
        case 0x0B: return Fields{Tltiu_, 0, rs, 0, 0, simm(w)};
        case 0x0C: return Fields{Teqi_, 0, rs, 0, 0, simm(w)};
        case 0x0E: return Fields{Tnei_, 0, rs, 0, 0, simm(w)};
        case 0x10: return Fields{Bltzal_, 31, rs, 0, 0, off};
        case 0x11: return Fields{Bgezal_, 31, rs, 0, 0, off};
        case 0x12: return Fields{Bltzall_, 31, rs, 0, 0, off};
        case 0x13: return Fields{Bgezall_, 31, rs, 0, 0, off};
        case 0x1F: return Fields{Nop_};  // synci: no caches to synchronise
        default: return Fields{Reserved_};
    }
}

// Encodings that are valid but not modelled become Stop_ with a reason in why, while unknown ones
// become Reserved_. The reason is written only if why is not null, because readsOnly passes null.
Fields cop0(uint32_t w, std::string* why) {
    const uint8_t rt = rtOf(w), rd = rdOf(w);
    switch (rsOf(w)) {
        // The CP0 register number goes into sa and the select into imm, leaving s and t for
        // general registers.
        case 0x00: return Fields{Mfc0_, dst(rt), 0, 0, rd, w & 7};
        case 0x04: return Fields{Mtc0_, 0, 0, rt, rd, w & 7};
        case 0x0A: return Fields{Rdpgpr_, dst(rd), 0, rt};
        case 0x0B:
            // The whole low half is compared. 0x6000 is rd = 12, the Status register, with the
            // other bits zero, and bit 5 separates ei from di.
            if ((w & 0xFFFF) == 0x6000) return Fields{Di_, dst(rt)};
            if ((w & 0xFFFF) == 0x6020) return Fields{Ei_, dst(rt)};
            return Fields{Reserved_};
        case 0x0E: return Fields{Wrpgpr_, dst(rd), 0, rt};
        default: break;
    }
    // Bit 25 marks the operations picked by the function field. The rs values handled above are
    // below 16, so they never have this bit.
    if (w & (1u << 25)) {
        switch (fnOf(w)) {
            case 0x18: return Fields{Eret_};
            case 0x20: return Fields{Wait_};
            case 0x1F:
                if (why) *why = "deret (debug mode is not modelled)";
                return Fields{Stop_};
            case 0x01:
            case 0x02:
            case 0x06:
            case 0x08:
                if (why) *why = "a TLB instruction (the core has a fixed mapping)";
                return Fields{Stop_};
            default: break;
        }
    }
    return Fields{Reserved_};
}

// Only mul, clz and clo name a general destination here; the accumulating forms pass their two
// sources and leave d at 0.
Fields special2(uint32_t w, std::string* why) {
    const uint8_t rs = rsOf(w), rt = rtOf(w), rd = rdOf(w);
    switch (fnOf(w)) {
        case 0x00: return Fields{Madd_, 0, rs, rt};
        case 0x01: return Fields{Maddu_, 0, rs, rt};
        case 0x02: return Fields{Mul_, dst(rd), rs, rt};
        case 0x04: return Fields{Msub_, 0, rs, rt};
        case 0x05: return Fields{Msubu_, 0, rs, rt};
        case 0x20: return Fields{Clz_, dst(rd), rs};
        case 0x21: return Fields{Clo_, dst(rd), rs};
        case 0x3F:
            if (why) *why = "sdbbp (debug mode is not modelled)";
            return Fields{Stop_};
        default: return Fields{Reserved_};
    }
}

Fields special3(uint32_t w) {
    const uint8_t rs = rsOf(w), rt = rtOf(w), rd = rdOf(w), sa = saOf(w);
    switch (fnOf(w)) {
        case 0x00: {  // ext: rd holds size - 1, sa the position
            // With rd 7 and sa 8 the field is 8 bits wide, bits 15:8, and the mask is 0xFF. With
            // rd 7 and sa 28 it would end at bit 36, so the word is reserved.
            const uint32_t size = rd + 1u;
            if (sa + size > 32) return Fields{Reserved_};
            // A size of 32 gets its mask spelled out because shifting a 32-bit 1 by 32 is
            // undefined in C++.
            return Fields{Ext_, dst(rt), rs, 0, sa, size == 32 ? 0xFFFFFFFFu : (1u << size) - 1};
        }
        case 0x04: {  // ins: rd holds the most significant bit
            // The top bit may not lie below the bottom one; without this test the unsigned
            // subtraction would wrap. With rd 15 and sa 8 the size is 8 and the mask 0xFF.
            if (rd < sa) return Fields{Reserved_};
            const uint32_t size = rd - sa + 1u;
            // rt is both destination and source, since the bits outside the inserted field keep
            // their old value.
            return Fields{Ins_, dst(rt), rs, rt, sa, size == 32 ? 0xFFFFFFFFu : (1u << size) - 1};
        }
        case 0x20:
            switch (sa) {
                case 0x02: return Fields{Wsbh_, dst(rd), 0, rt};
                case 0x10: return Fields{Seb_, dst(rd), 0, rt};
                case 0x18: return Fields{Seh_, dst(rd), 0, rt};
                default: return Fields{Reserved_};
            }
        // The hardware register number is carried in sa, as for mfc0.
        case 0x3B: return Fields{Rdhwr_, dst(rt), 0, 0, rd};
        default: return Fields{Reserved_};
    }
}

// Dispatches on the major opcode and hands the grouped opcodes to the helpers above. It looks at
// the word alone; the delay slot rule is applied afterwards by decodeWord.
Fields decodeFields(uint32_t w, std::string* why) {
    const uint8_t rs = rsOf(w), rt = rtOf(w);
    const uint32_t off = simm(w);
    // A load passes rt as t as well as d, because lwl and lwr merge memory bytes into the old
    // register value.
    auto load = [&](Kind k) { return Fields{k, dst(rt), rs, rt, 0, simm(w)}; };
    auto store = [&](Kind k) { return Fields{k, 0, rs, rt, 0, simm(w)}; };
    // The number of the missing coprocessor goes into sa, and floating-point loads and stores
    // further down use the same path as the cop1 opcodes.
    auto cop = [&](uint8_t n) { return Fields{CopUnusable_, 0, 0, 0, n}; };
    switch (opOf(w)) {
        case kSpecial: return special(w, why);
        case kRegimm: return regimm(w);
        // The 26-bit target is left unshifted. It cannot be completed here, since the upper
        // address bits come from the program counter.
        case kJ: return Fields{J_, 0, 0, 0, 0, w & 0x03FFFFFF};
        case kJal: return Fields{Jal_, 31, 0, 0, 0, w & 0x03FFFFFF};
        case kBeq: return Fields{Beq_, 0, rs, rt, 0, off};
        case kBne: return Fields{Bne_, 0, rs, rt, 0, off};
        // These compare against zero and have no second register, so a nonzero rt is an undefined
        // encoding.
        case kBlez: return rt ? Fields{Reserved_} : Fields{Blez_, 0, rs, 0, 0, off};
        case kBgtz: return rt ? Fields{Reserved_} : Fields{Bgtz_, 0, rs, 0, 0, off};
        case 0x08: return Fields{Addi_, dst(rt), rs, 0, 0, simm(w)};
        case 0x09: return Fields{Addiu_, dst(rt), rs, 0, 0, simm(w)};
        case 0x0A: return Fields{Slti_, dst(rt), rs, 0, 0, simm(w)};
        // The immediate is sign extended although the comparison is unsigned, so 0xFFFF stands for
        // 0xFFFFFFFF. The logical immediates below are zero extended instead.
        case 0x0B: return Fields{Sltiu_, dst(rt), rs, 0, 0, simm(w)};
        case 0x0C: return Fields{Andi_, dst(rt), rs, 0, 0, zimm(w)};
        case 0x0D: return Fields{Ori_, dst(rt), rs, 0, 0, zimm(w)};
        case 0x0E: return Fields{Xori_, dst(rt), rs, 0, 0, zimm(w)};
        // The shift is done once at decoding: lui with 0x9D00 carries 0x9D000000 in imm.
        case 0x0F: return Fields{Lui_, dst(rt), 0, 0, 0, zimm(w) << 16};
        case kCop0: return cop0(w, why);
        case kCop1:
        case kCop1x: return cop(1);
        case kCop2: return cop(2);
        case kBeql: return Fields{Beql_, 0, rs, rt, 0, off};
        case kBnel: return Fields{Bnel_, 0, rs, rt, 0, off};
        case kBlezl: return rt ? Fields{Reserved_} : Fields{Blezl_, 0, rs, 0, 0, off};
        case kBgtzl: return rt ? Fields{Reserved_} : Fields{Bgtzl_, 0, rs, 0, 0, off};
        case kSpecial2: return special2(w, why);
        case kJalx:
            if (why) *why = "jalx (the MIPS16e mode is not modelled)";
            return Fields{Stop_};
        case kSpecial3: return special3(w);
        case 0x20: return load(Lb_);
        case 0x21: return load(Lh_);
        case 0x22: return load(Lwl_);
        case 0x23: return load(Lw_);
        case 0x24: return load(Lbu_);
        case 0x25: return load(Lhu_);
        case 0x26: return load(Lwr_);
        case 0x28: return store(Sb_);
        case 0x29: return store(Sh_);
        case 0x2A: return store(Swl_);
        case 0x2B: return store(Sw_);
        case 0x2E: return store(Swr_);
        case 0x2F: return Fields{Nop_};  // cache: the core has none
        case 0x30: return load(Ll_);
        case 0x31:
        case 0x35:
        case 0x39:
        case 0x3D: return cop(1);  // lwc1 ldc1 swc1 sdc1
        case 0x32:
        case 0x36:
        case 0x3A:
        case 0x3E: return cop(2);        // lwc2 ldc2 swc2 sdc2
        case 0x33: return Fields{Nop_};  // pref
        // sc reads rt as the value to store and then overwrites it with the success flag, so it
        // needs both t and d.
        case 0x38: return Fields{Sc_, dst(rt), rs, rt, 0, simm(w)};
        default: return Fields{Reserved_};
    }
}

}  // namespace

const char* kindName(unsigned kind) { return kind < kKinds ? kNames[kind] : "?"; }

// Works on the raw word, without a full decode. In the regimm group the rt ranges 0 to 3 and 0x10
// to 0x13 are the branches; the conditional traps and synci lie outside them. A new branch
// encoding must be added here as well as in the decoder, or decodeWord would accept it in a delay
// slot.
bool isBranch(uint32_t w) {
    switch (opOf(w)) {
        case kSpecial: return fnOf(w) == 0x08 || fnOf(w) == 0x09;
        case kRegimm: {
            const uint32_t rt = rtOf(w);
            return rt <= 3 || (rt >= 0x10 && rt <= 0x13);
        }
        case kJ:
        case kJal:
        case kBeq:
        case kBne:
        case kBlez:
        case kBgtz:
        case kBeql:
        case kBnel:
        case kBlezl:
        case kBgtzl:
        case kJalx: return true;
        default: return false;
    }
}

// These instructions can change what interruptReady depends on, redirect the program counter, or
// suspend execution.
bool endsRun(uint32_t w) {
    if (opOf(w) != kCop0) return false;
    const uint32_t rs = rsOf(w);
    if (rs == 0x04 || rs == 0x0B) return true;                        // mtc0, di/ei
    return (w & (1u << 25)) && (fnOf(w) == 0x18 || fnOf(w) == 0x20);  // eret, wait
}

// An allow list: a kind not named here counts as having other effects. Left out are stores, ll and
// sc, the trapping add and subtract, everything touching hi and lo, CP0 access, jumps and linking
// branches. Loads are in the list, so true does not mean that memory is left unread.
bool readsOnly(uint32_t w) {
    const Fields f = decodeFields(w, nullptr);
    switch (f.k) {
        case Nop_:
        case Sll_:
        case Srl_:
        case Sra_:
        case Rotr_:
        case Sllv_:
        case Srlv_:
        case Srav_:
        case Rotrv_:
        case Movz_:
        case Movn_:
        case Addu_:
        case Subu_:
        case And_:
        case Or_:
        case Xor_:
        case Nor_:
        case Slt_:
        case Sltu_:
        case Addiu_:
        case Slti_:
        case Sltiu_:
        case Andi_:
        case Ori_:
        case Xori_:
        case Lui_:
        case Clz_:
        case Clo_:
        case Ext_:
        case Ins_:
        case Wsbh_:
        case Seb_:
        case Seh_:
        case Lb_:
        case Lh_:
        case Lw_:
        case Lbu_:
        case Lhu_:
        case Lwl_:
        case Lwr_:
        case Beq_:
        case Bne_:
        case Blez_:
        case Bgtz_:
        case Bltz_:
        case Bgez_:
        case Beql_:
        case Bnel_:
        case Blezl_:
        case Bgtzl_:
        case Bltzl_:
        case Bgezl_: return true;
        default: return false;
    }
}

// The distance in instructions, not bytes: 0xFFFF gives -1.
int32_t branchOffset(uint32_t w) { return static_cast<int16_t>(w & 0xFFFF); }

// Overwrites each decoded field of o, so an Op can be reused. The unsupported string is set only
// when the result is Stop_ and is otherwise left as it was; the pointer may be null.
void decodeWord(uint32_t w, Op& o, bool afterBranch, std::string* unsupported) {
    std::string why;
    Fields f = decodeFields(w, &why);
    // This overrides whatever the word decoded to, including its operands.
    if (afterBranch && isBranch(w)) {
        f = Fields{Stop_};
        why = "a branch in a delay slot";
    }
    // Kinds are stored doubled, so the value written here is even and must be halved to index
    // kNames.
    o.k = static_cast<uint16_t>(f.k * 2);
    o.d = f.d;
    o.s = f.s;
    o.t = f.t;
    o.sa = f.sa;
    o.imm = f.imm;
    // takeException reads this flag to move EPC back to the branch.
    o.flags = afterBranch ? kDelaySlot : 0;
    o.far = 0;
    if (unsupported && f.k == Stop_) *unsupported = why;
}

}  // namespace m4k
