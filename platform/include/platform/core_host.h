// Core operations of the simulated chip.
#pragma once
#include <stdint.h>

namespace platform {
uint32_t hostPhysAddr(const volatile void* p);
void hostIdle();
uint32_t hostDisableInterrupts();
void hostRestoreInterrupts(uint32_t status);
void hostEnableInterrupts();
void hostSetKseg0Cacheable();
[[noreturn]] void hostExceptionHalt(unsigned int cause, unsigned int status);
}  // namespace platform

inline uint32_t physAddr(const volatile void* p) { return platform::hostPhysAddr(p); }
inline void idleHook() { platform::hostIdle(); }
inline uint32_t coreDisableInterrupts() { return platform::hostDisableInterrupts(); }
inline void coreRestoreInterrupts(uint32_t s) { platform::hostRestoreInterrupts(s); }
inline void coreEnableInterrupts() { platform::hostEnableInterrupts(); }
inline void coreSetKseg0Cacheable() { platform::hostSetKseg0Cacheable(); }
inline void exceptionHalt(unsigned int c, unsigned int s) { platform::hostExceptionHalt(c, s); }

// The simulated core gives a handler the level of its vector's priority; a priority 7
// handler can then not be interrupted, a priority 4 one lets priority 7 in.
#define ISR_SHADOW_MASKED
#define ISR_NESTING

// The simulated chip reads these words at reset (peripheral bus divider from word 1).
#define BOOT_CONFIG_WORD(n, value) extern "C" const uint32_t devcfg##n = (value)
