// The firmware's view of the chip: registers, the peripheral library calls written on them,
// and the few core operations that differ between the chip and the simulated chip.
#pragma once
#include <stdint.h>

#include "platform/sfr.h"

// Peripheral library calls, written on the registers (platform/plib.cpp, shared by both builds).
void SpiChnOpen(int chn, unsigned int config, unsigned int fpbDiv);
void DmaChnOpen(int chn, int chPri, int oFlags);
void DmaChnSetEventControl(int chn, unsigned int flags);
void DmaChnSetTxfer(int chn, const volatile void* src, const volatile void* dst, int srcSize, int dstSize,
                    int cellSize);
void DmaChnSetControl(int chn, unsigned int flags);
void DmaChnEnable(int chn);
unsigned int SYSTEMConfigPerformance(unsigned int sysClock);
void INTEnableSystemMultiVectoredInt(void);

// The two timer interrupt handlers, bound to vectors 8 and 12 by the start-up code.
extern "C" void T2Interrupt(void);
extern "C" void T3Interrupt(void);
// Entered from the general-exception vector with the core's Cause and Status.
extern "C" void _general_exception_handler(unsigned int c, unsigned int s);

// Each machine supplies:
//   uint32_t physAddr(const volatile void*)  the physical address a DMA channel needs
//   void idleHook()                          called by busy waits on a variable an interrupt changes
//   uint32_t coreDisableInterrupts(), void coreRestoreInterrupts(uint32_t), void coreEnableInterrupts()
//   void coreSetKseg0Cacheable()
//   void exceptionHalt(unsigned c, unsigned s)  what a halted core does on each turn of its loop
//   ISR_SHADOW_MASKED, ISR_NESTING           handler attributes (priority 7 and priority 4 handlers)
//   BOOT_CONFIG_WORD(n, value)               boot configuration word n (0..2) of the image
#if defined(QUORRELA_CHIP)
#include "platform/core_chip.h"
#else
#include "platform/core_host.h"
#endif
