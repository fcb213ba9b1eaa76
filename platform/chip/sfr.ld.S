/* Turned by the C preprocessor into a linker-script fragment: one absolute symbol per
   register and companion. SFR_ADDR can move the registers elsewhere (the test programs
   that run under qemu keep them in an array). */
#ifndef SFR_ADDR
#define SFR_ADDR(a) a
#endif
#define SFR(name, addr) name = SFR_ADDR(addr); name##CLR = SFR_ADDR(addr) + 4; \
    name##SET = SFR_ADDR(addr) + 8; name##INV = SFR_ADDR(addr) + 12;
#define SFR_PLAIN(name, addr) name = SFR_ADDR(addr);
#include "platform/sfr_map.h"
