/*
 * Interprets the few MIPS instructions a small test program needs, over RAM and flash held in
 * vectors. The constructor copies the ELF's segments there and sets the entry point. After that
 * run() repeats step(), which may take a timer interrupt, fetches a word, offers it to the
 * observer and then executes it. The pair pc_ and next_ models the branch delay slot, and the low
 * four bits of srsctl_ pick the register set in use. Executed code throws on an unmapped address,
 * while peek() and poke() return false.
 */
#include "fake_core.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cstring>

#include "mips_insn.h"
#include "symbols.h"

namespace fake {

using namespace debug;

Core::Core(const std::string& path) {
    elf_version(EV_CURRENT);
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
    size_t n = 0;
    elf_getphdrnum(elf, &n);
    std::vector<char> file(size_t(lseek(fd, 0, SEEK_END)));
    (void)!pread(fd, file.data(), file.size(), 0);
    for (size_t i = 0; i < n; ++i) {
        GElf_Phdr ph;
        gelf_getphdr(elf, int(i), &ph);
        if (ph.p_type != PT_LOAD || !(ph.p_flags & (PF_X | PF_W))) continue;
        // The range is checked with p_memsz but only p_filesz bytes are copied below, so the
        // remainder keeps the zeros the vectors start with.
        uint8_t* dst = at(uint32_t(ph.p_vaddr), ph.p_memsz);
        if (!dst) throw std::runtime_error("segment outside the fake's memory");
        std::memcpy(dst, file.data() + ph.p_offset, ph.p_filesz);
    }
    GElf_Ehdr eh;
    gelf_getehdr(elf, &eh);
    pc_ = uint32_t(eh.e_entry);
    next_ = pc_ + 4;
    elf_end(elf);
    close(fd);
}

uint8_t* Core::at(uint32_t addr, size_t len) {
    uint32_t p = physical(addr);
    // The whole range must fit: physical 0x7FFE with length 4 would end at 0x8002, past the 0x8000
    // bytes of RAM, and gives null.
    if (p + len <= ram_.size()) return &ram_[p];
    if (p >= 0x1D000000 && p + len <= 0x1D000000 + flash_.size()) return &flash_[p - 0x1D000000];
    return nullptr;
}

uint32_t Core::load(uint32_t addr) {
    if (addr == kDevice) return ++deviceReads;
    uint8_t* p = at(addr, 4);
    if (!p) throw std::runtime_error("fake core: load from " + std::to_string(addr));
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void Core::store(uint32_t addr, uint32_t value) {
    uint8_t* p = at(addr, 4);
    if (!p) throw std::runtime_error("fake core: store to " + std::to_string(addr));
    std::memcpy(p, &value, 4);
}

uint32_t Core::reg(int n) {
    int set = int(srsctl_ & 15);
    if (n < 32) return n ? gpr_[size_t(set)][size_t(n)] : 0;
    switch (n) {
        case kStatus: return status_;
        case kLo: return lo_;
        case kHi: return hi_;
        case kCause: return cause_;
        case kPc: return pc_;
        case kEpc: return epc_;
        // Bit 26 is added only in the value reported; srsctl_ itself holds just the current and
        // previous set numbers.
        case kSrsCtl: return srsctl_ | 1u << 26;  // one shadow set
        case kEBase: return 0x9D001000;
        case kPrId: return 0x00018765;
        default: return 0;
    }
}

void Core::setReg(int n, uint32_t v) {
    int set = int(srsctl_ & 15);
    if (n > 0 && n < 32) gpr_[size_t(set)][size_t(n)] = v;
    // Both move together, which drops a jump still waiting in its delay slot.
    if (n == kPc) pc_ = v, next_ = v + 4;
    if (n == kStatus) status_ = v;
    if (n == kLo) lo_ = v;
    if (n == kHi) hi_ = v;
    if (n == kEpc) epc_ = v;
}

bool Core::shadowReg(int set, int n, uint32_t& value) {
    if (set < 0 || set > 1 || n < 0 || n > 31) return false;
    value = n ? gpr_[size_t(set)][size_t(n)] : 0;
    return true;
}

bool Core::peek(uint32_t addr, uint8_t* out, size_t len) {
    if (addr >= kDevice && addr + len <= kDevice + 4) {  // a peek does not count as a read
        uint32_t v = deviceReads;
        std::memcpy(out, reinterpret_cast<uint8_t*>(&v) + (addr - kDevice), len);
        return true;
    }
    uint8_t* p = at(addr, len);
    if (!p) return false;
    std::memcpy(out, p, len);
    return true;
}

bool Core::poke(uint32_t addr, const uint8_t* data, size_t len) {
    uint8_t* p = at(addr, len);
    if (!p) return false;
    std::memcpy(p, data, len);
    return true;
}

void Core::run(uint64_t count) {
    // A step the observer cuts short leaves `executed` alone, so it does not use up the count.
    for (uint64_t end = executed + count; executed < end;) step();
}

void Core::step() {
    // An interrupt between instructions, never before a delay slot.
    bool inSlot = next_ != pc_ + 4;
    // The counter advances even while interrupts are masked, so a tick that falls due then is
    // taken at the first boundary that allows it.
    if (tickEvery && ++sinceTick_ >= tickEvery && (status_ & 3) == 1 && !inSlot) {
        sinceTick_ = 0;
        // Reported before any state changes, so the observer still sees the interrupted pc and
        // register set.
        if (observer) observer->exception(kExcInt, 0x9D001200);
        epc_ = pc_;
        status_ |= 2;
        srsctl_ = (srsctl_ & 15) << 6 | 1;  // PSS = CSS, CSS = 1
        pc_ = 0x9D001200;
        next_ = pc_ + 4;
        cycles_ += 5;
    }
    uint32_t w = load(pc_);
    if (observer && observer->instruction(pc_, w)) return;  // state changed: fetch again
    // Bound only after a possible interrupt entry, so the handler's first instruction already uses
    // set 1.
    auto& r = gpr_[srsctl_ & 15];
    uint32_t rs = w >> 21 & 31, rt = w >> 16 & 31, rd = w >> 11 & 31;
    uint32_t imm = w & 0xFFFF, simm = uint32_t(int32_t(int16_t(imm)));
    uint32_t pc = pc_, target = next_ + 4;  // without a jump: the instruction after the next
    auto set = [&](uint32_t n, uint32_t v) {
        if (n) r[n] = v;
    };
    switch (w >> 26) {
        case 0:
            switch (w & 63) {
                case 0: set(rd, r[rt] << (w >> 6 & 31)); break;
                // Only `target` changes: the instruction at next_ still runs first, as the delay
                // slot.
                case 8: target = r[rs]; break;
                case 0x21: set(rd, r[rs] + r[rt]); break;
                default: throw std::runtime_error("fake core: no such instruction at " + std::to_string(pc));
            }
            break;
        // The top four bits come from the delay slot's address: field 0x3400011 shifted gives
        // 0x0D000044, and with 0x90000000 the target is 0x9D000044.
        case 2: target = (next_ & 0xF0000000) | (w & 0x3FFFFFF) << 2; break;
        case 3:
            set(31, pc + 8);
            target = (next_ & 0xF0000000) | (w & 0x3FFFFFF) << 2;
            break;
        case 9: set(rt, r[rs] + simm); break;
        case 13: set(rt, r[rs] | imm); break;
        case 15: set(rt, imm << 16); break;
        case 16:
            // eret has no delay slot, so it sets pc_ and next_ itself and returns before the
            // shared advance below.
            if (w == insn::kEret) {
                status_ &= ~2u;
                srsctl_ = (srsctl_ >> 6) & 15;
                pc_ = epc_;
                next_ = pc_ + 4;
                ++cycles_, ++executed;
                return;
            }
            if (rs == 0 && rd == 12)
                set(rt, status_);
            else if (rs == 4 && rd == 12)
                status_ = r[rt];
            else
                throw std::runtime_error("fake core: no such CP0 access");
            break;
        case 0x23: set(rt, load(r[rs] + simm)); break;
        case 0x2B: store(r[rs] + simm, r[rt]); break;
        default: throw std::runtime_error("fake core: no such instruction at " + std::to_string(pc));
    }
    pc_ = next_;
    next_ = target;
    ++cycles_, ++executed;
    if ((w >> 26) == 0x23 || (w >> 26) == 0x2B) ++cycles_;  // memory takes a cycle more
}

}  // namespace fake
