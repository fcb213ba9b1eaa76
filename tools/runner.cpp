/*
 * Turns a command line into one simulated run of a firmware program and writes the files recorded
 * from it. run() parses and cross-checks the options before the board is powered on, then reserves
 * the output files, lets the extensions set themselves up and starts the firmware. While it runs,
 * each frame passes through the display's onFrame callback, which feeds the television view, the
 * screenshots, the GIF and the listeners, and which also notices a stop signal. Outputs are
 * written under temporary names kept in Session::outputs and renamed only at the end, so the steps
 * after the run (flush, write, close, report, commit) must stay in that order.
 */
#include "runner.h"

#include "debug_options.h"
#include "image_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>

#include "images.h"
#include "scenario.h"
#include "tv_view.h"
#include "vcd.h"

namespace runner {

namespace fs = std::filesystem;

// The text is checked in two passes: a character filter first, then strtod, which must use up the
// whole string.
sim::Cycle parseTime(const std::string& text) {
    std::string t = text;
    double scale = 1.0;
    // "ms" is tried before the bare "s" because 250ms also ends in 's'. A lone "ms" is too short
    // for this branch, loses its 's' in the next one and is refused as "m".
    if (t.size() > 2 && t.compare(t.size() - 2, 2, "ms") == 0) {
        scale = 1e-3;
        t.resize(t.size() - 2);
    } else if (!t.empty() && t.back() == 's') {
        t.pop_back();
    }
    const std::string hint = " (seconds, e.g. 1.5, 1.5s, 250ms or 1e3)";
    // The filter keeps out what strtod would take by itself: leading blanks, "inf", "nan" and
    // hexadecimal. A sign is refused only at the front, since an exponent may carry one, as in
    // 1e-3.
    if (t.empty() || t.find_first_not_of("0123456789.eE+-") != std::string::npos || t[0] == '-' || t[0] == '+')
        throw UsageError("not a time: '" + text + "'" + hint);
    char* end = nullptr;
    // strtod reports a range error only through errno and doesn't reset it on success, so an old
    // value would look like a failure here.
    errno = 0;
    double v = std::strtod(t.c_str(), &end);
    // *end catches text that passes the filter but isn't one number, such as "1.2.3" or "1e".
    if (*end || errno || !std::isfinite(v) || v < 0) throw UsageError("not a time: '" + text + "'" + hint);
    // The limit applies after scaling: 5e8ms is 5e5 s and passes, while 2e6 is refused.
    if (v * scale > 1e6) throw UsageError("'" + text + "' is too long a time (at most 1e6 s)");
    return sim::cyclesFromSeconds(v * scale);
}

long long parseCount(const std::string& text, const std::string& option, long long lo, long long hi) {
    const std::string want = option + " wants a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                             ", got '" + text + "'";
    // Any number of 18 digits fits a long long, so stoll below cannot throw. A sign is refused as
    // well, and leading zeros count towards the 18.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        throw UsageError(want);
    long long v = std::stoll(text);
    if (v < lo || v > hi) throw UsageError(want);
    return v;
}

std::pair<std::string, sim::Cycle> splitAt(const std::string& text, const std::string& option) {
    auto at = text.rfind('@');
    if (at == std::string::npos || at == 0) throw UsageError(option + " wants NAME@TIME, got '" + text + "'");
    return {text.substr(0, at), parseTime(text.substr(at + 1))};
}

Hold parseHold(const std::string& text, const std::string& option) {
    auto at = text.find('@');
    if (at == std::string::npos || at == 0) throw UsageError(option + " wants NAME@T[+D], got '" + text + "'");
    std::string when = text.substr(at + 1);
    // Without "+D" the hold lasts 0.2 s.
    sim::Cycle duration = sim::cyclesFromSeconds(0.2);
    // The first '+' ends the start time, so "0.3+0.2" is 0.2 s from 0.3 s. A start time therefore
    // can't use a signed exponent like 1e+3 and has to be written 1e3, while the duration may use
    // one.
    if (auto plus = when.find('+'); plus != std::string::npos) {
        duration = parseTime(when.substr(plus + 1));
        when.resize(plus);
    }
    return {text.substr(0, at), parseTime(when), duration};
}

sim::Button parseButton(const std::string& s) {
    // The digit becomes the enum value directly, which relies on sim::Button numbering the buttons
    // 1 to 4.
    if (s.size() == 2 && (s[0] == 'S' || s[0] == 's') && s[1] >= '1' && s[1] <= '4') return sim::Button(s[1] - '0');
    throw UsageError("not a button: '" + s + "' (S1, S2, S3 or S4)");
}

// Turns the value part of a report line into JSON. "262" becomes a number, "60.16 frames per
// second" becomes an object with value and unit, and text that doesn't start with a finite number
// stays a string.
nlohmann::json reportValue(const std::string& text) {
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || !std::isfinite(v)) return text;
    nlohmann::json number = v;
    // Only a '.', 'e' or 'E' inside the number itself makes it a fraction. In "2016 peripheral
    // ticks" the number ends at index 4 and the first 'e' is at index 6, so 2016 is stored as an
    // integer. With no such character, npos also passes the test.
    if (text.find_first_of(".eE") >= size_t(end - text.c_str()))  // written as a whole number
        number = std::strtoll(text.c_str(), nullptr, 10);
    std::string unit = end;
    // For an empty or blank rest the search gives npos, and the erase then clears the string.
    unit.erase(0, unit.find_first_not_of(' '));
    if (unit.empty()) return number;
    return {{"value", number}, {"unit", unit}};
}

// ---------------------------------------------------------------------------- outputs
namespace {
// Kept apart from UsageError so that a file that can't be written ends with status 1, through the
// general handler in run(), and not with 2.
struct OutputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
}  // namespace

// Reserves an output before the run, so that a bad path fails early. The caller writes to the
// returned temporary name, and commitOutputs later moves that file to the requested path.
std::string Session::output(const std::string& path, const std::string& kind, double at) {
    if (path.empty()) throw UsageError("an empty file name for the " + kind);
    fs::path p(path);
    std::error_code ec;
    if (fs::is_directory(p, ec)) throw OutputError("cannot write the " + kind + " " + path + ": it is a folder");
    fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
    // The temporary file sits in the target's own folder, because rename cannot cross file
    // systems. For "out/g.png" as first output of process 4242 the name is
    // "out/.g.png.4242-0.part"; the process id and the index keep names apart between runs and
    // within one.
    std::string temp = (dir / ("." + p.filename().string() + "." + std::to_string(::getpid()) + "-" +
                               std::to_string(outputs.size()) + ".part"))
                           .string();
    // The folder must take a new file: made and removed again here, before the run.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0) throw OutputError("cannot write the " + kind + " " + path + ": " + std::strerror(errno));
    ::close(fd);
    ::unlink(temp.c_str());
    // rename needs rights on the folder only and would replace a read-only file, so an existing
    // target is tested for write access by itself.
    if (::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), W_OK) != 0 && ::geteuid() != 0)
        throw OutputError("cannot write the " + kind + " " + path + ": " + std::strerror(EACCES));
    // Paths are compared in absolute, normalized form, so "g.png" and "./g.png" count as the same
    // file. Otherwise the later rename would replace the earlier output.
    for (const Output& o : outputs)
        if (fs::absolute(o.path, ec).lexically_normal() == fs::absolute(p, ec).lexically_normal())
            throw UsageError(path + " is both the " + o.kind + " and the " + kind);
    outputs.push_back({path, kind, temp, at});
    return temp;
}

// The text is shown at once and also kept for the "notes" array of the JSON report.
void Session::note(const std::string& text) {
    notes.push_back(text);
    std::cerr << "quorrela run " << program << ": " << text << "\n";
}

// The first reason is kept, so later calls don't change what the report gives as "ended_by". run()
// compares this text with "SIGINT" and "SIGTERM" to tell an interrupted run from one that ended
// otherwise.
void Session::stop(const std::string& why) {
    if (stoppedBy.empty()) stoppedBy = why;
    sim::stopAt(sim::now);
}

namespace {

// Ctrl-C and SIGTERM end the run at the next frame; a second one ends the process at once.
volatile std::sig_atomic_t gotSignal = 0;
// Only records the signal; the frame callback in run() polls gotSignal and calls Session::stop,
// which would not be allowed inside a handler.
extern "C" void onStopSignal(int sig) {
    gotSignal = sig;
    std::signal(sig, SIG_DFL);
}

// A fault of the firmware's own code on the host (an integer division by zero, a wild
// pointer) is what the chip's general exception would catch: say so and stop.
extern "C" void onFirmwareFault(int sig) {
    const char* what = sig == SIGFPE   ? "general exception: trap (integer division by zero)\n"
                       : sig == SIGILL ? "general exception: reserved instruction\n"
                                       : "general exception: address or bus error\n";
    // Plain write() is used because streams and stdio may not be called from a signal handler.
    const char prefix[] = "quorrela: the firmware halted: ";
    (void)!write(2, prefix, sizeof prefix - 1);
    (void)!write(2, what, std::strlen(what));
    // Returning would run the faulting instruction again. The status is the same one that run()
    // gives for sim::ChipHalted.
    _exit(3);
}

// A requested picture. Later frames overwrite `frame` and `tv` as long as they end by `at`, so
// after the run they hold the last complete frame before that time; `tv` stays empty without --tv.
struct Screenshot {
    std::string path, temp;
    sim::Cycle at;
    std::optional<sim::Frame> frame;
    std::shared_ptr<const TvPicture> tv = {};
};

// A GIF this many frames long is more than anyone wants to download or open.
constexpr long long kMaxGifFrames = 20000;
// Used only to estimate, before the run, how many frames a GIF would get.
constexpr double kFramesPerSecond = 60.16;

// Writes the frames of [from, until) into a GIF that plays at the run's speed: each frame
// shows until the next one starts, in whole hundredths of a second spread so that the total
// never drifts from the run's time. GIF players show delays under 2/100 s as far longer
// ones, so a frame that would last less than that gives its place to the next one.
class GifRecorder {
public:
    GifRecorder(const std::string& temp, int every, sim::Cycle from, sim::Cycle until, bool tv)
        : gif_(tv ? std::make_unique<sim::GifWriter>(temp, kTvW, kTvH) : std::make_unique<sim::GifWriter>(temp)),
          every_(every),
          from_(from),
          until_(until) {}

    // A frame is held in pending_ until the next kept one starts, because only then is its delay
    // known.
    void frame(const sim::Frame& f, std::shared_ptr<const TvPicture> tv) {
        if (f.end <= from_ || f.start >= until_ || full_) return;
        // Only frames within the range are counted, so with every_ at 3 the first, fourth and
        // seventh of them are kept.
        if (seen_++ % uint64_t(every_) != 0) return;
        // The first picture counts from from_ itself, even if its frame starts a little later, so
        // the GIF's clock begins at zero.
        sim::Cycle start = pending_ ? std::max(f.start, from_) : from_;
        if (pending_) {
            // With frames 1.66 hundredths apart the starts round to 0, 2, 3, 5 and 7. The first
            // picture gets 2; the third frame would leave its predecessor only 1 and so replaces
            // it; that picture is then shown for 3, and the next for 2. shown_ doesn't change on a
            // replacement, so the newer picture also inherits the time of the older.
            int delay = centiseconds(start) - shown_;  // shown until this frame starts
            if (delay < 2) {  // too soon: the newer picture takes the older one's place
                pending_ = f;
                pendingTv_ = std::move(tv);
                return;
            }
            put(delay);
        }
        // Tested after put(), so the last picture still gets its proper delay. pending_ is then
        // empty, and close() adds nothing more.
        if (gif_->frames() >= kMaxGifFrames) {
            full_ = true;
            std::cerr << "quorrela: the GIF stops at " << kMaxGifFrames << " frames (" << std::fixed
                      << std::setprecision(1) << sim::secondsFromCycles(f.start) << " s)\n";
            return;
        }
        pending_ = f;
        pendingTv_ = std::move(tv);
    }
    void close(sim::Cycle end) {
        // The last picture has no successor, so it lasts until the run or the range ends,
        // whichever is first, but at least 2 hundredths.
        if (pending_) put(std::max(2, centiseconds(std::min(end, until_)) - shown_));
        gif_->close();
    }
    int frames() const { return gif_->frames(); }

private:
    // Rounds the position since from_, not each delay. Rounding errors therefore don't add up over
    // a long GIF.
    int centiseconds(sim::Cycle t) const { return int(std::lround(sim::secondsFromCycles(t - from_) * 100.0)); }
    // Needs a picture in pending_. shown_ must grow by exactly the delay written, since the next
    // delay is computed from it.
    void put(int delay) {
        if (pendingTv_)
            gif_->addGrey(pendingTv_->grey.data(), delay);
        else
            gif_->add(*pending_, delay);
        shown_ += delay;
        pending_.reset();
    }
    std::unique_ptr<sim::GifWriter> gif_;
    int every_;
    sim::Cycle from_, until_;
    uint64_t seen_ = 0;
    std::optional<sim::Frame> pending_;
    std::shared_ptr<const TvPicture> pendingTv_;
    int shown_ = 0;  // hundredths of a second written so far
    bool full_ = false;
};

// The progress line on a terminal: shown once a run has taken a second and a half.
class Progress {
public:
    // Nothing is drawn when standard error isn't a terminal, which keeps control codes out of
    // logs.
    explicit Progress(const std::string& program) : program_(program), on_(::isatty(2)) {}
    void update(const std::string& what) {
        if (!on_) return;
        auto wall = Clock::now();
        // After the first second and a half, the line is redrawn at most four times a second. This
        // also keeps the divisor w below well above zero.
        if (wall - start_ < std::chrono::milliseconds(1500) || wall - last_ < std::chrono::milliseconds(250)) return;
        last_ = wall;
        double w = std::chrono::duration<double>(wall - start_).count();
        double s = sim::secondsFromCycles(sim::now);
        std::fprintf(stderr, "\r\033[K%s: %.1f s simulated, %.0fx real time%s", program_.c_str(), s, s / w,
                     what.c_str());
        shown_ = true;
    }
    // Called before other messages go out, as the progress line has no line end and they would be
    // appended to it.
    void clear() {
        if (shown_) std::fprintf(stderr, "\r\033[K");
        shown_ = false;
    }

private:
    using Clock = std::chrono::steady_clock;
    std::string program_;
    bool on_, shown_ = false;
    Clock::time_point start_ = Clock::now(), last_{};
};

// Options taken the older way (Extension::option), from what CLI11 left over.
void legacyOptions(const Program& program, std::vector<std::string> args) {
    for (size_t i = 0; i < args.size(); ++i) {
        std::string a = args[i];
        std::optional<std::string> inlineValue;
        // Only arguments starting with "--" are split, and at the first '=', so in "--x=a=b" the
        // value is "a=b".
        if (size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
            inlineValue = a.substr(eq + 1);
            a.resize(eq);
        }
        bool used = false;
        // Given to the extension, which calls it only if its option takes a value. Without an
        // inline value it steps i past the next argument, so a second call would consume another
        // one.
        auto value = [&]() -> std::string {
            used = true;
            if (inlineValue) return *inlineValue;
            if (i + 1 >= args.size()) throw UsageError(a + " needs a value");
            return args[++i];
        };
        bool taken = false;
        // The extensions are asked in order, and the first one that accepts the option ends the
        // search.
        if (a.rfind("-", 0) == 0)
            for (Extension* e : program.extensions)
                if ((taken = e->option(a, value))) break;
        if (!taken) {
            if (a.rfind("-", 0) != 0) throw UsageError("unexpected argument '" + a + "' (options start with --)");
            throw UsageError("unknown option '" + a + "' (see --help)");
        }
        // An inline value that the extension never asked for, as in "--flag=1", is an error and
        // isn't silently dropped.
        if (inlineValue && !used) throw UsageError(a + " takes no value");
    }
}

std::string helpFooter(const Program& p) {
    std::ostringstream os;
    for (const Extension* e : p.extensions) e->help(os);
    os << "\nTimes are seconds of simulated time, with an optional s or ms suffix (2, 2s, 250ms, 1e3).\n"
       << "Options take their value as --opt VALUE or --opt=VALUE.\n"
       << "Exit status: 0 done, 1 a failed expectation or an output that cannot be written, 2 bad\n"
       << "arguments, 3 a firmware fault, 130/143 stopped by Ctrl-C/SIGTERM (outputs written up to there).\n"
       << "\nExample:\n";
    if (p.examples.empty())
        os << "  quorrela run " << p.name << " --press S1@0.3+0.2 --until 2 --screenshot g.png@1.9 --report\n";
    else
        os << p.examples;
    return os.str();
}

void commitOutputs(Session& s, bool interrupted) {
    for (const Output& o : s.outputs) {
        // An interrupted run may lack files, such as screenshots whose time never came. In a run
        // that went to its end, a missing file is an error.
        if (::access(o.temp.c_str(), F_OK) != 0) {
            if (interrupted) continue;
            throw std::runtime_error("the " + o.kind + " " + o.path + " was not written");
        }
        // rename replaces an older file in one step, so a reader sees either the old content or
        // the complete new one.
        if (std::rename(o.temp.c_str(), o.path.c_str()) != 0)
            throw OutputError("cannot write the " + o.kind + " " + o.path + ": " + std::strerror(errno));
    }
}

void removeTemps(const Session& s) {
    // Names that were never created or are already renamed just make unlink fail, and that result
    // is ignored.
    for (const Output& o : s.outputs) ::unlink(o.temp.c_str());
}

}  // namespace

// Works in two stages. The first try block handles the options and returns 2 on a usage error; the
// second runs the firmware and maps exceptions to status 1, 2 or 3 after removing the temporary
// files.
int run(const Program& program, int argc, char** argv) {
    Session session;
    session.program = program.name;
    session.waiting = program.waiting;
    session.out = &std::cout;
    std::vector<Screenshot> shots;
    std::string gifPath, vcdPath, jsonPath, scenarioPath;
    std::vector<std::string> vcdSignals;
    long long gifEvery = 1;
    sim::Cycle gifFrom = 0, gifUntil = sim::kNever;
    bool bench = false;
    const std::string who = "quorrela run " + program.name;

    CLI::App app{program.summary, who};
    app.set_version_flag("--version", std::string("quorrela ") + QUORRELA_VERSION);
    // Arguments CLI11 doesn't know are collected, not refused, so that legacyOptions can offer
    // them to the extensions. It rejects those that none accepts.
    app.allow_extras();
    app.footer(helpFooter(program));
    app.get_formatter()->column_width(26);
    // Makes an option callback that stores through references, so its targets must live until
    // parsing is done. `given` tells an explicit value from the default.
    auto time = [](sim::Cycle& into, bool* given = nullptr) {
        return [&into, given](const std::string& v) {
            into = parseTime(v);
            if (given) *given = true;
        };
    };
    app.add_option_function<std::string>("--until", time(session.until, &session.untilGiven),
                                         "run for T of simulated time (default 10s)")
        ->type_name("T");
    // trigger_on_parse runs the callback for each --press as it is met, and
    // allow_extra_args(false) limits each to one value, so the next word on the line isn't
    // swallowed.
    app.add_option_function<std::string>(
           "--press",
           [&](const std::string& v) {
               Hold h = parseHold(v, "--press");
               session.board.press(parseButton(h.name), h.at, h.duration);
           },
           "hold button B (S1..S4) from T for D (default 0.2s); repeatable, e.g. --press S1@0.3+0.2")
        ->type_name("B@T[+D]")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false)
        ->trigger_on_parse();
    app.add_option_function<std::string>(
           "--screenshot",
           [&](const std::string& v) {
               auto [path, at] = splitAt(v, "--screenshot");
               // The temporary name stays empty here and is filled in once all options have been
               // checked.
               shots.push_back({path, "", at, std::nullopt});
           },
           "write the last complete frame before T as a 256x200 PNG; repeatable, e.g. g.png@1.9")
        ->type_name("FILE@T")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false)
        ->trigger_on_parse();
    app.add_option("--scenario", scenarioPath,
                   "run the steps of a scenario file (YAML: wait, press, wait-text, expect-text,\n"
                   "expect-screen, screenshot, card, key); without --until the run ends with its last step")
        ->type_name("FILE");
    app.add_option("--gif", gifPath,
                   "write every frame (or every Nth) as an animated GIF that plays at the run's speed")
        ->type_name("FILE");
    // The upper bound also guarantees that the later conversion of gifEvery to int fits.
    app.add_option_function<std::string>(
           "--gif-every", [&](const std::string& v) { gifEvery = parseCount(v, "--gif-every", 1, 1000000); },
           "with --gif: keep every Nth frame (default 1)")
        ->type_name("N");
    app.add_option_function<std::string>("--gif-from", time(gifFrom), "with --gif: start the GIF at T")->type_name("T");
    app.add_option_function<std::string>("--gif-until", time(gifUntil), "with --gif: end the GIF at T")->type_name("T");
    app.add_flag("--tv", session.tv,
                 "screenshots, the GIF and the window show the picture as a 4:3 television does: the\n"
                 "whole visible line and frame, 640x480 grey, instead of the crisp 256x200");
    app.add_flag("--report", session.report, "print the measured signal figures, one 'name: value' per line");
    app.add_option("--report-json", jsonPath, "write the report, the scenario's steps and the outputs written as JSON")
        ->type_name("FILE");
    app.add_option("--vcd", vcdPath, "write pin traces (Value Change Dump, ns) of the board's slow signals")
        ->type_name("FILE");
    app.add_option_function<std::string>(
           "--vcd-signals",
           [&](const std::string& v) {
               std::stringstream list(v);
               for (std::string name; std::getline(list, name, ',');) {
                   const auto& known = sim::VcdTrace::signalNames();
                   if (std::find(known.begin(), known.end(), name) == known.end())
                       throw UsageError("unknown signal '" + name + "' for --vcd-signals");
                   vcdSignals.push_back(name);
               }
           },
           "with --vcd: only these of sync, S1, S2, S3, S4, card_select, card_detect,\n"
           "write_protect, indicator, T2Interrupt, T3Interrupt")
        ->type_name("A,B,...");
    app.add_flag("--bench", bench, "print simulated seconds per wall-clock second");
    // A local copy, to which the image and debug extensions are added. legacyOptions still goes by
    // program.extensions, so these two get their options through CLI11 only.
    std::vector<Extension*> extensions = program.extensions;
    extensions.push_back(imageExtension(program.name));
    extensions.push_back(debugExtension());
    for (Extension* e : extensions) e->options(app);

    std::unique_ptr<Scenario> scenario;
    try {
        try {
            app.parse(argc, argv);
        } catch (const CLI::ParseError& e) {
            // CLI11 reports --help and --version as exceptions with exit code 0; app.exit prints
            // their text.
            if (e.get_exit_code() == 0) return app.exit(e);
            throw UsageError(std::string(e.what()) + " (see --help)");
        }
        legacyOptions(program, app.remaining());
        // Checked after parsing, because --until may follow --screenshot on the command line.
        for (const Screenshot& s : shots)
            if (s.at > session.until)
                throw UsageError("--screenshot " + s.path + " is after the end of the run (--until)");
        // Asks whether the options were given, not what they hold, since "--gif-every 1" equals
        // the default.
        if (gifPath.empty() && (app.count("--gif-every") || app.count("--gif-from") || app.count("--gif-until")))
            throw UsageError("--gif-every, --gif-from and --gif-until go with --gif FILE");
        if (gifUntil <= gifFrom) throw UsageError("--gif-until must come after --gif-from");
        if (!scenarioPath.empty()) {
            scenario = std::make_unique<Scenario>(scenarioPath);
            if (!session.untilGiven) session.until = sim::kNever;  // the scenario ends the run
        }
        if (!gifPath.empty()) {
            sim::Cycle end = std::min(gifUntil, session.until);
            // Without a known end no estimate is possible, and the recorder's own limit has to do.
            if (end != sim::kNever) {
                double frames = sim::secondsFromCycles(end - gifFrom) * kFramesPerSecond / double(gifEvery);
                if (frames > double(kMaxGifFrames)) {
                    // Multiplying by gifEvery gives the step counted in original frames. For 1000
                    // s there are 60160 frames, so 60160 / 20000 = 3.008 is rounded up to 4,
                    // whether the user asked for every frame or every second one.
                    long long every = (long long)std::ceil(frames * double(gifEvery) / double(kMaxGifFrames));
                    std::ostringstream os;
                    os << "--gif: " << std::fixed << std::setprecision(0) << frames << " frames is more than a GIF "
                       << "should hold (" << kMaxGifFrames << "); keep fewer with --gif-every " << every
                       << " or more, or record a part with --gif-from T and --gif-until T";
                    throw UsageError(os.str());
                }
            }
        }
    } catch (const UsageError& e) {
        std::cerr << who << ": " << e.what() << "\n";
        return 2;
    }

#if !defined(__SANITIZE_ADDRESS__)  // the sanitizers report such faults themselves
    for (int sig : {SIGFPE, SIGILL, SIGSEGV, SIGBUS}) std::signal(sig, onFirmwareFault);
#endif
    Progress progress(program.name);
    try {
        session.board.powerOn();
        session.display = std::make_unique<sim::Display>();
        std::unique_ptr<TvView> tv;
        if (session.tv) tv = std::make_unique<TvView>(*session.display);

        // All outputs are reserved before the firmware starts, so an unwritable path doesn't cost
        // a whole simulation.
        for (Screenshot& s : shots) s.temp = session.output(s.path, "screenshot", sim::secondsFromCycles(s.at));
        std::unique_ptr<GifRecorder> gif;
        if (!gifPath.empty())
            gif = std::make_unique<GifRecorder>(session.output(gifPath, "gif"), int(gifEvery), gifFrom, gifUntil,
                                                session.tv);
        std::string vcdTemp = vcdPath.empty() ? "" : session.output(vcdPath, "vcd");
        std::string jsonTemp = jsonPath.empty() ? "" : session.output(jsonPath, "report-json");
        session.reportRead = session.report || !jsonPath.empty();

        session.display->onFrame = [&](const sim::Frame& f) {
            // The television view comes first, because the screenshots and the GIF below take the
            // picture it makes of this same frame.
            if (tv) {
                tv->frame(f);
                session.tvPicture = tv->latest();
            }
            // Frames arrive in time order, so the last assignment wins: a shot at 1.9 s keeps the
            // frame that ended at 1.89 s, not one that ends at 1.91 s. The comma puts both
            // assignments under the condition.
            for (Screenshot& s : shots)
                if (f.end <= s.at) s.frame = f, s.tv = session.tvPicture;
            if (gif) gif->frame(f, session.tvPicture);
            for (auto& l : session.frameListeners) l(f);
            if (gotSignal) session.stop(gotSignal == SIGINT ? "SIGINT" : "SIGTERM");
            if (!session.live) {
                std::string what;
                if (scenario)
                    what += ", step " + std::to_string(std::min(scenario->passed() + 1, scenario->steps())) + " of " +
                            std::to_string(scenario->steps());
                if (gif) what += ", GIF " + std::to_string(gif->frames()) + " frames";
                progress.update(what);
            }
        };
        // Setup comes before session.until is passed to sim::stopAt, so a change made to it here
        // still counts.
        for (Extension* e : extensions) e->setup(session);
        std::unique_ptr<sim::VcdTrace> vcd;
        if (!vcdPath.empty()) vcd = std::make_unique<sim::VcdTrace>(vcdTemp, session.board, vcdSignals);
        if (scenario) scenario->start(session);

        // Installed only now: until this point there is no recording to save, and Ctrl-C simply
        // ends the process.
        for (int sig : {SIGINT, SIGTERM}) std::signal(sig, onStopSignal);
        if (session.until != sim::kNever) sim::stopAt(session.until);
        auto wallStart = std::chrono::steady_clock::now();
        // If imageMain is set, it runs in place of the program's own main.
        if (imageMain)
            imageMain();  // the chip image on its core, whose loop ends with the run
        else if (sim::runFirmware([&] { program.main(); }) == sim::RunEnd::kReturned)
            std::cerr << "quorrela: " << program.name << "'s main returned; the chip would now spin for ever\n";
        for (int sig : {SIGINT, SIGTERM}) std::signal(sig, SIG_DFL);
        progress.clear();
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        // Removed before the flush, so that nothing the flush does can reach the recorders again.
        session.display->onFrame = nullptr;
        session.display->flush(sim::now);
        // An interrupted run is treated leniently below: missing pictures are skipped and the
        // scenario isn't judged. A stop for another reason doesn't count as one.
        const bool interrupted = session.stoppedBy == "SIGINT" || session.stoppedBy == "SIGTERM";

        for (const Screenshot& s : shots) {
            if (!s.frame) {
                if (interrupted) continue;
                throw std::runtime_error("no complete frame before " + s.path + "'s time");
            }
            // Such a shot may hold a frame, but its time was never reached, so that frame need not
            // be the right one.
            if (interrupted && s.at > sim::now) continue;
            if (s.tv)
                sim::writeGreyPng(s.temp, kTvW, kTvH, s.tv->grey.data());
            else
                sim::writePng(s.temp, *s.frame);
        }
        // The GIF and the trace must be complete before the JSON report reads the file sizes and
        // commitOutputs moves the files.
        if (gif) gif->close(sim::now);
        if (vcd) vcd->finish(sim::now);

        // The JSON report is parsed back out of this text, so each figure has to keep the form
        // "name: value" on one line.
        std::ostringstream report;
        {
            const sim::SignalFigures& f = session.display->figures();
            report << "simulated time: " << std::fixed << std::setprecision(3) << sim::secondsFromCycles(sim::now)
                   << " s\n"
                   << "frames: " << f.frames << "\n"
                   << "line period: " << f.linePeriod / sim::pbDiv() << " peripheral ticks (" << std::setprecision(3)
                   << double(f.linePeriod) * 1e6 / sim::kSysClock << " us)\n"
                   << "lines per frame: " << f.linesPerFrame << "\n"
                   << "picture lines: " << f.pictureLines << "\n"
                   << "left margin: " << f.leftMarginPixels << " pixels\n"
                   << "frame rate: " << std::setprecision(2) << f.framesPerSecond() << " frames per second\n";
            // The stream still has fixed notation with two decimals set from above, and the
            // extensions inherit that.
            for (Extension* e : extensions) e->report(session, report);
        }
        int status = 0;
        // Each extension gets its finish call even after another has failed, and the highest
        // status wins.
        for (Extension* e : extensions) status = std::max(status, e->finish(session));
        if (scenario && !interrupted) status = std::max(status, scenario->finish(session));
        if (interrupted)
            std::cerr << who << ": stopped by " << session.stoppedBy << " at " << std::fixed << std::setprecision(3)
                      << sim::secondsFromCycles(sim::now) << " s; the outputs hold the run up to there\n";

        if (!jsonPath.empty()) {
            nlohmann::json j;
            j["program"] = program.name;
            j["version"] = QUORRELA_VERSION;
            // By shell convention, 128 plus the signal number: 130 for SIGINT and 143 for SIGTERM.
            j["status"] = interrupted ? 128 + (session.stoppedBy == "SIGINT" ? SIGINT : SIGTERM) : status;
            j["ended_by"] = session.stoppedBy.empty() ? "until" : session.stoppedBy;
            nlohmann::json figures = nlohmann::json::object();
            std::istringstream lines(report.str());
            // Each line is split at its first ": ", and lines without one are left out.
            for (std::string line; std::getline(lines, line);)
                if (size_t colon = line.find(": "); colon != std::string::npos)
                    figures[line.substr(0, colon)] = reportValue(line.substr(colon + 2));
            j["report"] = figures;
            if (scenario) j["scenario"] = {{"file", scenario->path()}, {"steps", scenario->results()}};
            nlohmann::json outs = nlohmann::json::array();
            for (const Output& o : session.outputs) {
                // The report can't list itself, as it is still being written, and outputs without
                // a temporary file were not produced.
                if (o.kind == "report-json" || ::access(o.temp.c_str(), F_OK) != 0) continue;
                // The path is the final one, but the size is read from the temporary file, since
                // the renaming comes later.
                nlohmann::json e = {{"path", o.path}, {"kind", o.kind}, {"bytes", fs::file_size(o.temp)}};
                if (o.at >= 0) e["at"] = o.at;
                outs.push_back(e);
            }
            j["outputs"] = outs;
            j["notes"] = session.notes;
            std::ofstream out(jsonTemp);
            out << j.dump(2) << "\n";
            // Flushing here brings out write errors such as a full disk before any output is
            // renamed.
            if (!out.flush()) throw OutputError("cannot write " + jsonPath + ": " + std::strerror(errno));
        }
        commitOutputs(session, interrupted);
        // Printed only after the commit, so a run whose files couldn't be put in place shows no
        // report.
        if (session.report) *session.out << report.str();
        if (bench) {
            double simSeconds = sim::secondsFromCycles(sim::now);
            std::printf("%s: %.2f simulated s in %.3f wall s: %.0fx real time\n", program.name.c_str(), simSeconds,
                        wall, wall > 0 ? simSeconds / wall : 0.0);
        }
        // The signal's status takes precedence over failures found by the extensions.
        if (interrupted) return 128 + (session.stoppedBy == "SIGINT" ? SIGINT : SIGTERM);
        return status;
    } catch (const UsageError& e) {
        progress.clear();
        removeTemps(session);
        std::cerr << who << ": " << e.what() << "\n";
        return 2;
    } catch (const sim::ChipHalted& e) {
        progress.clear();
        removeTemps(session);
        std::cerr << "quorrela: " << program.name << " halted: " << e.what() << "\n";
        return 3;
    } catch (const std::exception& e) {
        // OutputError and other runtime errors end up here. This handler has to stay last, because
        // handlers are tried in order and it would catch the more specific types derived from
        // std::exception.
        progress.clear();
        removeTemps(session);
        std::cerr << who << ": " << e.what() << "\n";
        return 1;
    }
}

}  // namespace runner
