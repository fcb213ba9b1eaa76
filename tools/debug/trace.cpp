/*
 * Writes one text line per executed instruction, holding each line back until the result can be
 * read from the target. instruction() puts the head and the disassembly into line_ and marks it
 * open; the next instruction(), exception() or finish() closes it through complete(), which adds
 * the register value and hands the line to write(). Because of that shared open line, events must
 * arrive in execution order.
 */
#include "trace.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "mips_insn.h"

namespace debug {

namespace {

const char* const kRegNames[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                   "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                   "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "s8", "ra"};

}  // namespace

Tracer::Tracer(Target& target, const std::string& path, uint64_t from, uint64_t until, uint64_t maxBytes,
               const Symbols* symbols)
    : target_(target), from_(from), until_(until), maxBytes_(maxBytes), disasm_(symbols) {
    file_ = std::fopen(path.c_str(), "w");
    if (!file_) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
}

Tracer::~Tracer() {
    if (file_) std::fclose(file_);
}

const std::string& Tracer::text(uint32_t pc, uint32_t w) {
    // The key holds the address in the upper half and the word in the lower, so a changed word at
    // the same address gets its own entry.
    auto [it, fresh] = cache_.try_emplace(uint64_t(pc) << 32 | w);
    if (fresh) {
        std::string d = disasm_(pc, w);
        // "mnemonic\toperands" in two columns.
        auto tab = d.find('\t');
        if (tab != std::string::npos) {
            std::string m = d.substr(0, tab);
            // "addiu" is padded to 8 characters; a mnemonic of 8 gets 9, so a space remains before
            // the operands.
            m.resize(std::max<size_t>(m.size() + 1, 8), ' ');
            d = m + d.substr(tab + 1);
        }
        it->second = d;
    }
    return it->second;
}

void Tracer::write(const std::string& line) {
    if (full_) return;
    // Lines are written whole or not at all; one that exactly reaches the limit still goes out.
    if (bytes_ + line.size() > maxBytes_) {
        full_ = true;
        std::fprintf(file_, "trace stopped: the size limit of %llu bytes is reached\n", (unsigned long long)maxBytes_);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), file_);
    bytes_ += line.size();
    ++lines_;
}

void Tracer::complete(const char* note) {
    if (!open_) return;
    open_ = false;
    if (note) {
        line_ += note;
    } else if (dest_ >= 0) {
        char v[24];
        std::snprintf(v, sizeof v, "%s=%08x", kRegNames[dest_], target_.reg(dest_));
        line_ += v;
    } else if (dest_ == insn::kHiLo) {
        char v[32];
        std::snprintf(v, sizeof v, "hi=%08x lo=%08x", target_.reg(kHi), target_.reg(kLo));
        line_ += v;
    }
    while (!line_.empty() && line_.back() == ' ') line_.pop_back();
    line_ += '\n';
    write(line_);
}

bool Tracer::instruction(uint32_t pc, uint32_t w) {
    // Comes before the early returns, so that the first instruction past the window still closes
    // the last line inside it.
    complete(nullptr);
    if (full_ || !file_) return false;
    uint64_t now = target_.cycles();
    if (now < from_ || now >= until_) return false;
    char head[48];
    std::snprintf(head, sizeof head, "%14llu %08x: %08x  ", (unsigned long long)now, pc, w);
    line_ = head;
    line_ += text(pc, w);
    // The head takes 35 characters, so a disassembly of up to 30 puts the register at column 66.
    if (line_.size() < 66)
        line_.resize(66, ' ');
    else
        line_ += ' ';
    dest_ = insn::destOf(w);
    open_ = true;
    return false;
}

void Tracer::exception(int excCode, uint32_t handler) {
    if (excCode == kExcInt) {
        complete(nullptr);  // finished before the interrupt is taken
    } else {
        char note[48];
        std::snprintf(note, sizeof note, "exception %d", excCode);
        complete(note);
    }
    if (full_ || !file_) return;
    uint64_t now = target_.cycles();
    if (now < from_ || now >= until_) return;
    char line[96];
    std::snprintf(line, sizeof line, "%14llu -- %s to %08x\n", (unsigned long long)now,
                  excCode == kExcInt ? "interrupt" : "exception", handler);
    write(line);
}

void Tracer::finish() {
    // Needs the file still open; the null pointer afterwards keeps the destructor from closing it
    // twice.
    complete(nullptr);
    if (file_) std::fclose(file_);
    file_ = nullptr;
}

}  // namespace debug
