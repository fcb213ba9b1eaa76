// The simulator's command line for one firmware program: a board, a display on its video
// output, scripted button presses, and the outputs a run can write (screenshots, GIF,
// report). Programs with more hardware add options through extensions.
#pragma once
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "board.h"
#include "display.h"

namespace runner {

// A bad command line: reported in one line, exit status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "1.5", "1.5s", "250ms" -> CPU cycles.
sim::Cycle parseTime(const std::string& text);
// "NAME@TIME" -> (NAME, cycles).
std::pair<std::string, sim::Cycle> splitAt(const std::string& text, const std::string& option);

// "NAME@TIME[+DURATION]" (a press: the duration defaults to 0.2 s).
struct Hold {
    std::string name;
    sim::Cycle at, duration;
};
Hold parseHold(const std::string& text, const std::string& option);

struct Session {
    sim::Board board;
    std::unique_ptr<sim::Display> display;
    sim::Cycle until = sim::cyclesFromSeconds(10);
    bool untilGiven = false;  // --until was on the command line
    std::vector<std::function<void(const sim::Frame&)>> frameListeners;
    bool report = false;
    std::ostream* out = nullptr;  // where the report goes
};

struct Extension {
    virtual ~Extension() = default;
    // Takes option `name` (its value, if it has one, from `value()`); false if not its own.
    virtual bool option(const std::string& name, const std::function<std::string()>& value) = 0;
    virtual void help(std::ostream& os) const = 0;
    virtual void setup(Session&) {}                  // after power-on, before main runs
    virtual void report(Session&, std::ostream&) {}  // extra report lines
    virtual int finish(Session&) { return 0; }       // after the run: non-zero fails it
};

struct Program {
    std::string name;     // "graphs"
    std::string summary;  // one line for --help
    int (*main)();        // the firmware's main
    std::vector<Extension*> extensions;
    std::string examples;  // extra --help examples
};

// Parses the command line, runs the program on the simulated board and writes what was
// asked for. Returns the exit status.
int run(const Program& program, int argc, char** argv);

}  // namespace runner
