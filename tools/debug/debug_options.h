// The debugging options of `run` and `live` for a chip image: --gdb PORT, --profile FILE,
// --profile-folded FILE, --profile-dot FILE, --trace FILE with --trace-from, --trace-until
// and --trace-max. The tools attach to the image's core before its first instruction and
// write their files when the run ends.
#pragma once
#include <memory>
#include <string>

#include "core_target.h"
#include "gdb_server.h"
#include "observers.h"
#include "profile.h"
#include "runner.h"
#include "symbols.h"
#include "trace.h"

namespace runner {

class DebugOptions final : public Extension {
public:
    void options(CLI::App& app) override;
    void setup(Session& s) override;  // checks the options, declares the files, hooks the image run
    int finish(Session& s) override;  // the files are complete; GDB is let go

    bool wanted() const {
        return gdbPort_ >= 0 || !profile_.empty() || !folded_.empty() || !dot_.empty() || !trace_.empty();
    }

private:
    // Builds the tools on the core and waits for GDB if asked; before the first instruction.
    void start(Session& s, m4k::Core& core, const std::string& image);
    // The run has ended with `status`: the profile is written, GDB told.
    void ended(int status);
    void addMonitors(Session& s, debug::Target& target);

    int gdbPort_ = -1;
    std::string profile_, folded_, dot_, trace_;  // as given
    std::string profileTemp_, foldedTemp_, dotTemp_, traceTemp_;
    std::string traceFrom_, traceUntil_, traceMax_, profileFrom_, profileUntil_;

    debug::Symbols symbols_;
    std::unique_ptr<debug::CoreTarget> target_;
    std::unique_ptr<debug::GdbServer> gdb_;
    std::unique_ptr<debug::Profiler> profiler_;
    std::unique_ptr<debug::Tracer> tracer_;
    debug::Observers tools_;
    std::string command_;
    bool started_ = false, ended_ = false;
};

// The one set of debugging options of the program's command line.
Extension* debugExtension();

}  // namespace runner
