// The debugging options of `run` and `live` for a chip image: --gdb PORT, --profile FILE,
// --profile-folded FILE, --profile-dot FILE, --trace FILE with --trace-from, --trace-until
// and --trace-max. The image runner attaches the tools to its core before the first
// instruction and lets them write their files when the run ends.
#pragma once
#include <memory>
#include <string>

#include "gdb_server.h"
#include "observers.h"
#include "profile.h"
#include "runner.h"
#include "symbols.h"
#include "trace.h"

namespace runner {

class DebugOptions final : public Extension {
public:
    bool option(const std::string& name, const std::function<std::string()>& value) override;
    void help(std::ostream& os) const override;
    void setup(Session& s) override;  // refuses the options for a run without an image
    int finish(Session& s) override;  // writes the profiles, closes the trace, lets GDB go

    // True if any tool was asked for (the core then reports every instruction).
    bool wanted() const {
        return gdbPort_ >= 0 || !profile_.empty() || !folded_.empty() || !dot_.empty() || !trace_.empty();
    }
    // Set by the image runner: the run is of a chip image (`elf` has its symbols, or is empty).
    void imageRun(const std::string& elf) {
        image_ = true;
        elf_ = elf;
    }
    // Builds the tools on `target` and waits for GDB if asked; returns what the core must
    // report its instructions to (null if nothing was asked for).
    debug::Observer* attach(Session& s, debug::Target& target);
    // The run has ended with `status` (GDB is told, if attached).
    void ended(int status);
    debug::GdbServer* gdb() { return gdb_.get(); }

private:
    void addMonitors(Session& s, debug::Target& target);

    int gdbPort_ = -1;
    std::string profile_, folded_, dot_, trace_;
    sim::Cycle traceFrom_ = 0, traceUntil_ = sim::kNever;
    uint64_t traceMax_ = uint64_t(256) << 20;
    bool traceWindow_ = false;
    bool image_ = false;
    std::string elf_;
    std::string command_;

    debug::Symbols symbols_;
    std::unique_ptr<debug::GdbServer> gdb_;
    std::unique_ptr<debug::Profiler> profiler_;
    std::unique_ptr<debug::Tracer> tracer_;
    debug::Observers tools_;
    bool ended_ = false;
};

}  // namespace runner
