#include "core_target.h"

namespace debug {

namespace {

const Cp0Id* cp0Of(int n) {
    for (const Cp0Id& c : kCp0Regs)
        if (c.reg == n) return &c;
    return nullptr;
}

// KSEG0 and KSEG1 map to physical memory; the rest (user and kernel mapped segments) has no
// memory on this chip without a TLB.
bool translate(uint32_t addr, uint32_t& phys) {
    if (addr < 0x80000000u || addr >= 0xC0000000u) return false;
    phys = physical(addr);
    return true;
}

}  // namespace

void CoreTarget::observe(Observer* o) {
    observer_ = o;
    core_.watcher = o ? static_cast<m4k::Watcher*>(this) : nullptr;
}

uint32_t CoreTarget::reg(int n) {
    if (n >= 0 && n < 32) return core_.reg(n);
    if (n == kLo) return core_.lo;
    if (n == kHi) return core_.hi;
    if (n == kPc) return core_.pc();
    if (const Cp0Id* c = cp0Of(n)) return core_.cp0(c->number, c->select);
    return 0;
}

void CoreTarget::setReg(int n, uint32_t v) {
    if (n > 0 && n < 32)
        core_.setReg(n, v);
    else if (n == kLo)
        core_.lo = v;
    else if (n == kHi)
        core_.hi = v;
    else if (n == kPc)
        core_.setPc(v);
    else if (const Cp0Id* c = cp0Of(n))
        core_.setCp0(c->number, c->select, v);
}

bool CoreTarget::shadowReg(int set, int n, uint32_t& value) {
    if (set < 0 || set >= m4k::Core::kSets || n < 0 || n > 31) return false;
    value = n ? core_.shadowReg(set, n) : 0;
    return true;
}

bool CoreTarget::peek(uint32_t addr, uint8_t* out, size_t len) {
    for (size_t i = 0; i < len;) {
        uint32_t phys;
        if (!translate(addr + uint32_t(i), phys)) return false;
        if (isRegisterSpace(phys)) {  // word by word, through the devices' peek
            uint32_t base = phys & ~3u, word;
            if (!peekRegister || !peekRegister(base, word)) return false;
            for (; i < len && (physical(addr + uint32_t(i)) & ~3u) == base; ++i)
                out[i] = uint8_t(word >> (8 * (physical(addr + uint32_t(i)) & 3)));
            continue;
        }
        // Memory: as far as it goes in one piece, else byte by byte to find where it ends.
        if (core_.peek(phys, out + i, len - i)) return true;
        if (!core_.peek(phys, out + i, 1)) return false;
        ++i;
    }
    return true;
}

bool CoreTarget::poke(uint32_t addr, const uint8_t* data, size_t len) {
    for (size_t i = 0; i < len;) {
        uint32_t phys;
        if (!translate(addr + uint32_t(i), phys)) return false;
        if (isRegisterSpace(phys)) {  // a whole register: read it, change the bytes, write it
            uint32_t base = phys & ~3u, word;
            if (!peekRegister || !writeRegister || !peekRegister(base, word)) return false;
            for (; i < len && (physical(addr + uint32_t(i)) & ~3u) == base; ++i) {
                unsigned shift = 8 * (physical(addr + uint32_t(i)) & 3);
                word = (word & ~(0xFFu << shift)) | uint32_t(data[i]) << shift;
            }
            if (!writeRegister(base, word)) return false;
            continue;
        }
        if (core_.poke(phys, data + i, len - i)) return true;
        if (!core_.poke(phys, data + i, 1)) return false;
        ++i;
    }
    return true;
}

}  // namespace debug
