// MIPS32r2 little-endian disassembly by binutils' libopcodes, in objdump's syntax, with CP0
// registers by name and jump targets by symbol.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace debug {

class Symbols;

class Disassembler {
public:
    explicit Disassembler(const Symbols* symbols = nullptr);
    ~Disassembler();
    Disassembler(const Disassembler&) = delete;
    Disassembler& operator=(const Disassembler&) = delete;
    // The instruction word `insn` at address `pc`: "addiu\tsp,sp,-32".
    std::string operator()(uint32_t pc, uint32_t insn);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace debug
