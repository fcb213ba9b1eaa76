// Where the core's cycles went, by function: built from a stream of events (a call reached
// its target, a return its destination, an exception or interrupt entered, an eret, cycles
// spent at an address) and written in the callgrind format (KCachegrind, callgrind_annotate)
// or as folded stacks for flame graphs. Interrupt and exception handlers are roots of their
// own: their cycles count for no function they interrupted.
#pragma once
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "symbols.h"
#include "target.h"

namespace debug {

class Profile {
public:
    explicit Profile(const Symbols& symbols);

    // ---- the event stream -------------------------------------------------------------------
    // `cycles` and `instructions` spent executing at `pc`. An address outside the current
    // function without a call (a tail jump, a fall into the next function) continues in
    // that function in place of the current one.
    void cost(uint32_t pc, uint64_t cycles, uint64_t instructions);
    void call(uint32_t target, uint32_t site = 0);  // a call (at `site`) reached its target
    void ret();                                     // a return reached the caller
    void exception(uint32_t handler);               // an exception or interrupt handler starts: a new root
    void eret();                                    // back to what the handler interrupted

    // Outside the profiled window costs and calls are not counted; the stacks are still
    // followed, so that what runs in the window has its callers.
    bool counting = true;

    // Ends the open frames (their cycles so far); call once before writing.
    void finish();
    void writeCallgrind(std::ostream& os, const std::string& command) const;
    void writeFolded(std::ostream& os) const;
    // The call graph for graphviz's dot: functions with at least `share` of the cycles
    // (inclusive), boxes shaded by their own share, arrows with calls and cycles.
    void writeDot(std::ostream& os, double share = 0.005) const;

    // Totals, and per function (by name) for tests and reports.
    uint64_t totalCycles() const { return totalCycles_; }
    uint64_t totalInstructions() const { return totalInstructions_; }
    struct FunctionCost {
        uint64_t selfCycles = 0, selfInstructions = 0;
        uint64_t inclusiveCycles = 0;  // as the root or callee of every frame of it (outermost)
        uint64_t calls = 0;
    };
    FunctionCost costOf(const std::string& name) const;

private:
    struct Frame {
        int fn;
        int caller;                                   // -1: a root
        uint64_t cyclesAtEntry, instructionsAtEntry;  // of its level
        int node;                                     // in the stack trie
    };
    struct Level {    // the main program, or one handler being run
        size_t base;  // its first frame
        uint64_t cycles = 0, instructions = 0;
    };
    struct Arc {
        uint64_t calls = 0, cycles = 0, instructions = 0;
        uint32_t site = 0;  // the first call instruction seen
    };
    struct Cost {
        uint64_t cycles = 0, instructions = 0;
    };
    struct Node {
        int parent, fn;
        uint64_t cycles = 0;
    };

    int functionOf(uint32_t pc);
    void push(int fn, bool root, uint32_t site = 0);
    Cost& at(uint32_t pc);
    void pop();
    int nodeFor(int parent, int fn);

    const Symbols& symbols_;
    std::vector<std::string> names_;  // per function index; symbols first, then strangers
    std::vector<uint64_t> selfCycles_, selfInstructions_;
    std::map<std::pair<int, int>, Arc> arcs_;
    std::vector<uint64_t> rootCalls_;  // per function: entered as a root
    std::vector<Frame> frames_;
    std::vector<Level> levels_;
    std::vector<Node> nodes_;
    std::unordered_map<uint64_t, int> children_;
    std::vector<int> onStack_;         // per function: frames of it on the stack (recursion)
    std::vector<uint64_t> inclusive_;  // per function, outermost frames only
    // Costs per instruction address: program flash and boot flash in arrays, the rest aside.
    std::vector<Cost> flashCosts_, bootCosts_;
    std::unordered_map<uint32_t, Cost> otherCosts_;
    uint64_t totalCycles_ = 0, totalInstructions_ = 0;
    // The current function's range, to find it again without a search.
    uint32_t curStart_ = 1, curEnd_ = 0;
    int curFn_ = -1;
    int unknown_ = -1;
};

// Turns the core's instruction boundaries into the profile's events: calls and returns are
// recognised by their instructions and take effect after their delay slots; each
// instruction's cycles are those from its boundary to the next.
class Profiler : public Observer {
public:
    // Counts what runs from cycle `from` to cycle `until`.
    Profiler(Target& target, const Symbols& symbols, uint64_t from = 0, uint64_t until = ~uint64_t(0));
    bool instruction(uint32_t pc, uint32_t insn) override;
    void exception(int excCode, uint32_t handler) override;
    // Charges the last instruction and ends the open frames.
    void finish();
    Profile& profile() { return profile_; }

private:
    enum Pending : uint8_t { kNone, kCall, kReturn };
    Target& target_;
    Profile profile_;
    uint64_t from_, until_;
    bool started_ = false;
    uint32_t prevPc_ = 0;
    uint64_t prevCycles_ = 0;
    uint64_t prevInstructions_ = 0;  // 1, or 0 for the entry latency of a handler
    Pending slot_ = kNone;           // the previous instruction calls or returns
    Pending due_ = kNone;            // takes effect at this boundary (after the delay slot)
    uint32_t slotPc_ = 0;
    bool eretDue_ = false;
    struct Saved {
        Pending due;
        uint32_t slotPc;
    };
    std::vector<Saved> saved_;  // per handler level: what its entry interrupted
};

}  // namespace debug
