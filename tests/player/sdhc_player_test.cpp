// The player on the cards people have: high-capacity cards of 4, 8, 32 and 64 GB (sizes as
// sold) formatted FAT32 by mkfs.fat, one formatted FAT16, and old 1 GB cards (SD version 1,
// MMC), each with WAV files placed by mtools (one of them in pieces; on FAT32 behind a root
// directory longer than one cluster), played through the player's command line. What is played is checked twice: the raw ticks
// against the files' sample bytes, and the whole tick stream against the same files played
// from a small card.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>
#include "process.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes readFile(const fs::path& p) { return testsupport::fileBytes(p.string()); }

// Runs a shell command with the system tools on its path; its output goes to `out`.
int sh(const std::string& cmd, std::string* out = nullptr) {
    std::string full = "PATH=\"$PATH:/usr/sbin:/sbin\"; export MTOOLS_SKIP_CHECK=1; (" + cmd + ") 2>&1";
    testsupport::Ran r = testsupport::run(full);
    if (out) *out = r.out;
    return r.status;
}

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// A card: its size, file system, the kind the player is to find, and whether its root
// directory is to outgrow one cluster (FAT32: a chain; FAT16's root has a fixed size).
struct CardSpec {
    const char* name;
    uint64_t megabytes;
    int fat;
    const char* kind;  // --card-kind, or "" for the default the image's size gives
    const char* expectKind;
    bool longRoot;
    const char* mkfs = "";  // more mkfs.fat options
};

std::ostream& operator<<(std::ostream& os, const CardSpec& c) { return os << c.name; }

// The songs: noise, so that a sample from the wrong place cannot match by chance.
struct Song {
    const char* name;
    const char* format;  // sox options
    double seconds;
    int channels, bytesPerSample;
};
const Song kSongs[] = {
    {"A.WAV", "-r 44100 -b 16 -c 2", 0.6, 2, 2},  // the one in pieces
    {"B.WAV", "-r 8000 -b 8 -e unsigned -c 1", 0.5, 1, 1},
    {"C.WAV", "-r 11025 -b 8 -e unsigned -c 2", 0.4, 2, 1},
};

class Cards : public ::testing::TestWithParam<CardSpec> {
protected:
    fs::path dir;
    void SetUp() override {
        dir = fs::temp_directory_path() / ("sdhc-player-" + std::to_string(::getpid()) + "-" + GetParam().name);
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        if (!HasFailure()) fs::remove_all(dir);
    }

    // An image of `mb` MiB, sparse: an MBR with one partition from sector 2048, formatted
    // by mkfs.fat.
    fs::path format(const std::string& name, uint64_t mb, int fat, std::string extra = "") {
        fs::path img = dir / name;
        std::string type = fat == 32 ? "c" : "6";
        std::string cmd = "truncate -s " + std::to_string(mb) + "M " + q(img) + " && echo 'start=2048, type=" + type +
                          "' | sfdisk -q " + q(img) + " && mkfs.fat -F " + std::to_string(fat) + " " + extra +
                          " --offset=2048 -n QUORRELA --invariant " + q(img) + " " +
                          std::to_string((mb * 1024 * 1024 - 2048 * 512) / 1024);
        std::string out;
        EXPECT_EQ(sh(cmd, &out), 0) << cmd << "\n" << out;
        return img;
    }
    int mtool(const fs::path& img, const std::string& args, std::string* out = nullptr) {
        return sh(args.substr(0, args.find(' ')) + " -i " + q(img) + "@@1M" + args.substr(args.find(' ')), out);
    }
    fs::path songFile(const Song& s) {
        fs::path p = dir / s.name;
        std::string cmd =
            "sox -R -n " + std::string(s.format) + " " + q(p) + " synth " + std::to_string(s.seconds) + " whitenoise";
        EXPECT_EQ(sh(cmd), 0) << cmd;
        return p;
    }
    // Plays every song in order (S3) and returns the raw ticks; `report` gets the output.
    Bytes play(const fs::path& img, const std::string& kind, std::string* report) {
        fs::path raw = dir / "run.raw";
        std::string cmd = std::string(QUORRELA_PLAYER) + " --card " + q(img) +
                          (kind.empty() ? "" : " --card-kind " + kind) +
                          " --press S1@0.3 --press S3@1.2 --until 4 --report --audio-raw " + q(raw);
        EXPECT_EQ(sh(cmd, report), 0) << cmd << "\n" << *report;
        return readFile(raw);
    }
};

// The ticks that carry the sample bytes of `f` in bytes [from, to) of the file, as they lie
// there: the high byte of 16-bit samples (with its sign bit turned round), left then right,
// a mono sample on both.
Bytes sampleTicks(const Bytes& f, const Song& s, size_t from, size_t to) {
    const size_t frame = size_t(s.channels * s.bytesPerSample), start = 44;
    Bytes out;
    for (size_t at = start + (from > start ? (from - start + frame - 1) / frame * frame : 0); at + frame <= to;
         at += frame) {
        const uint8_t* p = &f[at];
        uint8_t l = s.bytesPerSample == 2 ? uint8_t(p[1] ^ 0x80) : p[0];
        uint8_t r = s.channels == 1 ? l : s.bytesPerSample == 2 ? uint8_t(p[3] ^ 0x80) : p[1];
        out.push_back(l);
        out.push_back(r);
    }
    return out;
}

TEST_P(Cards, PlaysEveryFileTickExact) {
    const CardSpec& c = GetParam();
    std::vector<fs::path> songs;
    for (const Song& s : kSongs) songs.push_back(songFile(s));

    // The card: three files of which the middle one is deleted again, so that A.WAV goes
    // partly into its hole and partly behind the third (mtools takes the first free cluster
    // once the FSInfo's next-free hint says unknown).
    fs::path img = format("card.img", c.megabytes, c.fat, c.mkfs);
    std::string info;
    ASSERT_EQ(mtool(img, "minfo ::", &info), 0) << info;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(info, m, std::regex("cluster size: (\\d+) sectors")));
    const size_t clusterBytes = std::stoul(m[1]) * 512;
    for (int i = 1; i <= 3; ++i)
        std::ofstream(dir / ("X" + std::to_string(i) + ".BIN"), std::ios::binary)
            << std::string(clusterBytes, char('0' + i));
    ASSERT_EQ(mtool(img, "mcopy " + q(dir / "X1.BIN") + " " + q(dir / "X2.BIN") + " " + q(dir / "X3.BIN") + " ::"), 0);
    ASSERT_EQ(mtool(img, "mdel ::X2.BIN"), 0);
    if (c.longRoot) {
        // More entries in front of the songs than one cluster of the root directory holds:
        // the songs' entries lie in its second cluster, which follows the files' clusters.
        std::string fill;
        for (size_t i = 0; i < clusterBytes / 32 + 8; ++i) {
            fs::path e = dir / ("E" + std::to_string(i) + ".TXT");
            std::ofstream(e) << i;
            fill += " " + q(e);
        }
        ASSERT_EQ(mtool(img, "mcopy" + fill + " ::"), 0);
    }
    if (c.fat == 32) {  // FSInfo (partition sector 1), next free cluster at 492: unknown
        ASSERT_EQ(sh("printf '\\377\\377\\377\\377' | dd of=" + q(img) +
                     " bs=1 seek=" + std::to_string((2048 + 1) * 512 + 492) + " conv=notrunc status=none"),
                  0);
    }
    std::string names;
    for (const fs::path& s : songs) names += " " + q(s);
    ASSERT_EQ(mtool(img, "mcopy" + names + " ::"), 0);
    std::string chain;
    ASSERT_EQ(mtool(img, "mshowfat ::A.WAV", &chain), 0);
    EXPECT_NE(chain.find("> <"), std::string::npos) << "A.WAV should lie in two pieces: " << chain;
    if (c.longRoot) {
        ASSERT_EQ(mtool(img, "mshowfat ::/", &chain), 0);
        EXPECT_NE(chain.find("> <"), std::string::npos) << "the root directory should lie in two pieces: " << chain;
    }
    struct stat st {};
    ASSERT_EQ(stat(img.c_str(), &st), 0);
    EXPECT_LT(uint64_t(st.st_blocks) * 512, uint64_t(64) << 20) << "the image is sparse";

    std::string report;
    Bytes got = play(img, c.kind, &report);
    EXPECT_NE(report.find(std::string("card kind: ") + c.expectKind + "\n"), std::string::npos) << report;
    EXPECT_NE(report.find("audio underruns: 0\n"), std::string::npos) << report;

    // Against the samples, in order: the start of each song (from the file's first 256 bytes)
    // and its body (from byte 1024 to 1024 before the end, over every cluster boundary). How
    // the first and last blocks end is checked against the small card below.
    size_t at = 0;
    for (size_t i = 0; i < songs.size(); ++i) {
        Bytes f = readFile(songs[i]);
        const Bytes parts[2] = {sampleTicks(f, kSongs[i], 0, 256), sampleTicks(f, kSongs[i], 1024, f.size() - 1024)};
        for (const Bytes& want : parts) {
            auto from = std::search(got.begin() + long(at), got.end(), want.begin(), want.end());
            ASSERT_NE(from, got.end()) << kSongs[i].name << "'s samples are not in the tick stream in order";
            EXPECT_TRUE(at > 0 || from == got.begin()) << "A.WAV plays first";
            at = size_t(from - got.begin()) + want.size();
        }
    }

    // Against a small card holding the same files (FAT16, 16 MiB, mkfs.fat's defaults).
    fs::path small = format("small.img", 16, 16);
    ASSERT_EQ(mtool(small, "mcopy" + names + " ::"), 0);
    std::string smallReport;
    Bytes want = play(small, "", &smallReport);
    EXPECT_NE(smallReport.find("card kind: sd2\n"), std::string::npos) << smallReport;
    EXPECT_FALSE(want.empty());
    EXPECT_TRUE(got == want) << "got " << got.size() / 2 << " ticks, the small card " << want.size() / 2;
}

INSTANTIATE_TEST_SUITE_P(Player, Cards,
                         ::testing::Values(CardSpec{"sd1_1GB_fat16", 1024, 16, "sd1", "sd1", false},
                                           CardSpec{"mmc_1GB_fat16", 1024, 16, "mmc", "mmc", false},
                                           CardSpec{"sdhc_3500MB_fat16", 3500, 16, "", "sdhc", false, "-s 128"},
                                           CardSpec{"sdhc_4GB_fat32", 3776, 32, "", "sdhc", true},
                                           CardSpec{"sdhc_8GB_fat32", 7580, 32, "", "sdhc", true},
                                           CardSpec{"sdhc_32GB_fat32", 30436, 32, "", "sdhc", true},
                                           CardSpec{"sdxc_64GB_fat32", 60906, 32, "", "sdhc", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
