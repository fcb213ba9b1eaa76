// The instruction trace: one line per instruction executed between two cycles, with the
// cycle it started at, its address and word, its disassembly and the register it wrote:
//
//        1234567 9d000120: 27bdffe0  addiu   sp,sp,-32                 sp=80007fc0
//
// The file stops growing at a size limit, with a last line that says so.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>

#include "disasm.h"
#include "target.h"

namespace debug {

class Tracer : public Observer {
public:
    // Traces instructions that start at cycles in [from, until), up to `maxBytes` of text.
    Tracer(Target& target, const std::string& path, uint64_t from, uint64_t until, uint64_t maxBytes,
           const Symbols* symbols = nullptr);
    ~Tracer() override;
    Tracer(const Tracer&) = delete;
    Tracer& operator=(const Tracer&) = delete;

    bool instruction(uint32_t pc, uint32_t insn) override;
    void exception(int excCode, uint32_t handler) override;
    void finish();  // completes the last line and closes the file
    uint64_t lines() const { return lines_; }
    bool full() const { return full_; }

private:
    void complete(const char* note);
    void write(const std::string& line);
    const std::string& text(uint32_t pc, uint32_t insn);

    Target& target_;
    FILE* file_ = nullptr;
    uint64_t from_, until_, maxBytes_, bytes_ = 0, lines_ = 0;
    bool full_ = false;
    Disassembler disasm_;
    std::unordered_map<uint64_t, std::string> cache_;
    // The instruction whose result is not yet known.
    bool open_ = false;
    int dest_ = -1;
    std::string line_;
};

}  // namespace debug
