// System calls of Linux user mode on MIPS o32 (number in v0, arguments in a0..a2), and the
// region marker that the instruction counter looks for.
#include "harness.h"

namespace {
long linuxCall(long number, long a0, long a1, long a2) {
    register long v0 __asm__("$2") = number;
    register long r4 __asm__("$4") = a0;
    register long r5 __asm__("$5") = a1;
    register long r6 __asm__("$6") = a2;
    register long r7 __asm__("$7");
    __asm__ volatile("syscall"
                     : "+r"(v0), "=r"(r7)
                     : "r"(r4), "r"(r5), "r"(r6)
                     : "$1", "$3", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "$25", "hi", "lo",
                       "memory");
    return v0;
}
}  // namespace

extern "C" __attribute__((noinline)) void benchMark(void) { __asm__ volatile("" ::: "memory"); }

void benchExit(int code) {
    linuxCall(4001, code, 0, 0);
    for (;;) {}
}

// What the C library's exit ends in.
extern "C" void _exit(int code) { benchExit(code); }

void benchPrint(const char* s) {
    unsigned long n = 0;
    while (s[n]) n++;
    linuxCall(4004, 1, (long)s, (long)n);
}

void benchPrintInt(long v) {
    char buf[24];
    int i = 23;
    bool negative = v < 0;
    unsigned long u = negative ? 0ul - (unsigned long)v : (unsigned long)v;
    buf[i] = 0;
    do {
        buf[--i] = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    if (negative) buf[--i] = '-';
    benchPrint(buf + i);
}

// The registers of the chip are plain memory here (kept by the linker script).
__attribute__((section(".bss.bench_sfr"))) alignas(16) unsigned char benchSfrSpace[0x90000];
