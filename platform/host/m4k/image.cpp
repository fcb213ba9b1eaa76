// Images as a programmer takes them: the loadable segments of an ELF file at their load
// addresses, or the data records of an Intel HEX file (physical addresses, extended by
// type 02 and 04 records).
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>

#include "m4k.h"

namespace m4k {

namespace {

// Being noreturn lets callers go on after a failed check without a return of their own.
[[noreturn]] void bad(const std::string& path, const std::string& why) { throw std::runtime_error(path + ": " + why); }

// KSEG0 and KSEG1 addresses name the physical address below them.
uint32_t physical(uint32_t a) { return a >= 0x80000000u && a < 0xC0000000u ? a & 0x1FFFFFFFu : a; }

// Errors inside the try block pass through the catch, which releases the ELF handle and the
// descriptor before rethrowing. The handle is released first because libelf may still be using the
// descriptor.
Image readElf(const std::string& path) {
    // libelf requires this version call before elf_begin.
    if (elf_version(EV_CURRENT) == EV_NONE) bad(path, "libelf is unusable");
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) bad(path, "cannot be opened");
    Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
    Image image;
    try {
        GElf_Ehdr eh;
        // elf may be null here if elf_begin failed, which is why the catch tests it before
        // elf_end.
        if (!elf || elf_kind(elf) != ELF_K_ELF || !gelf_getehdr(elf, &eh)) bad(path, "not an ELF file");
        if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_MIPS)
            bad(path, "not a 32-bit little-endian MIPS ELF file");
        size_t n = 0;
        if (elf_getphdrnum(elf, &n) != 0) bad(path, "unreadable program headers");
        size_t size = 0;
        const char* raw = elf_rawfile(elf, &size);
        for (size_t i = 0; i < n; i++) {
            GElf_Phdr ph;
            if (!gelf_getphdr(elf, static_cast<int>(i), &ph)) bad(path, "unreadable program header");
            // Segments with no file contents, such as pure zero-initialised data, yield no block,
            // and memory beyond p_filesz is not filled in either.
            if (ph.p_type != PT_LOAD || ph.p_filesz == 0) continue;
            // Both values come from 32-bit fields widened to 64 bits, so the sum cannot wrap. If
            // elf_rawfile fails, size is 0 and this test rejects the segment before raw is used.
            if (ph.p_offset + ph.p_filesz > size) bad(path, "a segment runs past the end of the file");
            Image::Block b;
            // The load address is used, not the run address, so initialised data lands where the
            // start-up code copies it from.
            b.phys = physical(static_cast<uint32_t>(ph.p_paddr));
            // The bytes are copied because raw belongs to the ELF handle and dies with elf_end.
            b.bytes.assign(raw + ph.p_offset, raw + ph.p_offset + ph.p_filesz);
            image.blocks.push_back(std::move(b));
        }
        image.entry = static_cast<uint32_t>(eh.e_entry);
        for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
            GElf_Shdr sh;
            // A file without a symbol table is accepted and simply yields no symbols.
            if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_SYMTAB || sh.sh_entsize == 0) continue;
            Elf_Data* data = elf_getdata(scn, nullptr);
            for (size_t k = 0; data && k < sh.sh_size / sh.sh_entsize; k++) {
                GElf_Sym sym;
                if (!gelf_getsym(data, static_cast<int>(k), &sym)) continue;
                const int type = GELF_ST_TYPE(sym.st_info);
                // Keeps functions and data objects that are defined here. If a name occurs twice,
                // as with static functions, the later entry replaces the earlier one.
                if ((type != STT_OBJECT && type != STT_FUNC) || sym.st_shndx == SHN_UNDEF) continue;
                if (const char* n = elf_strptr(elf, sh.sh_link, sym.st_name))
                    image.symbols[n] = static_cast<uint32_t>(sym.st_value);
            }
        }
    } catch (...) {
        if (elf) elf_end(elf);
        close(fd);
        throw;
    }
    elf_end(elf);
    close(fd);
    if (image.blocks.empty()) bad(path, "no loadable segments");
    return image;
}

// Returns -1 for a bad digit and also when a lone digit is left at the end, so a record with an
// odd number of digits is rejected.
int hexByte(const std::string& s, size_t at) {
    auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    if (at + 1 >= s.size()) return -1;
    const int h = digit(s[at]), l = digit(s[at + 1]);
    return (h < 0 || l < 0) ? -1 : h * 16 + l;
}

Image readHex(const std::string& path, std::ifstream& in) {
    // Keyed by address, so records may come in any order and a later byte replaces an earlier one
    // at the same address.
    std::map<uint32_t, uint8_t> bytes;
    uint32_t base = 0;
    bool ended = false;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        number++;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        const std::string where = "line " + std::to_string(number) + ": ";
        if (line[0] != ':') bad(path, where + "a record starts with ':'");
        std::vector<uint8_t> rec;
        for (size_t i = 1; i < line.size(); i += 2) {
            const int b = hexByte(line, i);
            if (b < 0) bad(path, where + "not a hexadecimal record");
            rec.push_back(static_cast<uint8_t>(b));
        }
        // A record is a count, two offset bytes, a type, the data and a checksum, hence count + 5.
        // The minimum of 5 is tested first so that rec[0] exists.
        if (rec.size() < 5 || rec.size() != rec[0] + 5u) bad(path, where + "wrong record length");
        uint8_t sum = 0;
        // The bytes including the checksum must add up to 0 modulo 256: in :0100000055AA, 01 + 55
        // + AA is hexadecimal 100.
        for (uint8_t b : rec) sum = static_cast<uint8_t>(sum + b);
        if (sum) bad(path, where + "checksum mismatch");
        const uint32_t count = rec[0], offset = (rec[1] << 8) | rec[2], type = rec[3];
        const uint8_t* data = rec.data() + 4;
        switch (type) {
            case 0:
                // The offset wraps within 64 KB without carrying into base: at offset 0xFFFF the
                // second byte goes to base + 0.
                for (uint32_t i = 0; i < count; i++) bytes[base + ((offset + i) & 0xFFFF)] = data[i];
                break;
            case 1: ended = true; break;
            case 2:
                if (count != 2) bad(path, where + "bad segment record");
                // The segment is in units of 16 bytes, so 0xF000 gives 0xF0000. A type 04 record
                // supplies the upper half instead: 0x1D00 gives 0x1D000000. Either base holds
                // until the next such record.
                base = ((data[0] << 8) | data[1]) << 4;
                break;
            case 4:
                if (count != 2) bad(path, where + "bad extended address record");
                base = static_cast<uint32_t>((data[0] << 8) | data[1]) << 16;
                break;
            case 3:
            case 5: break;  // start addresses: a programmer ignores them
            default: bad(path, where + "unknown record type");
        }
        if (ended) break;
    }
    // A missing end record suggests a truncated file, so nothing is returned from it.
    if (!ended) bad(path, "no end-of-file record");
    Image image;
    for (auto [addr, b] : bytes) {
        // The map runs in address order, so neighbouring bytes join one block and a gap starts
        // another. Bytes at 0x1D000000 and 0x1D000001 share a block; one at 0x1D000010 opens a new
        // one.
        const uint32_t phys = physical(addr);
        if (image.blocks.empty() || image.blocks.back().phys + image.blocks.back().bytes.size() != phys)
            image.blocks.push_back({phys, {}});
        image.blocks.back().bytes.push_back(b);
    }
    if (image.blocks.empty()) bad(path, "no data records");
    return image;
}

}  // namespace

Image readImage(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) bad(path, "cannot be opened");
    char magic[4] = {};
    in.read(magic, 4);
    // The format is told by content, not by file name; anything without the ELF magic is tried as
    // HEX.
    if (in.gcount() == 4 && magic[0] == 0x7F && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F') {
        return readElf(path);
    }
    // Reading a file shorter than four bytes sets the fail state, which must be cleared before
    // seeking back.
    in.clear();
    in.seekg(0);
    return readHex(path, in);
}

// Blocks are written in order and a failure throws at once, so blocks before the refused one are
// already in memory.
void loadImage(Core& core, const Image& image) {
    for (const auto& b : image.blocks) {
        if (!core.poke(b.phys, b.bytes.data(), b.bytes.size())) {
            char buf[120];
            std::snprintf(buf, sizeof buf, "%zu bytes at physical 0x%08X are outside the chip's memories",
                          b.bytes.size(), b.phys);
            throw std::runtime_error(buf);
        }
    }
}

}  // namespace m4k
