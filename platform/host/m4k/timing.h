// The core's cycle costs, all in one place. Each figure says how well it is known: [arch]
// follows from the pipeline (one instruction per cycle), [sheet] is the core's published
// figure, [est] is an estimate that a measurement on a board may replace.
#pragma once
#include <cstdint>

namespace m4k {

struct Timing {
    // Every instruction issues in one cycle, a branch's delay slot included; a taken branch
    // adds nothing more. [arch]
    uint32_t instruction = 1;
    // A delay slot nullified by a branch-likely that is not taken still takes its pipeline
    // slot. [arch]
    uint32_t nullifiedSlot = 1;
    // Multiply unit, high-performance form: a 16-bit operand (the other in 16 bits signed
    // for mult, unsigned for multu) takes one cycle, 32 x 32 two; mfhi/mflo wait for the
    // result. mul writes a general register: a 32 x 32 mul holds the pipeline one cycle more. [sheet]
    uint32_t mult16 = 1;
    uint32_t mult32 = 2;
    // Divide: one bit per cycle after an early-in on the dividend's width, 12/19/26/33 cycles
    // for 8/16/24/32 significant bits, one more for the signed forms. [sheet]
    uint32_t divBase = 5;  // + divPerByte per significant byte of the dividend
    uint32_t divPerByte = 7;
    uint32_t divSigned = 1;
    // Program and boot flash: a line of 16 bytes fetched from the flash array costs PFMWS + 1
    // cycles (CHECON); the prefetch cache holds 16 lines, replaced in turn; with prefetch on
    // (CHECON.PREFEN) the lines of straight code are fetched ahead, and the line after a run
    // waits in the prefetch buffer (outside the cache) for a run that needs it. A load of a
    // constant from flash goes through the cache when CHECON.DCSZ gives it data lines, else
    // to the flash array each time (a hit only if its line is there as code). [est]
    uint32_t cacheLines = 16;
    // A register access crosses to the peripheral bus: cycles per access, plus the
    // divider's cycles. [est]
    uint32_t sfrAccess = 1;
    // From an accepted request to the first instruction of the vector; an unfinished divide
    // delays it further. [est]
    uint32_t interruptEntry = 5;
    // Any other exception: the refetch at the vector. [est]
    uint32_t exceptionEntry = 3;
    // eret refetches at the return address. [est]
    uint32_t eret = 2;
    // Data RAM with BMXCON.BMXWSDRM set (the reset value) adds a wait state per access;
    // start-up code clears it. Not charged by this model. [est]
};

}  // namespace m4k
