// What a register is. On the chip: a volatile word at its address (linker symbols made
// from sfr_map.h). On the host: an object whose reads and writes drive the simulated chip.
#pragma once
#include <stdint.h>

#if defined(QUORRELA_CHIP)

#define SFR(name, addr) extern "C" volatile uint32_t name, name##CLR, name##SET, name##INV;
#define SFR_PLAIN(name, addr) extern "C" volatile uint32_t name;
#include "platform/sfr_map.h"
#undef SFR
#undef SFR_PLAIN

// The register `offset` bytes above `reg` (the same register of another channel).
#define SFR_AT(reg, offset) (*(volatile uint32_t*)((uintptr_t) & (reg) + (offset)))

#else

namespace platform {
uint32_t sfrRead(uint32_t addr);
void sfrWrite(uint32_t addr, uint32_t value);

// A register of the simulated chip. Every access goes through the simulated bus, costs
// time and may let a pending interrupt in, as on the chip. A read whose value is dropped
// must say so with a conversion, `(void)(uint32_t)REG;`: a bare `(void)REG;` reads nothing.
// Its operators are the chip's load and store instructions, not calls: they are not charged
// as firmware functions.
#define SFR_OP __attribute__((no_instrument_function))
struct Sfr {
    uint32_t addr;
    SFR_OP operator uint32_t() const { return sfrRead(addr); }
    SFR_OP const Sfr& operator=(uint32_t v) const {
        sfrWrite(addr, v);
        return *this;
    }
    SFR_OP const Sfr& operator=(const Sfr& other) const {
        sfrWrite(addr, uint32_t(other));
        return *this;
    }
    SFR_OP const Sfr& operator|=(uint32_t v) const {
        sfrWrite(addr, sfrRead(addr) | v);
        return *this;
    }
    SFR_OP const Sfr& operator&=(uint32_t v) const {
        sfrWrite(addr, sfrRead(addr) & v);
        return *this;
    }
    SFR_OP const Sfr& operator^=(uint32_t v) const {
        sfrWrite(addr, sfrRead(addr) ^ v);
        return *this;
    }
    // &REG yields the register's chip address, as it would on the chip (DMA targets).
    SFR_OP const volatile void* operator&() const {
        return reinterpret_cast<const volatile void*>(static_cast<uintptr_t>(addr));
    }
};
}  // namespace platform

#define SFR(name, a) \
    inline constexpr ::platform::Sfr name{a}, name##CLR{(a) + 4u}, name##SET{(a) + 8u}, name##INV{(a) + 12u};
#define SFR_PLAIN(name, a) inline constexpr ::platform::Sfr name{a};
#include "platform/sfr_map.h"
#undef SFR
#undef SFR_PLAIN

#define SFR_AT(reg, offset) (::platform::Sfr{(reg).addr + (uint32_t)(offset)})
#undef SFR_OP

#endif
