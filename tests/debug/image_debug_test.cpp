// The chip images on the simulated board under the debugging tools, with the oracles nobody
// here wrote: Debian's gdb-multiarch in batch mode attached to --gdb, valgrind's
// callgrind_annotate reading --profile. A run that GDB stops, steps and watches writes the
// same outputs as one without GDB.
#include <png.h>

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "process.h"
#include "qemu_counts.h"
#include "spawn.h"

namespace fs = std::filesystem;

namespace {

const std::string kImages = QUORRELA_IMAGES;
const std::string kGraphs = QUORRELA_GRAPHS, kPlayer = QUORRELA_PLAYER;

std::string sh(const std::string& command, int* status = nullptr) {
    testsupport::Ran r = testsupport::run(command + " 2>&1");
    if (status) *status = r.status;
    return r.out;
}

// A folder of this process's own (other worktrees' tests may run at the same time), removed
// when the tests end.
fs::path scratch(const std::string& name) {
    static struct Folders {
        std::vector<fs::path> made;
        ~Folders() {
            std::error_code ec;
            for (const fs::path& d : made) fs::remove_all(d, ec);
        }
    } folders;
    fs::path d = fs::path(::testing::TempDir()) / ("image-debug-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(d);
    fs::create_directories(d);
    folders.made.push_back(d);
    return d;
}

std::vector<std::string> words(const std::string& s) {
    std::istringstream in(s);
    return {std::istream_iterator<std::string>(in), {}};
}

// A run of `exe` with `args` and --gdb 0, and GDB's batch session of `commands` attached to it.
struct Debugged {
    std::string gdb, errors;
    int status = -1;
};
Debugged debugged(const std::string& exe, const std::string& elf, const std::string& args,
                  const std::vector<std::string>& commands, const fs::path& dir) {
    std::vector<std::string> argv{exe, "--image", elf, "--gdb", "0"};
    for (const std::string& w : words(args)) argv.push_back(w);
    testing_support::Spawned run(argv, dir);
    int port = run.gdbPort();
    Debugged d;
    if (!port) {
        d.errors = run.errors();
        ADD_FAILURE() << "no GDB port: " << d.errors;
        return d;
    }
    std::string cmd = std::string(QUORRELA_GDB) + " -nx -batch -ex 'set confirm off' -ex 'set pagination off'" +
                      " -ex 'target remote 127.0.0.1:" + std::to_string(port) + "'";
    for (const std::string& c : commands) cmd += " -ex '" + c + "'";
    d.gdb = sh("cd " + dir.string() + " && timeout 600 " + cmd + " " + elf);
    d.status = run.wait();
    d.errors = run.errors();
    return d;
}

int runPlain(const std::string& exe, const std::string& elf, const std::string& args, const fs::path& dir) {
    int rc = 0;
    std::string out = sh("cd " + dir.string() + " && " + exe + " --image " + elf + " " + args + " > report.txt", &rc);
    EXPECT_EQ(rc, 0) << out;
    return rc;
}

bool has(const std::string& text, const std::string& re) { return std::regex_search(text, std::regex(re)); }

std::string bytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// A card with two short WAV files, made by the player tests' fixture script (sox, mtools).
fs::path card(const fs::path& dir) {
    const std::string fx = std::string(QUORRELA_ROOT) + "/tests/player/fixtures.sh";
    sh(fx + " wav " + (dir / "ONE.WAV").string() + " s16s44k 1.5");
    sh(fx + " wav " + (dir / "TWO.WAV").string() + " u8m8k 1");
    sh(fx + " card " + (dir / "card.img").string() + " " + (dir / "ONE.WAV").string() + " " +
       (dir / "TWO.WAV").string());
    return dir / "card.img";
}

TEST(ImageDebug, GraphsHandlerInTheShadowSet) {
    fs::path dir = scratch("t3");
    Debugged d =
        debugged(kGraphs, kImages + "/graphs.elf", "--until 0.5",
                 {"break T3Interrupt", "continue", "info registers", "print/x $srsctl & 15",
                  "print/x ($srsctl >> 6) & 15", "print/x $status & 3", "print/x ($cause >> 10) & 63", "print/x $gp",
                  "print $pc == &T3Interrupt", "x/i $epc", "monitor registers 0", "delete", "continue"},
                 dir);
    const std::string& g = d.gdb;
    EXPECT_EQ(d.status, 0) << d.errors;
    EXPECT_TRUE(has(g, R"(Breakpoint 1, T3Interrupt \(\) at .*Video\.cpp:\d+)")) << g;
    EXPECT_TRUE(has(g, R"(\$1 = 0x1\b)")) << "running in shadow set 1\n" << g;
    EXPECT_TRUE(has(g, R"(\$2 = 0x0\b)")) << "interrupting set 0\n" << g;
    EXPECT_TRUE(has(g, R"(\$3 = 0x3\b)")) << "EXL set, IE still set\n" << g;
    EXPECT_TRUE(has(g, R"(\$4 = 0x7\b)")) << "requested level 7 in Cause\n" << g;
    EXPECT_TRUE(has(g, R"(\$5 = 0x8000[0-7][0-9a-f]{3}\b)")) << "the shadow set's gp in RAM\n" << g;
    EXPECT_TRUE(has(g, R"(\$6 = true)")) << g;
    // The interrupted program's registers stay in set 0: its stack pointer in RAM.
    EXPECT_TRUE(has(g, R"(register set 0:(.|\n)*   sp 8000[0-7][0-9a-f]{3})")) << g;
    EXPECT_TRUE(has(g, R"(0x9d0[0-9a-f]{5} <[^>]+>:\s+\S+)")) << "EPC in program flash\n" << g;
    EXPECT_TRUE(has(g, R"(\[Inferior 1 \(Remote target\) exited normally\])")) << g;
}

TEST(ImageDebug, PlayerFileNameStepWatchAndRunToTheEnd) {
    fs::path dir = scratch("player");
    fs::path img = card(dir);
    const std::string args =
        "--card " + img.string() + " --press S1@0.3 --press S2@1.2 --until 2.5 --audio-raw raw.txt";
    Debugged d = debugged(kPlayer, kImages + "/player.elf", args,
                          {"break playWAV", "continue", "print name", "next", "watch AEmptyFlag", "continue",
                           "continue", "continue", "continue", "delete", "continue"},
                          dir);
    const std::string& g = d.gdb;
    EXPECT_EQ(d.status, 0) << d.errors;
    std::smatch m;
    // S2 at 1.2 s plays the second file; its name as the firmware passes it (8.3, padded).
    ASSERT_TRUE(std::regex_search(
        g, m, std::regex(R"re(Breakpoint 1, playWAV \(name=0x[0-9a-f]+ <name> "([^"]*)"\) at .*audio\.cpp:(\d+))re")))
        << g;
    EXPECT_EQ(m[1].str(), "TWO     .WAV");
    int line = std::stoi(m[2]);
    EXPECT_TRUE(has(g, R"(\$1 = 0x[0-9a-f]+ <name> "TWO     \.WAV")")) << g;
    // `next` ends on a later line of playWAV.
    ASSERT_TRUE(std::regex_search(g, m, std::regex(R"(\$1 = [^\n]*\n(\d+)\t)"))) << g;
    EXPECT_GT(std::stoi(m[1]), line);
    // The watchpoint: set by playWAV, cleared by it after a refill, and set by the audio
    // interrupt handler when a half has been played.
    EXPECT_TRUE(has(g, R"(Hardware watchpoint 2: AEmptyFlag\s+Old value = 0\s+New value = 1\s+playWAV)")) << g;
    EXPECT_TRUE(has(
        g,
        R"(Hardware watchpoint 2: AEmptyFlag\s+Old value = 0\s+New value = 1\s+(0x[0-9a-f]+ in )?T2Interrupt \(\) at .*audio\.cpp:\d+)"))
        << g;
    EXPECT_TRUE(has(g, R"(\[Inferior 1 \(Remote target\) exited normally\])")) << g;

    // The run GDB held is the run without it: the same raw ticks.
    fs::path plain = scratch("player-plain");
    fs::copy_file(img, plain / "card.img");
    runPlain(
        kPlayer, kImages + "/player.elf",
        "--card " + (plain / "card.img").string() + " --press S1@0.3 --press S2@1.2 --until 2.5 --audio-raw raw.txt",
        plain);
    EXPECT_FALSE(bytes(dir / "raw.txt").empty());
    EXPECT_TRUE(bytes(dir / "raw.txt") == bytes(plain / "raw.txt")) << "the raw ticks differ";
}

// The screenshot's 256 x 200 grey pixels.
std::vector<uint8_t> readPng(const fs::path& path) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    std::vector<uint8_t> grey;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return grey;
    img.format = PNG_FORMAT_GRAY;
    grey.resize(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, grey.data(), 0, nullptr) || img.width != 256 || img.height != 200)
        grey.clear();
    return grey;
}

TEST(ImageDebug, FrameBufferThroughGdbIsTheScreen) {
    // GDB stops after the 10th swap of the buffers and reads the one now shown; a run without
    // GDB takes a screenshot shortly after that moment (while the next frame is drawn).
    fs::path dir = scratch("frame");
    Debugged d = debugged(kGraphs, kImages + "/graphs.elf", "--press S1@0.3+0.2 --until 1.5",
                          {"break swapV", "ignore 1 9", "continue", "finish", "monitor time",
                           "dump binary memory frame.bin (char*)VA (char*)VA+6400", "detach"},
                          dir);
    ASSERT_EQ(d.status, 0) << d.errors;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(d.gdb, m, std::regex(R"(virtual time ([0-9.]+) s)"))) << d.gdb;
    double at = std::stod(m[1]) + 0.025;
    std::string frame = bytes(dir / "frame.bin");
    ASSERT_EQ(frame.size(), 6400u) << d.gdb;

    fs::path plain = scratch("frame-plain");
    char shot[64];
    std::snprintf(shot, sizeof shot, "--press S1@0.3+0.2 --screenshot shot.png@%.6f --until 1.5", at);
    runPlain(kGraphs, kImages + "/graphs.elf", shot, plain);
    std::vector<uint8_t> grey = readPng(plain / "shot.png");
    ASSERT_EQ(grey.size(), 256u * 200u);
    int lit = 0, differ = 0;
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 256; ++x) {
            size_t w = size_t(y * 8 + x / 32) * 4;
            uint32_t word = uint32_t(uint8_t(frame[w])) | uint32_t(uint8_t(frame[w + 1])) << 8 |
                            uint32_t(uint8_t(frame[w + 2])) << 16 | uint32_t(uint8_t(frame[w + 3])) << 24;
            bool bit = word >> (31 - x % 32) & 1;
            lit += bit;
            differ += bit != (grey[size_t(y) * 256 + size_t(x)] > 127);
        }
    EXPECT_GT(lit, 500) << "a mesh is drawn";
    EXPECT_EQ(differ, 0);
}

TEST(ImageDebug, OutputsOfARunHeldByGdbAreThoseOfARunWithout) {
    // Stops, steps, a watchpoint, register reads, then the run goes on to its end.
    const std::string args =
        "--press S1@0.3+0.2 --until 1.2 --screenshot a.png@0.6 --screenshot b.png@1.1 "
        "--gif g.gif --gif-every 4 --vcd v.vcd --report";
    fs::path dir = scratch("same");
    Debugged d =
        debugged(kGraphs, kImages + "/graphs.elf", args,
                 {"break line", "continue", "next", "stepi", "info registers", "delete", "break T3Interrupt",
                  "ignore 2 5000", "continue", "delete", "watch cx", "rwatch VA", "continue", "delete", "continue"},
                 dir);
    EXPECT_EQ(d.status, 0) << d.errors;
    EXPECT_TRUE(has(d.gdb, R"(exited normally)")) << d.gdb;
    fs::path plain = scratch("same-plain");
    runPlain(kGraphs, kImages + "/graphs.elf", args, plain);
    for (const char* f : {"a.png", "b.png", "g.gif", "v.vcd"}) {
        EXPECT_FALSE(bytes(plain / f).empty()) << f;
        EXPECT_TRUE(bytes(dir / f) == bytes(plain / f)) << f << " differs";
    }
}

TEST(ImageDebug, MonitorCommandsPressTheBoardsButtons) {
    // The graph demo waits for a button: without --press only GDB's press starts it.
    fs::path dir = scratch("monitor");
    Debugged d = debugged(kGraphs, kImages + "/graphs.elf", "--until 1",
                          {"monitor help", "monitor press S1 0.3s", "monitor card in", "break swapV", "continue",
                           "monitor time", "delete", "continue"},
                          dir);
    const std::string& g = d.gdb;
    EXPECT_EQ(d.status, 0) << d.errors;
    for (const char* line : {"time: the virtual time of the board", "press S1..S4 [DURATION]", "card in|out"})
        EXPECT_NE(g.find(line), std::string::npos) << line << "\n" << g;
    EXPECT_TRUE(has(g, R"(S1 pressed at 0\.000000 s for 0\.300000 s)")) << g;
    EXPECT_TRUE(has(g, R"(no card to insert: give --card IMG)")) << g;
    EXPECT_TRUE(has(g, R"(Breakpoint 1, swapV \(\))")) << g;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(g, m, std::regex(R"(virtual time ([0-9.]+) s)"))) << g;
    EXPECT_LT(std::stod(m[1]), 1.0);
}

// callgrind_annotate's table: "COST (PCT%) COST (PCT%)  FILE:FUNCTION".
// Sorted by instructions: the busy waits the core skips count their cycles, not their passes.
std::vector<std::pair<uint64_t, std::string>> annotate(const fs::path& profile) {
    std::string out = sh(std::string(QUORRELA_CALLGRIND_ANNOTATE) + " --sort=Instructions " + profile.string());
    static const std::regex row(R"(^\s*([\d,]+) \([^)]*\)\s+([\d,]+) \([^)]*\)\s+[^:\s]+:(.+?)\s*$)");
    std::vector<std::pair<uint64_t, std::string>> table;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, row)) continue;
        std::string n = m[2];
        n.erase(std::remove(n.begin(), n.end(), ','), n.end());
        table.push_back({std::stoull(n), m[3]});  // instructions
    }
    EXPECT_FALSE(table.empty()) << out;
    return table;
}

TEST(ImageDebug, GraphsProfileHasTheSoftFloatRoutinesOnTop) {
    fs::path dir = scratch("graphs-profile");
    ASSERT_EQ(runPlain(kGraphs, kImages + "/graphs.elf",
                       "--press S1@0.3+0.2 --until 2 --profile graphs.callgrind --profile-folded graphs.folded "
                       "--profile-dot graphs.dot --report",
                       dir),
              0);
    auto table = annotate(dir / "graphs.callgrind");
    ASSERT_GE(table.size(), 5u);
    // The instruction counts of ./quorrela bench for one frame (qemu on the same code): the
    // double-precision multiply, the square root and the subtraction lead.
    std::vector<std::string> top;
    for (size_t i = 0; i < 4; ++i) top.push_back(table[i].second);
    EXPECT_EQ(top[0], "__muldf3") << sh(std::string(QUORRELA_CALLGRIND_ANNOTATE) + " " +
                                        (dir / "graphs.callgrind").string());
    for (const char* f : {"__ieee754_sqrt", "__subdf3"})
        EXPECT_NE(std::find(top.begin(), top.end(), f), top.end()) << f;
    // The same work as the bench's frame: each of the leading functions ran its qemu count of
    // one frame about the same number of times (the frames differ a little in their values).
    auto qemu = testing_support::qemuCounts(kImages + "/harness/graphs_frame.elf", (dir / "frame").string());
    std::vector<double> frames;
    for (size_t i = 0; i < 4; ++i) {
        ASSERT_GT(qemu[table[i].second], 0u) << table[i].second;
        frames.push_back(double(table[i].first) / double(qemu[table[i].second]));
    }
    for (double f : frames) {
        EXPECT_GT(f, 10) << "frames' worth of " << top[0];
        EXPECT_NEAR(f / frames[0], 1.0, 0.1) << "frames' worth in each function";
    }
    EXPECT_FALSE(bytes(dir / "graphs.folded").empty());
    EXPECT_NE(bytes(dir / "graphs.folded").find("T3Interrupt "), std::string::npos) << "a root of its own";
}

TEST(ImageDebug, PlayerProfileAndTrace) {
    fs::path dir = scratch("player-profile");
    fs::path img = card(dir);
    ASSERT_EQ(runPlain(kPlayer, kImages + "/player.elf",
                       "--card " + img.string() +
                           " --press S1@0.3 --press S2@1.2 --until 2 --profile player.callgrind"
                           " --trace trace.txt --trace-from 1.5 --trace-until 1.501",
                       dir),
              0);
    auto table = annotate(dir / "player.callgrind");
    std::set<std::string> names;
    for (const auto& [n, f] : table) names.insert(f);
    for (const char* f : {"T2Interrupt", "T3Interrupt", "__mulsf3"}) EXPECT_TRUE(names.count(f)) << f;
    std::string trace = bytes(dir / "trace.txt");
    EXPECT_TRUE(has(trace, R"(\n\s*\d+ 9d[0-9a-f]{6}: [0-9a-f]{8}  \S+)")) << trace.substr(0, 500);
    EXPECT_TRUE(has(trace, R"(-- interrupt to 9fc01[0-9a-f]{3})")) << "interrupts seen";
}

}  // namespace
