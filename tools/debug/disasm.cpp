/*
 * Turns single instruction words into text by driving libopcodes through callbacks. A call stores
 * the word and its address in Impl; the library fetches the word through readMemory() and delivers
 * its output in pieces to the printing callbacks, which collect them in one string. That state
 * belongs to the object, so calls on the same one must not overlap.
 */
#include "disasm.h"

// bfd.h insists on knowing the package it is built into.
#define PACKAGE "quorrela"
#define PACKAGE_VERSION "1"
#include <dis-asm.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "symbols.h"

namespace debug {

struct Disassembler::Impl {
    disassemble_info info{};
    disassembler_ftype decode = nullptr;
    const Symbols* symbols = nullptr;
    std::string out;
    uint8_t word[4] = {};
    uint32_t pc = 0;

    static int print(void* self, const char* fmt, ...) ATTRIBUTE_PRINTF_2 {
        va_list a;
        va_start(a, fmt);
        int n = append(static_cast<Impl*>(self), fmt, a);
        va_end(a);
        return n;
    }
    static int printStyled(void* self, enum disassembler_style, const char* fmt, ...) ATTRIBUTE_PRINTF_3 {
        va_list a;
        va_start(a, fmt);
        int n = append(static_cast<Impl*>(self), fmt, a);
        va_end(a);
        return n;
    }
    // A piece longer than 255 characters is cut to fit buf; the return value is still the full
    // length, as with printf.
    static int append(Impl* self, const char* fmt, va_list a) {
        char buf[256];
        int n = std::vsnprintf(buf, sizeof buf, fmt, a);
        self->out += buf;
        return n;
    }
    static int readMemory(bfd_vma addr, bfd_byte* to, unsigned int len, disassemble_info* info) {
        auto* self = static_cast<Impl*>(info->application_data);
        // Unsigned, so an address below pc wraps to a large offset and is refused. Testing off > 4
        // first keeps 4 - off from wrapping; four bytes at pc + 2 fail, since 4 > 2.
        uint32_t off = uint32_t(addr) - self->pc;
        if (off > 4 || len > 4 - off) return -1;
        std::memcpy(to, self->word + off, len);
        return 0;
    }
    static void printAddress(bfd_vma addr, disassemble_info* info) {
        auto* self = static_cast<Impl*>(info->application_data);
        char buf[16];
        std::snprintf(buf, sizeof buf, "%08x", uint32_t(addr));
        self->out += buf;
        if (self->symbols) {
            int f = self->symbols->find(uint32_t(addr));
            if (f >= 0) {
                const Function& fn = (*self->symbols)[f];
                self->out += " <" + fn.name;
                // Function starts are physical, so the address is converted before the comparison:
                // 0x9D000120 in a function that starts at 0x1D000110 gets "+0x10".
                if (physical(uint32_t(addr)) != fn.start)
                    self->out += "+0x" + [&] {
                        char o[12];
                        std::snprintf(o, sizeof o, "%x", physical(uint32_t(addr)) - fn.start);
                        return std::string(o);
                    }();
                self->out += ">";
            }
        }
    }
};

Disassembler::Disassembler(const Symbols* symbols) : impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    d.symbols = symbols;
    // This call fills in defaults, so the fields are set after it; disassemble_init_for_target()
    // goes by the architecture and must follow them. info keeps pointers to d, which stay valid
    // because Impl lives on the heap.
    init_disassemble_info(&d.info, &d, Impl::print, Impl::printStyled);
    d.info.arch = bfd_arch_mips;
    d.info.mach = bfd_mach_mipsisa32r2;
    d.info.endian = BFD_ENDIAN_LITTLE;
    d.info.read_memory_func = Impl::readMemory;
    d.info.print_address_func = Impl::printAddress;
    d.info.application_data = &d;
    d.info.disassembler_options = "cp0-names=mips32r2,hwr-names=mips32r2";
    disassemble_init_for_target(&d.info);
    d.decode = disassembler(bfd_arch_mips, false, bfd_mach_mipsisa32r2, nullptr);
}

// Defined here, where Impl is complete, as unique_ptr needs to delete it.
Disassembler::~Disassembler() = default;

std::string Disassembler::operator()(uint32_t pc, uint32_t insn) {
    Impl& d = *impl_;
    d.out.clear();
    d.pc = pc;
    for (int i = 0; i < 4; ++i) d.word[i] = uint8_t(insn >> (8 * i));  // little endian, as the chip
    d.info.buffer_vma = pc;
    // decode returns the number of bytes it used; without a MIPS decoder, or when it fails, the
    // raw word is printed instead.
    if (!d.decode || d.decode(pc, &d.info) <= 0)
        return ".word\t0x" + [&] {
            char b[12];
            std::snprintf(b, sizeof b, "%08x", insn);
            return std::string(b);
        }();
    return d.out;
}

}  // namespace debug
