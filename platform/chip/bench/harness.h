// Support for the small test programs that run chip code under qemu-mipsel.
#pragma once

// Each call starts a new counted region of the instruction trace.
extern "C" void benchMark(void);

[[noreturn]] void benchExit(int code);
void benchPrint(const char* s);
void benchPrintInt(long v);
