// The live window under a virtual X server (xvfb-run), keys injected as SDL events: the
// picture read back from the renderer equals what the headless run decodes at that time.
#include <gtest/gtest.h>
#include <png.h>

#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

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
    fs::path dir = [] {  // a folder of its own: process numbers repeat across sandboxes
        std::string name = (fs::temp_directory_path() / "live-test-XXXXXX").string();
        if (!::mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed");
        return fs::path(name);
    }();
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

// A scenario in the window: its key step is key 1, which is S1, and the picture is the one
// the headless run decodes.
TEST_F(Live, AScenarioPressesTheWindowsKeys) {
    fs::path scenario = dir / "keys.yaml", log = dir / "log";
    std::ofstream(scenario) << "- wait: 0.3s\n- key: 1\n- wait: 1.4s\n- expect-screen: " << QUORRELA_EXAMPLES
                            << "/graphs-ripple-1.9s.png\n";
    int rc = sh("ASAN_OPTIONS=detect_leaks=0 SDL_AUDIODRIVER=disk xvfb-run -a " + graphs +
                " --live --speed 8 --until 2 --scenario " + scenario.string() + " >" + log.string() + " 2>&1");
    EXPECT_EQ(rc, 0) << slurp(log);
}

// The window's side panel says what graphs waits for, until the first press.
TEST_F(Live, GraphsSaysInThePanelThatItWaitsForAFirstPress) {
    fs::path before = dir / "before.png", after = dir / "after.png", log = dir / "log";
    int rc = sh("ASAN_OPTIONS=detect_leaks=0 SDL_AUDIODRIVER=disk xvfb-run -a " + graphs +
                " --live --scale 3 --speed 8 --key 1@0.5 --until 1.5 --window-capture " + before.string() +
                "@0.3 --window-capture " + after.string() + "@1.2 >" + log.string() + " 2>&1");
    ASSERT_EQ(rc, 0) << slurp(log);
    // Light text pixels in the panel, below its lamps (scale 3: the picture is 800 wide).
    auto hintPixels = [](const fs::path& path) {
        png_image img{};
        img.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_file(&img, path.c_str())) return -1;
        img.format = PNG_FORMAT_RGB;
        std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(img));
        if (!png_image_finish_read(&img, nullptr, rgb.data(), 0, nullptr)) return -1;
        int n = 0;
        for (unsigned y = 420; y < 470 && y < img.height; ++y)
            for (unsigned x = 800; x < img.width; ++x) {
                const uint8_t* p = &rgb[(y * img.width + x) * 3];
                n += p[0] > 200 && p[1] > 200 && p[2] > 200;
            }
        return n;
    };
    EXPECT_GT(hintPixels(before), 100) << "the hint before the first press";
    EXPECT_EQ(hintPixels(after), 0) << "gone after it";
}

// The samples of a WAV file's data chunk.
std::vector<int16_t> wavSamples(const std::string& bytes) {
    std::vector<int16_t> out;
    for (size_t p = 12; p + 8 <= bytes.size();) {
        uint32_t len = uint32_t(uint8_t(bytes[p + 4])) | uint32_t(uint8_t(bytes[p + 5])) << 8 |
                       uint32_t(uint8_t(bytes[p + 6])) << 16 | uint32_t(uint8_t(bytes[p + 7])) << 24;
        if (bytes.compare(p, 4, "data") == 0) {
            out.resize(std::min<size_t>(len, bytes.size() - p - 8) / 2);
            std::memcpy(out.data(), bytes.data() + p + 8, out.size() * 2);
            break;
        }
        p += 8 + len + (len & 1);
    }
    return out;
}

// The sound without its silent sample pairs: where the simulation fell behind (a loaded
// machine), the sound card played silence between the samples it was given.
std::vector<int16_t> withoutSilence(const std::vector<int16_t>& v) {
    std::vector<int16_t> out;
    for (size_t i = 0; i + 1 < v.size(); i += 2)
        if (v[i] || v[i + 1]) out.insert(out.end(), {v[i], v[i + 1]});
    return out;
}

TEST_F(Live, ThePlayerPlaysASongWithTheHeadlessRunsPictureAndSound) {
    fs::path song = dir / "SONG.WAV", img = dir / "card.img", log = dir / "log";
    ASSERT_EQ(sh(std::string(QUORRELA_FIXTURES) + " wav " + song.string() + " s16s44k 2 >/dev/null"), 0);
    ASSERT_EQ(sh(std::string(QUORRELA_FIXTURES) + " card " + img.string() + " " + song.string() + " >/dev/null"), 0);
    fs::path win = dir / "window.png", head = dir / "headless.png", heard = dir / "heard.wav", disk = dir / "disk.raw";
    // Key 1 leaves the splash, key 2 (next) plays the song; the sound card is SDL's disk
    // driver, which writes what it is given to a file at the pace of a real one.
    int rc = sh("ASAN_OPTIONS=detect_leaks=0 SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=" + disk.string() +
                " xvfb-run -a " + std::string(QUORRELA_PLAYER) + " --live --crisp --card " + img.string() +
                " --key 1@0.3 --key 2@1 --until 3 --window-shot " + win.string() + "@2.5 >" + log.string() + " 2>&1");
    ASSERT_EQ(rc, 0) << slurp(log);
    ASSERT_EQ(sh(std::string(QUORRELA_PLAYER) + " --card " + img.string() +
                 " --press S1@0.3 --press S2@1 --until 3 --screenshot " + head.string() + "@2.5 --audio " +
                 heard.string() + " >/dev/null"),
              0);
    EXPECT_EQ(slurp(win), slurp(head)) << "the window's picture differs from the headless screenshot";

    // The sound card got the headless run's sound: the same samples, for as far as the
    // device played before the window closed, with silence where it ran dry between them.
    // A sanitizer build simulates slower than real time: its sound card runs dry all along.
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the picture matches; the sound is compared in the optimised build, which keeps up";
#endif
    // On a loaded machine the simulation may fall behind the sound card, which then plays
    // silence in between; the window says so, and the sounds cannot be compared sample by sample.
    if (slurp(log).find("ran dry") != std::string::npos)
        GTEST_SKIP() << "the picture matches; the simulation fell behind the sound card: " << slurp(log);
    std::string raw = slurp(disk);
    std::vector<int16_t> live(raw.size() / 2);
    std::memcpy(live.data(), raw.data(), live.size() * 2);
    std::vector<int16_t> a = withoutSilence(live), b = withoutSilence(wavSamples(slurp(heard)));
    ASSERT_GT(a.size(), 2u * 48000u / 2) << "less than half a second of sound reached the device";
    ASSERT_GE(b.size(), a.size() - 2u * 4096u);
    size_t n = std::min(a.size(), b.size());
    size_t same = 0;
    while (same < n && a[same] == b[same]) ++same;
    EXPECT_EQ(same, n) << "the sounds part at sample pair " << same / 2;
}

TEST_F(Live, WithoutADisplayItSaysSoAndStops) {
    fs::path log = dir / "log";
    int rc = sh("env -u DISPLAY -u WAYLAND_DISPLAY " + graphs + " --live --until 1 >" + log.string() + " 2>&1");
    EXPECT_EQ(rc, 1);
    EXPECT_NE(slurp(log).find("no display"), std::string::npos) << slurp(log);
}

}  // namespace
