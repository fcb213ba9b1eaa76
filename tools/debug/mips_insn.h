// What the tools need to know of a MIPS32 instruction word without executing it: whether it
// calls, returns or has a delay slot, the data it accesses, and the register it writes.
#pragma once
#include <cstdint>

namespace debug::insn {

constexpr uint32_t op(uint32_t w) { return w >> 26; }
constexpr uint32_t rs(uint32_t w) { return (w >> 21) & 31; }
constexpr uint32_t rt(uint32_t w) { return (w >> 16) & 31; }
constexpr uint32_t rd(uint32_t w) { return (w >> 11) & 31; }
constexpr uint32_t funct(uint32_t w) { return w & 63; }
constexpr int32_t simm(uint32_t w) { return int16_t(w & 0xFFFF); }

enum Op : uint32_t { kSpecial = 0, kRegImm = 1, kJ = 2, kJal = 3, kCop0 = 16, kSpecial2 = 28, kSpecial3 = 31 };
constexpr uint32_t kEret = 0x42000018;

// jal, jalr (also jalr.hb), and the linking REGIMM branches bltzal, bgezal and their
// likely forms (bal is bgezal $zero).
constexpr bool isCall(uint32_t w) {
    return op(w) == kJal || (op(w) == kSpecial && funct(w) == 9) || (op(w) == kRegImm && (rt(w) & 0x1C) == 0x10);
}
// jr $ra (also jr.hb $ra).
constexpr bool isReturn(uint32_t w) { return op(w) == kSpecial && funct(w) == 8 && rs(w) == 31; }

// Every jump and branch: the instruction after it is its delay slot.
constexpr bool hasDelaySlot(uint32_t w) {
    switch (op(w)) {
        case kSpecial: return funct(w) == 8 || funct(w) == 9;
        case kRegImm: {
            uint32_t r = rt(w);
            return r <= 3 || (r >= 0x10 && r <= 0x13);
        }
        case kJ:
        case kJal:
        case 4:
        case 5:
        case 6:
        case 7:  // beq bne blez bgtz
        case 20:
        case 21:
        case 22:
        case 23:  // their likely forms
            return true;
        default: return false;
    }
}

// A load or store: its base register, offset and width; partial-word forms (lwl, lwr, swl,
// swr) are taken as touching their whole aligned word.
struct Access {
    bool load = false, store = false;
    int base = 0;
    int32_t offset = 0;
    uint32_t width = 0;
    bool wholeWord = false;
};
constexpr Access accessOf(uint32_t w) {
    Access a;
    uint32_t o = op(w);
    if ((o >= 0x20 && o <= 0x26) || o == 0x30)
        a.load = true;  // lb lh lwl lw lbu lhu lwr, ll
    else if ((o >= 0x28 && o <= 0x2B) || o == 0x2E || o == 0x38)
        a.store = true;  // sb sh swl sw, swr, sc
    else
        return a;
    a.base = int(rs(w));
    a.offset = simm(w);
    switch (o) {
        case 0x20:
        case 0x24:
        case 0x28: a.width = 1; break;
        case 0x21:
        case 0x25:
        case 0x29: a.width = 2; break;
        case 0x22:
        case 0x26:
        case 0x2A:
        case 0x2E: a.width = 4, a.wholeWord = true; break;
        default: a.width = 4; break;
    }
    return a;
}

// Where an instruction's result goes, for the trace: a general register, HI and LO, or none.
enum : int { kNoDest = -1, kHiLo = -2 };
constexpr int destOf(uint32_t w) {
    switch (op(w)) {
        case kSpecial:
            switch (funct(w)) {
                case 0x08:
                case 0x0C:
                case 0x0D:
                case 0x0F: return kNoDest;  // jr syscall break sync
                case 0x11:
                case 0x13:
                case 0x18:
                case 0x19:
                case 0x1A:
                case 0x1B:  // mthi mtlo mult(u) div(u)
                    return kHiLo;
                case 0x01:
                case 0x05: return kNoDest;  // movci (FPU), reserved
                default:
                    if (funct(w) >= 0x30) return kNoDest;  // the traps
                    return int(rd(w)) ? int(rd(w)) : kNoDest;
            }
        case kRegImm: return (rt(w) & 0x1C) == 0x10 ? 31 : kNoDest;
        case kJal: return 31;
        case kCop0:
            if (rs(w) == 0 || rs(w) == 0x0B) return int(rt(w)) ? int(rt(w)) : kNoDest;  // mfc0, di/ei
            if (rs(w) == 0x0A) return int(rd(w)) ? int(rd(w)) : kNoDest;                // rdpgpr
            return kNoDest;
        case kSpecial2:
            if (funct(w) == 2 || funct(w) == 0x20 || funct(w) == 0x21) return int(rd(w)) ? int(rd(w)) : kNoDest;
            return funct(w) <= 5 ? kHiLo : kNoDest;  // madd maddu mult... msub msubu
        case kSpecial3:
            if (funct(w) == 0x20) return int(rd(w)) ? int(rd(w)) : kNoDest;  // seb seh wsbh
            if (funct(w) == 0 || funct(w) == 4 || funct(w) == 0x3B) return int(rt(w)) ? int(rt(w)) : kNoDest;
            return kNoDest;
        default: {
            uint32_t o = op(w);
            bool writesRt = (o >= 8 && o <= 15) || (o >= 0x20 && o <= 0x26) || o == 0x30 || o == 0x38;
            return writesRt && rt(w) ? int(rt(w)) : kNoDest;
        }
    }
}

}  // namespace debug::insn
