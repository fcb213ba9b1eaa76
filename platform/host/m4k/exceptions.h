// clang-format off
// The core's exception codes (Cause.ExcCode), as an X-list:
//   EXC(code, name, text)   name: the identifier kExc<name>; text: what a message calls it
// Expanded into the core's codes and its fault messages, the debugging tools' codes and the
// host build's message for a general exception. Codes 1 to 3 come from a TLB, which this
// core does not have; they are listed so that a cause word read from anywhere is named.
EXC(0, Int, "interrupt")
EXC(1, Mod, "TLB modified")
EXC(2, TLBL, "TLB load")
EXC(3, TLBS, "TLB store")
EXC(4, AdEL, "address error on load or fetch")
EXC(5, AdES, "address error on store")
EXC(6, IBE, "bus error on fetch")
EXC(7, DBE, "bus error on load or store")
EXC(8, Sys, "system call")
EXC(9, Bp, "breakpoint")
EXC(10, RI, "reserved instruction")
EXC(11, CpU, "coprocessor unusable")
EXC(12, Ov, "arithmetic overflow")
EXC(13, Tr, "trap")
