// The chip images on the simulated board (--chip, --image) against the host build of the
// same programs: what timing does not decide must be the same. And broken copies of an
// image stop or misbehave as the chip would.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Outcome {
    int status = -1;
    std::string out, err;
};

fs::path scratch() {
    static fs::path dir = [] {
        char tmpl[] = "/tmp/imagerun.XXXXXX";
        const char* d = mkdtemp(tmpl);
        return fs::path(d ? d : "/tmp");
    }();
    return dir;
}

std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Outcome run(const std::string& exe, const std::string& args) {
    static int n = 0;
    const fs::path err = scratch() / ("err" + std::to_string(n++));
    Outcome r;
    FILE* p = popen((exe + " " + args + " 2>" + err.string()).c_str(), "r");
    char buf[4096];
    size_t k;
    while ((k = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, k);
    const int rc = pclose(p);
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.err = readText(err);
    return r;
}

// "name: value" lines of a report.
std::map<std::string, std::string> report(const std::string& out) {
    std::map<std::string, std::string> m;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (auto c = line.find(": "); c != std::string::npos) m[line.substr(0, c)] = line.substr(c + 2);
    return m;
}

const std::string kGraphs = QUORRELA_GRAPHS, kPlayer = QUORRELA_PLAYER, kCard = QUORRELA_CARD;

TEST(ImageRun, GraphsOnTheCoreDrawsTheHostBuildsFrames) {
    const fs::path host = scratch() / "graphs-host.png", chip = scratch() / "graphs-chip.png";
    const std::string args = "--press S1@0.3+0.2 --until 2 --report --screenshot ";
    const Outcome h = run(kGraphs, args + host.string() + "@1.9");
    const Outcome c = run(kGraphs, "--chip " + args + chip.string() + "@1.9");
    ASSERT_EQ(h.status, 0) << h.err;
    ASSERT_EQ(c.status, 0) << c.err;
    auto hr = report(h.out), cr = report(c.out);
    EXPECT_EQ(cr["line period"], "2284 peripheral ticks (63.444 us)");
    EXPECT_EQ(cr["lines per frame"], "262");
    EXPECT_EQ(cr["frame rate"], "60.16 frames per second");
    EXPECT_EQ(cr["left margin"], "96 pixels");
    for (const char* k : {"line period", "lines per frame", "picture lines", "left margin", "frame rate"})
        EXPECT_EQ(cr[k], hr[k]) << k;
    EXPECT_FALSE(cr["handler 12 calls"].empty()) << c.out;  // the video handler, measured on the core
    // The mesh of the first frames after S1: the same points on both (the chip's soft-float
    // sqrt and cos agree with the host's here to the pixel).
    EXPECT_EQ(readText(chip), readText(host)) << "the frames at 1.9 s differ";
}

// A card of WAV files in every format the player takes.
fs::path formatsCard() {
    const fs::path dir = scratch() / "wav";
    fs::create_directories(dir);
    struct F {
        const char* name;
        int rate, bits, channels;
    };
    const std::vector<F> files = {
        {"A1.WAV", 11025, 8, 1}, {"A2.WAV", 22050, 8, 2}, {"A3.WAV", 22050, 16, 1}, {"A4.WAV", 44100, 16, 2}};
    std::string names;
    for (const F& f : files) {
        const fs::path p = dir / f.name;
        const std::string cmd = "sox -R -n -r " + std::to_string(f.rate) + " -b " + std::to_string(f.bits) + " -c " +
                                std::to_string(f.channels) + " " + p.string() + " synth 1.5 sine 300 sine 500";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        names += " " + p.string();
    }
    const fs::path img = scratch() / "formats.img";
    EXPECT_EQ(run(kCard, "new " + img.string() + " --size 256 --sectors-per-cluster 64").status, 0);
    EXPECT_EQ(run(kCard, "put " + img.string() + names).status, 0);
    return img;
}

TEST(ImageRun, PlayerOnTheCorePlaysEveryFormatAsTheHostBuild) {
    const fs::path card = formatsCard();
    const fs::path hostRaw = scratch() / "host.raw", chipRaw = scratch() / "chip.raw";
    const fs::path hostText = scratch() / "host.txt", chipText = scratch() / "chip.txt";
    const std::string args = "--card " + card.string() + " --press S1@0.3 --press S3@1.2 --until 8.5 --report ";
    const Outcome h = run(kPlayer, args + "--audio-raw " + hostRaw.string() + " --text " + hostText.string() + "@7");
    const Outcome c =
        run(kPlayer, "--chip " + args + "--audio-raw " + chipRaw.string() + " --text " + chipText.string() + "@7");
    ASSERT_EQ(h.status, 0) << h.err;
    ASSERT_EQ(c.status, 0) << c.err;
    auto hr = report(h.out), cr = report(c.out);
    for (int i = 1; i <= 4; i++) {
        const std::string n = "song " + std::to_string(i);
        EXPECT_EQ(cr[n], "A" + std::to_string(i) + ".WAV") << c.out;
        EXPECT_EQ(cr[n + " ticks"], hr[n + " ticks"]) << n;
        EXPECT_EQ(cr[n + " tick rate"], hr[n + " tick rate"]) << n;
        EXPECT_EQ(cr[n + " underruns"], "0") << n;
    }
    // Every byte the audio interrupt sent, in order: the same stream.
    const std::string hraw = readText(hostRaw), craw = readText(chipRaw);
    EXPECT_GT(hraw.size(), 100000u);
    EXPECT_TRUE(hraw == craw) << "raw audio differs: " << hraw.size() << " and " << craw.size() << " bytes";
    // The words on the screen (the spectrum and waveform move with time; the text does not).
    auto words = [](const std::string& t) {
        std::string w;
        for (char ch : t) w += (std::isalnum(static_cast<unsigned char>(ch)) || ch == ':' || ch == '\n') ? ch : ' ';
        return std::regex_replace(w, std::regex(" +"), " ");
    };
    EXPECT_EQ(words(readText(chipText)), words(readText(hostText)));
}

// ---- broken images ------------------------------------------------------------------------------

// A copy of an Intel HEX image with the word at physical `phys` replaced (its record's
// checksum mended).
fs::path patchedHex(const fs::path& hex, uint32_t phys, uint32_t word, const std::string& name) {
    std::ifstream in(hex);
    const fs::path out = scratch() / name;
    std::ofstream o(out);
    uint32_t base = 0;
    bool done = false;
    for (std::string line; std::getline(in, line);) {
        auto byte = [&](size_t i) { return static_cast<uint32_t>(std::stoul(line.substr(1 + 2 * i, 2), nullptr, 16)); };
        const uint32_t count = byte(0), offset = (byte(1) << 8) | byte(2), type = byte(3);
        if (type == 4) base = ((byte(4) << 8) | byte(5)) << 16;
        if (type == 0 && !done && phys >= base + offset && phys + 4 <= base + offset + count) {
            std::vector<uint32_t> rec;
            for (size_t i = 0; i < count + 4; i++) rec.push_back(byte(i));
            const uint32_t at = 4 + (phys - base - offset);
            for (int i = 0; i < 4; i++) rec[at + i] = (word >> (8 * i)) & 0xFF;
            uint32_t sum = 0;
            char buf[8];
            line = ":";
            for (uint32_t b : rec) {
                sum += b;
                std::snprintf(buf, sizeof buf, "%02X", b);
                line += buf;
            }
            std::snprintf(buf, sizeof buf, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
            line += buf;
            done = true;
        }
        o << line << "\n";
    }
    EXPECT_TRUE(done) << "no record holds 0x" << std::hex << phys;
    return out;
}

TEST(ImageRun, BrokenImagesStopOrMisbehaveAsTheChipWould) {
    // The image as built for --chip.
    ASSERT_EQ(run(kGraphs, "--chip --until 0.01").status, 0);
    const fs::path hex = fs::path(QUORRELA_CHIP_DIR) / "graphs.hex";
    ASSERT_TRUE(fs::exists(hex));

    // An undefined instruction at the reset vector: a reserved-instruction exception there.
    const Outcome ri =
        run(kGraphs, "--image " + patchedHex(hex, 0x1FC00000u, 0xFC000000u, "ri.hex").string() + " --until 1");
    EXPECT_EQ(ri.status, 3) << ri.err;
    EXPECT_NE(ri.err.find("reserved instruction (cause 10) at EPC 0xBFC00000"), std::string::npos) << ri.err;

    // The video vector (12, EBase + 0x380) erased: the first video interrupt executes erased
    // flash, a reserved instruction, at the vector.
    const Outcome vec =
        run(kGraphs, "--image " + patchedHex(hex, 0x1FC01380u, 0xFFFFFFFFu, "vec.hex").string() + " --until 1");
    EXPECT_EQ(vec.status, 3) << vec.err;
    EXPECT_NE(vec.err.find("cause 10) at EPC 0x9FC01380"), std::string::npos) << vec.err;

    // The PLL multiplier of configuration word 2 at x24 instead of x18: the chip runs at
    // 96 MHz and its video, timed for 72, comes out a third too fast.
    const Outcome pll = run(
        kGraphs, "--image " + patchedHex(hex, 0x1FC02FF4u, 0x00008771u, "pll.hex").string() + " --until 1 --report");
    EXPECT_EQ(pll.status, 0) << pll.err;
    auto r = report(pll.out);
    EXPECT_EQ(r["system clock"], "96.000 MHz (configuration words: 8 MHz crystal / 2 x 24 / 1)") << pll.out;
    EXPECT_EQ(r["frame rate at the system clock"], "80.21 frames per second") << pll.out;
}

}  // namespace
