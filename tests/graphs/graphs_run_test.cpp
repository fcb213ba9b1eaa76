// The graph demo end to end through its command line: the picture is the PNG decoded from
// the video signal, read back with libpng.
#include <gtest/gtest.h>
#include <png.h>

#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Rows are stored top first, one byte per pixel, so with h = 200 the point (x, 0) lies at index
// 199 * w + x. lit() does no bounds check, so a test asserts the size before asking for pixels; a
// width of 0 marks a picture that could not be read.
struct Picture {
    int w = 0, h = 0;
    std::vector<uint8_t> grey;
    // Graphics coordinates, as the program draws: y = 0 is the bottom row.
    bool lit(int x, int y) const { return grey[size_t((h - 1 - y) * w + x)] > 127; }
};

Picture readPng(const fs::path& path) {
    Picture p;
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return p;
    img.format = PNG_FORMAT_GRAY;
    p.w = int(img.width);
    p.h = int(img.height);
    // The buffer size follows from the format as well as the dimensions, so the format has to be
    // set first; 256 x 200 in grey needs 51200 bytes.
    p.grey.resize(PNG_IMAGE_SIZE(img));
    // A row stride of 0 means rows packed without padding, which the index in lit() relies on.
    if (!png_image_finish_read(&img, nullptr, p.grey.data(), 0, nullptr)) p.w = p.h = 0;
    return p;
}

struct Result {
    int status;
    std::string out;
};

// Runs the program through the shell and waits for it. The process id in the log's name keeps test
// processes running at once from overwriting each other's output.
Result run(const std::string& args) {
    fs::path log = fs::temp_directory_path() / ("graphs-" + std::to_string(::getpid()) + ".log");
    // Standard output is redirected first, so that 2>&1 sends the error stream to the log as well.
    std::string cmd = std::string(QUORRELA_GRAPHS) + " " + args + " >" + log.string() + " 2>&1";
    int rc = std::system(cmd.c_str());
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    fs::remove(log);
    return {WEXITSTATUS(rc), ss.str()};
}

// The folder is created before each test and removed after it, also when an assertion ended the
// test early.
class Graphs : public ::testing::Test {
protected:
    fs::path dir = fs::temp_directory_path() / ("graphs-test-" + std::to_string(::getpid()));
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override { fs::remove_all(dir); }
};

TEST_F(Graphs, S1AtTheStartDrawsTheRippleWithAmplitude75) {
    fs::path png = dir / "g.png";
    Result r = run("--press S1@0.3+0.2 --until 2 --screenshot " + png.string() + "@1.9 --report");
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* line : {"lines per frame: 262", "picture lines: 200", "line period: 2284 peripheral ticks",
                             "left margin: 96 pixels", "frame rate: 60.16 frames per second"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    Picture p = readPng(png);
    ASSERT_EQ(p.w, 256);
    ASSERT_EQ(p.h, 200);
    // A grid point (x, y) at height z lands on pixel (10 + x + y/2, 10 + y/2 + z). The centre
    // (100, 100) with z = 75 gives (160, 135), and x = 130 with z = -18 gives (190, 42).
    EXPECT_TRUE(p.lit(160, 135)) << "the ripple's centre, z = 75";
    EXPECT_TRUE(p.lit(190, 42)) << "x = 130, z = -18";
    EXPECT_TRUE(p.lit(10, 13)) << "the near corner, z = 3";
    for (int x = 5; x < 246; ++x) ASSERT_TRUE(p.lit(x, 10)) << "x axis at x = " << x;
    EXPECT_FALSE(p.lit(160, 140)) << "nothing above the peak";
}

TEST_F(Graphs, AnyOtherFirstPressGivesAFlatMesh) {
    fs::path png = dir / "flat.png";
    Result r = run("--press S2@0.3+0.2 --until 2 --screenshot " + png.string() + "@1.9");
    ASSERT_EQ(r.status, 0) << r.out;
    Picture p = readPng(png);
    ASSERT_EQ(p.w, 256);
    EXPECT_FALSE(p.lit(160, 135));
    EXPECT_TRUE(p.lit(160, 60)) << "grid point x = 100, y = 100 at height 0";
    // Above the flat parallelogram (its top edge at y = 105) only the depth axis rises, to y = 129.
    for (int y = 106; y < 200; ++y)
        for (int x = 0; x < 256; ++x) ASSERT_EQ(p.lit(x, y), x == y && y < 130) << x << "," << y;
}

TEST_F(Graphs, TheSameScenarioGivesTheSameBytes) {
    fs::path a = dir / "a.gif", b = dir / "b.gif";
    ASSERT_EQ(run("--press S1@0.3 --press S4@0.8+0.5 --until 1.5 --gif " + a.string()).status, 0);
    ASSERT_EQ(run("--press S1@0.3 --press S4@0.8+0.5 --until 1.5 --gif " + b.string()).status, 0);
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    std::string da((std::istreambuf_iterator<char>(fa)), {}), db((std::istreambuf_iterator<char>(fb)), {});
    // Without a minimum size, two empty files would count as equal.
    EXPECT_GT(da.size(), 10000u);
    EXPECT_EQ(da, db);
}

// A small reader of the Value Change Dump format: the changes of one signal, by name.
std::vector<std::pair<uint64_t, char>> vcdChanges(const fs::path& path, const std::string& name) {
    std::ifstream in(path);
    std::string word, id;
    std::vector<std::pair<uint64_t, char>> out;
    uint64_t t = 0;
    bool defs = true;
    // Splitting at white space is enough for one-bit signals, whose changes are single words: the
    // value, then the signal's code.
    while (in >> word) {
        if (defs) {
            if (word == "$var") {
                std::string type, width, code, n;
                in >> type >> width >> code >> n;
                if (n == name) id = code;
            } else if (word == "$enddefinitions") {
                defs = false;
            }
        } else if (word[0] == '#') {
            // Changes that follow take this time until the next # word.
            t = std::stoull(word.substr(1));
        } else if (word.size() >= 2 && word.substr(1) == id) {
            out.push_back({t, word[0]});
        }
    }
    return out;
}

TEST_F(Graphs, PinTracesShowTheSameLineAndFrameTiming) {
    fs::path vcd = dir / "t.vcd";
    Result r =
        run("--press S1@0.3+0.2 --until 1 --report --vcd " + vcd.string() + " --vcd-signals sync,S1,T3Interrupt");
    ASSERT_EQ(r.status, 0) << r.out;
    auto sync = vcdChanges(vcd, "sync");
    // One second holds about 15762 lines, each with a falling and a rising edge: some 31500
    // changes.
    ASSERT_GT(sync.size(), 30000u);
    // Line period between falling edges, and vertical syncs: the first broad (> 20 us) pulse of a run.
    std::vector<uint64_t> falls, vsyncs;
    bool broadBefore = false;
    // Stops one short of the end, because a pulse's width is read from the change after its fall.
    for (size_t i = 0; i + 1 < sync.size(); ++i) {
        if (sync[i].second != '0') continue;
        falls.push_back(sync[i].first);
        bool broad = sync[i + 1].first - sync[i].first > 20000;
        if (broad && !broadBefore) vsyncs.push_back(sync[i].first);
        broadBefore = broad;
    }
    ASSERT_GT(falls.size(), 1000u);
    // Times are whole nanoseconds, so a period of 63444.4 shows up as 63444 or 63445.
    for (size_t i = 1000; i < 1010; ++i) EXPECT_NEAR(double(falls[i] - falls[i - 1]), 63444.4, 1.0);
    EXPECT_GE(vsyncs.size(), 59u);
    EXPECT_LE(vsyncs.size(), 61u);
    // N vertical syncs enclose N - 1 frames. The expected rate is one second over 262 lines of
    // 63444.4 ns, or 60.16.
    double fps = 1e9 * double(vsyncs.size() - 1) / double(vsyncs.back() - vsyncs.front());
    EXPECT_NEAR(fps, 60.16, 0.01);
    EXPECT_NE(r.out.find("frame rate: 60.16"), std::string::npos);
    // The scripted S1 press, active low, and the video handler at every line.
    auto s1 = vcdChanges(vcd, "S1");
    // The initial level, the press at 0.3 s and the release 0.2 s later.
    ASSERT_EQ(s1.size(), 3u);
    EXPECT_EQ(s1[1], (std::pair<uint64_t, char>{300000000u, '0'}));
    EXPECT_EQ(s1[2], (std::pair<uint64_t, char>{500000000u, '1'}));
    // The handler's trace changes twice per line, on entry and on exit.
    EXPECT_NEAR(double(vcdChanges(vcd, "T3Interrupt").size()), 2 * 15762.0, 4.0);
    EXPECT_TRUE(vcdChanges(vcd, "S2").empty());  // not asked for
}

TEST_F(Graphs, TheCubeIsDrawnAndTurnsWithTheButtons) {
    fs::path still = dir / "still.png", turned = dir / "turned.png";
    auto cube = [&](const std::string& args) { return system((std::string(QUORRELA_CUBE) + " " + args).c_str()); };
    ASSERT_EQ(cube("--until 1 --screenshot " + still.string() + "@0.6"), 0);
    // The button is released at 0.55 s, just before the picture is taken at 0.6 s.
    ASSERT_EQ(cube("--press S2@0.05+0.5 --until 1 --screenshot " + turned.string() + "@0.6"), 0);
    Picture a = readPng(still), b = readPng(turned);
    ASSERT_EQ(a.w, 256);
    ASSERT_EQ(b.w, 256);
    auto lit = [](const Picture& p) {
        return std::count_if(p.grey.begin(), p.grey.end(), [](uint8_t g) { return g > 127; });
    };
    // Three faces of a 240-unit cube seen at an angle: nine edges of 50 to 130 pixels.
    EXPECT_GT(lit(a), 400);
    EXPECT_LT(lit(a), 1400);
    EXPECT_NE(a.grey, b.grey) << "S2 held for half a second should have turned it";
}

TEST_F(Graphs, BadArgumentsExitWith2AndOneLine) {
    for (const char* args : {"--until soon", "--press S5@1", "--screenshot x.png", "--bogus", "--gif-every 0",
                             "--until 1 --screenshot x.png@2", "--vcd-signals sync,bogus"}) {
        Result r = run(args);
        EXPECT_EQ(r.status, 2) << args << ": " << r.out;
        // Exactly one newline means a single message, with no usage text after it.
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << args << ": " << r.out;
    }
}

}  // namespace
