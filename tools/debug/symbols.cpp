/*
 * Turns an ELF file into two tables sorted by physical address, function ranges and source line
 * rows, and answers address lookups in both by binary search. Loading first notes which sections
 * hold code, then passes the symbols that qualify to add(), reads the line rows, and lets finish()
 * settle the ranges. Lookups by address rely on that sorting, so they come after it. A separate
 * list keeps symbol names and values as the file has them, for lookups by name.
 */
#include "symbols.h"

#include <cxxabi.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>

namespace debug {

namespace {

// __cxa_demangle returns malloc'd memory, hence std::free as the deleter. Names that are not
// mangled, as from C or assembly, give a nonzero status and come back unchanged.
std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && d ? std::string(d.get()) : std::string(name);
}

}  // namespace

Symbols Symbols::fromElf(const std::string& path) {
    if (elf_version(EV_CURRENT) == EV_NONE) throw std::runtime_error("libelf: " + std::string(elf_errmsg(-1)));
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
    // Releases the handles and returns the exception for the caller to throw; `elf` is null here
    // when elf_begin failed.
    auto fail = [&](const std::string& what) {
        if (elf) elf_end(elf);
        close(fd);
        return std::runtime_error(path + ": " + what);
    };
    if (!elf || elf_kind(elf) != ELF_K_ELF) throw fail("not an ELF file");

    Symbols s;
    std::vector<bool> code;            // executable sections by index
    std::vector<uint32_t> sectionEnd;  // their ends
    // A pass of its own, because symbols refer to sections by index and the symbol table may come
    // before the sections it names.
    for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf, scn));) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh)) continue;
        size_t index = elf_ndxscn(scn);
        if (code.size() <= index) code.resize(index + 1), sectionEnd.resize(index + 1);
        code[index] = (sh.sh_flags & SHF_EXECINSTR) && (sh.sh_flags & SHF_ALLOC);
        sectionEnd[index] = uint32_t(sh.sh_addr + sh.sh_size);
    }
    for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf, scn));) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_SYMTAB) continue;
        Elf_Data* data = elf_getdata(scn, nullptr);
        size_t count = sh.sh_entsize ? sh.sh_size / sh.sh_entsize : 0;
        for (size_t i = 0; data && i < count; ++i) {
            GElf_Sym sym;
            if (!gelf_getsym(data, int(i), &sym)) continue;
            const char* name = elf_strptr(elf, sh.sh_link, sym.st_name);
            if (!name || !*name) continue;
            auto value = uint32_t(sym.st_value);
            int type = GELF_ST_TYPE(sym.st_info);
            if (type == STT_SECTION || type == STT_FILE) continue;
            // Recorded before the code filter, so address() also finds data symbols and dotted
            // labels, under their undemangled names.
            s.all_.emplace_back(name, value);
            // The bound also turns away reserved indices such as SHN_ABS, which name no section.
            bool inCode = sym.st_shndx < code.size() && code[sym.st_shndx];
            // Local labels of the compiler and the assembler are no functions.
            bool label = name[0] == '.' || name[0] == '$';
            if (!inCode || label || (type != STT_FUNC && type != STT_NOTYPE)) continue;
            s.add(value, sym.st_size ? value + uint32_t(sym.st_size) : value, demangle(name), sectionEnd[sym.st_shndx]);
        }
    }
    s.readLines(elf);
    elf_end(elf);
    close(fd);
    s.finish();
    std::sort(s.all_.begin(), s.all_.end());
    return s;
}

// Only `start` is masked and the length added back: 0x9D001000 to 0x9D001040 becomes 0x1D001000 to
// 0x1D001040. A zero length survives as the mark of a label.
void Symbols::add(uint32_t start, uint32_t end, std::string name, uint32_t limit) {
    functions_.push_back(
        {physical(start), physical(start) + (end - start), std::move(name), limit ? physical(limit) : 0});
}

void Symbols::finish() {
    // Sized symbols first at an address, so an alias label does not hide a function.
    std::sort(functions_.begin(), functions_.end(), [](const Function& a, const Function& b) {
        if (a.start != b.start) return a.start < b.start;
        return (a.end - a.start) > (b.end - b.start);
    });
    // A label inside a sized function (an assembly routine's inner entry) is part of it.
    std::vector<Function> kept;
    for (const Function& f : functions_) {
        bool sized = f.end > f.start;
        if (!kept.empty() && (kept.back().start == f.start || (!sized && f.start < kept.back().end))) continue;
        // Overlapping sized symbols are cut so that ranges stay disjoint, as find() needs: [0x100,
        // 0x200) followed by a function at 0x180 becomes [0x100, 0x180).
        if (!kept.empty() && kept.back().end > f.start) kept.back().end = f.start;
        kept.push_back(f);
    }
    for (size_t i = 0; i < kept.size(); ++i) {
        Function& f = kept[i];
        if (f.end != f.start) continue;
        // A label at 0x100 with the next entry at 0x400 and a section end of 0x180 gets [0x100,
        // 0x180). The last label has no successor: it runs to its section's end, or covers 4 bytes
        // without a limit.
        f.end = i + 1 < kept.size() ? kept[i + 1].start : f.start + 4;
        if (f.limit > f.start && f.limit < f.end) f.end = f.limit;
        if (i + 1 == kept.size() && f.limit > f.start) f.end = f.limit;
    }
    functions_ = std::move(kept);
}

int Symbols::find(uint32_t addr) const {
    uint32_t p = physical(addr);
    auto it = std::upper_bound(functions_.begin(), functions_.end(), p,
                               [](uint32_t a, const Function& f) { return a < f.start; });
    // The entry before the first later start is the only candidate; its end still decides, since
    // gaps between functions belong to none.
    if (it == functions_.begin()) return -1;
    --it;
    return p < it->end ? int(it - functions_.begin()) : -1;
}

void Symbols::readLines(void* e) {
    Dwarf* dw = dwarf_begin_elf(static_cast<Elf*>(e), DWARF_C_READ, nullptr);
    if (!dw) return;  // no debugging information: functions only
    std::map<std::string, int> fileIds;
    Dwarf_Off off = 0, next;
    size_t header;
    while (dwarf_nextcu(dw, off, &next, &header, nullptr, nullptr, nullptr) == 0) {
        Dwarf_Die cu;
        Dwarf_Lines* lines;
        size_t n;
        if (dwarf_offdie(dw, off + header, &cu) && dwarf_getsrclines(&cu, &lines, &n) == 0) {
            for (size_t i = 0; i < n; ++i) {
                Dwarf_Line* l = dwarf_onesrcline(lines, i);
                Dwarf_Addr addr;
                int line;
                bool end = false;
                if (!l || dwarf_lineaddr(l, &addr) != 0 || dwarf_lineno(l, &line) != 0) continue;
                dwarf_lineendsequence(l, &end);
                const char* file = dwarf_linesrc(l, nullptr, nullptr);
                int id = -1;
                // Ids count up in order of first appearance, and a file seen again keeps its own.
                // End-of-sequence rows stay at -1.
                if (!end && file) id = fileIds.try_emplace(file, int(fileIds.size())).first->second;
                lines_.push_back({physical(uint32_t(addr)), id, line});
            }
        }
        off = next;
    }
    // Leaves the Elf open, which fromElf() still has to end; the file names were copied into the
    // map's keys.
    dwarf_end(dw);
    files_.resize(fileIds.size());
    for (const auto& [name, id] : fileIds) files_[size_t(id)] = name;
    // By address; at one address the last row counts, so an end of sequence goes before the
    // start of the next one.
    std::stable_sort(lines_.begin(), lines_.end(), [](const Row& a, const Row& b) {
        return a.addr != b.addr ? a.addr < b.addr : (a.file < 0 && b.file >= 0);
    });
}

// On false, `file` and `line` are left untouched. A row with file -1 stops the preceding line from
// reaching into the gap after its sequence.
bool Symbols::lineOf(uint32_t addr, int& file, int& line) const {
    uint32_t p = physical(addr);
    auto it = std::upper_bound(lines_.begin(), lines_.end(), p, [](uint32_t a, const Row& r) { return a < r.addr; });
    if (it == lines_.begin()) return false;
    --it;
    if (it->file < 0) return false;
    file = it->file;
    line = it->line;
    return true;
}

// A linear search for the exact name; after fromElf() the lowest value wins among duplicates.
// Functions given only through add() are not found.
uint32_t Symbols::address(const std::string& name) const {
    for (const auto& [n, v] : all_)
        if (n == name) return v;
    return 0;
}

}  // namespace debug
