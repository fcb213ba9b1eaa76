// The command line as a user meets it, through ./quorrela over this tree's tools: help and
// version everywhere, checked numbers, scenarios that pass and fail, the JSON summary read
// by a JSON parser, runs stopped by a signal, outputs replaced whole, the same bytes from the
// same commands, and GIFs that last as long as the run.
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::string kRoot = QUORRELA_ROOT_DIR;
const std::string kScript = kRoot + "/quorrela";
const std::string kExamples = kRoot + "/examples";

// A file that cannot be opened reads as an empty string, not an error, so a test that compares two
// files must also check that one of them has content.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A folder of its own: process numbers repeat across the machine's sandboxes, /tmp does not.
fs::path scratch(const std::string& prefix) {
    // mkdtemp replaces the six X's in place and creates the folder, so it needs a writable buffer;
    // the same string then holds the real path.
    std::string name = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed");
    return name;
}

// Wraps a string in single quotes for the shell. A quote inside closes the string, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

struct Result {
    // The exit code, or 128 plus the signal number when the process was ended by a signal.
    int status;
    std::string out;  // standard output and error
};

class Cli : public ::testing::Test {
protected:
    // Made when the fixture is constructed, and gtest constructs a new one for each test, so no
    // test sees another's files.
    fs::path dir = scratch("cli-test-");
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override { fs::remove_all(dir); }

    // ./quorrela ARGS in the scratch folder.
    Result q(const std::string& args) {
        // The log lives in the same folder as the run's outputs, which is why tests that list the
        // folder skip the name "log". Each call overwrites it; the text is copied into the Result
        // before the next one.
        fs::path log = dir / "log";
        // The cd comes first so that relative names in the arguments land in the scratch folder.
        // The arguments are pasted in unquoted for the shell to split, so a test must quote
        // anything with spaces itself. Redirecting 2>&1 after the log puts both streams in it, in
        // the order written.
        std::string cmd = "cd " + quote(dir) +
                          " && ASAN_OPTIONS=detect_leaks=0 QUORRELA_TOOLS=" + quote(QUORRELA_TOOLS_DIR) + " " +
                          kScript + " " + args + " >" + quote(log) + " 2>&1 </dev/null";
        int rc = std::system(cmd.c_str());
        // If the shell itself is still there when the tool dies from a signal, it exits with 128
        // plus the number; if it was replaced by the tool, the wait status holds the signal. Both
        // give the same status here: 139 for signal 11.
        return {WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + WTERMSIG(rc), slurp(log)};
    }

    // A card of three songs made by sox (1 s each, 22.05 kHz 16-bit mono), AAA, BBB, CCC.
    fs::path songs() {
        fs::path img = dir / "songs.img";
        std::string make;
        for (const char* n : {"AAA", "BBB", "CCC"})
            make += "sox -R -n -r 22050 -b 16 -c 1 " + quote(dir / (std::string(n) + ".WAV")) + " synth 1 sine 440 && ";
        // The closing "true" completes the last "&& " of the chain. These are EXPECTs because
        // gtest's ASSERT macros return without a value and cannot stand in a function that returns
        // a path.
        EXPECT_EQ(std::system((make + "true").c_str()), 0);
        EXPECT_EQ(q("card new songs.img").status, 0);
        EXPECT_EQ(q("card put songs.img AAA.WAV BBB.WAV CCC.WAV").status, 0);
        return img;
    }

    fs::path file(const std::string& name, const std::string& text) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file, so a command started next reads the whole text. An existing file of that name
        // is truncated first, which lets a loop reuse one name.
        std::ofstream(dir / name) << text;
        return dir / name;
    }
};

// ---------------------------------------------------------------------------- help, version
TEST_F(Cli, HelpOfEveryCommandExitsZero) {
    // Pairs of arguments and a piece of text the output must contain. A command may appear twice
    // to check two parts of its help.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"--help", "usage: ./quorrela COMMAND"},
        {"run --help", "PROGRAM is one of graphs, player or cube"},
        {"live --help", "PROGRAM is one of graphs, player or cube"},
        {"run graphs --help", "--scenario FILE"},
        {"run graphs --help", "It waits for a first press"},
        {"run player --help", "--card IMG"},
        {"run cube --help", "--report-json FILE"},
        {"live graphs --help", "--window-shot"},
        {"live player -h", "--audio FILE.wav"},
        {"demo --help", "usage: ./quorrela demo [DIR]"},
        {"test --help", "usage: ./quorrela test"},
        {"bench --help", "usage: ./quorrela bench"},
        {"setup --help", "usage: ./quorrela setup"},
        {"firmware --help", "usage: ./quorrela firmware --out DIR"},
        {"card --help", "usage: quorrela card COMMAND"},
        {"card new --help", "new IMG"},
        {"card put --help", "put IMG FILE"},
        {"card ls --help", "ls IMG [EXT]"},
        {"card get --help", "get IMG NAME"},
    };
    for (const auto& [args, shows] : cases) {
        Result r = q(args);
        EXPECT_EQ(r.status, 0) << args << "\n" << r.out;
        EXPECT_NE(r.out.find(shows), std::string::npos) << args << "\n" << r.out;
    }
    // All the help commands ran in this folder, so anything besides the log was made by one of
    // them.
    for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().filename(), "log") << "help made files";
    for (const std::string args : {"--version", "run graphs --version", "card --version", "demo --version"}) {
        Result r = q(args);
        EXPECT_EQ(r.status, 0) << args;
        // Searching backwards from position 0 can match only at position 0, so this is a test that
        // the output starts with the text. The same form is used further down.
        EXPECT_EQ(r.out.rfind("quorrela ", 0), 0u) << args << ": " << r.out;
    }
}

// ---------------------------------------------------------------------------- numbers, forms
TEST_F(Cli, BadValuesGetAClearMessageAndStatus2) {
    // Arguments to "run graphs" and a piece of the message expected for them. Status 2 stands for
    // a command line or scenario that makes no sense; a run that was understood but failed gives
    // 1.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"--gif g.gif --gif-every 99999999999", "--gif-every wants a whole number from 1 to 1000000"},
        {"--gif g.gif --gif-every 0", "--gif-every wants a whole number"},
        {"--gif-every 2", "go with --gif FILE"},
        {"--until -1", "not a time: '-1'"},
        {"--until 1e7", "too long a time"},
        {"--until soon", "not a time: 'soon'"},
        {"--until", "--until"},
        {"--press S5@1", "not a button: 'S5'"},
        {"--screenshot x.png", "--screenshot wants NAME@TIME"},
        {"--screenshot x.png@3 --until 2", "after the end of the run"},
        {"--gif-from 2 --gif-until 1 --gif g.gif", "--gif-until must come after --gif-from"},
        {"--until 3600 --gif g.gif", "--gif-every 11 or more"},
        {"--vcd-signals sync,nope --vcd t.vcd", "unknown signal 'nope'"},
        {"--scale 9", "--scale wants a whole number from 1 to 8"},
        {"--crisp", "--crisp needs a window"},
        {"--bogus", "unknown option '--bogus'"},
        {"stray", "stray"},
    };
    for (const auto& [args, says] : cases) {
        Result r = q("run graphs " + args);
        EXPECT_EQ(r.status, 2) << args << "\n" << r.out;
        EXPECT_NE(r.out.find(says), std::string::npos) << args << "\n" << r.out;
        // The first newline being the last character means exactly one complete line. Empty output
        // would pass this as well, since npos equals 0 - 1 in size_t, so the check on the message
        // above is needed too.
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << args << ": one line\n" << r.out;
    }
    // The card would come out at 1 s, before it goes in at 2 s. No nothing.img exists here, yet
    // the complaint expected is the one about order. The two spellings of an option are mixed on
    // purpose of the syntax: both must reach the same check.
    Result player = q("run player --card=nothing.img --card-at 2 --card-out=1");
    EXPECT_EQ(player.status, 2) << player.out;
    EXPECT_NE(player.out.find("in time order"), std::string::npos) << player.out;
}

TEST_F(Cli, OptEqualsValueIsOptSpaceValue) {
    // The two commands differ in form only: 1e0 and 1000ms are both one second, and each option is
    // joined by "=" in one and by a space in the other.
    ASSERT_EQ(q("run graphs --press=S1@0.3 --until=1e0 --screenshot=a.png@0.9").status, 0);
    ASSERT_EQ(q("run graphs --press S1@0.3 --until 1000ms --screenshot b.png@0.9").status, 0);
    std::string a = slurp(dir / "a.png");
    // Two missing screenshots would both read as empty and compare equal; the size rules that out.
    EXPECT_GT(a.size(), 500u);
    EXPECT_EQ(a, slurp(dir / "b.png"));
}

// ---------------------------------------------------------------------------- outputs
TEST_F(Cli, OutputsThatCannotBeWrittenStopTheRunBeforeItStarts) {
    fs::create_directories(dir / "folder");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"--screenshot none/x.png@1", "cannot write the screenshot none/x.png: No such file or directory"},
        {"--gif folder --gif-every 1000", "cannot write the gif folder: it is a folder"},
        {"--report-json none/r.json", "cannot write the report-json none/r.json: No such file or directory"},
        {"--vcd none/t.vcd", "cannot write the vcd none/t.vcd"},
    };
    for (const auto& [args, says] : cases) {
        // The run asked for is 1000 simulated seconds long, so a refusal within 5 s of wall time
        // shows that the outputs were tried before the simulation and not at its end.
        auto t0 = std::chrono::steady_clock::now();
        Result r = q("run graphs --until 1000 " + args);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << args << ": the run went ahead";
        EXPECT_EQ(r.status, 1) << args << "\n" << r.out;
        EXPECT_NE(r.out.find(says), std::string::npos) << args << "\n" << r.out;
    }
    // The two names are spelled differently but lead to one file, so comparing the strings alone
    // would not find the clash. It is a mistake in the command, hence 2 and not the 1 of an
    // unwritable path.
    Result same = q("run graphs --until 1 --screenshot a.png@0.5 --gif ./a.png");
    EXPECT_EQ(same.status, 2) << same.out;
    EXPECT_NE(same.out.find("is both the screenshot and the gif"), std::string::npos) << same.out;
    // The search goes into subfolders, so a temporary left inside "folder" would show up as well.
    // The one entry expected is the folder this test made.
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().filename() != "log") left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"folder"}) << "no file, no temporary left";
}

// Two runs writing the same files at once: each file is whole, from one run or the other.
TEST_F(Cli, RunsWritingTheSamePathsLeaveWholeFiles) {
    // Both runs are started in the background with identical output names. A plain "wait" returns
    // 0 whatever the runs returned, so it is the files checked below that tell how they went.
    std::string both = "cd " + quote(dir) + " && for i in 1 2; do QUORRELA_TOOLS=" + quote(QUORRELA_TOOLS_DIR) + " " +
                       kScript + " run graphs --press S1@0.3 --until 3 --gif same.gif --report-json same.json" +
                       " --screenshot same.png@2.9 & done; wait";
    ASSERT_EQ(std::system(both.c_str()), 0);
    int err = 0;
    GifFileType* gif = DGifOpenFileName((dir / "same.gif").c_str(), &err);
    ASSERT_TRUE(gif);
    // DGifSlurp decodes all the frames, so a file cut short or mixed from two writers would fail
    // here where opening it might not. At 40 frames a second, 3 s come to about 120 frames, hence
    // the limit of 100 below.
    EXPECT_EQ(DGifSlurp(gif), GIF_OK);
    EXPECT_GT(gif->ImageCount, 100);
    DGifCloseFile(gif, &err);
    json j = json::parse(slurp(dir / "same.json"));
    EXPECT_EQ(j["status"], 0);
    size_t files = 0;
    // Adds one for each name other than the log: the GIF, the JSON and the PNG make three.
    for (const auto& e : fs::directory_iterator(dir)) files += e.path().filename() != "log";
    EXPECT_EQ(files, 3u) << "temporaries left behind";
}

// ---------------------------------------------------------------------------- scenarios, JSON
TEST_F(Cli, PlayerScenarioWaitsForTheCardPlaysAllAndTheJsonSaysSo) {
    songs();
    // The scenario is given by its full path because the command runs inside the scratch folder,
    // while the card, the audio and the JSON are relative to that folder.
    Result r = q("run player --card songs.img --scenario " + kExamples + "/player-play-all.yaml --audio heard.wav " +
                 "--report-json run.json --report");
    ASSERT_EQ(r.status, 0) << r.out;
    json j = json::parse(slurp(dir / "run.json"));
    EXPECT_EQ(j["program"], "player");
    EXPECT_EQ(j["status"], 0);
    EXPECT_EQ(j["ended_by"], "scenario");
    const json& steps = j["scenario"]["steps"];
    ASSERT_EQ(steps.size(), 7u) << j.dump(2);
    for (const json& s : steps) EXPECT_EQ(s["result"], "passed") << s.dump();
    EXPECT_EQ(steps[2]["action"], "wait-text");
    EXPECT_LT(steps[2]["end"].get<double>(), 1.5) << "the card is listed soon after the splash";
    // Three songs of a second each, in ascending order, then the list again.
    const json& rep = j["report"];
    for (int i = 1; i <= 3; ++i) {
        std::string n = "song " + std::to_string(i);
        // Builds the name from the song's number: 1 gives A three times, AAA.WAV, and 3 gives
        // CCC.WAV.
        EXPECT_EQ(rep[n], std::string(1, char('A' + i - 1)) + std::string(2, char('A' + i - 1)) + ".WAV");
        // The firmware plays whole halves: up to 256 ticks of 16-bit mono more.
        EXPECT_GE(rep[n + " ticks"], 22050) << n;
        // One second at 22.05 kHz is 22050 ticks, so the count must lie from 22050 to 22305.
        EXPECT_LT(rep[n + " ticks"], 22050 + 256) << n;
        EXPECT_EQ(rep[n + " underruns"], 0) << n;
    }
    double end = steps[6]["end"].get<double>();
    // The last step ends only after the three songs of one second have played, so it must end more
    // than 3 s after the step before it.
    EXPECT_GT(end, steps[5]["end"].get<double>() + 3.0);
    EXPECT_NEAR(rep["simulated time"]["value"].get<double>(), end, 0.05) << "the run ends with the scenario";
    // --report prints the same figures, one key per line.
    for (const auto& [key, value] : rep.items())
        EXPECT_NE(("\n" + r.out).find("\n" + key + ": "), std::string::npos) << key << "\n" << r.out;
    std::vector<std::string> kinds;
    for (const json& o : j["outputs"]) kinds.push_back(o["kind"]);
    // The command line asked for the audio alone, so the screenshot in this list comes from a step
    // of the scenario. The JSON summary does not list itself.
    EXPECT_EQ(kinds, (std::vector<std::string>{"audio", "screenshot"}));
    EXPECT_EQ(j["outputs"][0]["bytes"], fs::file_size(dir / "heard.wav"));
}

// The card pulled 0.3 s into a song: the reads fail and the song ends with the halves read.
TEST_F(Cli, PullingTheCardEndsTheSong) {
    songs();
    std::string pulled = slurp(kExamples + "/player-pull-card.yaml");
    // The comparison run is the same scenario cut just before the card is pulled, then left to
    // play for 1.5 s, longer than the 1 s song. The example must keep the exact text "- card:
    // pull": without it find returns npos and substr takes the whole file.
    std::string kept = pulled.substr(0, pulled.find("- card: pull")) + "- wait: 1.5s\n";
    file("kept.yaml", kept);
    Result a = q("run player --card songs.img --scenario kept.yaml --report-json kept.json");
    Result b =
        q("run player --card songs.img --scenario " + kExamples + "/player-pull-card.yaml --report-json pulled.json");
    ASSERT_EQ(a.status, 0) << a.out;
    ASSERT_EQ(b.status, 0) << b.out;
    json in = json::parse(slurp(dir / "kept.json"))["report"], out = json::parse(slurp(dir / "pulled.json"))["report"];
    EXPECT_EQ(in["song 1"], "CCC.WAV");
    EXPECT_EQ(out["song 1"], "CCC.WAV");
    EXPECT_GE(in["song 1 ticks"].get<int>(), 22050) << "the whole song";
    // From the start of "Playing:" to the pull, and at most four halves of 256 ticks more.
    const int played = out["song 1 ticks"].get<int>();
    // In whole numbers 22050 * 3 / 10 is 6615, so the count must lie between 6615 and 7639, both
    // excluded. The multiplication has to come first: 3 / 10 alone would be 0.
    EXPECT_GT(played, 22050 * 3 / 10);
    EXPECT_LT(played, 22050 * 3 / 10 + 4 * 256);
    // The song is 44100 bytes, about 86 sectors of 512. At most 7639 ticks of 2 bytes were played,
    // about 30 sectors, so over 50 should remain unread; 40 leaves some margin.
    EXPECT_LT(out["card sectors read"].get<int>(), in["card sectors read"].get<int>() - 40) << "reads stopped";
    EXPECT_TRUE(fs::exists(dir / "pulled.png"));
}

TEST_F(Cli, GraphsScenarioMatchesItsPictureAndAFailingStepSaysWhereAndWhat) {
    Result r = q("run graphs --scenario " + kExamples + "/graphs-ripple.yaml");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(fs::exists(dir / "graphs-1.9s.png") && fs::exists(dir / "graphs-3.9s.png"));

    // Without the press at the start the mesh stays flat: the picture differs.
    fs::copy_file(kExamples + "/graphs-ripple-1.9s.png", dir / "ripple.png");
    file("flat.yaml",
         "steps:\n"
         "  - wait: 0.3s\n"
         "  - press: S2\n"
         "  - wait: 1.4s\n"
         "  - expect-screen: ripple.png\n"
         "    max-diff: 100\n"
         "  - screenshot: never.png\n");
    r = q("run graphs --scenario flat.yaml --report-json flat.json");
    EXPECT_EQ(r.status, 1) << r.out;
    const std::string head =
        "quorrela run graphs: step 4 of flat.yaml (line 5, expect-screen: ripple.png) failed at 1.900 s: ";
    EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
    EXPECT_NE(r.out.find(" pixels differ from ripple.png (100 allowed); the screen shows:\n"), std::string::npos)
        << r.out;
    // The steps after a failed one are not carried out, so this screenshot must be absent, and the
    // JSON must still list the step as "not reached".
    EXPECT_FALSE(fs::exists(dir / "never.png"));
    json j = json::parse(slurp(dir / "flat.json"));
    EXPECT_EQ(j["status"], 1);
    EXPECT_EQ(j["ended_by"], "failed step");
    EXPECT_EQ(j["scenario"]["steps"][3]["result"], "failed");
    EXPECT_GT(j["scenario"]["steps"][3]["differing_pixels"].get<int>(), 100);
    EXPECT_EQ(j["scenario"]["steps"][4]["result"], "not reached");
}

TEST_F(Cli, AWaitForTextTimesOutWithTheScreenShown) {
    songs();
    file("four.yaml",
         "- wait: 0.3s\n"
         "- press: S1\n"
         "- wait-text: \"Found: 4 songs\"\n"
         "  timeout: 2s\n");
    Result r = q("run player --card songs.img --scenario four.yaml");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("step 3 of four.yaml (line 3, wait-text: \"Found: 4 songs\") failed at 2.500 s: "
                         "the text did not appear within 2.000 s; the screen shows:\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Found: 3 songs"), std::string::npos) << "the screen's text\n" << r.out;
}

TEST_F(Cli, ScenarioMistakesAreFoundBeforeTheRun) {
    // The number after bad.yaml is the line blamed. A second action is reported on its own line,
    // 2, but a misplaced timeout on the line where its step begins, 1. The last two scenarios are
    // well formed and are refused because of how the run is started: without a window, and without
    // a card image.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"- wait: 1s\n- jump: 3\n", "bad.yaml:2: unknown key 'jump'"},
        {"- wait: soon\n", "bad.yaml:1: not a time: 'soon'"},
        {"- press: S9\n", "bad.yaml:1: not a button: 'S9'"},
        {"- press: S1\n  timeout: 2s\n", "bad.yaml:1: timeout goes with wait-text, not with press"},
        {"- wait: 1s\n  press: S1\n", "bad.yaml:2: one action per step"},
        {"- card: eject\n", "card wants insert, pull, write-protect or write-enable"},
        {"- expect-screen: missing.png\n", "cannot read the picture"},
        {"- wait: [1\n", "bad.yaml:2: end of sequence flow not found"},
        {"steps: 3\n", "a scenario is a list of steps"},
        {"- key: c\n", "key steps need the window"},
        {"- card: pull\n", "card steps need a card image (--card IMG)"},
    };
    for (const auto& [text, says] : cases) {
        file("bad.yaml", text);
        Result r = q("run graphs --scenario bad.yaml");
        EXPECT_EQ(r.status, 2) << text << r.out;
        EXPECT_NE(r.out.find(says), std::string::npos) << text << r.out;
    }
    Result r = q("run graphs --scenario nothing.yaml");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("cannot read the scenario nothing.yaml"), std::string::npos) << r.out;
}

// ---------------------------------------------------------------------------- GIF timing
// The delays of a GIF, in hundredths of a second.
std::vector<int> gifDelays(const fs::path& path) {
    // The list stays empty if the file cannot be opened or decoded, so callers that need a GIF
    // have to check for that; a sum of 0 alone would not tell why.
    std::vector<int> delays;
    int err = 0;
    GifFileType* gif = DGifOpenFileName(path.c_str(), &err);
    if (!gif) return delays;
    if (DGifSlurp(gif) == GIF_OK)
        for (int i = 0; i < gif->ImageCount; ++i) {
            // Starts at zero, so a frame without a graphics control block counts as a delay of 0,
            // which the check for at least 2 hundredths then catches.
            GraphicsControlBlock gcb{};
            DGifSavedExtensionToGCB(gif, i, &gcb);
            delays.push_back(gcb.DelayTime);
        }
    DGifCloseFile(gif, &err);
    return delays;
}

TEST_F(Cli, AGifLastsAsLongAsTheRun) {
    struct Case {
        std::string args;
        // The length expected of the GIF, not of the run: from 1 s to 3.5 s is 250 hundredths.
        int centiseconds;
    } cases[] = {
        {"--until 10 --gif g.gif", 1000},
        {"--until 10 --gif g.gif --gif-every 3", 1000},
        {"--until 4 --gif g.gif --gif-from 1 --gif-until 3.5", 250},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(q("run graphs --press S1@0.3 " + c.args).status, 0) << c.args;
        std::vector<int> d = gifDelays(dir / "g.gif");
        ASSERT_FALSE(d.empty()) << c.args;
        int total = 0;
        for (int x : d) {
            // GIF delays are whole hundredths, while a frame at 40 a second lasts 2.5, so delays
            // of 2 and 3 have to be mixed. Rounding each one down would make 400 frames last 800
            // hundredths instead of 1000; the total shows such drift.
            total += x;
            EXPECT_GE(x, 2) << c.args << ": players stretch shorter delays";
        }
        EXPECT_EQ(total, c.centiseconds) << c.args;
    }
}

// ---------------------------------------------------------------------------- the TV view
struct Grey {
    // Both stay 0 when the picture could not be read, so a check of the size also checks the
    // reading.
    unsigned w = 0, h = 0;
    std::vector<uint8_t> v;
    // Rows are stored one after the other without padding. Nothing checks the bounds, so x must be
    // below w and y below h.
    uint8_t at(unsigned x, unsigned y) const { return v[size_t(y) * w + x]; }
};
Grey readGrey(const fs::path& path) {
    Grey g;
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return g;
    // The format must be set before PNG_IMAGE_SIZE, which computes the buffer's size from it: one
    // byte per pixel for grey.
    img.format = PNG_FORMAT_GRAY;
    g.v.resize(PNG_IMAGE_SIZE(img));
    // A row stride of 0 means tightly packed rows, which Grey::at relies on. The size is filled in
    // only once the pixels have been read.
    if (png_image_finish_read(&img, nullptr, g.v.data(), 0, nullptr)) g.w = img.width, g.h = img.height;
    return g;
}

// The graph's x axis, a line of lit pixels from column 5 to 245 of row 189, found in both
// views: its length and place in the television's picture give the geometry of the whole.
TEST_F(Cli, TheTvViewPutsThePictureWhereATelevisionDoes) {
    ASSERT_EQ(q("run graphs --press S1@0.3 --until 2 --screenshot crisp.png@1.9").status, 0);
    Result r = q("run graphs --press S1@0.3 --until 2 --tv --screenshot tv.png@1.9 --gif tv.gif --gif-from 1.5");
    ASSERT_EQ(r.status, 0) << r.out;
    Grey crisp = readGrey(dir / "crisp.png"), tv = readGrey(dir / "tv.png");
    ASSERT_EQ(crisp.w * crisp.h, 256u * 200u);
    ASSERT_EQ(tv.w, 640u);
    ASSERT_EQ(tv.h, 480u);
    const unsigned row = 189;
    unsigned left = 0, right = 0;
    while (left < 256 && crisp.at(left, row) < 128) ++left;
    // Stops on the last lit pixel itself, not past it, so the axis is right + 1 - left pixels
    // long: 245 + 1 - 5 = 241.
    for (right = left; right + 1 < 256 && crisp.at(right + 1, row) > 127;) ++right;
    ASSERT_EQ(left, 5u);
    ASSERT_EQ(right, 245u);
    // The television's row with the most light is the axis; each line is two rows.
    unsigned best = 0;
    double most = 0;
    for (unsigned y = 0; y < tv.h; ++y) {
        // The light of a row in units of one fully lit pixel, so pixels partly covered at the ends
        // of the axis count by their share.
        double sum = 0;
        for (unsigned x = 0; x < tv.w; ++x) sum += tv.at(x, y) / 255.0;
        // Being strictly greater keeps the first of two equal rows, so of the two rows that show
        // one line the upper one is chosen.
        if (sum > most) most = sum, best = y;
    }
    // Flipping the lowest bit gives the other row of the pair, 420 for 421 and the reverse. The
    // brightness is compared in the middle column.
    EXPECT_EQ(tv.v[size_t(best ^ 1) * 640 + 320], tv.v[size_t(best) * 640 + 320]) << "two rows per line";
    unsigned first = 0;
    while (tv.at(first, best) == 0) ++first;
    // The axis's light shared among its 241 pixels gives the width of one picture pixel in
    // television columns. A total of 327.8 gives 1.36; as a line is two rows high, its width over
    // its height is 0.68.
    const double cellsPerPixel = most / double(right + 1 - left);
    // Finds the edge to a fraction of a column from how brightly the first lit column shows. If
    // column 60 has value 51, a fifth of it is covered, and the edge is at 60 + 1 - 0.2 = 60.8.
    const double axisLeft = first + 1.0 - tv.at(first, best) / 255.0;
    // The axis begins at picture column 5, so the picture's own edge lies five pixel widths
    // further left: 6.8 columns at 1.36 each.
    const double pictureLeft = axisLeft - left * cellsPerPixel, width = 256 * cellsPerPixel;
    EXPECT_NEAR(cellsPerPixel / 2, 0.68, 0.01) << "a pixel's width over its height";
    EXPECT_NEAR(width / 640, 0.54, 0.01) << "the share of the width the 256 pixels fill";
    EXPECT_GT(pictureLeft, 40);
    EXPECT_LT(pictureLeft + width / 2, 320 - 40) << "left of centre";
    const double top = best / 2.0 - row;  // the line of picture row 0, of 240
    EXPECT_GT(top, 5);
    EXPECT_LT(top + 200, 240 - 10) << "the 200 lines inside the visible frame, nearer its top";
    // The GIF shows the same picture.
    int err = 0;
    GifFileType* gif = DGifOpenFileName((dir / "tv.gif").c_str(), &err);
    ASSERT_TRUE(gif);
    ASSERT_EQ(DGifSlurp(gif), GIF_OK);
    EXPECT_EQ(gif->SWidth, 640);
    EXPECT_EQ(gif->SHeight, 480);
    EXPECT_GE(gif->ImageCount, 19) << "half a second at 40 frames a second";
    DGifCloseFile(gif, &err);
}

// ---------------------------------------------------------------------------- signals
TEST_F(Cli, CtrlCEndsTheRunAndWritesEveryOutputUpToThere) {
    for (int sig : {SIGINT, SIGTERM}) {
        // The folder is emptied for each signal, so files left by the SIGINT round cannot satisfy
        // the checks of the SIGTERM round.
        fs::remove_all(dir);
        fs::create_directories(dir);
        // The tool is started directly, not through q and its shell, so that pid is the tool's own
        // process and the signal reaches it.
        pid_t pid = fork();
        if (pid == 0) {
            // The child leaves by _exit if it cannot become the tool: returning would run the rest
            // of the test, and its clean-up, a second time.
            if (::chdir(dir.c_str()) != 0) _exit(126);
            std::string tool = std::string(QUORRELA_TOOLS_DIR) + "/quorrela-graphs";
            // The run is far too long to end by itself, and one screenshot is due early and one
            // near the end, so a stop in between must give the first and not the second.
            execl(tool.c_str(), tool.c_str(), "--press", "S1@0.3", "--until", "100000", "--gif", "g.gif", "--gif-every",
                  "10", "--gif-until", "100", "--screenshot", "early.png@0.5", "--screenshot", "late.png@99999",
                  "--vcd", "t.vcd", "--report-json", "r.json", nullptr);
            _exit(127);
        }
        // Until the GIF being written holds a few frames (a second or so of the run): a loaded
        // machine or a sanitizer build runs slower.
        for (int i = 0; i < 600; ++i) {
            // Waits at most 600 times 0.1 s, a minute, and then sends the signal anyway; the
            // checks below report a run that had not got far enough.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            uintmax_t bytes = 0;
            for (const auto& e : fs::directory_iterator(dir))
                if (e.path().filename().string().rfind(".g.gif.", 0) == 0) bytes = e.file_size();
            if (bytes > 16384) break;
        }
        ::kill(pid, sig);
        int st = 0;
        ::waitpid(pid, &st, 0);
        ASSERT_TRUE(WIFEXITED(st)) << "killed by the signal";
        // The tool has to catch the signal and exit by itself with the code a shell would show:
        // 130 for SIGINT, 143 for SIGTERM.
        EXPECT_EQ(WEXITSTATUS(st), 128 + sig);
        json j = json::parse(slurp(dir / "r.json"));
        double stopped = j["report"]["simulated time"]["value"];
        EXPECT_GT(stopped, 0.6) << "the run got past the screenshot's time";
        EXPECT_EQ(j["ended_by"], sig == SIGINT ? "SIGINT" : "SIGTERM");
        EXPECT_EQ(j["status"], 128 + sig);
        // The GIF is whole and as long as the run was.
        std::vector<int> d = gifDelays(dir / "g.gif");
        int total = 0;
        for (int x : d) total += x;
        // Delays are whole hundredths, so the sum may differ from the stopping time by up to one.
        // This holds while the run is stopped before 100 simulated seconds, where --gif-until ends
        // the GIF.
        EXPECT_NEAR(total, stopped * 100, 1.0);
        png_image png{};
        png.version = PNG_IMAGE_VERSION;
        ASSERT_TRUE(png_image_begin_read_from_file(&png, (dir / "early.png").c_str())) << png.message;
        EXPECT_EQ(png.width * png.height, 256u * 200u);
        // Only the header was read; without png_image_finish_read, libpng's state has to be freed
        // by hand.
        png_image_free(&png);
        EXPECT_FALSE(fs::exists(dir / "late.png")) << "its time never came";
        std::string vcd = slurp(dir / "t.vcd");
        EXPECT_NE(vcd.find("$enddefinitions"), std::string::npos);
        EXPECT_EQ(vcd.back(), '\n');
        std::vector<std::string> files;
        for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path().filename());
        // A folder is listed in no fixed order, so the names are sorted before comparing. The
        // exact list also shows that no temporaries remain; there is no log because q was not
        // used.
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, (std::vector<std::string>{"early.png", "g.gif", "r.json", "t.vcd"}));
    }
}

// A long run shows its progress on a terminal (script gives it one), and nothing elsewhere;
// Ctrl-C ends it once the run is seen under way (a loaded machine or a sanitizer build takes
// longer to get there).
TEST_F(Cli, ALongRunShowsItsProgressOnATerminalOnly) {
    const std::string graphs =
        std::string(QUORRELA_TOOLS_DIR) + "/quorrela-graphs --until 1e5 --gif-until 1e3 --gif g.gif --gif-every 100";
    // The loop looks for the progress line in the log that script is still writing, hence script's
    // -f to flush it. A non-interactive bash starts background jobs with SIGINT ignored, so the
    // tool must install its own handler for the kill to work. "wait $p" hands on the tool's
    // status, and script's -e passes it out.
    const std::string onTerminal = "bash -c " + quote(graphs +
                                                      " & p=$!; for i in $(seq 600); do sleep 0.1; "
                                                      "grep -q 'x real time, GIF ' tty.log && break; done; "
                                                      "kill -INT $p; wait $p");
    std::string cmd = "cd " + quote(dir) + " && ASAN_OPTIONS=detect_leaks=0 script -qefc " + quote(onTerminal) +
                      " /dev/null >tty.log 2>&1";
    int rc = std::system(cmd.c_str());
    EXPECT_EQ(WEXITSTATUS(rc), 130);
    std::string tty = slurp(dir / "tty.log");
    EXPECT_NE(tty.find("graphs: "), std::string::npos) << tty;
    EXPECT_NE(tty.find(" s simulated, "), std::string::npos) << tty;
    EXPECT_NE(tty.find("x real time, GIF "), std::string::npos) << tty;
    EXPECT_NE(tty.find("\r\033[K"), std::string::npos) << "the line is rewritten in place";
    fs::path log = dir / "quiet.log";
    // Off a terminal nothing shows the run under way: its GIF being written does.
    const std::string quietly = "bash -c " + quote(graphs + " 2>" + quote(log.string()) +
                                                   " & p=$!; for i in $(seq 600); do sleep 0.1; "
                                                   "[ $(cat .g.gif.*.part 2>/dev/null | wc -c) -gt 16384 ] && break; "
                                                   "done; kill -INT $p; wait $p");
    // Here standard error goes to a file instead of a terminal, and that file is what is checked:
    // it may hold just the line about the stop.
    rc = std::system(("cd " + quote(dir) + " && ASAN_OPTIONS=detect_leaks=0 " + quietly).c_str());
    EXPECT_EQ(WEXITSTATUS(rc), 130);
    std::string quiet = slurp(log);
    EXPECT_EQ(quiet.rfind("quorrela run graphs: stopped by SIGINT at ", 0), 0u) << quiet;
    EXPECT_EQ(quiet.find('\n'), quiet.size() - 1) << "that line alone\n" << quiet;
}

// A scenario that inserts the card starts with the socket empty.
TEST_F(Cli, AScenarioInsertsTheCard) {
    songs();
    // Counted from 0, step 5 inserts the card and step 6 waits for the list. The second between
    // the two looks at "Insert SDCard..." shows that the message stays, although --card already
    // names an image.
    file("insert.yaml",
         "- wait: 0.3s\n"
         "- press: S1\n"
         "- wait-text: \"Insert SDCard...\"\n"
         "- wait: 1s\n"
         "- expect-text: \"Insert SDCard...\"\n"
         "- card: insert\n"
         "- wait-text: \"Found: 3 songs\"\n"
         "  timeout: 2s\n");
    Result r = q("run player --card songs.img --scenario insert.yaml --report-json r.json");
    ASSERT_EQ(r.status, 0) << r.out;
    json steps = json::parse(slurp(dir / "r.json"))["scenario"]["steps"];
    EXPECT_GT(steps[6]["end"].get<double>(), steps[5]["end"].get<double>()) << "listed after the card went in";
}

// ---------------------------------------------------------------------------- reproducible
TEST_F(Cli, TwoDemoRunsGiveTheSameBytes) {
#if defined(__SANITIZE_ADDRESS__)
    // Two whole demos take minutes under the sanitizers, and their bytes are the optimised
    // build's: that build runs the comparison.
    GTEST_SKIP() << "compared in the optimised build";
#endif
    // The declarations are carried out in order, so the second demo starts after the first has
    // ended and each keeps its own copy of the log.
    Result a = q("demo one"), b = q("demo two");
    ASSERT_EQ(a.status, 0) << a.out;
    ASSERT_EQ(b.status, 0) << b.out;
    EXPECT_NE(a.out.find("== graphs"), std::string::npos);
    EXPECT_NE(a.out.find("== player"), std::string::npos);
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir / "one")) {
        files++;
        // A file missing from the second folder reads as empty and so differs from any first copy
        // that has content.
        EXPECT_EQ(slurp(e.path()), slurp(dir / "two" / e.path().filename())) << e.path().filename();
    }
    // With an empty folder the loop would compare nothing and pass; this sets the least number of
    // files it must have seen.
    EXPECT_GE(files, 12u);
    // card new too, unless random identifiers are asked for.
    ASSERT_EQ(q("card new a.img --size 16").status, 0);
    ASSERT_EQ(q("card new b.img --size=16").status, 0);
    ASSERT_EQ(q("card new c.img --size 16 --random-ids").status, 0);
    EXPECT_EQ(slurp(dir / "a.img"), slurp(dir / "b.img"));
    EXPECT_NE(slurp(dir / "a.img"), slurp(dir / "c.img"));
}

// ---------------------------------------------------------------------------- board states
TEST_F(Cli, ACardWithoutAVolumeIsSaidOnceWhileThePlayerWaits) {
    // truncate makes a file of zeros, so sector 0 lacks the 0x55 0xAA signature that the message
    // speaks of.
    ASSERT_EQ(std::system(("truncate -s 16M " + quote(dir / "blank.img")).c_str()), 0);
    Result r =
        q("run player --card blank.img --press S1@0.3 --press S2@2 --until 4 --text end.txt@3.9 "
          "--report-json r.json");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string says =
        "quorrela run player: the card in the socket has no FAT16 or FAT32 volume (FError 4 FS_BAD_MBR: "
        "sector 0 does not end with 0x55 0xAA: no partition table); the player keeps waiting";
    size_t at = r.out.find(says);
    ASSERT_NE(at, std::string::npos) << r.out;
    // Searching again from one character past the first match finds a repeat if there is one.
    EXPECT_EQ(r.out.find(says, at + 1), std::string::npos) << "once\n" << r.out;
    EXPECT_NE(slurp(dir / "end.txt").find("Insert SDCard..."), std::string::npos) << slurp(dir / "end.txt");
    json j = json::parse(slurp(dir / "r.json"));
    ASSERT_EQ(j["notes"].size(), 1u);
    EXPECT_EQ(j["notes"][0].get<std::string>().rfind("the card in the socket has no FAT16 or FAT32 volume", 0), 0u);
    // A good card says nothing of the kind.
    songs();
    Result good = q("run player --card songs.img --press S1@0.3 --until 2");
    EXPECT_EQ(good.out, "") << good.out;
}

// The 16-bit samples of a plain WAV file's data chunk.
std::vector<int16_t> wavData(const std::string& bytes) {
    std::vector<int16_t> out;
    // Takes only the plain layout, a 44-byte header with "data" at byte 36 and its length at byte
    // 40; other layouts give an empty list, which the caller's size check catches.
    if (bytes.size() < 44 || bytes.compare(36, 4, "data") != 0) return out;
    out.resize((bytes.size() - 44) / 2);
    // Copying the bytes avoids reading 16-bit values from an unaligned address, and relies on a
    // host that is little-endian like the file.
    std::memcpy(out.data(), bytes.data() + 44, out.size() * 2);
    return out;
}

TEST_F(Cli, TheSoundNeverClips) {
    // Full-scale squares: each step of the outputs is as large as the engine can make it, and
    // the first one comes from duty 0.
    std::string make = "cd " + quote(dir) +
                       " && sox -R -n -r 48000 -b 16 -c 2 SQ48.WAV synth 0.5 square 150 square 220" +
                       " && sox -R -n -r 8000 -b 8 -e unsigned -c 1 SQ8.WAV synth 0.5 square 100 2>/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
    ASSERT_EQ(q("card new loud.img --size 16").status, 0);
    ASSERT_EQ(q("card put loud.img SQ48.WAV SQ8.WAV").status, 0);
    Result r = q("run player --card loud.img --press S1@0.3 --press S3@1 --until 3 --audio loud.wav");
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<int16_t> samples = wavData(slurp(dir / "loud.wav"));
    // 192000 samples are two seconds of 48 kHz stereo out of a run of three, enough to show that
    // the checks below have sound to look at.
    ASSERT_GT(samples.size(), 48000u * 2 * 2);
    int peak = 0, railed = 0;
    for (int16_t v : samples) {
        peak = std::max(peak, std::abs(int(v)));
        // Either end of the 16-bit range counts as clipped, so the loudest sample allowed is one
        // step short of it.
        railed += v == 32767 || v == -32768;
    }
    EXPECT_EQ(railed, 0) << "samples at full scale: clipped";
    EXPECT_GT(peak, 20000) << "and still loud";
}

// The sound goes to the file as the run goes: a run six times as long takes no more memory.
TEST_F(Cli, ALongRunDoesNotHoldItsSoundInMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own memory hides the sound's; measured in the optimised build";
#endif
    songs();
    // Runs the player for the given simulated time and returns its peak memory, which Linux gives
    // in KB. wait4 reports the one child it waits for, so the two runs are measured separately.
    auto peakKb = [&](const std::string& until) {
        pid_t pid = fork();
        if (pid == 0) {
            if (::chdir(dir.c_str()) != 0) _exit(126);
            std::string tool = std::string(QUORRELA_TOOLS_DIR) + "/quorrela-player";
            execl(tool.c_str(), tool.c_str(), "--card", "songs.img", "--until", until.c_str(), "--audio", "long.wav",
                  nullptr);
            _exit(127);
        }
        int st = 0;
        rusage use{};
        ::wait4(pid, &st, 0, &use);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << until;
        return long(use.ru_maxrss);
    };
    long shortRun = peakKb("20"), longRun = peakKb("120");
    // The longer run comes second and overwrites the file, so this is its length: 44 bytes of
    // header and 4 bytes, two 16-bit channels, for each of 48000 frames a second.
    EXPECT_EQ(fs::file_size(dir / "long.wav"), 44u + 120u * 48000u * 4u);
    // 100 s more of sound is 19 MB of samples.
    EXPECT_LT(longRun - shortRun, 4000) << shortRun << " KB for 20 s, " << longRun << " KB for 120 s";
}

TEST_F(Cli, CardLsPrintsNamesAsGetTakesThem) {
    songs();
    Result ls = q("card ls songs.img");
    ASSERT_EQ(ls.status, 0) << ls.out;
    EXPECT_EQ(ls.out, "AAA.WAV\nBBB.WAV\nCCC.WAV\n");
    std::istringstream names(ls.out);
    for (std::string n; std::getline(names, n);) {
        // Each printed line is passed back unchanged, so any extra column or padding in the
        // listing would make the get fail. The copy must then equal the WAV that sox made.
        Result get = q("card get songs.img " + n + " out.wav");
        EXPECT_EQ(get.status, 0) << n << get.out;
        EXPECT_EQ(slurp(dir / "out.wav"), slurp(dir / n));
    }
}

}  // namespace
