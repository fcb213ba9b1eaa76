// The player end to end through its command line, on card images made by sfdisk, mkfs.fat
// and mtools with WAV files made by sox. What is checked comes from the outputs: the raw
// tick stream of the PWM outputs, the report, and the text read back from the picture.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string readText(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// ------------------------------------------------------------------ what a file should play
// The playback rules, applied to the file's bytes: the header checks, the first half from
// `pos` for `count` ticks, then 512-byte blocks up to byte `dlength` of the file, each
// played from byte size - 1 in steps of `skip`, the last one filled up with its last byte.
// Returns nothing for a file the player must reject.
std::optional<Bytes> expectedTicks(const Bytes& f) {
    auto at = [&](size_t i) -> uint8_t { return i < f.size() ? f[i] : 0; };
    auto u16 = [&](size_t i) { return uint32_t(at(i) | (at(i + 1) << 8)); };
    auto u32 = [&](size_t i) { return u16(i) | (u16(i + 2) << 16); };
    if (f.size() < 44 || memcmp(f.data(), "RIFF", 4) || memcmp(&f[8], "WAVE", 4) || memcmp(&f[12], "fmt ", 4))
        return std::nullopt;
    uint32_t channels = u16(22), bps = u32(28), block = u16(32), bits = u16(34);
    uint32_t wi = (20 + u16(16)) & 0xFFFF;
    for (;;) {
        if (wi > 504) return std::nullopt;
        if (memcmp(&f[wi], "data", 4) == 0) break;
        uint32_t next = (wi + u16(wi + 4) + 8) & 0xFFFF;
        if (next <= wi) return std::nullopt;
        wi = next;
    }
    uint32_t dlength = u32(wi + 4);
    if (block == 0) return std::nullopt;
    uint32_t rate = bps / block, skip = block;
    while (rate > 48000) rate /= 2, skip *= 2;
    if (skip > 255 || rate == 0 || 36000000 / rate >= 65538) return std::nullopt;
    bool stereo = channels == 2;
    uint32_t size = bits == 16 ? 2 : 1, fix = bits == 16 ? 0x80 : 0;
    int32_t pos = int32_t(wi) + (bits == 16 ? 9 : 8);
    if (skip < size * (stereo ? 2 : 1)) return std::nullopt;
    int32_t n = int32_t(std::min<size_t>(512, f.size()));
    if (n - pos < int32_t(skip)) return std::nullopt;
    int32_t count = (n - pos) / int32_t(skip);
    int32_t lc = n < 512 ? 0 : int32_t(dlength - 512);

    std::vector<Bytes> halves;  // the blocks in playing order
    halves.emplace_back(f.begin(), f.begin() + n);
    halves[0].resize(512, 0);
    size_t off = 512;
    for (; lc >= 512; lc -= 512, off += 512) {
        Bytes b(512, 0);
        for (size_t i = 0; i < 512; ++i) b[i] = at(off + i);
        halves.push_back(b);
    }
    if (lc > 0) {
        size_t d = std::min<size_t>(size_t(lc), f.size() > off ? f.size() - off : 0);
        Bytes b(512);
        for (size_t i = 0; i < d; ++i) b[i] = f[off + i];
        uint8_t last = d ? b[d - 1] : halves.back()[511];
        std::fill(b.begin() + long(d), b.end(), last);
        halves.push_back(b);
    }
    Bytes out;
    for (size_t h = 0; h < halves.size(); ++h) {
        uint32_t p = h == 0 ? uint32_t(pos) : size - 1;
        uint32_t ticks = h == 0 ? uint32_t(count) : 512 / skip;
        for (uint32_t t = 0; t < ticks; ++t, p += skip) {
            uint8_t l = uint8_t(halves[h][p] ^ fix);
            out.push_back(l);
            out.push_back(stereo ? uint8_t(halves[h][p + size] ^ fix) : l);
        }
    }
    return out;
}

// ----------------------------------------------------------------------------- the rig
struct Outcome {
    int status = -1;
    std::string out;  // stdout and stderr
    Bytes raw;
    std::string text(const std::string& name) const { return readText(dir / name); }
    fs::path dir;
};

class Player : public ::testing::Test {
protected:
    fs::path dir;

    void SetUp() override {
        dir = fs::temp_directory_path() / ("player-test-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        if (!HasFailure()) fs::remove_all(dir);
    }

    static int sh(const std::string& cmd) {
        int rc = std::system(cmd.c_str());
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    // A WAV file of the fixture kind, `seconds` long.
    fs::path wav(const std::string& name, const std::string& kind, double seconds, int freq = 440) {
        fs::path p = dir / name;
        std::ostringstream cmd;
        cmd << QUORRELA_FIXTURES << " wav " << p << " " << kind << " " << seconds << " " << freq;
        EXPECT_EQ(sh(cmd.str()), 0) << cmd.str();
        return p;
    }
    // `in` with a LIST chunk of `bytes` in front of its data chunk, as `name`.
    fs::path withList(const fs::path& in, const std::string& name, int bytes) {
        fs::path p = dir / name;
        EXPECT_EQ(sh(std::string(QUORRELA_FIXTURES) + " list " + in.string() + " " + p.string() + " " +
                     std::to_string(bytes)),
                  0);
        fs::remove(in);
        return p;
    }
    // A card with the files; `cluster`: sectors per cluster (0: as mkfs.fat picks for 16 MB).
    fs::path card(const std::vector<fs::path>& files, int cluster = 0) {
        fs::path img = dir / "card.img";
        std::string cmd = std::string(QUORRELA_FIXTURES) + " card " + img.string();
        if (cluster) cmd += " -s " + std::to_string(cluster);
        for (const fs::path& f : files) cmd += " " + f.string();
        EXPECT_EQ(sh(cmd), 0) << cmd;
        return img;
    }
    Outcome run(const std::string& args) {
        Outcome r;
        r.dir = dir;
        fs::path log = dir / "run.log", raw = dir / "run.raw";
        // In the test's folder: the --text files land there.
        std::string cmd = "cd " + dir.string() + " && " + std::string(QUORRELA_PLAYER) + " " + args + " --audio-raw " +
                          raw.string() + " >" + log.string() + " 2>&1";
        r.status = sh(cmd);
        r.out = readText(log);
        r.raw = readFile(raw);
        return r;
    }
    static Bytes plays(const fs::path& f) {
        auto e = expectedTicks(readFile(f));
        EXPECT_TRUE(e.has_value()) << f << " should play";
        return e.value_or(Bytes{});
    }
    static std::string line(const std::string& screen, int row) {
        std::istringstream in(screen);
        std::string l;
        for (int i = 0; i <= row; ++i) std::getline(in, l);
        return l;
    }
};

// Where two tick streams first differ, for a readable failure.
std::string firstDifference(const Bytes& got, const Bytes& want) {
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    std::ostringstream os;
    os << "got " << got.size() / 2 << " ticks, want " << want.size() / 2 << "; first difference at tick " << i / 2;
    return os.str();
}

// Leave the splash at 0.3 s; the card is listed by about 0.9 s.
const std::string kStart = " --press S1@0.3 ";

// --------------------------------------------------------------------------- the formats
TEST_F(Player, EveryFormatPlaysItsSamplesByteForByte) {
    std::vector<fs::path> files = {
        wav("F01.WAV", "u8m8k", 0.3, 300),
        wav("F02.WAV", "u8s11k", 0.3, 400),
        wav("F03.WAV", "s16m22k", 0.3, 500),
        wav("F04.WAV", "s16s44k", 0.3, 600),
        wav("F06.WAV", "s24m16k", 0.2, 800),  // 24-bit: played as 8-bit, step 3
        wav("F07.WAV", "alaw8k", 0.3, 900),   // 18-byte format chunk, a fact chunk
        withList(wav("t8.wav", "s16s48k", 0.2, 1000), "F08.WAV", 200),
        wav("F09.WAV", "u8m8k", 0.002, 1100),                           // 16 samples: shorter than one half
        withList(wav("t10.wav", "u8s11k", 0.1, 1200), "F10.WAV", 356),  // data at 408: 52 first ticks
    };
    Bytes want;
    for (const fs::path& f : files) {
        Bytes e = plays(f);
        EXPECT_FALSE(e.empty()) << f;
        want.insert(want.end(), e.begin(), e.end());
    }
    // Play all in order: ascending names. (96 kHz has a test of its own: it cannot keep up.)
    Outcome r = run("--card " + card(files, 64).string() + kStart + "--press S3@1.2 --until 6 --report");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.raw, want) << firstDifference(r.raw, want);
    EXPECT_NE(r.out.find("audio ticks: " + std::to_string(want.size() / 2) + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("audio underruns: 0\n"), std::string::npos) << r.out;
    // The tick rates: 36 MHz over PR2 + 1 = 36000000 / rate + 1 counts.
    for (int rate : {8000, 11025, 22050, 44100, 48000, 16000}) {
        char want[64];
        std::snprintf(want, sizeof want, "audio tick rate: %.2f per second", 36e6 / (36000000 / rate + 1));
        EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
    }
}

TEST_F(Player, SixteenBitStereoAt96kHzIsHalvedAndUnderrunsOnTheSpectrumSteps) {
    // Halved to 48 kHz, a half lasts 64 ticks: 96 000 cycles. The spectrum step (windowFFT and
    // FFT, about 117 000 instructions on the chip) with its refill takes longer, so the
    // switches of halves after it keep finding the half about to play not refilled.
    fs::path f = wav("F05.WAV", "s16s96k", 0.3, 700);
    Outcome r = run("--card " + card({f}, 64).string() + kStart + "--press S2@1.2 --until 3 --report");
    ASSERT_EQ(r.status, 0) << r.out;
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(r.out, m, std::regex("audio tick rate: 47936.09 per second: (\\d+) ticks, (\\d+) underruns")))
        << r.out;
    long ticks = std::stol(m[1]), under = std::stol(m[2]);
    long halves = ticks / 64;
    EXPECT_GT(under, halves / 4) << r.out;
    EXPECT_LT(under, halves) << r.out;
    // The first half is played as the file has it.
    Bytes want = plays(f), got = r.raw;
    ASSERT_GE(got.size(), 2u * 64u);
    EXPECT_TRUE(std::equal(want.begin(), want.begin() + 2 * 64, got.begin()));
}

TEST_F(Player, SixteenBitStereoAt44kHzNeverUnderruns) {
    fs::path f = wav("SONG.WAV", "s16s44k", 3);
    Outcome r = run("--card " + card({f}).string() + kStart + "--press S2@1.2 --until 5 --report");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.raw, plays(f)) << firstDifference(r.raw, plays(f));
    EXPECT_NE(r.out.find("audio underruns: 0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("audio half switches: 1034\n"), std::string::npos) << r.out;  // (529200 - 512) / 512 + 1 + 1
}

TEST_F(Player, RejectedFilesNeverStartTheEngine) {
    // Crafted from sox files: a chunk whose length wraps the 16-bit offset onto itself,
    // block align 0, a stereo 16-bit header with a 2-byte frame, and no RIFF at all.
    auto patch = [&](const fs::path& in, const std::string& name, size_t at, std::vector<uint8_t> bytes,
                     bool insert = false) {
        Bytes b = readFile(in);
        if (insert)
            b.insert(b.begin() + long(at), bytes.begin(), bytes.end());
        else
            std::copy(bytes.begin(), bytes.end(), b.begin() + long(at));
        fs::remove(in);
        std::ofstream(dir / name, std::ios::binary).write((const char*)b.data(), long(b.size()));
        return dir / name;
    };
    std::vector<fs::path> files = {
        withList(wav("t1.wav", "u8m8k", 0.2), "R1.WAV", 470),  // data header at 514
        withList(wav("t2.wav", "u8m8k", 0.2), "R2.WAV", 460),  // at 504: no tick in the first half
        wav("R3.WAV", "u8m500", 0.5),                          // 500 frames per second
        wav("R4.WAV", "s32c64", 0.05),                         // block align 256
        wav("R5.WAV", "s16s3m", 0.01),                         // 3 MHz: the step outgrows 8 bits
        patch(wav("t6.wav", "u8m8k", 0.2), "R6.WAV", 36, {'j', 'u', 'n', 'k', 0xF8, 0xFF, 0, 0}, true),
        patch(wav("t7.wav", "u8m8k", 0.2), "R7.WAV", 32, {0, 0}),
        patch(wav("t8.wav", "s16s44k", 0.2), "R8.WAV", 28, {0x44, 0xAC, 0, 0, 2, 0}),
        patch(wav("t9.wav", "u8m8k", 0.2), "R9.WAV", 0, {'R', 'I', 'F', 'X'}),
    };
    for (const fs::path& f : files) EXPECT_FALSE(expectedTicks(readFile(f))) << f;
    // Next, once per file: slots 0 to 8 are R9 down to R1.
    std::string args = "--card " + card(files).string() + kStart;
    for (int k = 0; k < 9; ++k) {
        double t = 1.2 + 0.5 * k;
        args +=
            " --press S2@" + std::to_string(t) + " --text s" + std::to_string(k) + ".txt@" + std::to_string(t + 0.45);
    }
    Outcome r = run(args + " --until 6 --report");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.raw.empty()) << r.raw.size() / 2 << " ticks";
    EXPECT_NE(r.out.find("audio ticks: 0\n"), std::string::npos) << r.out;
    for (int k = 0; k < 9; ++k) {
        std::string screen = r.text("s" + std::to_string(k) + ".txt");
        EXPECT_EQ(line(screen, 0), std::string(18, ' ') + "Index: " + std::to_string(k) + std::string(6, ' '));
        EXPECT_EQ(line(screen, 2), std::string(18, ' ') + "R" + std::to_string(9 - k) + std::string(12, ' ')) << screen;
        EXPECT_EQ(screen.find("Length:"), std::string::npos) << screen;
    }
}

// ---------------------------------------------------------------------------- the orders
class Orders : public Player {
protected:
    std::vector<fs::path> abc;
    Bytes a, b, c;
    void SetUp() override {
        Player::SetUp();
        abc = {wav("BBB.WAV", "u8m8k", 0.25, 500), wav("AAA.WAV", "s16m22k", 0.25, 300),
               wav("CCC.WAV", "u8s11k", 0.25, 700)};
        a = plays(abc[1]);
        b = plays(abc[0]);
        c = plays(abc[2]);
    }
    static Bytes cat(std::initializer_list<const Bytes*> parts) {
        Bytes out;
        for (const Bytes* p : parts) out.insert(out.end(), p->begin(), p->end());
        return out;
    }
};

TEST_F(Orders, PlayAllGoesUpTheNamesAndListsTheCardAgain) {
    Outcome r = run("--card " + card(abc).string() + kStart +
                    "--press S3@1.2 --until 3.5 --expect-text 'Found: 3 songs@3.4' --text end.txt@3.4");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.raw, cat({&a, &b, &c})) << firstDifference(r.raw, cat({&a, &b, &c}));
    std::string screen = r.text("end.txt");
    EXPECT_NE(screen.find("CCC"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Found: 3 songs"), std::string::npos) << screen;
}

TEST_F(Orders, NextGoesDownTheNamesAndPreviousUpBothWrapping) {
    std::string next = "--card " + card(abc).string() + kStart;
    for (double t : {1.2, 1.9, 2.6, 3.3}) next += " --press S2@" + std::to_string(t);
    Outcome r = run(next + " --until 4");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.raw, cat({&c, &b, &a, &c})) << "slots 0, 1, 2, 0; " << firstDifference(r.raw, cat({&c, &b, &a, &c}));

    std::string prev = "--card " + (dir / "card.img").string() + kStart;
    for (double t : {1.2, 1.9, 2.6, 3.3}) prev += " --press S1@" + std::to_string(t);
    r = run(prev + " --until 4");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.raw, cat({&a, &b, &c, &a})) << "slots 2, 1, 0, 2; " << firstDifference(r.raw, cat({&a, &b, &c, &a}));
}

TEST_F(Orders, ShufflePlaysEverySongOnceThenListsAgain) {
    Outcome r =
        run("--card " + card(abc).string() + kStart + "--press S4@1.2 --until 3.5 --expect-text 'Found: 3 songs@3.4'");
    ASSERT_EQ(r.status, 0) << r.out;
    // The stream is the three songs, each once, in some order.
    std::vector<const Bytes*> left = {&a, &b, &c};
    size_t pos = 0;
    while (!left.empty()) {
        auto it = std::find_if(left.begin(), left.end(), [&](const Bytes* s) {
            return r.raw.size() - pos >= s->size() && std::equal(s->begin(), s->end(), r.raw.begin() + long(pos));
        });
        ASSERT_NE(it, left.end()) << "no song continues the stream at tick " << pos / 2;
        pos += (*it)->size();
        left.erase(it);
    }
    EXPECT_EQ(pos, r.raw.size());
}

TEST_F(Orders, OneSongIsWhatNextAndPreviousBothPlay) {
    fs::path only = wav("ONLY.WAV", "u8m8k", 0.2, 440);
    Bytes s = plays(only);
    Outcome r =
        run("--card " + card({only}).string() + kStart + "--press S2@1.2 --press S1@1.9 --press S2@2.6 --until 3.2");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.raw, cat({&s, &s, &s}));
}

TEST_F(Orders, AButtonDuringASongEndsItWithTheHalfInPlay) {
    fs::path longer = wav("LONG.WAV", "u8m8k", 2.0, 440), next = wav("BEEP.WAV", "u8m8k", 0.2, 880);
    Bytes l = plays(longer), n = plays(next);
    // S2 at 1.2 plays LONG (slot 0) from about 1.5 s; S2 held from 1.6 stops it and, still
    // held when the song returns, is the next command: BEEP.
    Outcome r =
        run("--card " + card({longer, next}).string() + kStart + "--press S2@1.2 --press S2@1.6+0.3 --until 2.6");
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_GT(r.raw.size(), n.size());
    size_t cut = r.raw.size() - n.size();
    EXPECT_TRUE(std::equal(n.begin(), n.end(), r.raw.begin() + long(cut))) << "BEEP last";
    EXPECT_TRUE(std::equal(r.raw.begin(), r.raw.begin() + long(cut), l.begin())) << "LONG from its start";
    EXPECT_LT(cut, l.size()) << "LONG cut short";
    size_t ticks = cut / 2, first = (512 - 44) / 1;
    EXPECT_EQ((ticks - first) % 512, 0u) << "ends with a half: " << ticks << " ticks";
    EXPECT_GT(ticks, 8000 * 0.05) << "played until the press";
    EXPECT_LT(ticks, 8000 * 0.25) << "stopped within a half of the press";
}

// ---------------------------------------------------------------------------- the screens
TEST_F(Player, TheScreensOfTheSession) {
    fs::path st = wav("STEREO.WAV", "s16s44k", 0.3), mono = wav("MONO.WAV", "u8m8k", 0.3);
    Outcome r = run("--card " + card({st, mono}).string() +
                    " --card-at 0.8 --press S1@0.3 --press S2@1.6 --press S2@2.4"
                    " --text splash.txt@0.25 --text wait.txt@0.75 --text found.txt@1.5 --text stereo.txt@2.05"
                    " --text mono.txt@2.85 --expect-text 'Insert SDCard...@0.75' --until 3.1");
    ASSERT_EQ(r.status, 0) << r.out;
    std::string s = r.text("splash.txt");
    EXPECT_EQ(line(s, 10), "        Quorrela                ");
    EXPECT_EQ(line(s, 12), "              v3.0              ");
    EXPECT_EQ(line(s, 14), "      S1->Prev     S2->Next     ");
    EXPECT_EQ(line(s, 16), "      S3->PlayAll  S4->Shuffle  ");
    EXPECT_EQ(line(r.text("wait.txt"), 0), "Insert SDCard...                ");
    s = r.text("found.txt");
    EXPECT_EQ(line(s, 0), "Insert SDCard...                ");
    EXPECT_EQ(line(s, 1), "Card Detected                   ");
    EXPECT_EQ(line(s, 2), "Creating Playlist               ");
    EXPECT_EQ(line(s, 3), "Found: 2 songs                  ");
    // Slot 0 is STEREO (descending order); the text beside the bars, from column 18.
    s = r.text("stereo.txt");
    const char* stereo[] = {"Index: 0",     "Playing:",     "STEREO  ",    "",        "Length:", " 52920 byte",
                            "Sample Rate:", " 44100 smp/s", "Resolution:", " 16 bit", " Stereo"};
    for (int row = 0; row <= 10; ++row) {
        std::string want = std::string(stereo[row]) + std::string(14 - strlen(stereo[row]), ' ');
        EXPECT_EQ(line(s, row).substr(18), want) << "row " << row << "\n" << s;
    }
    s = r.text("mono.txt");
    EXPECT_EQ(line(s, 2).substr(18), "MONO          ");
    EXPECT_EQ(line(s, 5).substr(18), " 2400 byte    ");
    EXPECT_EQ(line(s, 7).substr(18), " 8000 smp/s   ");
    EXPECT_EQ(line(s, 9).substr(18), " 8 bit        ");
    EXPECT_EQ(line(s, 10).substr(18), std::string(14, ' ')) << "mono: nothing on row 10";
}

TEST_F(Player, ACardWithoutWavFilesIsRefusedUntilAnotherOneComes) {
    fs::path txt = dir / "README.TXT";
    std::ofstream(txt) << "no songs here\n";
    Outcome r = run("--card " + card({txt}).string() + kStart +
                    "--expect-text 'Found: 0 songs@1.1' --expect-text 'No WAV files found!@1.1'"
                    " --expect-text 'Change Card, then press any button...@1.1' --press S4@1.2"
                    " --expect-text 'Insert SDCard...@1.9' --until 2");
    // The same card is in the socket: after the button it is mounted and refused again.
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(Player, AMissingTextFailsTheRunAndShowsTheScreen) {
    Outcome r = run(kStart + "--until 1 --expect-text 'Found: 9 songs@0.9'");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("'Found: 9 songs' is not on the screen at 0.900 s"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Insert SDCard..."), std::string::npos) << r.out;
}

TEST_F(Player, TheSoundFileIsTheWholeRunAt48kHz) {
    fs::path f = wav("TONE.WAV", "s16s44k", 0.5, 1000);
    fs::path out = dir / "heard.wav";
    Outcome r = run("--card " + card({f}).string() + kStart + "--press S2@1.2 --until 2.5 --audio " + out.string());
    ASSERT_EQ(r.status, 0) << r.out;
    Bytes w = readFile(out);
    ASSERT_GE(w.size(), 44u);
    auto u32 = [&](size_t i) { return uint32_t(w[i] | w[i + 1] << 8 | w[i + 2] << 16 | uint32_t(w[i + 3]) << 24); };
    EXPECT_EQ(u32(24), 48000u);
    EXPECT_EQ(w[22], 2);
    EXPECT_EQ(w[34], 16);
    EXPECT_EQ(u32(40), 480000u);  // 2.5 s of 4-byte frames
    // Loud while the tone plays (1.3 to 1.7 s), quiet before the song and after it has settled.
    auto rms = [&](double from, double to) {
        double sum = 0;
        size_t a = 44 + size_t(from * 48000) * 4, b = 44 + size_t(to * 48000) * 4;
        for (size_t i = a; i < b; i += 2) {
            int16_t v = int16_t(w[i] | w[i + 1] << 8);
            sum += double(v) * v;
        }
        return std::sqrt(sum / double((b - a) / 2));
    };
    EXPECT_LT(rms(0.2, 1.0), 10.0);
    EXPECT_GT(rms(1.3, 1.7), 3000.0);
    EXPECT_LT(rms(2.3, 2.5), 50.0);
}

}  // namespace
