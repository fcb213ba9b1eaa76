#include "runner.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>

#include "images.h"
#include "peripherals.h"
#include "vcd.h"

namespace runner {

sim::Cycle parseTime(const std::string& text) {
    std::string t = text;
    double scale = 1.0;
    if (t.size() > 2 && t.compare(t.size() - 2, 2, "ms") == 0) {
        scale = 1e-3;
        t.resize(t.size() - 2);
    } else if (!t.empty() && t.back() == 's') {
        t.pop_back();
    }
    if (t.empty() || t.find_first_not_of("0123456789.") != std::string::npos)
        throw UsageError("not a time: '" + text + "' (seconds, e.g. 1.5, 1.5s or 250ms)");
    char* end = nullptr;
    double v = std::strtod(t.c_str(), &end);
    if (*end || !std::isfinite(v) || v * scale > 1e6) throw UsageError("not a time: '" + text + "'");
    return sim::cyclesFromSeconds(v * scale);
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
    sim::Cycle duration = sim::cyclesFromSeconds(0.2);
    if (auto plus = when.find('+'); plus != std::string::npos) {
        duration = parseTime(when.substr(plus + 1));
        when.resize(plus);
    }
    return {text.substr(0, at), parseTime(when), duration};
}

namespace {

// A fault of the firmware's own code on the host (an integer division by zero, a wild
// pointer) is what the chip's general exception would catch: say so and stop.
extern "C" void onFirmwareFault(int sig) {
    const char* what = sig == SIGFPE   ? "general exception: trap (integer division by zero)\n"
                       : sig == SIGILL ? "general exception: reserved instruction\n"
                                       : "general exception: address or bus error\n";
    const char prefix[] = "quorrela: the firmware halted: ";
    (void)!write(2, prefix, sizeof prefix - 1);
    (void)!write(2, what, std::strlen(what));
    _exit(3);
}

struct Screenshot {
    std::string path;
    sim::Cycle at;
    std::optional<sim::Frame> frame;
};

void printHelp(const Program& p, std::ostream& os) {
    os << "usage: quorrela run " << p.name << " [options]\n"
       << p.summary << "\n\n"
       << "Times are seconds of simulated time, with an optional s or ms suffix (2, 2s, 250ms).\n\n"
       << "  --until T              run for T of simulated time (default 10s)\n"
       << "  --press B@T[+D]        hold button B (S1..S4) from T for D (default 0.2s); repeatable\n"
       << "                         e.g. --press S1@0.3+0.2\n"
       << "  --screenshot FILE@T    write the last complete frame before T as a 256x200 PNG; repeatable\n"
       << "                         e.g. --screenshot g.png@1.9\n"
       << "  --gif FILE             write every frame (or every Nth) as an animated GIF\n"
       << "  --gif-every N          with --gif: keep every Nth frame (default 1)\n"
       << "  --report               print the measured signal figures, one 'name: value' per line\n"
       << "  --vcd FILE             write pin traces (Value Change Dump, ns) of the board's slow signals\n"
       << "  --vcd-signals A,B,...  with --vcd: only these of sync, S1, S2, S3, S4, card_select,\n"
       << "                         card_detect, write_protect, indicator, T2Interrupt, T3Interrupt\n"
       << "                         e.g. --vcd trace.vcd --vcd-signals sync,S1,T3Interrupt\n"
       << "  --bench                print simulated seconds per wall-clock second\n";
    for (const Extension* e : p.extensions) e->help(os);
    os << "\nExample:\n";
    if (p.examples.empty())
        os << "  quorrela run " << p.name << " --press S1@0.3+0.2 --until 2 --screenshot g.png@1.9 --report\n";
    else
        os << p.examples;
}

sim::Button parseButton(const std::string& s) {
    if (s.size() == 2 && (s[0] == 'S' || s[0] == 's') && s[1] >= '1' && s[1] <= '4') return sim::Button(s[1] - '0');
    throw UsageError("not a button: '" + s + "' (S1, S2, S3 or S4)");
}

}  // namespace

int run(const Program& program, int argc, char** argv) {
    Session session;
    session.out = &std::cout;
    std::vector<Screenshot> shots;
    std::string gifPath, vcdPath;
    std::vector<std::string> vcdSignals;
    int gifEvery = 1;
    bool bench = false;

    try {
        std::vector<std::string> args(argv + 1, argv + argc);
        for (size_t i = 0; i < args.size(); ++i) {
            const std::string& a = args[i];
            auto value = [&]() -> std::string {
                if (i + 1 >= args.size()) throw UsageError(a + " needs a value");
                return args[++i];
            };
            if (a == "--help" || a == "-h") {
                printHelp(program, std::cout);
                return 0;
            } else if (a == "--until") {
                session.until = parseTime(value());
                session.untilGiven = true;
            } else if (a == "--press") {
                Hold h = parseHold(value(), a);
                session.board.press(parseButton(h.name), h.at, h.duration);
            } else if (a == "--screenshot") {
                auto [path, at] = splitAt(value(), a);
                shots.push_back({path, at, std::nullopt});
            } else if (a == "--gif") {
                gifPath = value();
            } else if (a == "--gif-every") {
                std::string v = value();
                if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || std::stoi(v) < 1)
                    throw UsageError("--gif-every wants a whole number of at least 1, got '" + v + "'");
                gifEvery = std::stoi(v);
            } else if (a == "--vcd") {
                vcdPath = value();
            } else if (a == "--vcd-signals") {
                std::stringstream list(value());
                for (std::string name; std::getline(list, name, ',');) {
                    const auto& known = sim::VcdTrace::signalNames();
                    if (std::find(known.begin(), known.end(), name) == known.end())
                        throw UsageError("unknown signal '" + name + "' for --vcd-signals");
                    vcdSignals.push_back(name);
                }
            } else if (a == "--report") {
                session.report = true;
            } else if (a == "--bench") {
                bench = true;
            } else {
                bool taken = false;
                for (Extension* e : program.extensions)
                    if ((taken = e->option(a, value))) break;
                if (!taken) throw UsageError("unknown option '" + a + "' (see --help)");
            }
        }
        for (const Screenshot& s : shots)
            if (s.at > session.until)
                throw UsageError("--screenshot " + s.path + " is after the end of the run (--until)");
    } catch (const UsageError& e) {
        std::cerr << "quorrela run " << program.name << ": " << e.what() << "\n";
        return 2;
    }

#if !defined(__SANITIZE_ADDRESS__)  // the sanitizers report such faults themselves
    for (int sig : {SIGFPE, SIGILL, SIGSEGV, SIGBUS}) std::signal(sig, onFirmwareFault);
#endif
    try {
        session.board.powerOn();
        session.display = std::make_unique<sim::Display>();

        std::unique_ptr<sim::GifWriter> gif;
        uint64_t gifCount = 0;
        double gifShown = 0;  // centiseconds written so far, so rounding does not drift
        if (!gifPath.empty()) gif = std::make_unique<sim::GifWriter>(gifPath);
        session.display->onFrame = [&](const sim::Frame& f) {
            for (Screenshot& s : shots)
                if (f.end <= s.at) s.frame = f;
            if (gif && gifCount++ % uint64_t(gifEvery) == 0) {
                double endCs = sim::secondsFromCycles(f.end) * 100.0 + gifEvery * 100.0 / 60.16;
                int delay = std::max(2, int(std::lround(endCs - gifShown)));
                gifShown += delay;
                gif->add(f, delay);
            }
            for (auto& l : session.frameListeners) l(f);
        };
        for (Extension* e : program.extensions) e->setup(session);
        std::unique_ptr<sim::VcdTrace> vcd;
        if (!vcdPath.empty()) vcd = std::make_unique<sim::VcdTrace>(vcdPath, session.board, vcdSignals);

        sim::stopAt(session.until);
        auto wallStart = std::chrono::steady_clock::now();
        try {
            program.main();
            std::cerr << "quorrela: " << program.name << "'s main returned; the chip would now spin for ever\n";
        } catch (const sim::StopRun&) {}
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        session.display->flush(sim::now);

        for (const Screenshot& s : shots) {
            if (!s.frame) throw std::runtime_error("no complete frame before " + s.path + "'s time");
            sim::writePng(s.path, *s.frame);
        }
        if (gif) gif->close();
        if (vcd) vcd->finish(sim::now);

        if (session.report) {
            const sim::SignalFigures& f = session.display->figures();
            std::ostream& os = *session.out;
            os << "simulated time: " << std::fixed << std::setprecision(3) << sim::secondsFromCycles(sim::now) << " s\n"
               << "frames: " << f.frames << "\n"
               << "line period: " << f.linePeriod / sim::pbDiv() << " peripheral ticks (" << std::setprecision(3)
               << double(f.linePeriod) * 1e6 / sim::kSysClock << " us)\n"
               << "lines per frame: " << f.linesPerFrame << "\n"
               << "picture lines: " << f.pictureLines << "\n"
               << "left margin: " << f.leftMarginPixels << " pixels\n"
               << "frame rate: " << std::setprecision(2) << f.framesPerSecond() << " frames per second\n";
            for (Extension* e : program.extensions) e->report(session, os);
        }
        if (bench) {
            double simSeconds = sim::secondsFromCycles(sim::now);
            std::printf("%s: %.2f simulated s in %.3f wall s: %.0fx real time\n", program.name.c_str(), simSeconds,
                        wall, wall > 0 ? simSeconds / wall : 0.0);
        }
        int status = 0;
        for (Extension* e : program.extensions) status = std::max(status, e->finish(session));
        return status;
    } catch (const UsageError& e) {
        std::cerr << "quorrela run " << program.name << ": " << e.what() << "\n";
        return 2;
    } catch (const sim::ChipHalted& e) {
        std::cerr << "quorrela: " << program.name << " halted: " << e.what() << "\n";
        return 3;
    } catch (const std::exception& e) {
        std::cerr << "quorrela run " << program.name << ": " << e.what() << "\n";
        return 1;
    }
}

}  // namespace runner
