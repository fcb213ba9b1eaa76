// The functions of an ELF image, by address: from its symbol table (functions, and the code
// labels of assembly without a size, which run to the next symbol).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "target.h"

namespace debug {

struct Function {
    uint32_t start, end;  // physical addresses, [start, end)
    std::string name;     // demangled
    uint32_t limit = 0;   // a label's section end (physical), 0 if none
};

class Symbols {
public:
    Symbols() = default;
    // Reads the symbol table of an ELF file; throws std::runtime_error if it cannot.
    static Symbols fromElf(const std::string& path);
    // For tests and images without symbols.
    // `end` == `start`: a label without a size, which runs to the next symbol, at most to
    // `limit` (its section's end; 0: no limit).
    void add(uint32_t start, uint32_t end, std::string name, uint32_t limit = 0);
    void finish();  // after the last add(): sorts, gives sizeless entries their extent

    // The function containing virtual address `addr` (KSEG0 and KSEG1 views alike), or -1.
    int find(uint32_t addr) const;
    const Function& operator[](int i) const { return functions_[size_t(i)]; }
    size_t size() const { return functions_.size(); }
    // Virtual address in the image of a symbol (any kind), or 0.
    uint32_t address(const std::string& name) const;

    // The source line of an address from the image's debugging information: false if it
    // has none there. `file` indexes files().
    bool lineOf(uint32_t addr, int& file, int& line) const;
    const std::vector<std::string>& files() const { return files_; }

private:
    std::vector<Function> functions_;
    std::vector<std::pair<std::string, uint32_t>> all_;
    struct Row {
        uint32_t addr;  // physical; the row holds up to the next one
        int file;       // -1: no line (the end of a sequence)
        int line;
    };
    std::vector<Row> lines_;
    std::vector<std::string> files_;
    void readLines(void* elf);
};

}  // namespace debug
