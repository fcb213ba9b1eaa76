// The instruction trace of the fake core's run: every instruction in the window once, its
// disassembly as binutils' objdump prints it, the value it wrote, interrupts marked, and the
// size limit kept.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "disasm.h"
#include "fake_core.h"
#include "mips_insn.h"
#include "process.h"
#include "symbols.h"
#include "trace.h"

namespace {

const std::string kFixture = QUORRELA_DEBUG_FIXTURE;

// The command's standard error is merged into the returned text. A non-zero exit is recorded as a
// failure but does not stop the test, so callers still get whatever was printed and have to cope
// with a partial or empty listing.
std::string run(const std::string& command) {
    testsupport::Ran r = testsupport::run(command + " 2>&1");
    EXPECT_EQ(r.status, 0) << command;
    return r.out;
}

// One objdump row without its address, which is the key of the map that objdump() returns.
struct Listed {
    uint32_t word;
    std::string text;  // "mnemonic\toperands" with objdump's tab
};

// Every instruction of the fixture as objdump disassembles it.
std::map<uint32_t, Listed> objdump() {
    std::map<uint32_t, Listed> listing;
    std::istringstream in(run(std::string(QUORRELA_MIPS_OBJDUMP) + " -d " + kFixture));
    // Address, encoded word and text of a row. Headings and label lines such as "9d000000
    // <start>:" do not match and are skipped. The lazy last group leaves trailing blanks out, so
    // texts can be compared exactly.
    static const std::regex line(R"(^\s*([0-9a-f]+):\t([0-9a-f]{8}) \t(.*?)\s*$)");
    std::smatch m;
    for (std::string text; std::getline(in, text);)
        if (std::regex_match(text, m, line))
            listing[uint32_t(std::stoul(m[1], nullptr, 16))] = {uint32_t(std::stoul(m[2], nullptr, 16)), m[3]};
    return listing;
}

TEST(Disassembler, AgreesWithObjdump) {
    auto listing = objdump();
    // With an empty or barely parsed listing the loop below would pass without comparing much, so
    // the test stops here.
    ASSERT_GT(listing.size(), 60u);
    debug::Symbols symbols = debug::Symbols::fromElf(kFixture);
    // The loop label lies 0x1c bytes into start, at 0x9D00001C. The disassembler therefore prints
    // "<start+0x1c>" where objdump prints "<loop>", and the replacement below evens that out. The
    // pattern is anchored because the target ends the text.
    debug::Disassembler disasm(&symbols);
    // objdump names a target by the nearest label, this by its function.
    static const std::regex local(R"( <start\+0x1c>$)");
    for (const auto& [addr, l] : listing)
        EXPECT_EQ(std::regex_replace(disasm(addr, l.word), local, " <loop>"), l.text) << std::hex << addr;
    // Without symbols a target is a bare address; a word that is no instruction says so.
    debug::Disassembler bare;
    EXPECT_EQ(bare(0x9D000020, listing.at(0x9D000020).word), "jal\t9d000044");
}

TEST(InstructionClassification, CallsReturnsAccessesAndResults) {
    // (assembly in the fixture's zoo, call, return, delay slot, load/store width, result)
    using namespace debug::insn;
    // What the classifiers should say of one instruction. The text is the lookup key and must
    // match objdump's spelling exactly, tab included. dest is a register number (29 is sp, 31 is
    // ra), kHiLo for the multiply and divide results, or kNoDest.
    struct Case {
        const char* text;
        bool call, ret, slot;
        char access;  // 'l' load, 's' store, 0 neither
        uint32_t width;
        int dest;
    };
    // Pairs that are easily confused: jr is a return through ra but not through t9; mul writes a
    // general register while multu writes HI and LO; sc is a store that also writes its success
    // flag to its register; wrpgpr writes the previous shadow set, so it has no destination here;
    // eret has no delay slot.
    const Case cases[] = {
        {"rdpgpr\tsp,sp", false, false, false, 0, 0, 29},
        {"wrpgpr\tgp,gp", false, false, false, 0, 0, kNoDest},
        {"di\tt0", false, false, false, 0, 0, 8},
        {"ext\tt1,t2,0x3,0x5", false, false, false, 0, 0, 9},
        {"ins\tt1,t2,0x4,0x8", false, false, false, 0, 0, 9},
        {"seh\tv0,v1", false, false, false, 0, 0, 2},
        {"wsbh\tv0,v1", false, false, false, 0, 0, 2},
        {"clz\ta0,a1", false, false, false, 0, 0, 4},
        {"mul\ta0,a1,a2", false, false, false, 0, 0, 4},
        {"multu\ta1,a2", false, false, false, 0, 0, kHiLo},
        {"madd\ta1,a2", false, false, false, 0, 0, kHiLo},
        {"div\tzero,a1,a2", false, false, false, 0, 0, kHiLo},
        {"teq\ta2,zero,0x7", false, false, false, 0, 0, kNoDest},
        {"movn\tt0,t1,t2", false, false, false, 0, 0, 8},
        {"lwl\tt0,3(a0)", false, false, false, 'l', 4, 8},
        {"swr\tt0,0(a0)", false, false, false, 's', 4, kNoDest},
        {"lhu\tt0,2(a0)", false, false, false, 'l', 2, 8},
        {"sb\tt0,1(a0)", false, false, false, 's', 1, kNoDest},
        {"ll\tt0,0(a0)", false, false, false, 'l', 4, 8},
        {"sc\tt0,0(a0)", false, false, false, 's', 4, 8},
        {"pref\t0x0,0(a0)", false, false, false, 0, 0, kNoDest},
        {"mfc0\tt0,c0_intctl", false, false, false, 0, 0, 8},
        {"mtc0\tt0,c0_srsctl", false, false, false, 0, 0, kNoDest},
        {"jalr\tt9", true, false, true, 0, 0, 31},
        {"bal\t9d000070 <zoo>", true, false, true, 0, 0, 31},
        {"bgezall\ta0,9d000070 <zoo>", true, false, true, 0, 0, 31},
        {"beql\ta0,a1,9d000070 <zoo>", false, false, true, 0, 0, kNoDest},
        {"jr\tt9", false, false, true, 0, 0, kNoDest},
        {"jr.hb\tra", false, true, true, 0, 0, kNoDest},
        {"eret", false, false, false, 0, 0, kNoDest},
        {"syscall", false, false, false, 0, 0, kNoDest},
        {"ror\tt0,t1,0x7", false, false, false, 0, 0, 8},
        {"sltiu\tt0,t1,5", false, false, false, 0, 0, 8},
        {"mfhi\tt3", false, false, false, 0, 0, 11},
        {"mthi\tt5", false, false, false, 0, 0, kHiLo},
        {"jal\t9d000044 <add3>", true, false, true, 0, 0, 31},
        {"jr\tra", false, true, true, 0, 0, kNoDest},
        {"j\t9d00001c <loop>", false, false, true, 0, 0, kNoDest},
        {"lui\tt2,0xbf80", false, false, false, 0, 0, 10},
    };
    auto listing = objdump();
    for (const Case& c : cases) {
        // Takes the lowest address whose text matches, since the map is ordered by address. A text
        // missing from the fixture ends the test before the iterator is dereferenced.
        auto it = std::find_if(listing.begin(), listing.end(), [&](const auto& l) { return l.second.text == c.text; });
        ASSERT_NE(it, listing.end()) << c.text;
        uint32_t w = it->second.word;
        Access a = accessOf(w);
        EXPECT_EQ(isCall(w), c.call) << c.text;
        EXPECT_EQ(isReturn(w), c.ret) << c.text;
        EXPECT_EQ(hasDelaySlot(w), c.slot) << c.text;
        EXPECT_EQ(a.load ? 'l' : a.store ? 's' : 0, c.access) << c.text;
        EXPECT_EQ(a.width, c.width) << c.text;
        EXPECT_EQ(destOf(w), c.dest) << c.text;
    }
}

TEST(Symbols, FunctionsOfTheImage) {
    debug::Symbols s = debug::Symbols::fromElf(kFixture);
    // find() gives a negative index for an address in no function, shown here as "-".
    auto name = [&](uint32_t a) { return s.find(a) < 0 ? std::string("-") : s[s.find(a)].name; };
    EXPECT_EQ(name(0x9D000000), "start");
    EXPECT_EQ(name(0x9D00001C), "start") << "a label inside a function is part of it";
    EXPECT_EQ(name(0x9D000040), "start");
    EXPECT_EQ(name(0x9D000044), "add3");
    EXPECT_EQ(name(0xBD000064), "twice") << "through KSEG1";
    EXPECT_EQ(name(0x9D00120C), "tick");
    // The handler is four instructions from 0x9D001200, so 0x9D00120C is its last one and this
    // address is the first past its end.
    EXPECT_EQ(name(0x9D001210), "-");
    EXPECT_EQ(s.address("counter"), 0x80000000u);
    EXPECT_EQ(s.address("message"), 0x80000008u);
    EXPECT_THROW(debug::Symbols::fromElf("/nonexistent.elf"), std::runtime_error);
}

std::vector<std::string> lines(const std::string& path) {
    std::ifstream f(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
}

TEST(Trace, InstructionsOfTheWindowWithWhatTheyWrote) {
    fake::Core core(kFixture);
    core.tickEvery = 9;
    std::string path = ::testing::TempDir() + std::to_string(::getpid()) + "-trace.txt";
    debug::Symbols symbols = debug::Symbols::fromElf(kFixture);
    // The window is in cycles, 100 up to but not including 300. The 1 MiB limit is far more than
    // these rows need, so it does not cut the trace short.
    debug::Tracer trace(core, path, 100, 300, 1 << 20, &symbols);
    core.observer = &trace;
    core.run(400);
    trace.finish();

    auto listing = objdump();
    // Cycle, address, word, mnemonic, then operands and written value together in the last group;
    // they are separated further down by the length of objdump's text.
    static const std::regex row(R"(^\s*(\d+) ([0-9a-f]{8}): ([0-9a-f]{8})  (\S+)\s*(.*?)\s*$)");
    static const std::regex irq(R"(^\s*(\d+) -- interrupt to 9d001200$)");
    uint64_t prev = 0, instructions = 0, interrupts = 0;
    for (const std::string& l : lines(path)) {
        std::smatch m;
        if (std::regex_match(l, m, irq)) {
            ++interrupts;
            continue;
        }
        ASSERT_TRUE(std::regex_match(l, m, row)) << l;
        uint64_t cycle = std::stoull(m[1]);
        uint32_t addr = uint32_t(std::stoul(m[2], nullptr, 16));
        EXPECT_GE(cycle, 100u);
        EXPECT_LT(cycle, 300u);
        // Strictly rising cycles mean no instruction is listed twice. Interrupt rows have left the
        // loop by now and do not move prev.
        EXPECT_GT(cycle, prev);
        prev = cycle;
        ++instructions;
        const Listed& want = listing.at(addr);
        EXPECT_EQ(uint32_t(std::stoul(m[3], nullptr, 16)), want.word);
        // The mnemonic and operands as objdump has them (a target by its function); then
        // the result.
        std::string text = std::regex_replace(m[4].str() + "\t" + m[5].str(), std::regex("<start\\+0x1c>"), "<loop>");
        // objdump's text must be a prefix of the row; what remains after it, less the padding, is
        // the written value.
        EXPECT_EQ(text.substr(0, want.text.size()), want.text) << l;
        std::string result = text.size() > want.text.size() ? text.substr(want.text.size()) : "";
        result.erase(0, result.find_first_not_of(' '));
        // Values the fixture fixes. A jal links past its delay slot: the one at 9d000020 gives
        // ra=9d000028. Stores and jr write no register, so nothing may follow their operands.
        static const std::map<std::string, std::string> results{{"addu\tv0,a0,a0", "v0=00000010"},
                                                                {"li\ta0,5", "a0=00000005"},
                                                                {"jal\t9d000044 <add3>", "ra=9d000028"},
                                                                {"jal\t9d000060 <twice>", "ra=9d000054"},
                                                                {"sw\tt1,0(gp)", ""},
                                                                {"lui\tt2,0xbf80", "t2=bf800000"},
                                                                {"jr\tra", ""}};
        auto r = results.find(want.text);
        // An instruction outside the table is compared with its own result, so its value goes
        // unchecked.
        std::string expected = r == results.end() ? result : r->second;
        // The handler's count changes from tick to tick, so just the "k0=" prefix is checked. The
        // min keeps substr from throwing on a result shorter than three characters.
        if (want.text == "addiu\tk0,k0,1") expected = "k0=" + result.substr(std::min<size_t>(3, result.size()));
        EXPECT_EQ(result, expected) << l;
    }
    EXPECT_GT(interrupts, 5u);
    EXPECT_GT(instructions, 100u);
    // lines() counts interrupt rows too, hence the subtraction.
    EXPECT_EQ(instructions, trace.lines() - interrupts);
}

TEST(Trace, StopsAtItsSizeLimit) {
    fake::Core core(kFixture);
    std::string path = ::testing::TempDir() + std::to_string(::getpid()) + "-trace-capped.txt";
    // The window has no practical end, leaving the 4000 bytes as what stops the trace.
    debug::Tracer trace(core, path, 0, ~uint64_t(0), 4000);
    core.observer = &trace;
    core.run(10000);
    trace.finish();
    auto all = lines(path);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), "trace stopped: the size limit of 4000 bytes is reached");
    std::ifstream f(path, std::ios::ate);
    // The closing notice and its newline may go past the limit, but the rows before it may not.
    // The file is opened at its end, so tellg() is its size.
    EXPECT_LE(size_t(f.tellg()), 4000u + all.back().size() + 1);
    // The trace must also come within 200 bytes of the limit, so stopping far too early fails.
    EXPECT_GT(size_t(f.tellg()), 3800u);
}

}  // namespace
