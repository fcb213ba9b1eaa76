/* Turned by the C preprocessor into sfr.ld: one absolute symbol per register and companion. */
#define SFR(name, addr) name = addr; name##CLR = addr + 4; name##SET = addr + 8; name##INV = addr + 12;
#define SFR_PLAIN(name, addr) name = addr;
#include "platform/sfr_map.h"
