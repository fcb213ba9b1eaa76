// Checks of the chip images made by the cross build (platform/chip/firmware.sh), read back
// with GNU binutils and run, for the pure arithmetic, under qemu-mipsel: configuration words,
// reset and interrupt vectors, the two interrupt handlers, FPU use, sizes and HEX files.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"

namespace {

// Where the chip takes each interrupt source (the simulated chip's list).
enum Vector : uint32_t {
// The list header names each interrupt once as IRQ(name, irq, vector). Expanding it inside the
// enum turns each entry into kVector plus its name, such as kVectorTimer2, and drops the irq
// argument. The macro has to be undefined afterwards so that another expansion can define it
// differently.
#define IRQ(name, irq, vector) kVector##name = vector,
#include "chip/interrupts.h"
#undef IRQ
};

const std::string kImages = QUORRELA_IMAGES;

// Boot flash is used through two views of disjoint parts: KSEG1 for reset and start-up,
// KSEG0 (cached) for the exception base and its vectors.
constexpr uint32_t kBootFlash = 0xBFC00000u, kBootFlashEnd = 0xBFC01000u;
// With the segment bits cleared this is 0x1FC01000, exactly where the KSEG1 part ends, so the two
// ranges adjoin in the physical flash without sharing a byte. The End constants are exclusive.
constexpr uint32_t kEBase = 0x9FC01000u, kEBaseAreaEnd = 0x9FC02000u;
// The configuration words run downwards from 0xBFC02FFC: word 0 there, word 1 at 2FF8, word 2 at
// 2FF4 and word 3 at 2FF0.
constexpr uint32_t kConfigWord3 = 0xBFC02FF0u, kConfigEnd = 0xBFC03000u;
constexpr uint32_t kProgFlash = 0x9D000000u, kProgFlashEnd = 0x9D080000u;
constexpr uint32_t kRam = 0x80000000u, kRamEnd = 0x80008000u;
constexpr uint32_t kMinStack = 2048;

// Error output is merged into the result so that a tool's message reaches the failure text, cut to
// 2000 characters. A non-zero exit is recorded without stopping the caller, which goes on to parse
// whatever was printed.
std::string run(const std::string& command) {
    testsupport::Ran r = testsupport::run(command + " 2>&1");
    EXPECT_EQ(r.status, 0) << command << "\n" << r.out.substr(0, 2000);
    return r.out;
}

bool exists(const std::string& path) { return std::ifstream(path).good(); }
std::string elfOf(const std::string& program) { return kImages + "/" + program + ".elf"; }

uint32_t hex(const std::string& s) { return (uint32_t)std::stoul(s, nullptr, 16); }

// ------------------------------------------------------------------ binutils, read back
struct Insn {
    uint32_t addr, word;
    std::string mnemonic, operands;
};

// Keeps just the lines holding an address, an eight-digit instruction word and a mnemonic, so
// headings, labels and blank lines drop out. For example "9d000000:", "3c1a9d00", "lui",
// "k0,0x9d00" become one Insn. An instruction without operands gets an empty operand string. The
// options go before the file name and narrow what objdump prints.
std::vector<Insn> disassemble(const std::string& file, const std::string& options = "") {
    static const std::regex line(R"(^\s*([0-9a-f]+):\t([0-9a-f]{8}) \t([^\t ]+)\s*(?:\t(.*))?$)");
    std::vector<Insn> insns;
    std::istringstream in(run(std::string(MIPS_OBJDUMP) + " -d " + options + " " + file));
    std::string text;
    std::smatch m;
    while (std::getline(in, text))
        if (std::regex_match(text, m, line)) insns.push_back({hex(m[1]), hex(m[2]), m[3], m[4]});
    return insns;
}

// An unknown name yields an empty vector, so callers check for instructions before indexing the
// result or drawing conclusions from a loop over it.
std::vector<Insn> function(const std::string& elf, const std::string& name) {
    return disassemble(elf, "--disassemble=" + name);
}

// Reads three fields per symbol: address, type and name. An undefined symbol has no address and
// would shift the fields, so this suits linked images; undefinedSymbols handles object files.
// Addresses are parsed as 64 bits and cut to the low 32, so a sign-extended listing gives the same
// values.
std::map<std::string, uint32_t> symbols(const std::string& file) {
    std::map<std::string, uint32_t> syms;
    std::istringstream in(run(std::string(MIPS_NM) + " " + file));
    std::string addr, type, name;
    while (in >> addr >> type >> name) syms[name] = (uint32_t)std::stoull(addr, nullptr, 16);
    return syms;
}

std::set<std::string> undefinedSymbols(const std::string& file) {
    std::set<std::string> names;
    std::istringstream in(run(std::string(MIPS_NM) + " -u " + file));
    std::string type, name;
    while (in >> type >> name) names.insert(name);
    return names;
}

std::set<std::string> definedSymbols(const std::string& archive) {
    std::set<std::string> names;
    std::istringstream in(run(std::string(MIPS_NM) + " --defined-only " + archive));
    std::string text;
    // An archive listing also has member headings and blank lines, hence the parsing line by line:
    // those lines fail to give three fields and are skipped. Types T and W keep global and weak
    // definitions, while local functions (t) are left out.
    while (std::getline(in, text)) {
        std::istringstream f(text);
        std::string addr, type, name;
        if (f >> addr >> type >> name && (type == "T" || type == "W")) names.insert(name);
    }
    return names;
}

struct Section {
    std::string name;
    // vma is where the section lives at run time, lma where its contents are stored, and offset
    // where they begin in the ELF file. For initialised data the first is in RAM and the second in
    // flash.
    uint32_t size, vma, lma, offset;
    bool load;  // has contents in the file, put into the chip's memory
};

std::vector<Section> allocatedSections(const std::string& elf) {
    std::vector<Section> sections;
    std::istringstream in(run(std::string(MIPS_OBJDUMP) + " -h " + elf));
    std::string text, flags;
    static const std::regex head(R"(^\s*\d+ (\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s.*$)");
    std::smatch m;
    while (std::getline(in, text)) {
        if (!std::regex_match(text, m, head)) continue;
        Section s{m[1], hex(m[2]), hex(m[3]), hex(m[4]), hex(m[5]), false};
        // objdump prints each section on two lines, with the flags on the second. It goes into its
        // own string because the match results still refer to the first line.
        std::getline(in, flags);
        // Sections without ALLOC, such as debug information, take no chip memory. Zero-initialised
        // data has ALLOC but no contents, so it is kept with load false and counts towards RAM
        // only.
        if (flags.find("ALLOC") == std::string::npos) continue;
        s.load = flags.find("LOAD") != std::string::npos && flags.find("CONTENTS") != std::string::npos;
        sections.push_back(s);
    }
    return sections;
}

// A file that cannot be opened gives an empty string. In flashContents the bounds-checked at()
// then throws instead of reading past the end.
std::string fileBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Bytes the image puts into flash, by physical address (LMA with the segment bits cleared).
std::map<uint32_t, uint8_t> flashContents(const std::string& elf) {
    std::map<uint32_t, uint8_t> bytes;
    std::string file = fileBytes(elf);
    for (const Section& s : allocatedSections(elf)) {
        if (!s.load) continue;
        for (uint32_t i = 0; i < s.size; i++) bytes[(s.lma + i) & 0x1FFFFFFFu] = (uint8_t)file.at(s.offset + i);
    }
    return bytes;
}

uint32_t word(const std::map<uint32_t, uint8_t>& bytes, uint32_t phys) {
    uint32_t w = 0;
    // Assembles a little-endian word from the highest byte down: bytes 0B F0 FF 11 at rising
    // addresses give 0x11FFF00B. at() throws if one of the four bytes was not written, which fails
    // the test that asked.
    for (int i = 3; i >= 0; i--) w = (w << 8) | bytes.at(phys + (uint32_t)i);
    return w;
}

// ------------------------------------------------------------------------- Intel HEX
struct Hex {
    std::map<uint32_t, uint8_t> bytes;
    std::optional<uint32_t> start;
    bool ended = false;
};

// Checks each record while decoding it, and reports problems as non-fatal failures so that one run
// shows them all. After the colon a record holds a count, a two-byte offset, a type, the data and
// a checksum; the shortest, 00 00 00 01 FF, is the end record.
Hex readHex(const std::string& path) {
    Hex h;
    std::ifstream in(path);
    std::string text;
    uint32_t base = 0;
    while (std::getline(in, text)) {
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (text.empty()) continue;
        EXPECT_FALSE(h.ended) << "record after the end record: " << text;
        EXPECT_EQ(text[0], ':') << text;
        std::vector<uint8_t> rec;
        for (size_t i = 1; i + 1 < text.size(); i += 2)
            rec.push_back((uint8_t)std::stoul(text.substr(i, 2), nullptr, 16));
        EXPECT_GE(rec.size(), 5u) << text;
        // The five extra bytes are count, offset (two), type and checksum, so a record with 16
        // data bytes must have 21. Skipping a record of the wrong length keeps the indexing below
        // within rec.
        if (rec.size() < 5 || rec[0] + 5u != rec.size()) {
            ADD_FAILURE() << "bad record length: " << text;
            continue;
        }
        uint8_t sum = 0;
        // The checksum byte is the two's complement of the others, so the sum modulo 256 must be
        // 0. For the end record, 01 + FF = 0x100, which leaves 0.
        for (uint8_t b : rec) sum = (uint8_t)(sum + b);
        EXPECT_EQ(sum, 0) << "checksum: " << text;
        uint32_t offset = (uint32_t)(rec[1] << 8 | rec[2]);
        const uint8_t* data = &rec[4];
        switch (rec[3]) {
            case 0x00:
                for (uint8_t i = 0; i < rec[0]; i++) {
                    // base holds the upper half from the latest type 04 record and stays in force
                    // until the next one: data 1F C0 sets 0x1FC00000, and offset 0x2FF4 then
                    // addresses 0x1FC02FF4.
                    uint32_t a = base + offset + i;
                    EXPECT_EQ(h.bytes.count(a), 0u) << "address written twice: " << std::hex << a;
                    h.bytes[a] = data[i];
                }
                break;
            case 0x01: h.ended = true; break;
            case 0x04: base = (uint32_t)(data[0] << 24 | data[1] << 16); break;
            case 0x05: h.start = (uint32_t)data[0] << 24 | data[1] << 16 | data[2] << 8 | data[3]; break;
            default: ADD_FAILURE() << "unexpected record type: " << text;
        }
    }
    return h;
}

// -------------------------------------------------------------------- instruction words
// The absolute target of a j or jal at addr.
std::optional<uint32_t> jumpTarget(const Insn& i) {
    uint32_t op = i.word >> 26;
    if (op != 2 && op != 3) return std::nullopt;
    // The word holds 26 bits of the target divided by four; the top four bits come from the
    // address of the delay slot. At 0x9FC01200 the word 0x0B400400 has the index 0x03400400,
    // shifted to 0x0D001000, which gives 0x9D001000. Such a jump therefore reaches program flash
    // from the exception base in KSEG0.
    return ((i.addr + 4) & 0xF0000000u) | ((i.word & 0x03FFFFFFu) << 2);
}

// Coprocessor 1 (FPU) instructions by their encoding: COP1, COP1X, LWC1, LDC1, SWC1, SDC1,
// and MOVF/MOVT (SPECIAL, function 1), which test the FPU's condition codes.
bool isFpuWord(uint32_t w) {
    uint32_t op = w >> 26;
    if (op == 0x11 || op == 0x13 || op == 0x31 || op == 0x35 || op == 0x39 || op == 0x3D) return true;
    // The function code has to be compared as well, because ordinary integer instructions share
    // opcode 0. The integer conditional moves MOVZ and MOVN, functions 0x0A and 0x0B, are not
    // counted.
    return op == 0 && (w & 0x3F) == 0x01;
}

bool isStore(const std::string& m) {
    return m == "sw" || m == "sh" || m == "sb" || m == "swl" || m == "swr" || m == "sc";
}
std::string storedRegister(const Insn& i) { return i.operands.substr(0, i.operands.find(',')); }
bool baseIsSp(const Insn& i) { return i.operands.find("(sp)") != std::string::npos; }

// Register values of a straight run of lui/addiu/ori/li, enough for the start-up constants.
struct Constants {
    // Holds just the registers whose value is known; absence means unknown. Use count() before
    // reading where that difference matters, since operator[] would add the register as 0.
    std::map<std::string, uint32_t> reg;
    // An instruction it cannot evaluate makes its first operand unknown, so a stale constant is
    // not carried on. This also happens to operands that are merely read, as in mtc0 or jalr, so
    // callers must look at the registers before stepping over the instruction. Example: lui
    // a0,0x9d01 then addiu a0,a0,-4 gives 0x9D010000 - 4 = 0x9D00FFFC.
    void step(const Insn& i) {
        std::vector<std::string> op;
        std::stringstream ss(i.operands);
        for (std::string t; std::getline(ss, t, ',');) op.push_back(t);
        // Base 0 accepts both hexadecimal and signed decimal operands. A negative immediate wraps
        // to its 32-bit pattern, so adding it as unsigned subtracts correctly.
        auto num = [](const std::string& s) { return (uint32_t)std::stol(s, nullptr, 0); };
        if (i.mnemonic == "lui" && op.size() == 2)
            reg[op[0]] = num(op[1]) << 16;
        else if (i.mnemonic == "li" && op.size() == 2)
            reg[op[0]] = num(op[1]);
        else if (i.mnemonic == "addiu" && op.size() == 3 && reg.count(op[1]))
            reg[op[0]] = reg[op[1]] + num(op[2]);
        else if (i.mnemonic == "ori" && op.size() == 3 && reg.count(op[1]))
            reg[op[0]] = reg[op[1]] | num(op[2]);
        else if (!op.empty())
            reg.erase(op[0]);
    }
};

// ------------------------------------------------------------------------------ tests
struct Program {
    const char* name;
    uint32_t config[3];  // words 0, 1, 2
    bool audio;          // has the Timer2 handler
};
// GoogleTest finds this by argument-dependent lookup and prints the program's name instead of the
// raw bytes of the struct.
void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

// The configuration words of the two programs differ only in bit 12 of word 1. The player's words
// are also spelled out as byte strings in the jukebox.o test, so a change here has to be made
// there too.
const Program kPrograms[] = {
    {"graphs", {0x11FFF00Bu, 0x001FC583u, 0x00008731u}, false},
    {"player", {0x11FFF00Bu, 0x001FD583u, 0x00008731u}, true},
};

class Image : public ::testing::TestWithParam<Program> {
protected:
    void SetUp() override {
        elf = elfOf(GetParam().name);
        // A fatal failure in SetUp keeps the test body from running, so a missing image gives one
        // clear message instead of a series of errors from the tools.
        ASSERT_TRUE(exists(elf)) << GetParam().name << " was not built: " << elf;
        syms = symbols(elf);
    }
    // Looks up with count() first, so a missing name is reported and gives 0 without being
    // inserted into syms. The register test relies on that when it checks that some names are
    // absent.
    uint32_t sym(const std::string& name) {
        EXPECT_TRUE(syms.count(name)) << name;
        return syms.count(name) ? syms[name] : 0;
    }
    std::string elf;
    std::map<std::string, uint32_t> syms;
};

TEST_P(Image, ConfigurationWordsSitAtTheirAddressesAndWord3StaysErased) {
    auto flash = flashContents(elf);
    for (int n = 0; n < 3; n++) {
        // For n = 2 this is 0xBFC02FFC - 8 = 0xBFC02FF4, or 0x1FC02FF4 as the physical address
        // that keys the flash map.
        uint32_t phys = (0xBFC02FFCu - 4u * (uint32_t)n) & 0x1FFFFFFFu;
        EXPECT_EQ(word(flash, phys), GetParam().config[n]) << "configuration word " << n;
    }
    // Checks that the image has no bytes here at all; writing the erased value 0xFF explicitly
    // would fail too.
    for (uint32_t a = kConfigWord3; a < kConfigWord3 + 4; a++)
        EXPECT_EQ(flash.count(a & 0x1FFFFFFFu), 0u) << "word 3 is written";
}

TEST_P(Image, ResetVectorEntersTheStartUpCode) {
    auto reset = function(elf, "_reset");
    ASSERT_GE(reset.size(), 2u);
    // A MIPS core starts fetching at this fixed address after reset, so _reset must be the very
    // first thing in boot flash.
    EXPECT_EQ(reset[0].addr, kBootFlash);
    Constants c;
    for (const Insn& i : reset) {
        // The first jr decides the test. If its register was not built from constants, the lookup
        // gives 0, which does not match the address of _startup.
        if (i.mnemonic == "jr") {
            EXPECT_EQ(c.reg[i.operands], sym("_startup"));
            return;
        }
        c.step(i);
    }
    ADD_FAILURE() << "no jump from the reset vector";
}

TEST_P(Image, StartUpMovesTheExceptionBaseToBootFlashWithVectoredInterrupts) {
    EXPECT_EQ(sym("_ebase_address"), kEBase);
    std::map<std::string, uint32_t> written;  // CP0 register -> value
    std::vector<std::string> order;
    Constants c;
    bool calledMain = false;
    for (const Insn& i : function(elf, "_startup")) {
        if (i.mnemonic == "mtc0") {
            std::string reg = i.operands.substr(0, i.operands.find(','));
            std::string cp0 = i.operands.substr(i.operands.find(',') + 1);
            // A value is recorded only if it was built from constants, while order notes the write
            // either way. That is why the test can tell a known Status value from one read back
            // and masked.
            if (c.reg.count(reg)) written[cp0] = c.reg[reg];
            order.push_back(cp0);
        }
        // main is reached through a register, so the call is recognised by the tracked value. This
        // has to come before c.step(i), which forgets the register named by jalr.
        if (i.mnemonic == "jalr" && c.reg.count(i.operands) && c.reg[i.operands] == sym("main")) calledMain = true;
        c.step(i);
    }
    EXPECT_EQ(written["c0_ebase"], kEBase);
    EXPECT_EQ(written["c0_intctl"], 0x20u) << "vector spacing 32 bytes";
    EXPECT_EQ(written["c0_cause"], 0x00800000u) << "Cause.IV";
    // Status is written from a constant, not from what the reset left in it (a value read
    // back and masked is not a constant here): BEV, IPL, UM, ERL, EXL and IE all clear.
    ASSERT_TRUE(written.count("c0_status")) << "Status written from a known value when leaving bootstrap mode";
    // The mask is bit 22 (BEV), bits 15 to 10 (IPL), bit 4 (UM), bit 2 (ERL), bit 1 (EXL) and bit
    // 0 (IE).
    EXPECT_EQ(written["c0_status"] & 0x0040FC17u, 0u) << "BEV, IPL, UM, ERL, EXL and IE clear";
    // Gives the position of the first write to a register, or the length of the list if there was
    // none. A missing EBase write therefore fails the comparison below, as nothing comes after the
    // end.
    auto at = [&](const std::string& r) { return std::find(order.begin(), order.end(), r) - order.begin(); };
    EXPECT_LT(at("c0_ebase"), at("c0_status")) << "EBase is written while BEV is still set";
    EXPECT_TRUE(calledMain);
}

TEST_P(Image, VectorsLeadToTheirHandlers) {
    // An image without audio has no Timer2 handler, so that vector must lead to the same stub as
    // the unused ones.
    const uint32_t t2 = GetParam().audio ? sym("T2Interrupt") : sym("_unused_interrupt");
    const uint32_t unused = sym("_unused_interrupt");
    EXPECT_NE(sym("T3Interrupt"), unused);
    if (GetParam().audio) {
        EXPECT_NE(t2, unused);
    }
    std::map<uint32_t, Insn> at;
    for (const Insn& i : disassemble(elf, "-j .vector_table -j .gen_exception")) at[i.addr] = i;
    for (uint32_t v = 0; v < 64; v++) {
        // Vector entries start 0x200 above the exception base, at the 32-byte spacing start-up
        // puts into IntCtl. Vector 8 is at 0x9FC01300 and the last, 63, at 0x9FC019E0.
        uint32_t addr = kEBase + 0x200u + 32u * v;
        ASSERT_TRUE(at.count(addr)) << "vector " << v;
        uint32_t expected = v == kVectorTimer2 ? t2 : v == kVectorTimer3 ? sym("T3Interrupt") : unused;
        // The first instruction of the entry must itself be the jump. Anything else gives 0
        // through value_or and so differs from the handler.
        EXPECT_EQ(jumpTarget(at[addr]).value_or(0), expected) << "vector " << v;
    }
    // With BEV clear, MIPS takes general exceptions at offset 0x180 from the exception base, below
    // the vector table.
    ASSERT_TRUE(at.count(kEBase + 0x180u));
    EXPECT_EQ(jumpTarget(at[kEBase + 0x180u]).value_or(0), sym("_general_exception_context"));
    // The unused vectors end in the general-exception path as well.
    auto stub = function(elf, "_unused_interrupt");
    ASSERT_FALSE(stub.empty());
    EXPECT_EQ(jumpTarget(stub[0]).value_or(0), sym("_general_exception_context"));
}

TEST_P(Image, GeneralExceptionCallsTheHandlerWithCauseAndStatus) {
    bool cause = false, status = false, called = false;
    for (const Insn& i : function(elf, "_general_exception_context")) {
        // a0 and a1 carry the first two arguments of the C handler, which takes Cause and then
        // Status. Both reads must stand before the call in the listing; one moved into its delay
        // slot would come too late for this check.
        if (i.mnemonic == "mfc0" && i.operands == "a0,c0_cause") cause = true;
        if (i.mnemonic == "mfc0" && i.operands == "a1,c0_status") status = true;
        if (jumpTarget(i) == sym("_general_exception_handler")) {
            EXPECT_TRUE(cause && status) << "arguments set before the call";
            called = true;
        }
    }
    EXPECT_TRUE(called);
}

TEST_P(Image, VideoHandlerRunsOnTheShadowSetMaskedAndSavesNoGeneralRegister) {
    auto h = function(elf, "T3Interrupt");
    ASSERT_FALSE(h.empty());
    // The shadow set has its own sp, so the interrupted one must be fetched before the handler
    // touches the stack.
    EXPECT_EQ(h[0].mnemonic + " " + h[0].operands, "rdpgpr sp,sp") << "stack pointer from the interrupted set";
    int erets = 0;
    bool masked = false;
    for (const Insn& i : h) {
        // The handler's other registers belong to the shadow set and leave the interrupted code's
        // values alone, so only k0 and k1 may appear in stack stores.
        if (isStore(i.mnemonic) && baseIsSp(i)) {
            std::string r = storedRegister(i);
            EXPECT_TRUE(r == "k0" || r == "k1") << "saves " << r << ": " << i.mnemonic << " " << i.operands;
        }
        EXPECT_NE(i.mnemonic, "ei");
        // Opcode 3 is jal. A plain j, opcode 2, stays allowed because it can be a branch within
        // the handler.
        EXPECT_FALSE(jumpTarget(i) && (i.word >> 26) == 3) << "a call needs saved registers";
        EXPECT_NE(i.mnemonic, "jalr");
        EXPECT_FALSE(i.mnemonic == "jr" && i.operands == "ra") << "returns with jr ra at " << std::hex << i.addr;
        // Inserts five zero bits from bit 0 upwards into the Status copy in k1. It must precede
        // the first write of Status, or that write could let another interrupt in while the
        // handler is running.
        if (i.mnemonic == "ins" && i.operands == "k1,zero,0x0,0x5") masked = true;  // IE, EXL, ERL, UM off
        // Only writes before the first eret in address order are examined.
        if (i.mnemonic == "mtc0" && i.operands == "k1,c0_status" && erets == 0) {
            EXPECT_TRUE(masked) << "Status written with interrupts enabled";
        }
        if (i.mnemonic == "eret") erets++;
    }
    EXPECT_GE(erets, 1);
}

// Register symbols as the images resolve them, against the chip's register addresses
// (companions CLR/SET/INV at +4/+8/+C; buffers and the key have none).
TEST_P(Image, RegistersResolveToTheChipAddresses) {
    const std::pair<const char*, uint32_t> regs[] = {
        {"T1CON", 0xBF800600u},      {"TMR1", 0xBF800610u},       {"PR2", 0xBF800820u},       {"T3CON", 0xBF800A00u},
        {"OC1RS", 0xBF803020u},      {"OC3R", 0xBF803410u},       {"SPI1CON", 0xBF805800u},   {"SPI2STAT", 0xBF805A10u},
        {"AD1PCFGSET", 0xBF809068u}, {"OSCCON", 0xBF80F000u},     {"DDPCONCLR", 0xBF80F204u}, {"SYSKEY", 0xBF80F230u},
        {"INTCONSET", 0xBF881008u},  {"IFS0CLR", 0xBF881034u},    {"IEC0SET", 0xBF881068u},   {"IPC2CLR", 0xBF8810B4u},
        {"IPC3SET", 0xBF8810C8u},    {"BMXCONCLR", 0xBF882004u},  {"DMACONSET", 0xBF883008u}, {"DCH0CON", 0xBF883060u},
        {"DCH0SSA", 0xBF883090u},    {"DCH1CONSET", 0xBF883128u}, {"CHECON", 0xBF884000u},    {"TRISA", 0xBF886000u},
        {"LATA", 0xBF886020u},       {"PORTD", 0xBF8860D0u},      {"TRISG", 0xBF886180u},
    };
    for (const auto& [name, addr] : regs) EXPECT_EQ(sym(name), addr) << name;
    for (const char* plain : {"SPI1BUF", "SPI2BUF", "SYSKEY"}) {
        EXPECT_TRUE(syms.count(plain)) << plain;
        EXPECT_FALSE(syms.count(std::string(plain) + "CLR")) << plain << " has no companions";
    }
    EXPECT_EQ(sym("SPI1BUF"), 0xBF805820u);
    EXPECT_EQ(sym("SPI2BUF"), 0xBF805A20u);
}

TEST_P(Image, FitsFlashAndLeavesTwoKilobytesOfRamForTheStack) {
    // Starts at the bottom of RAM, so an image with no RAM sections counts as using none.
    uint32_t ramEnd = kRam;
    std::map<uint32_t, std::pair<uint32_t, std::string>> physical;  // start -> end, section
    for (const Section& s : allocatedSections(elf)) {
        if (s.size == 0) continue;
        // Initialised data counts twice: its run address uses RAM, and its stored copy goes on to
        // the flash checks below. A section with no contents needs only the RAM part.
        if (s.vma >= kRam && s.vma < kRamEnd) {
            ramEnd = std::max(ramEnd, s.vma + s.size);
            if (!s.load) continue;
        }
        if (!s.load) {
            ADD_FAILURE() << s.name << " is neither in RAM nor loaded";
            continue;
        }
        // Each section must fit wholly inside one range, judged by its load address. The
        // configuration range starts 4 bytes above word 3, so a section covering that word fits
        // nowhere.
        bool boot = s.lma >= kBootFlash && s.lma + s.size <= kBootFlashEnd;
        bool vectors = s.lma >= kEBase && s.lma + s.size <= kEBaseAreaEnd;
        bool config = s.lma >= kConfigWord3 + 4 && s.lma + s.size <= kConfigEnd;
        bool prog = s.lma >= kProgFlash && s.lma + s.size <= kProgFlashEnd;
        EXPECT_TRUE(boot || vectors || config || prog) << s.name << " at " << std::hex << s.lma << " size " << s.size;
        uint32_t phys = s.lma & 0x1FFFFFFFu;
        physical[phys] = {phys + s.size, s.name};
    }
    // The two boot-flash views are one flash: no two sections may share a physical byte.
    for (auto a = physical.begin(), b = std::next(a); b != physical.end(); a = b++)
        EXPECT_LE(a->second.first, b->first) << a->second.second << " overlaps " << b->second.second;
    // With 2048 bytes reserved below 0x80008000, static data may reach 0x80007800 at most.
    EXPECT_LE(ramEnd + kMinStack, kRamEnd) << "RAM used up to " << std::hex << ramEnd;
}

TEST_P(Image, NoFpuInstruction) {
    auto code = disassemble(elf);
    // Guards against an empty or unparsed listing, with which the loop below would pass without
    // having checked anything.
    EXPECT_GT(code.size(), 1000u);
    for (const Insn& i : code) {
        EXPECT_FALSE(isFpuWord(i.word)) << std::hex << i.addr << ": " << i.mnemonic << " " << i.operands;
        // A second check on the printed operands, which catches an FPU register name even where
        // the encoding is not in isFpuWord's list.
        EXPECT_EQ(i.operands.find("$f"), std::string::npos) << std::hex << i.addr << ": " << i.mnemonic;
    }
}

TEST_P(Image, HexHoldsExactlyTheFlashImageAtPhysicalAddresses) {
    Hex h = readHex(kImages + "/" + GetParam().name + ".hex");
    EXPECT_TRUE(h.ended);
    EXPECT_FALSE(h.start) << "start-address record";
    for (const auto& [a, b] : h.bytes) {
        bool boot = a >= 0x1FC00000u && a < 0x1FC01000u;
        bool vectors = a >= 0x1FC01000u && a < 0x1FC02000u;
        bool config = a >= 0x1FC02FF4u && a < 0x1FC03000u;
        bool prog = a >= 0x1D000000u && a < 0x1D080000u;
        if (!(boot || vectors || config || prog)) {
            ADD_FAILURE() << "HEX writes outside the start-up and exception-base parts of boot flash, "
                             "configuration words 0-2 and program flash: "
                          << std::hex << a;
            // One stray address is enough to fail; stopping here avoids a message for each byte of
            // a misplaced section.
            break;
        }
    }
    // The KSEG0 view of the exception base lands in boot flash: the general-exception entry
    // and the whole vector table.
    auto held = [&](uint32_t from, uint32_t to) {
        // Counts the bytes present in the half-open range, so a gap shows up as a smaller number.
        uint32_t n = 0;
        for (uint32_t a = from; a < to; a++) n += (uint32_t)h.bytes.count(a);
        return n;
    };
    // Eight bytes are two instructions: the jump and its delay slot.
    EXPECT_EQ(held(0x1FC01180u, 0x1FC01188u), 8u) << "general-exception entry";
    // Demands all 32 bytes of every entry, padding included: 64 * 32 = 2048 = 0x800, the length of
    // the range.
    EXPECT_EQ(held(0x1FC01200u, 0x1FC01A00u), 64u * 32u) << "interrupt vectors";
    auto expected = flashContents(elf);
    // Comparing the sizes first shows by how many bytes the two differ; the comparison of the maps
    // then covers both missing and extra addresses as well as values.
    EXPECT_EQ(h.bytes.size(), expected.size());
    EXPECT_TRUE(h.bytes == expected) << "HEX contents differ from the ELF image";
    for (int n = 0; n < 3; n++) EXPECT_EQ(word(h.bytes, 0x1FC02FFCu - 4u * (uint32_t)n), GetParam().config[n]);
}

// Runs each Image test once per program and puts the program's name into the test name. GoogleTest
// allows only letters, digits and underscores there, which a new entry in kPrograms has to
// respect.
INSTANTIATE_TEST_SUITE_P(Programs, Image, ::testing::ValuesIn(kPrograms),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PlayerImage, AudioHandlerReenablesInterruptsBeforeItsWork) {
    std::string elf = elfOf("player");
    ASSERT_TRUE(exists(elf)) << "player was not built: " << elf;
    auto h = function(elf, "T2Interrupt");
    ASSERT_FALSE(h.empty());
    bool level = false, exl = false, enabled = false;
    int erets = 0;
    // Looks at the first operand only: the destination of the moves and bit operations below, and
    // the stored register of sw.
    auto kernelReg = [](const std::string& ops) { return ops.rfind("k0", 0) == 0 || ops.rfind("k1", 0) == 0; };
    for (const Insn& i : h) {
        EXPECT_NE(i.mnemonic, "rdpgpr") << "priority 4 has no shadow set";
        EXPECT_FALSE(i.mnemonic == "jr" && i.operands == "ra") << "returns with jr ra";
        if (i.mnemonic == "eret") erets++;
        // Once interrupts are back on, the handler may do as it likes; only the checks above this
        // line still apply.
        if (enabled) continue;
        if (i.mnemonic == "mtc0" && i.operands == "k1,c0_status") {
            EXPECT_TRUE(level) << "the requested level (Cause.RIPL) copied into Status.IPL";
            EXPECT_TRUE(exl) << "Status.EXL cleared";
            enabled = true;
            continue;
        }
        // Copies six bits of k0 into bits 15 to 10 of k1, the IPL field. Without the raised level,
        // the same interrupt could enter again as soon as EXL is cleared.
        if (i.mnemonic == "ins" && i.operands == "k1,k0,0xa,0x6") level = true;
        // Clears bits 1 to 4 (EXL, ERL and UM among them) but leaves bit 0, IE, as it was. The
        // video handler's mask also clears IE, which keeps interrupts off there.
        if (i.mnemonic == "ins" && i.operands == "k1,zero,0x1,0x4") exl = true;
        // Before interrupts are back on: only the kernel registers and the stack frame.
        bool ok = (i.mnemonic == "mfc0" || i.mnemonic == "mfhi" || i.mnemonic == "mflo" || i.mnemonic == "srl" ||
                   i.mnemonic == "ins" || i.mnemonic == "ext")
                      ? kernelReg(i.operands)
                  : i.mnemonic == "addiu" ? i.operands.rfind("sp,sp,-", 0) == 0
                  : i.mnemonic == "sw"    ? kernelReg(i.operands) && baseIsSp(i)
                                          : false;
        // Instructions outside the short list above fail too, whatever their operands, so a change
        // to the handler's prologue may need that list extended.
        EXPECT_TRUE(ok) << "work before interrupts are re-enabled: " << i.mnemonic << " " << i.operands;
    }
    EXPECT_TRUE(enabled);
    EXPECT_GE(erets, 1);
}

// ------------------------------------------------------------------- object modules
TEST(ObjectModules, NoFpuInstructionAndJukeboxCarriesThePlayerWords) {
    for (const char* m : {"audio", "jukebox", "geometry"}) {
        std::string o = kImages + "/" + m + ".o";
        ASSERT_TRUE(exists(o)) << m << ".o was not built";
        for (const Insn& i : disassemble(o))
            EXPECT_FALSE(isFpuWord(i.word)) << m << ": " << i.mnemonic << " " << i.operands;
    }
    std::string jukebox = kImages + "/jukebox.o";
    // These are the player's three words from kPrograms in memory order: 0x11FFF00B appears as
    // 0bf0ff11.
    std::string dump = run(std::string(MIPS_OBJDUMP) + " -s -j .devcfg0 -j .devcfg1 -j .devcfg2 " + jukebox);
    // objdump -s shows the bytes in file order (little endian).
    for (const char* bytes : {"0bf0ff11", "83d51f00", "31870000"})
        EXPECT_NE(dump.find(bytes), std::string::npos) << bytes << "\n" << dump;
}

TEST(ObjectModules, GeometryNeedsNoFloatRoutine) {
    std::string geometry = kImages + "/geometry.o";
    ASSERT_TRUE(exists(geometry));
    // The run-time libraries of the build: the float routines are what libgcc's soft-fp
    // members and libm define.
    std::string flags = fileBytes(kImages + "/obj/flags.sh");
    // The match results point into flags, so that string has to stay alive until the path is
    // copied out.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(flags, m, std::regex("runtime=(\\S+)")));
    std::string runtime = m[1];
    std::set<std::string> floatRoutines = definedSymbols(runtime + "/lib/libm.a");
    // libgcc also holds integer helpers, which are allowed. The suffix picks out the float ones:
    // __addsf3 and __muldf3 match, __udivdi3 does not.
    for (const std::string& s : definedSymbols(runtime + "/lib/libgcc.a"))
        if (std::regex_search(s, std::regex("(sf|df)[0-9]?$"))) floatRoutines.insert(s);
    // Known names prove that both libraries were found and read; with an empty set the last check
    // would pass for whatever the module calls.
    ASSERT_TRUE(floatRoutines.count("__addsf3") && floatRoutines.count("__muldf3") && floatRoutines.count("sqrt"));
    for (const std::string& s : undefinedSymbols(geometry)) EXPECT_EQ(floatRoutines.count(s), 0u) << s;
}

// ------------------------------------------------- chip code run under qemu-mipsel
std::vector<long> runUnderQemu(const std::string& program) {
    std::vector<long> values;
    // The harness prints whitespace-separated integers. Reading stops at the first thing that is
    // not a number, including error output merged in by run, so callers check the count before
    // indexing.
    std::istringstream in(run(std::string(QEMU_MIPSEL) + " -cpu 4KEc " + kImages + "/harness/" + program + ".elf"));
    for (long v; in >> v;) values.push_back(v);
    return values;
}

// The graph demo's first frame with amplitude 75, compiled as in the image and computed with
// the soft-float run time: the mesh points named in the description of the demo.
TEST(ChipCode, GraphMeshPointsOfTheFirstFrame) {
    ASSERT_TRUE(exists(elfOf("graphs"))) << "graphs was not built";
    std::vector<long> v = runUnderQemu("graphs_points");
    // 20 * 20 points with two coordinates each.
    ASSERT_EQ(v.size(), 800u);
    // Points are stored row by row as x, y pairs: point(13, 10) is number 270, so its values are
    // v[540] and v[541].
    auto point = [&](int i, int j) { return std::make_pair(v[2 * (20 * i + j)], v[2 * (20 * i + j) + 1]); };
    EXPECT_EQ(point(10, 10), std::make_pair(160L, 135L));  // the ripple's centre, z = 75
    EXPECT_EQ(point(13, 10), std::make_pair(190L, 42L));   // z = -18
    EXPECT_EQ(point(0, 0), std::make_pair(10L, 13L));      // near corner, z = 3
    EXPECT_EQ(point(19, 19), std::make_pair(295L, 109L));  // far corner, off the screen
    long lo = 1000, hi = -1000;
    for (int i = 0; i < 20; i++)
        for (int j = 0; j < 20; j++) {
            // Undoes the projection to recover the height: y has j * 10 / 2 and a margin of 10
            // added to it. For point (10, 10) this is 135 - 50 - 10 = 75, and for (13, 10) it is
            // 42 - 50 - 10 = -18.
            long z = point(i, j).second - (j * 10) / 2 - 10;
            lo = std::min(lo, z);
            hi = std::max(hi, z);
        }
    EXPECT_EQ(lo, -18);
    EXPECT_EQ(hi, 75);
}

// A tone of 5 whole cycles in the 64 samples, as the first spectrum of a file.
TEST(ChipCode, PureToneSpectrumOnTheChip) {
    ASSERT_TRUE(exists(elfOf("player"))) << "player was not built";
    std::vector<long> out = runUnderQemu("player_dsp");
    // 64 real samples give 32 distinct bands below half the sampling rate.
    ASSERT_EQ(out.size(), 32u);
    EXPECT_EQ(out[0], 0);
    // A whole number of cycles puts the tone into exactly one band, here at the top of the 16-bit
    // range. The other bands may hold only small rounding remains, under a thousandth of that.
    EXPECT_EQ(out[5], 65535);
    for (int i = 1; i < 32; i++)
        if (i != 5) {
            EXPECT_LT(out[i], 64) << "band " << i;
        }
}

}  // namespace
