// What the debugger, the profiler and the tracer need of a running core: its registers, its
// memory as the bus sees it (without side effects), and a call at every instruction boundary.
// The core implements Target; the tools implement Observer and are called by the core.
#pragma once
#include <cstddef>
#include <cstdint>

namespace debug {

// The physical address of a KSEG0 or KSEG1 address.
constexpr uint32_t physical(uint32_t addr) { return addr & 0x1FFFFFFFu; }

// Register numbers as the debugger presents them (and the order of GDB's 'g' packet):
// the general registers, then the registers every MIPS debugger expects in this order, then
// the other CP0 registers of the M4K core.
enum Reg : int {
    kGpr0 = 0,
    kSp = 29,
    kRa = 31,
    kStatus = 32,
    kLo,
    kHi,
    kBadVAddr,
    kCause,
    kPc,
    kEpc,
    kErrorEpc,
    kEBase,
    kIntCtl,
    kSrsCtl,
    kSrsMap,
    kCount,
    kCompare,
    kConfig,
    kConfig1,
    kConfig2,
    kConfig3,
    kPrId,
    kHwrEna,
    kRegCount
};

// CP0 register (number, select) of each CP0 entry above, for the target description and for
// cores that address CP0 by number.
struct Cp0Id {
    Reg reg;
    const char* name;
    int number, select;
};
inline constexpr Cp0Id kCp0Regs[] = {
    {kStatus, "status", 12, 0},   {kBadVAddr, "badvaddr", 8, 0},  {kCause, "cause", 13, 0},
    {kEpc, "epc", 14, 0},         {kErrorEpc, "errorepc", 30, 0}, {kEBase, "ebase", 15, 1},
    {kIntCtl, "intctl", 12, 1},   {kSrsCtl, "srsctl", 12, 2},     {kSrsMap, "srsmap", 12, 3},
    {kCount, "count", 9, 0},      {kCompare, "compare", 11, 0},   {kConfig, "config", 16, 0},
    {kConfig1, "config1", 16, 1}, {kConfig2, "config2", 16, 2},   {kConfig3, "config3", 16, 3},
    {kPrId, "prid", 15, 0},       {kHwrEna, "hwrena", 7, 0},
};

class Target {
public:
    virtual ~Target() = default;
    // The register as the running code sees it (general registers from the current set).
    virtual uint32_t reg(int n) = 0;
    virtual void setReg(int n, uint32_t value) = 0;
    // General register `n` of shadow set `set` (0 is the normal set); false if there is none.
    virtual bool shadowReg(int set, int n, uint32_t& value) {
        (void)set, (void)n, (void)value;
        return false;
    }
    // Bytes at a virtual address, read as the bus would but changing nothing (a device
    // register is peeked). False where nothing answers.
    virtual bool peek(uint32_t addr, uint8_t* out, size_t len) = 0;
    // Writes bytes as a debugger does: RAM, device registers through the bus, and flash
    // directly (the core forgets what it had decoded there). False where nothing answers.
    virtual bool poke(uint32_t addr, const uint8_t* data, size_t len) = 0;
    // CPU cycles since reset (the virtual time).
    virtual uint64_t cycles() = 0;
};

// Why an exception was taken, as Cause.ExcCode has it.
enum ExcCode : int {
#define EXC(code, name, text) kExc##name = code,
#include "m4k/exceptions.h"
#undef EXC
};

// Told by the core what it executes. Only installed while a tool needs it.
class Observer {
public:
    virtual ~Observer() = default;
    // Before the instruction at `pc` (its word `insn`) executes. A debugger may stop here and
    // change registers or memory; it returns true if the core must take its PC and
    // instruction again from its state.
    virtual bool instruction(uint32_t pc, uint32_t insn) = 0;
    // An exception or interrupt is being taken at an instruction boundary, before EPC,
    // Status, the register set or PC change; `handler` is where execution goes.
    virtual void exception(int excCode, uint32_t handler) = 0;
};

}  // namespace debug
