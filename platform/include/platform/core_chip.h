// Core operations of the chip (MIPS32 M4K, release 2 coprocessor 0).
#pragma once
#include <stdint.h>

#include "platform/fields.h"
#include "platform/sfr.h"

// DMA channels take physical addresses: the virtual one with its segment bits cleared.
inline uint32_t physAddr(const volatile void* p) { return (uint32_t)(uintptr_t)p & 0x1FFFFFFFu; }

// Busy waits just spin on the chip.
inline void idleHook() {}

// Status.IE is bit 0; di returns the Status word from before.
inline uint32_t coreDisableInterrupts() {
    uint32_t status;
    __asm__ volatile("di %0\n\tehb" : "=r"(status) : : "memory");
    return status;
}

// Only the IE bit is restored, so nothing else the caller did to Status is undone.
inline void coreRestoreInterrupts(uint32_t status) {
    if (status & 1u)
        __asm__ volatile("ei\n\tehb" : : : "memory");
    else
        __asm__ volatile("di\n\tehb" : : : "memory");
}

inline void coreEnableInterrupts() { __asm__ volatile("ei\n\tehb" : : : "memory"); }

// Config (CP0 16, select 0) field K0, bits 2:0: 3 makes KSEG0 cacheable, so the flash
// prefetch cache serves the program running there.
inline void coreSetKseg0Cacheable() {
    uint32_t config;
    __asm__ volatile("mfc0 %0, $16, 0" : "=r"(config));
    config = (config & ~7u) | 3u;
    __asm__ volatile("mtc0 %0, $16, 0\n\tehb" : : "r"(config) : "memory");
}

// A halted core does nothing: the handler's loop is the halt.
inline void exceptionHalt(unsigned int, unsigned int) {}

// Arms DMA channel chn (DCHxCON.CHEN, channel n at DCH0 + 0xC0 n). Inline here so that the
// video handler, which calls it on every picture line, makes no call and, running on the
// shadow register set, saves no general register.
inline void DmaChnEnable(int chn) { SFR_AT(DCH0CONSET, (uint32_t)chn * 0xC0u) = CH_EN; }

// Priority 7 has the shadow register set to itself (no general register is saved) and runs
// with interrupts masked. Priority 4 copies the requested level into Status at entry and
// re-enables interrupts, so only a higher level (the video line) can preempt it.
#define ISR_SHADOW_MASKED __attribute__((interrupt, use_shadow_register_set, keep_interrupts_masked))
#define ISR_NESTING __attribute__((interrupt))

// Boot configuration word n (0..2) of the image: each in its own section, which the linker
// script puts at 0xBFC02FFC - 4 n. Word 3 (0xBFC02FF0) is never written and stays erased.
#define BOOT_CONFIG_WORD(n, value) \
    extern "C" __attribute__((section(".devcfg" #n), used)) const uint32_t devcfg##n = (value)
