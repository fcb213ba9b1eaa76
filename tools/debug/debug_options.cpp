/*
 * Turns the debugging options of the command line into tools that sit on the image's core for the
 * length of its run. The options stay text until setup() checks them, asks the session for the
 * output paths and replaces imageMain with a wrapper around the old one. That wrapper calls
 * start() to load the symbols and build the tools, hooks them to the core, waits for GDB if asked,
 * runs the image and calls ended(), which finishes the files and tells GDB. finish() calls ended()
 * again in case the wrapper did not get there; a repeated call does nothing.
 */
#include "debug_options.h"

#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "chip/pic32mx360.h"
#include "image_run.h"
#include "sim.h"

namespace runner {

namespace {

// "1M", "64k", "1048576" -> bytes.
uint64_t parseSize(const std::string& text, const std::string& option) {
    // stoull stores in `end` where the digits stop: for "64k" n is 64, end is 2 and the unit is
    // "k", which gives 65536.
    size_t end = 0;
    unsigned long long n = 0;
    try {
        n = std::stoull(text, &end);
    } catch (const std::exception&) {
        // No digits, or a number past 64 bits: end = 0 makes the check below refuse the text.
        end = 0;
    }
    std::string unit = text.substr(end);
    uint64_t scale = unit.empty()                 ? 1
                     : unit == "k" || unit == "K" ? 1 << 10
                     : unit == "M"                ? 1 << 20
                     : unit == "G"                ? 1 << 30
                                                  : 0;
    // The limit is 2^42 bytes in all. Dividing it by the scale, instead of multiplying n first,
    // rules out an overflow; with G, n may go up to 4096. An unknown unit has scale 0 and is
    // refused before the division is reached.
    if (!end || !scale || n == 0 || n > (uint64_t(1) << 42) / scale)
        throw UsageError(option + " wants a size in bytes (e.g. 1000000, 64k, 100M), got '" + text + "'");
    return n * scale;
}

std::string seconds(uint64_t cycles) {
    std::ostringstream s;
    s << std::fixed << std::setprecision(6) << sim::secondsFromCycles(cycles);
    return s.str();
}

// The symbols of an image: its own if it is an ELF file, else those of the ELF file beside a
// HEX file of the same name, if there is one.
std::string symbolFile(const std::string& image) {
    namespace fs = std::filesystem;
    std::ifstream f(image, std::ios::binary);
    char magic[4] = {};
    f.read(magic, 4);
    // A file that cannot be opened or is shorter than four bytes leaves f false, and the search
    // goes on to the file beside it.
    if (f && magic[0] == 0x7F && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F') return image;
    // fw.hex gives fw.elf in the same directory. With an error_code, exists() answers false
    // instead of throwing, and the empty result means no symbols.
    fs::path elf = fs::path(image).replace_extension(".elf");
    std::error_code ec;
    return fs::exists(elf, ec) ? elf.string() : std::string();
}

}  // namespace

// Apart from the port, the options are stored as plain text. An empty string later means "not
// given"; for the port -1 does, since 0 is a valid choice.
void DebugOptions::options(CLI::App& app) {
    const char* group = "Debugging the chip image (with --image or --chip)";
    app.add_option("--gdb", gdbPort_,
                   "wait for GDB on 127.0.0.1:PORT before the first instruction (target remote :PORT;\n"
                   "0 picks a free port); while GDB holds the core, virtual time stands still")
        ->type_name("PORT")
        ->check(CLI::Range(0, 65535))
        ->group(group);
    app.add_option("--profile", profile_,
                   "where the core's cycles went, by function and source line, in the callgrind\n"
                   "format (callgrind_annotate FILE, or KCachegrind)")
        ->type_name("FILE")
        ->group(group);
    app.add_option("--profile-folded", folded_, "the same as folded stacks, for flame graphs")
        ->type_name("FILE")
        ->group(group);
    app.add_option("--profile-dot", dot_, "the call graph for graphviz (dot -Tsvg FILE)")
        ->type_name("FILE")
        ->group(group);
    app.add_option("--profile-from", profileFrom_, "with a profile: count from T on (default: the start)")
        ->type_name("T")
        ->group(group);
    app.add_option("--profile-until", profileUntil_, "with a profile: count up to T (default: the end)")
        ->type_name("T")
        ->group(group);
    app.add_option("--trace", trace_, "one line per instruction: cycle, address, disassembly, the result written")
        ->type_name("FILE")
        ->group(group);
    app.add_option("--trace-from", traceFrom_, "with --trace: from T on (default: the start)")
        ->type_name("T")
        ->group(group);
    app.add_option("--trace-until", traceUntil_, "with --trace: up to T (default: the end)")
        ->type_name("T")
        ->group(group);
    app.add_option("--trace-max", traceMax_, "with --trace: at most SIZE bytes (default 256M; k, M, G)")
        ->type_name("SIZE")
        ->group(group);
}

// Refuses window options that lack their tool even when nothing else is asked for, then leaves
// imageMain untouched if no tool is wanted. The image's core and imageMain must be in place by
// now.
void DebugOptions::setup(Session& s) {
    if (trace_.empty() && !(traceFrom_.empty() && traceUntil_.empty() && traceMax_.empty()))
        throw UsageError("--trace-from, --trace-until and --trace-max go with --trace FILE");
    bool profile = !profile_.empty() || !folded_.empty() || !dot_.empty();
    if (!profile && !(profileFrom_.empty() && profileUntil_.empty()))
        throw UsageError("--profile-from and --profile-until go with --profile, --profile-folded or --profile-dot");
    if (!wanted()) return;
    m4k::Core* core = imageCore();
    if (!core || !imageMain)
        throw UsageError(
            "--gdb, --profile, --profile-folded, --profile-dot and --trace debug the chip image: "
            "add --chip (or --image FILE)");
    // Checked now: a bad window or file fails before the run.
    sim::Cycle from = traceFrom_.empty() ? 0 : parseTime(traceFrom_);
    sim::Cycle until = traceUntil_.empty() ? sim::kNever : parseTime(traceUntil_);
    uint64_t max = traceMax_.empty() ? uint64_t(256) << 20 : parseSize(traceMax_, "--trace-max");
    if (until <= from) throw UsageError("--trace-until must come after --trace-from");
    // The two fields change meaning here, from the text given to a decimal cycle count that
    // start() reads back with stoull. A second setup() would hand those counts to parseTime() as
    // if they were times.
    profileFrom_ = std::to_string(profileFrom_.empty() ? 0 : parseTime(profileFrom_));
    profileUntil_ = std::to_string(profileUntil_.empty() ? sim::kNever : parseTime(profileUntil_));
    if (std::stoull(profileUntil_) <= std::stoull(profileFrom_))
        throw UsageError("--profile-until must come after --profile-from");
    // A path is stored just for the outputs asked for; from here on a non-empty path is what makes
    // the later steps produce that output.
    if (!profile_.empty()) profileTemp_ = s.output(profile_, "profile");
    if (!folded_.empty()) foldedTemp_ = s.output(folded_, "folded profile");
    if (!dot_.empty()) dotTemp_ = s.output(dot_, "call graph");
    if (!trace_.empty()) traceTemp_ = s.output(trace_, "trace");

    // The image's run, with the tools on its core from the first instruction to the last.
    std::function<void()> run = imageMain;
    // `run` is a copy taken before imageMain is overwritten; calling imageMain in here would call
    // the wrapper itself. The session and the core are not copied and must outlive the run.
    imageMain = [this, &s, core, run, from, until, max] {
        // Comes first, as it creates target_ and loads symbols_, which the tracer below needs.
        start(s, *core, imagePath());
        if (!traceTemp_.empty())
            tracer_ = std::make_unique<debug::Tracer>(*target_, traceTemp_, from, until, max,
                                                      symbols_.size() ? &symbols_ : nullptr);
        tools_.add(tracer_.get());
        target_->observe(tools_.single());
        if (gdb_) {
            // The port is asked of the server, since --gdb 0 lets the system pick it. The line is
            // printed before accept(), which blocks until GDB connects.
            std::cerr << "quorrela: waiting for GDB on 127.0.0.1:" << gdb_->port()
                      << " (target remote :" << gdb_->port() << ")" << std::endl;
            gdb_->accept();
        }
        // On a halt ended() runs before the exception goes on, so the files are written and GDB
        // sees status 3; the later ended(0) from finish() finds ended_ set and changes nothing.
        try {
            run();
        } catch (const sim::ChipHalted&) {
            ended(3);  // the image's fault ends the run with status 3
            throw;
        }
        ended(0);  // the run's end
    };
}

void DebugOptions::start(Session& s, m4k::Core& core, const std::string& image) {
    // Set first, so that ended() still closes whatever was built if a later step throws.
    started_ = true;
    std::string elf = symbolFile(image);
    if (!elf.empty())
        symbols_ = debug::Symbols::fromElf(elf);
    else if (profiler_ || !profile_.empty() || !folded_.empty() || !dot_.empty())
        std::cerr << "quorrela: " << image
                  << " has no symbols (no ELF file beside it): the profile names no functions\n";
    command_ = image;
    target_ = std::make_unique<debug::CoreTarget>(core);
    // The chip's registers through the devices' peek, at the core's time.
    target_->peekRegister = [&core](uint32_t phys, uint32_t& value) {
        // The devices are read at the core's time and the clock is then put back, so a look does
        // not move virtual time: with sim::now at 1000 and the core at 1040, the peek happens at
        // 1040 and now is 1000 again.
        sim::Cycle was = sim::now;
        sim::now = std::max(sim::now, core.cycle());
        value = sim::chip().bus.peek(phys);
        sim::now = was;
        return true;
    };
    target_->writeRegister = [&core](uint32_t phys, uint32_t value) {
        // A write takes effect at the core's time, so here the clock stays moved up.
        sim::now = std::max(sim::now, core.cycle());
        sim::chip().bus.write(phys, value);
        return true;
    };
    if (gdbPort_ >= 0) {
        // The constructor already binds and listens, so a port in use fails here, before the first
        // instruction.
        gdb_ = std::make_unique<debug::GdbServer>(*target_, uint16_t(gdbPort_));
        addMonitors(s, *target_);
        gdb_->onKill = [&s, &core] {
            std::cerr << "quorrela: GDB killed the run at " << seconds(core.cycle())
                      << " s; the outputs hold the run up to there\n";
            s.stop("killed by GDB");
        };
        tools_.add(gdb_.get());
    }
    if (!profileTemp_.empty() || !foldedTemp_.empty() || !dotTemp_.empty()) {
        profiler_ = std::make_unique<debug::Profiler>(*target_, symbols_, std::stoull(profileFrom_),
                                                      std::stoull(profileUntil_));
        tools_.add(profiler_.get());
    }
}

// The commands run while the server holds the core, so target.cycles() stands still during them.
// Bad arguments are thrown as std::invalid_argument, whose text GdbServer::monitor() returns to
// GDB. gdb_ must exist before this call.
void DebugOptions::addMonitors(Session& s, debug::Target& target) {
    gdb_->addMonitor("time", "time: the virtual time of the board", [&target](const std::string&) {
        return "virtual time " + seconds(target.cycles()) + " s (cycle " + std::to_string(target.cycles()) + ")";
    });
    gdb_->addMonitor("press", "press S1..S4 [DURATION]: press a button now, for DURATION (default 0.2s)",
                     [&s, &target](const std::string& args) {
                         std::istringstream in(args);
                         std::string name, duration;
                         in >> name >> duration;
                         // Two characters, S or s and then 1 to 4: "S2" becomes Button(2) below.
                         if (name.size() != 2 || (name[0] != 'S' && name[0] != 's') || name[1] < '1' || name[1] > '4')
                             throw std::invalid_argument("press wants a button S1..S4, e.g. press S2 0.5s");
                         sim::Cycle d = sim::cyclesFromSeconds(0.2);
                         try {
                             if (!duration.empty()) d = parseTime(duration);
                         } catch (const UsageError& e) {
                             throw std::invalid_argument(std::string("press: ") + e.what());
                         }
                         s.board.press(sim::Button(name[1] - '0'), target.cycles(), d);
                         return name + " pressed at " + seconds(target.cycles()) + " s for " + seconds(d) + " s";
                     });
    gdb_->addMonitor("card", "card in|out: insert the card (--card) into the socket or pull it out, now",
                     [&s, &target](const std::string& args) {
                         sim::Cycle now = target.cycles();
                         if (args == "in") {
                             if (!s.board.card) throw std::invalid_argument("no card to insert: give --card IMG");
                             // The board is asked first, so a card is not inserted twice, nor
                             // pulled from an empty socket below.
                             if (s.board.cardIn(now)) return std::string("the card is already in");
                             s.board.insertCard(now);
                             return "card inserted at " + seconds(now) + " s";
                         }
                         if (args == "out") {
                             if (!s.board.cardIn(now)) return std::string("the socket is empty");
                             s.board.pullCard(now);
                             return "card pulled out at " + seconds(now) + " s";
                         }
                         throw std::invalid_argument("card wants in or out");
                     });
}

// Does its work once, and only for a run that start() began. ended_ is set before the files are
// written, so a write that throws is not tried again by finish().
void DebugOptions::ended(int status) {
    if (!started_ || ended_) return;
    ended_ = true;
    // Detached first, so that no instruction reaches the tools while they close their results.
    if (target_) target_->observe(nullptr);
    if (tracer_) tracer_->finish();
    if (profiler_) {
        profiler_->finish();
        const debug::Profile& p = profiler_->profile();
        // One profiler feeds all three formats; an empty path is an output that was not asked for.
        auto write = [&](const std::string& path, auto how) {
            if (path.empty()) return;
            std::ofstream f(path);
            how(f);
            if (!f) throw std::runtime_error("cannot write " + path);
        };
        write(profileTemp_, [&](std::ostream& f) { p.writeCallgrind(f, command_); });
        write(foldedTemp_, [&](std::ostream& f) { p.writeFolded(f); });
        write(dotTemp_, [&](std::ostream& f) { p.writeDot(f); });
    }
    // GDB is told last, when the profile files are closed.
    if (gdb_) gdb_->finished(status);
}

int DebugOptions::finish(Session&) {
    ended(0);
    return 0;
}

// One object for the whole program, built at the first call and owned here; callers must not
// delete it.
Extension* debugExtension() {
    static DebugOptions options;
    return &options;
}

}  // namespace runner
