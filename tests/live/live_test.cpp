// The live window under a virtual X server (xvfb-run), keys injected as SDL events: the
// picture read back from the renderer equals what the headless run decodes at that time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

int sh(const std::string& cmd) {
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128;
}

class Live : public ::testing::Test {
protected:
    fs::path dir = fs::temp_directory_path() / ("live-test-" + std::to_string(::getpid()));
    void SetUp() override {
        fs::create_directories(dir);
        if (sh("command -v xvfb-run >/dev/null") != 0) GTEST_SKIP() << "xvfb-run is not installed";
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string graphs = QUORRELA_GRAPHS;
};

TEST_F(Live, TheWindowShowsWhatTheHeadlessRunDecodes) {
    fs::path win = dir / "window.png", head = dir / "headless.png", log = dir / "log";
    // Key 1 (S1) at 0.3 s picks the ripple; the arrow key Down (S4) raises it for half a second.
    int rc = sh("ASAN_OPTIONS=detect_leaks=0 SDL_AUDIODRIVER=disk xvfb-run -a " + graphs +
                " --live --crisp --scale 2 --speed 8 --key 1@0.3 --key down@1+0.5 --until 2 --window-shot " +
                win.string() + "@1.9 >" + log.string() + " 2>&1");
    ASSERT_EQ(rc, 0) << slurp(log);
    ASSERT_EQ(sh(graphs + " --press S1@0.3 --press S4@1+0.5 --until 2 --screenshot " + head.string() + "@1.9"), 0);
    std::string a = slurp(win), b = slurp(head);
    ASSERT_GT(a.size(), 1000u);
    EXPECT_EQ(a, b) << "the window's picture differs from the headless screenshot";
}

TEST_F(Live, WithoutADisplayItSaysSoAndStops) {
    fs::path log = dir / "log";
    int rc = sh("env -u DISPLAY -u WAYLAND_DISPLAY " + graphs + " --live --until 1 >" + log.string() + " 2>&1");
    EXPECT_EQ(rc, 1);
    EXPECT_NE(slurp(log).find("no display"), std::string::npos) << slurp(log);
}

}  // namespace
