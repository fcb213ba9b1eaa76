// The simulator's command line for one firmware program: a board, a display on its video
// output, scripted button presses and scenarios, and the outputs a run can write
// (screenshots, GIF, report). Programs with more hardware add options through extensions.
#pragma once
#include <CLI/CLI.hpp>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "board.h"
#include "display.h"

namespace runner {

struct TvPicture;

// A bad command line: reported in one line, exit status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "1.5", "1.5s", "250ms", "1e3" -> CPU cycles (at most 1e6 s).
sim::Cycle parseTime(const std::string& text);
// "NAME@TIME" -> (NAME, cycles).
std::pair<std::string, sim::Cycle> splitAt(const std::string& text, const std::string& option);
// A whole number from lo to hi, or a UsageError naming `option`.
long long parseCount(const std::string& text, const std::string& option, long long lo, long long hi);

// "NAME@TIME[+DURATION]" (a press: the duration defaults to 0.2 s).
struct Hold {
    std::string name;
    sim::Cycle at, duration;
};
Hold parseHold(const std::string& text, const std::string& option);
sim::Button parseButton(const std::string& name);

// A file the run writes. It is checked before the run starts and written under a temporary
// name beside it, which replaces the file only once it is complete: a run that fails, or
// two runs writing the same path, never leave a half-written file.
struct Output {
    std::string path;  // as given
    std::string kind;  // "screenshot", "gif", "audio", ...
    std::string temp;  // where it is written until the run ends
    double at = -1;    // simulated seconds it shows, where it has one time
};

struct Session {
    std::string program;
    sim::Board board;
    std::unique_ptr<sim::Display> display;
    sim::Cycle until = sim::cyclesFromSeconds(10);
    bool untilGiven = false;  // --until was on the command line
    bool live = false;        // in a window, paced to real time
    std::vector<std::function<void(const sim::Frame&)>> frameListeners;
    bool report = false;
    bool reportRead = false;      // --report or --report-json: the report's figures are used
    std::ostream* out = nullptr;  // where the report goes

    // Declares an output and returns the name to write it under (the file is renamed into
    // place when the run ends). Throws a UsageError when its folder cannot be written.
    std::string output(const std::string& path, const std::string& kind, double at = -1);
    std::vector<Output> outputs;

    // Ends the run at the current time (after the event being handled): a scenario's end,
    // a failed step, Ctrl-C.
    void stop(const std::string& why);
    std::string stoppedBy;  // empty: the run ended at --until

    std::string waiting;                         // the program's own hint while nothing was pressed yet
    bool tv = false;                             // --tv: pictures as a television shows them
    std::shared_ptr<const TvPicture> tvPicture;  // with --tv: the last complete frame's

    // Says something about the board once, on the terminal, and in the JSON summary.
    void note(const std::string& text);
    std::vector<std::string> notes;

    // Set by the live window: presses a key of it from a script.
    std::function<void(const std::string& key, sim::Cycle at, sim::Cycle duration)> key;
};

struct Extension {
    virtual ~Extension() = default;
    // Adds the extension's options to the command line (CLI11; use app.add_option_group
    // or ->group() for a heading of their own).
    virtual void options(CLI::App&) {}
    // An older way to take options: option `name` (its value, if it has one, from `value()`);
    // false if not its own. Options taken so also come as --name=value. `help` describes them.
    virtual bool option(const std::string&, const std::function<std::string()>&) { return false; }
    virtual void help(std::ostream&) const {}
    virtual void setup(Session&) {}                  // after power-on, before main runs
    virtual void report(Session&, std::ostream&) {}  // extra report lines, one "name: value" each
    virtual int finish(Session&) { return 0; }       // after the run: non-zero fails it
};

struct Program {
    std::string name;     // "graphs"
    std::string summary;  // one line for --help
    int (*main)();        // the firmware's main
    std::vector<Extension*> extensions;
    std::string examples;      // extra --help examples
    std::string waiting = {};  // what the program waits for at the start (the window's side panel)
};

// Parses the command line, runs the program on the simulated board and writes what was
// asked for. Returns the exit status.
int run(const Program& program, int argc, char** argv);

// A report line's value as JSON: a number, {"value": number, "unit": text} when a unit
// follows the number, or the text.
nlohmann::json reportValue(const std::string& text);

}  // namespace runner
