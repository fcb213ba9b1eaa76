// quorrela run player: the WAV player on the simulated board, a card image in the socket,
// the sound of the PWM outputs and the text on the screen.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "audio.h"
#include "audio_sink.h"
#include "card_socket.h"
#include "equalizer.h"
#include "fft.h"
#include "fileio.h"
#include "image_run.h"
#include "live.h"
#include "runner.h"
#include "screen_text.h"
#include "sim.h"
#include "sound_file.h"

int firmwareMain();
extern char name[13];  // the player's file name being opened: "SONG1   .WAV"

namespace {
// Instructions these functions take on the chip (./quorrela bench, measured under qemu on the
// M4K instruction set): their float arithmetic runs in software there, here it costs nothing.
// windowFFT and FFT are measured together; the whole is charged at FFT.
void chargeTheSpectrum() {
    sim::chargeFunction(reinterpret_cast<const void*>(&FFT), 116822);
    sim::chargeFunction(reinterpret_cast<const void*>(&powerScale), 11734);
    sim::chargeFunction(reinterpret_cast<const void*>(&equDisplay), 14144);
    sim::chargeFunction(reinterpret_cast<const void*>(&waveDisplay), 4571);
}
}  // namespace

namespace {

// Bytes in one block of malloc's, read straight into it and grown with realloc, which moves
// a big block's pages instead of copying its bytes (a song's file read whole from a pipe).
class Buffer {
public:
    Buffer() = default;
    Buffer(Buffer&& other) noexcept
        : p_(std::exchange(other.p_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          room_(std::exchange(other.room_, 0)) {}
    Buffer& operator=(Buffer&& other) noexcept {
        std::swap(p_, other.p_);
        std::swap(size_, other.size_);
        std::swap(room_, other.room_);
        return *this;
    }
    ~Buffer() { std::free(p_); }

    // Room for at least `n` more bytes after the end; add() then takes what was put there.
    uint8_t* room(size_t n) {
        if (room_ - size_ < n) {
            const size_t want = std::max(size_ + n, 2 * room_);
            void* p = std::realloc(p_, want);
            if (!p) throw std::bad_alloc();
            p_ = static_cast<uint8_t*>(p);
            room_ = want;
        }
        return p_ + size_;
    }
    void add(size_t n) { size_ += n; }
    std::span<const uint8_t> bytes() const { return {p_, size_}; }

private:
    uint8_t* p_ = nullptr;
    size_t size_ = 0, room_ = 0;
};

// What a program writes on its standard output, run with exactly these arguments (found on
// the PATH, its errors dropped); nothing if it cannot be run or fails.
std::optional<Buffer> outputOf(const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.emplace_back("MTOOLS_SKIP_CHECK=1");
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    for (std::string& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    Buffer bytes;
    if (started == 0) {
        constexpr size_t kChunk = 65536;
        for (ssize_t n; (n = ::read(out[0], bytes.room(kChunk), kChunk)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            bytes.add(size_t(n));
        }
    }
    ::close(out[0]);
    if (started != 0) return std::nullopt;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return bytes;
}

using runner::UsageError;

// "FS_BAD_MBR: sector 0 does not end with 0x55 0xAA: no partition table"
std::string describeFError(int code) {
#define FS_ERROR_TEXT(number, name, meaning) \
    if (code == number) return std::string(#name) + ": " + meaning;
    FS_ERRORS(FS_ERROR_TEXT)
#undef FS_ERROR_TEXT
    return "an unknown code";
}

// The songs as a listener hears them: per run of the audio interrupt the two duties it set,
// gathered into the halves of the buffer it played (kept as a hash each), and after the run
// compared with the blocks of the song's file, read from the card image by mtools. A half
// that is not the file's next block (a stale half played again, or one overwritten while it
// played) is an underrun; after one, the block after the expected one also counts as in
// place (the overwritten half was the expected block).
class SongsHeard {
    using Bytes = std::vector<uint8_t>;

public:
    explicit SongsHeard(const runner::CardSocket& socket)
        : socket_(socket), half_(1024), halfAt_(half_.data()), halfEnd_(half_.data() + half_.size()) {}

    // Follows the songs through the sink's ticks.
    void setup(sim::AudioSink& sink) {
        // The engine's variables: the host build's own, or the image's in the core's RAM.
        name_ = runner::firmwareVariable("name", name);
        cfg_ = runner::firmwareVariable("ACfg", &ACfg);
        curBuf_ = runner::firmwareVariable("CurBuf", &CurBuf);
        bCount_ = runner::firmwareVariable("BCount", &BCount);
        if (runner::imageRunning()) {
            const uint32_t* bptr = runner::firmwareVariable("BPtr", static_cast<uint32_t*>(nullptr));
            const uint32_t buffer = runner::firmwareAddress("ABuffer");
            pos_ = [bptr, buffer] { return size_t(*bptr - buffer); };
        } else {
            pos_ = [] { return size_t(BPtr - reinterpret_cast<unsigned char*>(ABuffer[0])); };
        }
        if (!name_ || !cfg_ || !curBuf_ || !bCount_) return;  // an image without symbols: no songs
        wiring_ += sim::chip().intc.enablesChanged.connect([this] { enableChanged(); });
        sink.listenTicks<SongsHeard, &SongsHeard::handler>(this);
    }
    // After the run: the song in play is cut off there.
    void finish() {
        if (playing_) endSong();
    }
    // Every song compared with its file (once, for the report).
    void judge() {
        if (judged_) return;
        judged_ = true;
        for (Song& g : songs_) judge(g);
    }
    uint64_t underruns() const {
        uint64_t n = 0;
        for (const Song& g : songs_) n += g.underruns;
        return n;
    }
    uint64_t halves() const { return switches_; }

    // One key per line: "song N: FILE", then its start and end, tick rate, ticks, halves and
    // underruns (none when the file cannot be read from the image).
    void report(std::ostream& os) const {
        for (size_t i = 0; i < songs_.size(); ++i) {
            const Song& g = songs_[i];
            const std::string n = "song " + std::to_string(i + 1);
            os << n << ": " << g.file << "\n"
               << n << " start: " << std::fixed << std::setprecision(3) << sim::secondsFromCycles(g.from) << " s\n"
               << n << " end: " << sim::secondsFromCycles(g.to) << " s\n"
               << n << " tick rate: " << std::setprecision(2) << g.rate << " per second\n"
               << n << " ticks: " << g.ticks << "\n"
               << n << " halves: " << g.heard.size() << "\n";
            if (g.known) os << n << " underruns: " << g.underruns << "\n";
        }
    }

private:
    struct Half {
        uint64_t hash;
        size_t bytes;
    };
    struct Song {
        std::string file;
        sim::Cycle from = 0, to = 0;
        double rate = 0;
        uint64_t ticks = 0, underruns = 0;
        bool known = false;
        // How the engine set out: the format, and where in half 0 it started for how long.
        AudioCfg cfg{};
        size_t pos = 0, count = 0;
        std::vector<Half> heard;
        Bytes cut;  // the last half, when the song stopped inside it
    };

    // Eight bytes a step (a multiply and a fold), the rest one by one; the length goes in
    // first.
    static uint64_t hash(const uint8_t* p, size_t n) {
        constexpr uint64_t kMix = 0x9E3779B97F4A7C15ull;
        uint64_t h = (0xcbf29ce484222325ull ^ n) * kMix;
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            h = (h ^ w) * kMix;
            h ^= h >> 29;
        }
        for (; i < n; ++i) h = ((h ^ p[i]) * kMix) ^ (h >> 29);
        return h;
    }

    void enableChanged() {
        bool on = sim::chip().intc.enabled(sim::kIrqTimer2);
        if (on && !playing_) {
            playing_ = true;
            firstTick_ = true;
            Song g;
            g.from = sim::now;
            for (char c : std::string(name_, strnlen(name_, sizeof name)))
                if (c != ' ') g.file += c;
            songs_.push_back(g);
            song_ = &songs_.back();
        } else if (!on && playing_) {
            endSong();
        }
    }
    void endSong() {
        Song& g = *song_;
        g.cut.assign(half_.data(), halfAt_);
        g.ticks = (songBytes_ + g.cut.size()) / 2;
        halfAt_ = half_.data();
        songBytes_ = 0;
        g.to = sim::now;
        playing_ = false;
    }

    // Per run of the audio interrupt while a song plays: the half it played from (at its
    // start), the two duties it set (at its end) and, where it switched halves, the half that
    // ended. The rare steps are out of line and called last, so that the usual tick calls
    // nothing; the buffer has room for the next tick at all times.
    void handler(bool entering) {
        if (!playing_) return;
        if (entering) {
            if (firstTick_) return firstTick();
            halfAtEntry_ = *curBuf_;
            return;
        }
        uint8_t* at = halfAt_;
        at[0] = uint8_t(sim::chip().oc1.rs() - 30u);
        at[1] = uint8_t(sim::chip().oc2.rs() - 30u);
        halfAt_ = at + 2;
        if (*curBuf_ != halfAtEntry_) return halfEnded();
        if (halfAt_ == halfEnd_) moreHalf();
    }
    [[gnu::noinline, gnu::cold]] void firstTick() {  // its start, as every tick's
        firstTick_ = false;
        Song& g = *song_;
        g.rate = double(sim::kSysClock) / double(sim::chip().t2.periodCycles());
        g.cfg = *cfg_;
        g.pos = pos_();
        g.count = size_t(*bCount_);
        halfAtEntry_ = *curBuf_;
    }
    [[gnu::noinline]] void halfEnded() {
        const size_t bytes = size_t(halfAt_ - half_.data());
        switches_++;
        song_->heard.push_back({hash(half_.data(), bytes), bytes});
        songBytes_ += bytes;
        halfAt_ = half_.data();
    }
    [[gnu::noinline, gnu::cold]] void moreHalf() {  // room for the next tick
        const size_t bytes = size_t(halfAt_ - half_.data());
        half_.resize(std::max<size_t>(1024, 2 * half_.size()));
        halfAt_ = half_.data() + bytes;
        halfEnd_ = half_.data() + half_.size();
    }

    // The ticks each block of the file should give, in playing order: the first from where
    // the engine started, then 512-byte blocks from the first frame boundary on, up to offset
    // dlength of the file (or its end, for a length of 0 or 0xFFFFFFFF or one past it), each
    // played from its first frame, the last filled up with its last byte. Each is made when
    // the judging first asks for it (a run hears a small part of a long file), and kept as
    // its hash and size.
    class Blocks {
    public:
        Blocks(const Song& g, std::span<const uint8_t> b) : c_(g.cfg), g_(g), b_(b) {
            size_ = c_.size;
            const size_t frame = size_t(c_.stereo + 1) * size_;
            skip_ = c_.skip ? c_.skip : 1;
            const size_t start = g.pos + 1 - size_;
            first_ = start + (512 - start) / frame * frame;
            if (start < 8 || b.size() <= g.pos) return;
            count_ = 1;
            if (first_ > b.size()) return;
            uint32_t dlength =
                uint32_t(b[start - 4] | b[start - 3] << 8 | b[start - 2] << 16 | uint32_t(b[start - 1]) << 24);
            bool known = dlength != 0 && dlength != 0xFFFFFFFFu;
            readEnd_ = known ? std::min<size_t>(dlength, b.size()) : b.size();
            if (first_ < readEnd_) count_ += (readEnd_ - first_ + 511) / 512;
        }
        // Block k's hash and size; null past the last block.
        const Half* at(size_t k) {
            if (k >= count_) return nullptr;
            while (made_.size() <= k) {
                const Bytes& t = bytes(made_.size());
                made_.push_back({hash(t.data(), t.size()), t.size()});
            }
            return &made_[k];
        }
        // Block k's ticks (k below the count), valid until the next call.
        const Bytes& bytes(size_t k) {
            if (k == 0) return block(g_.pos, g_.count, std::min(first_, b_.size()));
            const size_t off = first_ + (k - 1) * 512;
            return block(off + size_ - 1, 512 / skip_, std::min(off + 512, readEnd_));
        }

    private:
        const Bytes& block(size_t from, size_t ticks, size_t end) {
            Bytes& t = scratch_;
            t.resize(2 * ticks);
            const size_t right = c_.stereo ? size_ : 0;  // mono: the left byte again
            const uint8_t fix = c_.fix;
            // The ticks whose bytes lie before `end`, then those that take its last byte.
            const size_t inside = from + right < end ? std::min(ticks, (end - 1 - right - from) / skip_ + 1) : 0;
            size_t i = 0, p = from;
            if (inside > 0 && right == 1 && skip_ == 2) {  // stereo frames back to back: the bytes one apart
                spaced<1>(t.data(), b_.data() + from, 2 * inside, fix);
                i = inside, p += inside * skip_;
            } else if (inside > 0 && right == 2 && skip_ == 4) {  // the same, two apart (16-bit samples)
                spaced<2>(t.data(), b_.data() + from, 2 * inside, fix);
                i = inside, p += inside * skip_;
            }
            for (const uint8_t* b = b_.data(); i < inside; ++i, p += skip_) {
                t[2 * i] = uint8_t(b[p] ^ fix);
                t[2 * i + 1] = uint8_t(b[p + right] ^ fix);
            }
            auto byte = [&](size_t at) { return at < end ? b_[at] : b_[end - 1]; };
            for (; i < ticks; ++i, p += skip_) {
                t[2 * i] = uint8_t(byte(p) ^ fix);
                t[2 * i + 1] = uint8_t(byte(p + right) ^ fix);
            }
            return t;
        }
        template <size_t kApart>
        static void spaced(uint8_t* t, const uint8_t* b, size_t n, uint8_t fix) {
            for (size_t j = 0; j < n; ++j) t[j] = uint8_t(b[j * kApart] ^ fix);
        }
        const AudioCfg& c_;
        const Song& g_;
        std::span<const uint8_t> b_;
        size_t size_ = 0, skip_ = 1, first_ = 0, readEnd_ = 0, count_ = 0;
        std::vector<Half> made_;
        Bytes scratch_;
    };

    void judge(Song& g) {
        const Buffer* f = readSong(g.file);
        if (!f || g.ticks == 0) return;
        g.known = true;
        Blocks blocks(g, f->bytes());
        size_t next = 0;
        bool lastWrong = false;
        auto carries = [&](size_t k, const Half& h) {
            const Half* b = blocks.at(k);
            return b && b->bytes == h.bytes && b->hash == h.hash;
        };
        for (const Half& h : g.heard) {
            if (carries(next, h)) {
                next++, lastWrong = false;
            } else if (lastWrong && carries(next + 1, h)) {
                next += 2, lastWrong = false;
            } else {
                g.underruns++, lastWrong = true;
            }
        }
        // A half the song stopped inside: a start of the expected block.
        if (!g.cut.empty()) {
            auto starts = [&](size_t k) {
                if (!blocks.at(k)) return false;
                const Bytes& b = blocks.bytes(k);
                return g.cut.size() <= b.size() && std::equal(g.cut.begin(), g.cut.end(), b.begin());
            };
            if (!starts(next) && !(lastWrong && starts(next + 1))) g.underruns++;
        }
    }

    // The file's bytes, from the image in the socket (its first partition, or the whole
    // image when it has no partition table).
    const Buffer* readSong(const std::string& file) {
        auto cached = files_.find(file);
        if (cached != files_.end()) return cached->second ? &*cached->second : nullptr;
        std::optional<Buffer> result;
        const std::string& image = socket_.image();
        std::ifstream in(image, std::ios::binary);
        unsigned char mbr[512] = {};
        if (!image.empty() && in.read(reinterpret_cast<char*>(mbr), 512)) {
            uint64_t offset = 0;
            if (mbr[510] == 0x55 && mbr[511] == 0xAA && mbr[450] != 0)
                offset = 512ull * (mbr[454] | mbr[455] << 8 | mbr[456] << 16 | uint32_t(mbr[457]) << 24);
            // The name comes from the card, which anyone may have written: mcopy gets it as an
            // argument of its own, with no shell in between.
            result = outputOf({"mcopy", "-n", "-i", image + "@@" + std::to_string(offset), "::/" + file, "-"});
        }
        std::optional<Buffer>& kept = files_[file];
        kept = std::move(result);
        return kept ? &*kept : nullptr;
    }

    const runner::CardSocket& socket_;
    const char* name_ = nullptr;
    const AudioCfg* cfg_ = nullptr;
    const volatile short* curBuf_ = nullptr;
    const short* bCount_ = nullptr;
    std::function<size_t()> pos_;
    std::vector<Song> songs_;
    std::map<std::string, std::optional<Buffer>> files_;
    Song* song_ = nullptr;  // the one in play
    Bytes half_;            // the half in play so far: up to halfAt_ (room up to halfEnd_, an even size)
    uint8_t *halfAt_ = nullptr, *halfEnd_ = nullptr;
    size_t songBytes_ = 0;  // the song's, in the halves that ended
    bool playing_ = false, firstTick_ = false, judged_ = false;
    short halfAtEntry_ = 0;
    uint64_t switches_ = 0;
    sim::Connections wiring_;
};

// The sound, the raw ticks, the screen's text, and the figures of the report: all of it
// from the outputs (the PWM registers, the decoded picture) and, for the underruns, the
// song files on the card image.
class PlayerOutputs final : public runner::Extension {
public:
    explicit PlayerOutputs(const runner::CardSocket& socket) : songs_(socket) {}

    bool option(const std::string& name, const std::function<std::string()>& value) override {
        if (name == "--audio") {
            audioPath_ = value();
        } else if (name == "--audio-raw") {
            rawPath_ = value();
        } else if (name == "--text") {
            auto [path, at] = runner::splitAt(value(), name);
            shots_.push_back({path, at, {}});
        } else if (name == "--expect-text") {
            auto [text, at] = runner::splitAt(value(), name);
            expects_.push_back({text, at, {}});
        } else {
            return false;
        }
        return true;
    }

    void help(std::ostream& os) const override {
        os << "\nSound and screen:\n"
           << "  --audio FILE.wav       what the outputs sound like: 48 kHz 16-bit stereo, DC removed,\n"
           << "                         written as the run goes (FILE.w64 or FILE.rf64 for runs over 6 h)\n"
           << "  --audio-raw FILE       per run of the audio interrupt, the two bytes it sent\n"
           << "                         (OC1RS - 30, OC2RS - 30)\n"
           << "  --text FILE@T          the screen at T read back as 25 lines of 32 characters; repeatable\n"
           << "  --expect-text TEXT@T   fail (status 1) unless TEXT is on the screen at T; repeatable\n"
           << "  --report adds the ticks played and, per song, its tick rate, ticks and underruns\n"
           << "                         (halves that did not carry the file's next block)\n";
    }

    void setup(runner::Session& s) override {
        if (!audioPath_.empty()) audioTemp_ = s.output(audioPath_, "audio");
        if (!rawPath_.empty()) rawTemp_ = s.output(rawPath_, "audio-raw");
        for (Shot& t : shots_) t.temp = s.output(t.what, "text", sim::secondsFromCycles(t.at));
        for (const Shot& t : shots_)
            if (t.at > s.until) throw UsageError("--text " + t.what + " is after the end of the run (--until)");
        for (const Shot& t : expects_)
            if (t.at > s.until)
                throw UsageError("--expect-text '" + t.what + "' is after the end of the run (--until)");
        // The ticks are counted for the report only (and kept with --audio-raw).
        sink_ = std::make_unique<sim::AudioSink>(false, !rawPath_.empty(), s.reportRead);
        if (!audioPath_.empty()) {
            const uint64_t holds = runner::SoundFile::capacity(audioPath_);
            if (s.until != sim::kNever && double(s.until) / double(sim::AudioSink::kCyclesPerSample) > double(holds))
                throw UsageError("--audio " + audioPath_ +
                                 ": a WAV file holds 4 GB, 6 h 12 min of this sound; for a longer run write "
                                 "FILE.w64 or FILE.rf64");
            sound_ = std::make_unique<runner::SoundFile>(audioTemp_, audioPath_, int(sim::AudioSink::kOutputRate));
            sink_->startRendering();  // from power-on, taken from the sink frame by frame
        }
        s.frameListeners.push_back([this, &s](const sim::Frame& f) {
            if (!shots_.empty() || !expects_.empty()) frame(f);
            pumpSound();
            watchMount(s);
        });
        if (s.reportRead) songs_.setup(*sink_);  // only the report tells what was heard
    }

    void report(runner::Session& s, std::ostream& os) override {
        complete();
        if (!s.reportRead) return;  // nobody reads it: the songs need not be judged
        songs_.judge();
        os << "audio ticks: " << sink_->ticks() << "\n"
           << "audio half switches: " << songs_.halves() << "\n"
           << "audio underruns: " << songs_.underruns() << "\n";
        songs_.report(os);
    }

    int finish(runner::Session&) override {
        complete();
        if (sound_) sound_->close();
        if (!rawPath_.empty()) sink_->writeRaw(rawTemp_);
        for (Shot& t : shots_) {
            settle(t);
            if (!t.frame && t.at > sim::now) continue;  // a run stopped before its time
            if (!t.frame) throw std::runtime_error("no complete frame before " + t.what + "'s time");
            std::ofstream out(t.temp);
            for (const std::string& line : sim::screenText(*t.frame)) out << line << "\n";
            if (!out.flush()) throw std::runtime_error("cannot write " + t.what);
        }
        int status = 0;
        for (Shot& t : expects_) {
            settle(t);
            if (t.frame && sim::screenShows(*t.frame, t.what)) continue;
            if (!t.frame && t.at > sim::now) continue;  // a run stopped before its time: not checked
            std::cerr << "quorrela run player: '" << t.what << "' is not on the screen at " << std::fixed
                      << std::setprecision(3) << sim::secondsFromCycles(t.at) << " s";
            if (t.frame)
                std::cerr << "; the screen shows:\n" << sim::screenTextBlock(*t.frame);
            else
                std::cerr << " (no complete frame before then)\n";
            status = 1;
        }
        return status;
    }

    // For the live window: the sound rendered since the last call.
    size_t takeSound(int16_t* out, size_t frames) {
        if (!sink_) return 0;
        if (!sound_) return sink_->take(out, frames);
        liveWants_ = true;
        pumpSound();
        size_t n = std::min(frames, (liveQueue_.size() - liveHead_) / 2);
        std::copy_n(liveQueue_.begin() + long(liveHead_), 2 * n, out);
        liveHead_ += 2 * n;
        if (liveHead_ == liveQueue_.size()) liveQueue_.clear(), liveHead_ = 0;
        return n;
    }

private:
    struct Shot {
        std::string what;  // file (--text) or text (--expect-text)
        sim::Cycle at;
        std::optional<sim::Frame> frame;  // the last complete frame before `at`
        std::string temp = {};            // --text: where it is written until the run ends
    };

    // The picture at T is the last frame that ended by T: settled once a later one ends.
    void frame(const sim::Frame& f) {
        for (auto* list : {&shots_, &expects_})
            for (Shot& t : *list)
                if (!t.frame && f.end > t.at && last_ && last_->end <= t.at) t.frame = *last_;
        last_ = f;
    }
    void settle(Shot& t) {
        if (!t.frame && last_ && last_->end <= t.at) t.frame = *last_;
    }

    void complete() {
        if (!completed_) {
            sink_->finish(sim::now);
            pumpSound();
            songs_.finish();
        }
        completed_ = true;
    }

    // The sound rendered so far goes into the file (and to the window, when it plays it).
    void pumpSound() {
        if (!sound_) return;
        int16_t buffer[2 * 4096];
        for (size_t n; (n = sink_->take(buffer, 4096)) > 0;) {
            if (!sound_->write(buffer, n) && !full_) {
                full_ = true;
                std::cerr << "quorrela run player: --audio " << audioPath_
                          << " is full (a WAV file holds 4 GB); the sound after " << std::fixed << std::setprecision(1)
                          << sim::secondsFromCycles(sim::now) << " s is not in it\n";
            }
            if (liveWants_) liveQueue_.insert(liveQueue_.end(), buffer, buffer + 2 * n);
        }
    }

    // A card the firmware cannot mount: the player waits for another, as on the board. Said
    // once per verdict, from the file system's own error code.
    void watchMount(runner::Session& s) {
        const int code = FError;
        if (code == lastError_) return;
        lastError_ = code;
        const bool noVolume = code == FS_BAD_MBR || code == FS_BAD_PARTITION || code == FS_BAD_BOOT_SECTOR ||
                              (code >= FS_BAD_SECTOR_SIZE && code <= FS_FAT_TOO_SMALL) || code == FS_BAD_ROOT;
        const char* what = noVolume                     ? "the card in the socket has no FAT16 or FAT32 volume"
                           : code == FS_INIT_FAILED     ? "the card in the socket does not start up"
                           : code == FS_MBR_READ_FAILED ? "the card in the socket cannot be read"
                                                        : nullptr;
        if (what && s.board.cardIn(sim::now))
            s.note(std::string(what) + " (FError " + std::to_string(code) + " " + describeFError(code) +
                   "); the player keeps waiting for a card it can mount, as the board would");
    }

    std::string audioPath_, rawPath_, audioTemp_, rawTemp_;
    std::unique_ptr<runner::SoundFile> sound_;
    bool full_ = false, liveWants_ = false;
    std::vector<int16_t> liveQueue_;  // sound for the window, from liveHead_ on
    size_t liveHead_ = 0;
    int lastError_ = 0;
    std::vector<Shot> shots_, expects_;
    std::optional<sim::Frame> last_;
    std::unique_ptr<sim::AudioSink> sink_;
    bool completed_ = false;
    SongsHeard songs_;
};

}  // namespace

int main(int argc, char** argv) {
    runner::CardSocket socket;
    PlayerOutputs outputs(socket);
    auto live =
        runner::liveExtension([&outputs](int16_t* out, size_t frames) { return outputs.takeSound(out, frames); });
    runner::Program program{
        "player",
        "Runs the WAV player: S1 previous, S2 next, S3 play all in order, S4 shuffle; a card image in the socket.",
        firmwareMain,
        {&socket, &outputs, live.get()},
        "  quorrela run player --card songs.img --press S1@0.5 --press S3@2 --until 30 \\\n"
        "      --audio heard.wav --gif screen.gif --expect-text 'Found: 3 songs@29' --report\n"};
    chargeTheSpectrum();
    return runner::run(program, argc, argv);
}
