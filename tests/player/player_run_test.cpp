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
#include "process.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes readFile(const fs::path& p) { return testsupport::fileBytes(p.string()); }

std::string readText(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// ------------------------------------------------------------------ what a file should play
// A file's samples as sox reads them, where they lie in the file, and what its header says.
struct Samples {
    Bytes data;           // the sample bytes (sox -t raw: unconverted)
    uint32_t start = 44;  // file offset of the first
    uint32_t channels = 1, bits = 8, rate = 8000;
    uint32_t dlength = 0;  // the data chunk's length field as written
    size_t fileSize = 0;
};

// The ticks the player sends for them: the first read ends at the last frame boundary in
// the first 512 bytes of the file and plays from the first frame's played byte (the high
// byte of 16-bit samples) for (end - that byte) / step ticks; then blocks of 512 bytes,
// each from its first frame, up to offset dlength of the file or, for a length of 0 or
// 0xFFFFFFFF or one past the end, to the end of the file; the last block filled up with its
// last byte. Rates above 48000 halved, every second frame skipped. Every tick must come
// from the samples: one from anywhere else is a failure.
Bytes ticksOf(const Samples& s) {
    const uint32_t frame = s.channels * s.bits / 8, size = s.bits / 8, fix = s.bits == 16 ? 0x80 : 0;
    uint32_t rate = s.rate, skip = frame;
    while (rate > 48000) rate /= 2, skip *= 2;
    const bool known = s.dlength != 0 && s.dlength != 0xFFFFFFFFu;
    auto sample = [&](size_t at) -> uint8_t {
        if (at < s.start || at - s.start >= s.data.size()) {
            ADD_FAILURE() << "a tick from file offset " << at << ", outside the samples";
            return 0;
        }
        return s.data[at - s.start];
    };
    Bytes out;
    auto tick = [&](size_t at, size_t end) {  // bytes from `end` on repeat the one before it
        uint8_t l = uint8_t(sample(std::min(at, end - 1)) ^ fix);
        uint8_t r = s.channels == 2 ? uint8_t(sample(std::min(at + size, end - 1)) ^ fix) : l;
        out.push_back(l);
        out.push_back(r);
    };
    const size_t first = s.start + (512 - s.start) / frame * frame, n = std::min(first, s.fileSize);
    size_t end = n;
    if (known && s.start + s.dlength < end) end = s.start + s.dlength;
    const size_t pos = s.start + size - 1;
    for (size_t t = 0; t < (end - pos) / skip; ++t) tick(pos + t * skip, end);
    if (n < first) return out;
    const size_t readEnd = known ? std::min<size_t>(s.dlength, s.fileSize) : s.fileSize;
    for (size_t off = first; off < readEnd; off += 512) {
        size_t blockEnd = std::min(off + 512, readEnd);
        for (size_t t = 0; t < 512 / skip; ++t) tick(off + size - 1 + t * skip, blockEnd);
    }
    return out;
}

// ------------------------------------------------------------------ hand-built headers
void put(Bytes& b, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
struct Chunk {
    std::string id;
    Bytes body;
    bool pad = true;                      // a pad byte after an odd-sized body
    std::optional<uint32_t> length = {};  // the length field, when not the body's size
};
// The format chunk's body: 16 bytes, or `size` with the rest zero (an 18-byte chunk has a
// zero extension size), or the 40-byte extensible form with the sub-format `sub`.
Bytes fmtBody(uint32_t channels, uint32_t rate, uint32_t bits, uint32_t size = 16, uint16_t tag = 1, uint16_t sub = 1) {
    Bytes b;
    put(b, size == 40 ? 0xFFFEu : tag, 2);
    put(b, channels, 2);
    put(b, rate, 4);
    put(b, rate * channels * bits / 8, 4);
    put(b, channels * bits / 8, 2);
    put(b, bits, 2);
    if (size == 40) {
        put(b, 22, 2);
        put(b, bits, 2);
        put(b, channels == 2 ? 3 : 4, 4);  // front left and right, or front centre
        put(b, sub, 2);
        for (uint8_t g : {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71})
            b.push_back(g);
    }
    b.resize(size, 0);
    return b;
}
// RIFF/WAVE around the chunks; `dataStart` is where the data chunk's body begins.
Bytes riff(const std::vector<Chunk>& chunks, uint32_t* dataStart) {
    Bytes b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    for (const Chunk& c : chunks) {
        b.insert(b.end(), c.id.begin(), c.id.end());
        put(b, c.length.value_or(uint32_t(c.body.size())), 4);
        if (c.id == "data") *dataStart = uint32_t(b.size());
        b.insert(b.end(), c.body.begin(), c.body.end());
        if (c.pad && c.body.size() % 2) b.push_back(0);
    }
    uint32_t riffLength = uint32_t(b.size() - 8);
    for (int i = 0; i < 4; ++i) b[4 + i] = uint8_t(riffLength >> (8 * i));
    return b;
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
    // The samples of a file as sox reads them.
    Bytes soxRaw(const fs::path& f) {
        fs::path raw = f.string() + ".raw";
        EXPECT_EQ(sh(std::string(QUORRELA_FIXTURES) + " raw " + f.string() + " " + raw.string()), 0) << f;
        Bytes b = readFile(raw);
        fs::remove(raw);
        return b;
    }
    // A sox file of the standard layout: the samples right after a 44-byte header.
    Samples samplesOf(const fs::path& f) {
        Bytes b = readFile(f);
        EXPECT_TRUE(b.size() >= 44 && memcmp(&b[36], "data", 4) == 0) << f << ": not the standard layout";
        auto u32 = [&](size_t i) { return uint32_t(b[i] | b[i + 1] << 8 | b[i + 2] << 16 | uint32_t(b[i + 3]) << 24); };
        Samples s;
        s.data = soxRaw(f);
        s.channels = b[22];
        s.rate = u32(24);
        s.bits = b[34];
        s.dlength = u32(40);
        s.fileSize = b.size();
        return s;
    }
    Bytes plays(const fs::path& f) { return ticksOf(samplesOf(f)); }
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
// The rate of the period of 36 MHz ticks nearest to `rate`'s, found by trying them all.
double nearestTickRate(double rate) {
    double best = 1;
    for (double p = 1; p <= 65536; ++p)
        if (std::fabs(36e6 / p - rate) < std::fabs(36e6 / best - rate)) best = p;
    return 36e6 / best;
}

// Layouts that editors, recorders and converters write, each around samples made by sox:
// the ticks must be the samples, in order, channels in place, and nothing after them.
TEST_F(Player, EveryLayoutPlaysItsSamplesInPlace) {
    using Chunks = std::vector<Chunk>;
    auto fmt = [](const Samples& s, uint32_t size = 16) {
        return Chunk{"fmt ", fmtBody(s.channels, s.rate, s.bits, size)};
    };
    auto data = [](const Samples& s, std::optional<uint32_t> length = {}) {
        return Chunk{"data", s.data, true, length};
    };
    auto filler = [](const std::string& id, size_t n, bool pad = true) {
        Bytes b(n, 'q');
        if (id == "LIST") {
            std::copy_n("INFO", 4, b.begin());
        }
        return Chunk{id, b, pad};
    };
    struct Case {
        const char* name;
        const char* kind;
        double seconds;
        const char* what;
        std::function<Chunks(const Samples&)> chunks;
        bool soxAgrees = true;  // sox reads the same samples from the file
    };
    const Case cases[] = {
        {"A01", "u8m8k", 0.25, "the common 44-byte header",
         [&](auto& s) {
             return Chunks{fmt(s), data(s)};
         }},
        {"A02", "s16s44k", 0.2, "the common header, 16-bit stereo",
         [&](auto& s) {
             return Chunks{fmt(s), data(s)};
         }},
        {"A03", "s16m22k", 0.2, "a data length past the end of the file",
         [&](auto& s) {
             return Chunks{fmt(s), data(s, uint32_t(s.data.size() * 3))};
         }},
        {"A04", "u8s11k", 0.2, "data length 0 (not known)",
         [&](auto& s) {
             return Chunks{fmt(s), data(s, 0)};
         },
         false},
        {"A05", "s16s44k", 0.2, "data length 0xFFFFFFFF (not known)",
         [&](auto& s) {
             return Chunks{fmt(s), data(s, 0xFFFFFFFFu)};
         }},
        {"A06", "s16s44k", 0.2, "an 18-byte format chunk: data at 46",
         [&](auto& s) {
             return Chunks{fmt(s, 18), data(s)};
         }},
        {"A07", "u8s11k", 0.2, "an 18-byte format chunk, 8-bit stereo",
         [&](auto& s) {
             return Chunks{fmt(s, 18), data(s)};
         }},
        {"A08", "s16s48k", 0.15, "a LIST chunk of 26 bytes: data at 78",
         [&](auto& s) {
             return Chunks{fmt(s), filler("LIST", 26), data(s)};
         }},
        {"A09", "s16s44k", 0.15, "a LIST chunk of 4 bytes: data at 56",
         [&](auto& s) {
             return Chunks{fmt(s), filler("LIST", 4), data(s)};
         }},
        {"A10", "s16s44k", 0.15, "a LIST chunk of 154 bytes: data at 206",
         [&](auto& s) {
             return Chunks{fmt(s), filler("LIST", 154), data(s)};
         }},
        {"A11", "u8m8k", 0.2, "a LIST chunk of 400 bytes: data at 452",
         [&](auto& s) {
             return Chunks{fmt(s), filler("LIST", 400), data(s)};
         }},
        {"A12", "s16s44k", 0.15, "an odd-sized chunk with its pad byte: data at 80",
         [&](auto& s) {
             return Chunks{fmt(s), filler("note", 27), data(s)};
         }},
        {"A13", "s16m22k", 0.15, "an odd-sized chunk without its pad byte: 16-bit data at 79",
         [&](auto& s) {
             return Chunks{fmt(s), filler("note", 27, false), data(s)};
         },
         false},
        {"A14", "s16s44k", 0.15, "a JUNK chunk before the format chunk",
         [&](auto& s) {
             return Chunks{filler("JUNK", 28), fmt(s), data(s)};
         }},
        {"A15", "s16s44k", 0.15, "the extensible format chunk with PCM samples: data at 68",
         [&](auto& s) {
             return Chunks{fmt(s, 40), data(s)};
         }},
        {"A16", "u8m8k", 0.002, "16 samples and a LIST chunk after them",
         [&](auto& s) {
             return Chunks{fmt(s), data(s), filler("LIST", 40)};
         }},
    };
    std::vector<fs::path> files;
    std::vector<Bytes> wants;
    int freq = 300;
    for (const Case& c : cases) {
        Samples s = samplesOf(wav("src-" + std::string(c.name) + ".wav", c.kind, c.seconds, freq += 50));
        Bytes b = riff(c.chunks(s), &s.start);
        fs::path f = dir / (std::string(c.name) + ".WAV");
        std::ofstream(f, std::ios::binary).write((const char*)b.data(), long(b.size()));
        s.fileSize = b.size();
        s.dlength =
            uint32_t(b[s.start - 4] | b[s.start - 3] << 8 | b[s.start - 2] << 16 | uint32_t(b[s.start - 1]) << 24);
        if (c.soxAgrees) {
            EXPECT_EQ(soxRaw(f), s.data) << c.name << ": sox reads other samples";
        }
        wants.push_back(ticksOf(s));
        EXPECT_GE(wants.back().size(), 2u * 16u) << c.name << ", " << c.what;
        files.push_back(f);
    }
    // Play all in order: ascending names.
    Outcome r = run("--card " + card(files).string() + kStart + "--press S3@1.2 --until 5 --report");
    ASSERT_EQ(r.status, 0) << r.out;
    // Song by song, for a readable failure.
    size_t at = 0;
    for (size_t k = 0; k < files.size(); ++k) {
        const Bytes& e = wants[k];
        Bytes got(r.raw.begin() + long(std::min(at, r.raw.size())),
                  r.raw.begin() + long(std::min(at + e.size(), r.raw.size())));
        EXPECT_EQ(got, e) << cases[k].name << ", " << cases[k].what << ": " << firstDifference(got, e);
        at += e.size();
    }
    EXPECT_EQ(r.raw.size(), at) << "ticks after the last song";
    EXPECT_NE(r.out.find("audio underruns: 0\n"), std::string::npos) << r.out;
    for (int rate : {8000, 11025, 22050, 44100, 48000}) {
        char line[64];
        std::snprintf(line, sizeof line, " tick rate: %.2f per second\n", nearestTickRate(rate));
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
}

TEST_F(Player, SixteenBitStereoAt96kHzIsHalvedAndPlaysCleanWithoutTheSpectrum) {
    // Halved to 48 kHz, a half lasts 64 ticks: 96 000 cycles, too short for the spectrum
    // step (about 117 000 instructions on the chip) and its refill. The waveform stays.
    fs::path f = wav("F05.WAV", "s16s96k", 0.5, 700), g = wav("F04.WAV", "s16s44k", 0.5, 700);
    Outcome r = run("--card " + card({f, g}).string() + kStart +
                    "--press S2@1.2 --press S2@2 --text hi.txt@1.6 --text cd.txt@2.4 --until 3 --report");
    ASSERT_EQ(r.status, 0) << r.out;
    Bytes want = plays(f), w44 = plays(g);
    const std::string rateLine = "song 1: F05.WAV\nsong 1 start: ";
    const std::string ticksLine =
        "song 1 tick rate: 48000.00 per second\nsong 1 ticks: " + std::to_string(want.size() / 2) +
        "\nsong 1 halves: 375\nsong 1 underruns: 0\n";
    want.insert(want.end(), w44.begin(), w44.end());
    EXPECT_EQ(r.raw, want) << firstDifference(r.raw, want);
    EXPECT_NE(r.out.find(rateLine), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(ticksLine), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("audio underruns: 0\n"), std::string::npos) << r.out;
    // The bars fill the left half of the screen (unreadable cells) only at 44.1 kHz.
    auto barsShown = [&](const std::string& screen) {
        for (int row = 4; row < 23; ++row)
            if (line(screen, row).substr(0, 16).find_first_not_of(' ') != std::string::npos) return true;
        return false;
    };
    EXPECT_FALSE(barsShown(r.text("hi.txt"))) << r.text("hi.txt");
    EXPECT_TRUE(barsShown(r.text("cd.txt"))) << r.text("cd.txt");
}

TEST_F(Player, SixteenBitStereoAt44kHzNeverUnderruns) {
    fs::path f = wav("SONG.WAV", "s16s44k", 3);
    Outcome r = run("--card " + card({f}).string() + kStart + "--press S2@1.2 --until 5 --report");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.raw, plays(f)) << firstDifference(r.raw, plays(f));
    EXPECT_NE(r.out.find("audio underruns: 0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("audio half switches: 1034\n"), std::string::npos) << r.out;  // (529200 - 512) / 512 + 1 + 1
}

// A short name may hold an apostrophe, a dollar sign or brackets; the underrun count reads
// the song from the card under its name as the card has it, never through a shell.
TEST_F(Player, UnderrunsAreCountedForANameAShellWouldTakeApart) {
    fs::path f = wav("ITS.WAV", "s16s44k", 1);
    fs::path img = card({f});
    {  // the entry's short name written in place (mtools would give such a name a long one)
        std::fstream io(img, std::ios::in | std::ios::out | std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(io)), {});
        const size_t at = bytes.find("ITS     WAV");
        ASSERT_NE(at, std::string::npos);
        io.seekp(std::streamoff(at));
        io.write("IT'S$(X)WAV", 11);
    }
    Outcome r = run("--card " + img.string() + kStart + "--press S2@1.2 --until 3 --report");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("song 1: IT'S$(X).WAV\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("song 1 underruns: 0\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.raw, plays(f)) << firstDifference(r.raw, plays(f));
}

// The halves of a song's tick stream: the first of `first` ticks, then `each` ticks apiece.
std::vector<Bytes> halvesOf(const Bytes& ticks, size_t first, size_t each) {
    std::vector<Bytes> h;
    for (size_t at = 0, n = first; at < ticks.size(); at += 2 * n, n = each)
        h.emplace_back(ticks.begin() + long(at), ticks.begin() + long(std::min(ticks.size(), at + 2 * n)));
    return h;
}

TEST_F(Player, UnderrunsAreTheHalvesThatDoNotCarryTheFilesNextBlock) {
    // 16-bit stereo at 192 kHz plays at 48 000 per second in halves of 32 ticks (48 000
    // cycles): shorter than a card read that crosses into a new cluster. Counted here from
    // the raw ticks against the samples: a half is in place when it is the next block, or,
    // right after one that was not, the block after it (that one was overwritten in play).
    fs::path f = wav("HI.WAV", "s16s192k", 0.3, 500);
    Outcome r = run("--card " + card({f}).string() + kStart + "--press S2@1.2 --until 2.5 --report");
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<Bytes> want = halvesOf(plays(f), (512 - 45) / 16, 32), got = halvesOf(r.raw, (512 - 45) / 16, 32);
    size_t next = 0, under = 0;
    bool lastWrong = false;
    for (const Bytes& h : got) {
        if (next < want.size() && h == want[next]) {
            next++, lastWrong = false;
        } else if (lastWrong && next + 1 < want.size() && h == want[next + 1]) {
            next += 2, lastWrong = false;
        } else {
            under++, lastWrong = true;
        }
    }
    EXPECT_GT(under, got.size() / 10) << "the card cannot keep up";
    EXPECT_NE(r.out.find("song 1 halves: " + std::to_string(got.size()) +
                         "\nsong 1 underruns: " + std::to_string(under) + "\n"),
              std::string::npos)
        << under << " of " << got.size() << " halves\n"
        << r.out;
    EXPECT_NE(r.out.find("audio underruns: " + std::to_string(under) + "\n"), std::string::npos) << r.out;
}

TEST_F(Player, ACardPulledMidSongStopsItAndIsListedAgainWhenPutBack) {
    // SONG (slot 0) plays from about 1.5 s; the card is out from 2.0 s to 3.0 s; S2 at 4.0
    // plays slot 0 of the new listing.
    fs::path song = wav("SONG.WAV", "s16s44k", 3.0, 440), beep = wav("BEEP.WAV", "u8m8k", 0.3, 880);
    Outcome r = run("--card " + card({song, beep}).string() + kStart +
                    "--press S2@1.2 --card-out 2 --card-at 3 --press S2@4 --text out.txt@2.1 --text back.txt@3.9"
                    " --text again.txt@4.5 --until 5 --report");
    ASSERT_EQ(r.status, 0) << r.out;
    // The report's figures of song N.
    auto figure = [&](int n, const std::string& key) {
        std::smatch m;
        std::regex re("\nsong " + std::to_string(n) + " " + key + ": ([^\n]*)\n");
        return std::regex_search(r.out, m, re) ? m[1].str() : std::string("(none)");
    };
    for (int n : {1, 2}) {
        EXPECT_EQ(figure(n, "tick rate"), "44117.65 per second") << r.out;
        EXPECT_EQ(figure(n, "underruns"), "0") << r.out;
    }
    EXPECT_NE(r.out.find("\nsong 1: SONG.WAV\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nsong 2: SONG.WAV\n"), std::string::npos) << r.out;
    EXPECT_EQ(figure(3, "ticks"), "(none)") << r.out;
    // The half in play when the card went, and the one already read: 2 x 2.9 ms.
    double end = std::stod(figure(1, "end"));
    EXPECT_GT(end, 2.0);
    EXPECT_LT(end, 2.0 + 2 * 128 / 44117.6) << r.out;
    EXPECT_GT(std::stod(figure(2, "start")), 4.0);
    // Both times SONG from its start, every tick from the file.
    Bytes all = plays(song);
    size_t first = std::stoul(figure(1, "ticks")) * 2;
    ASSERT_EQ(r.raw.size(), first + std::stoul(figure(2, "ticks")) * 2);
    EXPECT_TRUE(std::equal(r.raw.begin(), r.raw.begin() + long(first), all.begin()));
    EXPECT_TRUE(std::equal(r.raw.begin() + long(first), r.raw.end(), all.begin()));
    EXPECT_EQ(
        r.text("out.txt"), "Insert SDCard..." + std::string(16, ' ') + "\n" + [] {
            std::string blank;
            for (int i = 1; i < 25; ++i) blank += std::string(32, ' ') + "\n";
            return blank;
        }());
    std::string back = r.text("back.txt");
    EXPECT_EQ(line(back, 1), "Card Detected                   ") << back;
    EXPECT_EQ(line(back, 3), "Found: 2 songs                  ") << back;
    EXPECT_EQ(line(r.text("again.txt"), 2).substr(18), "SONG          ") << r.text("again.txt");
}

TEST_F(Player, TheCardGoesInAndComesOutByTurns) {
    fs::path img = card({wav("A.WAV", "u8m8k", 0.1)});
    for (const char* times : {"--card-at 1 --card-at 2", "--card-out 1 --card-out 2", "--card-at 1 --card-out 1",
                              "--card-out 1 --card-at 2 --card-out 1.5"}) {
        Outcome r = run("--card " + img.string() + " " + times + " --until 3");
        EXPECT_EQ(r.status, 2) << times << "\n" << r.out;
        EXPECT_NE(r.out.find("by turns"), std::string::npos) << r.out;
    }
    // In from the start, pulled at 0.2 s during the splash, back at 1 s.
    Outcome r = run("--card " + img.string() +
                    " --card-out 0.2 --card-at 1 --press S1@0.3 --expect-text 'Insert SDCard...@0.9'"
                    " --expect-text 'Found: 1 songs@1.5' --until 1.6");
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(Player, AReadThatFailsIsTheLastBlock) {
    // From the 30th sector read on the card answers every read with an error: the song stops
    // after the half in play instead of replaying the two stale halves.
    fs::path f = wav("SONG.WAV", "u8m8k", 3.0, 440);
    Outcome r = run("--card " + card({f}).string() + kStart +
                    "--card-fault read-error:after=30 --press S2@1.2 --until 5 --expect-text 'Index: 0@4.9'");
    ASSERT_EQ(r.status, 0) << r.out;
    Bytes all = plays(f);
    size_t ticks = r.raw.size() / 2, first = 512 - 44;
    EXPECT_GT(ticks, first + 512) << "played until the failing read";
    EXPECT_LT(ticks, all.size() / 4) << "stopped at it, long before the end";
    EXPECT_EQ((ticks - first) % 512, 0u) << "in whole halves";
    EXPECT_TRUE(std::equal(r.raw.begin(), r.raw.end(), all.begin())) << "every tick from the file, in order";
}

TEST_F(Player, RejectedFilesNeverStartTheEngine) {
    // Samples the engine cannot play, as sox writes them, and headers crafted from sox files:
    // a chunk whose length runs past the first sector, block align 0, a stereo 16-bit header
    // with a 2-byte frame, no RIFF at all, and the extensible format with float samples.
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
    auto extensibleFloat = [&](const std::string& name) {
        Samples s = samplesOf(wav("tf.wav", "s16s44k", 0.1));
        uint32_t start;
        Bytes body = fmtBody(2, 44100, 32, 40, 0xFFFE, 3);
        Bytes b = riff({{"fmt ", body}, {"data", s.data}}, &start);
        std::ofstream(dir / name, std::ios::binary).write((const char*)b.data(), long(b.size()));
        return dir / name;
    };
    std::vector<fs::path> files = {
        withList(wav("t1.wav", "u8m8k", 0.2), "R01.WAV", 470),  // data header at 514
        withList(wav("t2.wav", "u8m8k", 0.2), "R02.WAV", 460),  // at 504: no tick in the first half
        wav("R03.WAV", "u8m500", 0.5),                          // 500 frames per second
        wav("R04.WAV", "s32c64", 0.05),                         // 64 channels of 32 bits
        wav("R05.WAV", "s16s3m", 0.01),                         // 3 MHz: the step outgrows 8 bits
        patch(wav("t6.wav", "u8m8k", 0.2), "R06.WAV", 36, {'j', 'u', 'n', 'k', 0xF8, 0xFF, 0, 0}, true),
        patch(wav("t7.wav", "u8m8k", 0.2), "R07.WAV", 32, {0, 0}),
        patch(wav("t8.wav", "s16s44k", 0.2), "R08.WAV", 28, {0x44, 0xAC, 0, 0, 2, 0}),
        patch(wav("t9.wav", "u8m8k", 0.2), "R09.WAV", 0, {'R', 'I', 'F', 'X'}),
        wav("R10.WAV", "f32m8k", 0.2),   // 32-bit float
        wav("R11.WAV", "alaw8k", 0.2),   // A-law
        wav("R12.WAV", "ulaw8k", 0.2),   // u-law
        wav("R13.WAV", "s24m16k", 0.2),  // 24-bit (extensible format, PCM)
        wav("R14.WAV", "s32m8k", 0.2),   // 32-bit integer
        wav("R15.WAV", "ima8k", 0.2),    // 4-bit IMA ADPCM
        wav("R16.WAV", "s16c3", 0.2),    // 3 channels
        wav("R17.WAV", "s16c6", 0.2),    // 6 channels
        extensibleFloat("R18.WAV"),
    };
    // Next, once per file: slots 0 to 17 are R18 down to R01.
    const int k18 = int(files.size());
    std::string args = "--card " + card(files).string() + kStart;
    for (int k = 0; k < k18; ++k) {
        double t = 1.2 + 0.4 * k;
        args +=
            " --press S2@" + std::to_string(t) + " --text s" + std::to_string(k) + ".txt@" + std::to_string(t + 0.35);
    }
    Outcome r = run(args + " --until 8.8 --report");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.raw.empty()) << r.raw.size() / 2 << " ticks";
    EXPECT_NE(r.out.find("audio ticks: 0\n"), std::string::npos) << r.out;
    for (int k = 0; k < k18; ++k) {
        std::string screen = r.text("s" + std::to_string(k) + ".txt");
        char slot[32], song[32];
        std::snprintf(slot, sizeof slot, "Index: %-7d", k);
        std::snprintf(song, sizeof song, "R%02d%11s", k18 - k, "");
        EXPECT_EQ(line(screen, 0), std::string(18, ' ') + slot);
        EXPECT_EQ(line(screen, 2), std::string(18, ' ') + song) << screen;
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
