#include "debug_options.h"

#include <cstdio>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>

namespace runner {

namespace {

// "1M", "64k", "1048576" -> bytes.
uint64_t parseSize(const std::string& text, const std::string& option) {
    size_t end = 0;
    unsigned long long n = 0;
    try {
        n = std::stoull(text, &end);
    } catch (const std::exception&) {
        end = 0;
    }
    std::string unit = text.substr(end);
    uint64_t scale = unit.empty()                 ? 1
                     : unit == "k" || unit == "K" ? 1 << 10
                     : unit == "M"                ? 1 << 20
                     : unit == "G"                ? 1 << 30
                                                  : 0;
    if (!end || !scale || n == 0 || n > (uint64_t(1) << 42) / scale)
        throw UsageError(option + " wants a size in bytes (e.g. 1000000, 64k, 100M), got '" + text + "'");
    return n * scale;
}

std::string seconds(uint64_t cycles) {
    std::ostringstream s;
    s << std::fixed << std::setprecision(9) << sim::secondsFromCycles(cycles);
    return s.str();
}

}  // namespace

bool DebugOptions::option(const std::string& name, const std::function<std::string()>& value) {
    if (name == "--gdb") {
        std::string v = value();
        if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 5 || std::stoi(v) > 65535)
            throw UsageError("--gdb wants a TCP port number (0 for any free one), got '" + v + "'");
        gdbPort_ = std::stoi(v);
    } else if (name == "--profile") {
        profile_ = value();
    } else if (name == "--profile-folded") {
        folded_ = value();
    } else if (name == "--profile-dot") {
        dot_ = value();
    } else if (name == "--trace") {
        trace_ = value();
    } else if (name == "--trace-from") {
        traceFrom_ = parseTime(value());
        traceWindow_ = true;
    } else if (name == "--trace-until") {
        traceUntil_ = parseTime(value());
        traceWindow_ = true;
    } else if (name == "--trace-max") {
        traceMax_ = parseSize(value(), name);
        traceWindow_ = true;
    } else {
        return false;
    }
    return true;
}

void DebugOptions::help(std::ostream& os) const {
    os << "\nDebugging the chip image (with --image or --chip):\n"
       << "  --gdb PORT             wait for GDB on 127.0.0.1:PORT before the first instruction\n"
       << "                         (target remote :PORT); while GDB holds the core, time stands still\n"
       << "  --profile FILE         where the core's cycles went, per function, in the callgrind format\n"
       << "                         (callgrind_annotate FILE, or KCachegrind)\n"
       << "  --profile-folded FILE  the same as folded stacks, for flame graphs\n"
       << "  --profile-dot FILE     the call graph for graphviz (dot -Tsvg FILE)\n"
       << "  --trace FILE           one line per instruction: cycle, address, disassembly, result\n"
       << "  --trace-from T         with --trace: from T on (default: the start)\n"
       << "  --trace-until T        with --trace: up to T (default: the end)\n"
       << "  --trace-max SIZE       with --trace: at most SIZE bytes (default 256M; k, M, G)\n";
}

void DebugOptions::setup(Session& s) {
    command_ = s.board.card ? "chip image with a card" : "chip image";
    if (!wanted()) {
        if (traceWindow_) throw UsageError("--trace-from, --trace-until and --trace-max need --trace FILE");
        return;
    }
    if (traceWindow_ && trace_.empty())
        throw UsageError("--trace-from, --trace-until and --trace-max need --trace FILE");
    if (traceUntil_ <= traceFrom_) throw UsageError("--trace-until must come after --trace-from");
    if (!image_)
        throw UsageError(
            "--gdb, --profile, --profile-folded, --profile-dot and --trace work on the chip image: "
            "add --chip (or --image FILE)");
}

debug::Observer* DebugOptions::attach(Session& s, debug::Target& target) {
    if (!wanted()) return nullptr;
    if (!elf_.empty()) {
        symbols_ = debug::Symbols::fromElf(elf_);
        command_ = elf_;
    } else if (!profile_.empty() || !folded_.empty() || !dot_.empty()) {
        std::cerr << "quorrela: the image has no symbols (a HEX file): the profile cannot name functions\n";
    }
    if (gdbPort_ >= 0) {
        gdb_ = std::make_unique<debug::GdbServer>(target, uint16_t(gdbPort_));
        addMonitors(s, target);
        gdb_->onKill = [&s] { s.stop("killed by GDB"); };
        tools_.add(gdb_.get());
    }
    if (!profile_.empty() || !folded_.empty() || !dot_.empty()) {
        profiler_ = std::make_unique<debug::Profiler>(target, symbols_);
        tools_.add(profiler_.get());
    }
    if (!trace_.empty()) {
        tracer_ = std::make_unique<debug::Tracer>(target, trace_, traceFrom_, traceUntil_, traceMax_,
                                                  elf_.empty() ? nullptr : &symbols_);
        tools_.add(tracer_.get());
    }
    if (gdb_) {
        std::cerr << "quorrela: waiting for GDB on 127.0.0.1:" << gdb_->port() << " (target remote :" << gdb_->port()
                  << ")" << std::endl;
        gdb_->accept();
    }
    return tools_.single();
}

void DebugOptions::addMonitors(Session& s, debug::Target& target) {
    gdb_->addMonitor("time", "time: the virtual time of the board", [&target](const std::string&) {
        return "virtual time " + seconds(target.cycles()) + " s (cycle " + std::to_string(target.cycles()) + ")";
    });
    gdb_->addMonitor("press", "press S1..S4 [DURATION]: press a button now, for DURATION (default 0.2s)",
                     [&s, &target](const std::string& args) {
                         std::istringstream in(args);
                         std::string name, duration;
                         in >> name >> duration;
                         if (name.size() != 2 || (name[0] != 'S' && name[0] != 's') || name[1] < '1' || name[1] > '4')
                             throw std::invalid_argument("press wants a button S1..S4, e.g. press S2 0.5s");
                         sim::Cycle d = sim::cyclesFromSeconds(0.2);
                         try {
                             if (!duration.empty()) d = parseTime(duration);
                         } catch (const UsageError& e) {
                             throw std::invalid_argument(std::string("press: ") + e.what());
                         }
                         auto b = sim::Button(name[1] - '0');
                         s.board.press(b, target.cycles(), d);
                         return name + " pressed at " + seconds(target.cycles()) + " s for " + seconds(d) + " s";
                     });
    gdb_->addMonitor("card", "card in|out: insert the card (--card) into the socket or pull it out, now",
                     [&s, &target](const std::string& args) {
                         sim::Cycle now = target.cycles();
                         if (args == "in") {
                             if (!s.board.card) throw std::invalid_argument("no card to insert: give --card IMG");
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

void DebugOptions::ended(int status) {
    if (ended_) return;
    ended_ = true;
    if (profiler_) profiler_->finish();
    if (tracer_) tracer_->finish();
    if (gdb_) gdb_->finished(status);
}

int DebugOptions::finish(Session&) {
    ended(0);
    if (!profiler_) return 0;
    auto write = [&](const std::string& path, auto how) {
        if (path.empty()) return;
        std::ofstream f(path);
        how(f);
        if (!f) throw std::runtime_error("cannot write " + path);
    };
    const debug::Profile& p = profiler_->profile();
    write(profile_, [&](std::ostream& f) { p.writeCallgrind(f, command_); });
    write(folded_, [&](std::ostream& f) { p.writeFolded(f); });
    write(dot_, [&](std::ostream& f) { p.writeDot(f); });
    return 0;
}

}  // namespace runner
