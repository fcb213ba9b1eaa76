/*
 * Turns the core's instruction boundaries into a call profile and writes it out as callgrind,
 * folded-stack or dot text. Profiler charges the cycles between two boundaries to the earlier
 * instruction and tells calls, returns and erets from the instruction words. Profile keeps a
 * shadow call stack from these events and books each cost by function, address and call path. An
 * exception opens a new stack level with its own counters, which keeps a handler's time out of the
 * function it interrupted. Inclusive figures are booked only when frames are popped, so finish()
 * has to run before the reports.
 */
#include "profile.h"

#include <algorithm>
#include <cstdio>

#include "mips_insn.h"

namespace debug {

// The per-function vectors share the index of the symbol table, so a function number serves for
// all of them. Level 0 and trie node 0 are created here because push() and cost() rely on both
// being there.
Profile::Profile(const Symbols& symbols) : symbols_(symbols) {
    for (size_t i = 0; i < symbols.size(); ++i) names_.push_back(symbols[int(i)].name);
    selfCycles_.assign(names_.size(), 0);
    selfInstructions_.assign(names_.size(), 0);
    rootCalls_.assign(names_.size(), 0);
    onStack_.assign(names_.size(), 0);
    inclusive_.assign(names_.size(), 0);
    levels_.push_back({0});
    nodes_.push_back({-1, -1});  // the trie's root
}

// Remembers the range of the last symbol found, since successive instructions mostly stay in one
// function. May append the "(no symbol)" entry and so grow the per-function vectors.
int Profile::functionOf(uint32_t pc) {
    uint32_t p = physical(pc);
    if (p >= curStart_ && p < curEnd_) return curFn_;
    int i = symbols_.find(pc);
    if (i >= 0) {
        curStart_ = symbols_[i].start;
        curEnd_ = symbols_[i].end;
        curFn_ = i;
        return i;
    }
    if (unknown_ < 0) {  // code without a symbol: one entry for all of it
        unknown_ = int(names_.size());
        names_.push_back("(no symbol)");
        selfCycles_.push_back(0);
        selfInstructions_.push_back(0);
        rootCalls_.push_back(0);
        onStack_.push_back(0);
        inclusive_.push_back(0);
    }
    // An empty range (start 1, end 0) matches no address, so the next call searches the symbols
    // again.
    curStart_ = 1, curEnd_ = 0;
    return unknown_;
}

// One trie node stands for one call path: the same function under another parent gets another
// node. Parent and function are packed into the two halves of the key.
int Profile::nodeFor(int parent, int fn) {
    uint64_t key = uint64_t(uint32_t(parent)) << 32 | uint32_t(fn);
    auto [it, fresh] = children_.try_emplace(key, int(nodes_.size()));
    if (fresh) nodes_.push_back({parent, fn});
    return it->second;
}

// The subtraction is unsigned, so an address below a region wraps to a huge value and fails the
// size test too. Tables hold one entry per 4-byte word and are allocated on first use: physical
// 0x1D000010 is flash entry 4.
Profile::Cost& Profile::at(uint32_t pc) {
    constexpr uint32_t kFlash = 0x1D000000, kFlashSize = 512 * 1024, kBoot = 0x1FC00000, kBootSize = 12 * 1024;
    uint32_t p = physical(pc);
    if (p - kFlash < kFlashSize) {
        if (flashCosts_.empty()) flashCosts_.resize(kFlashSize / 4);
        return flashCosts_[(p - kFlash) / 4];
    }
    if (p - kBoot < kBootSize) {
        if (bootCosts_.empty()) bootCosts_.resize(kBootSize / 4);
        return bootCosts_[(p - kBoot) / 4];
    }
    return otherCosts_[p & ~3u];
}

// A root frame, or the first one on its level, has no caller: it counts in rootCalls_ and hangs
// from trie node 0. The frame keeps the level's counters as they are on entry, and pop() subtracts
// them to get the inclusive cost.
void Profile::push(int fn, bool root, uint32_t site) {
    const Level& l = levels_.back();
    bool top = frames_.size() == l.base;
    int caller = root || top ? -1 : frames_.back().fn;
    int parentNode = root || top ? 0 : frames_.back().node;
    if (caller < 0) {
        rootCalls_[size_t(fn)] += counting;
    } else {
        Arc& a = arcs_[{caller, fn}];
        // The arc keeps only the first call site; later calls from other places in the same caller
        // are added to it.
        if (!a.site) a.site = site;
        a.calls += counting;
    }
    ++onStack_[size_t(fn)];
    frames_.push_back({fn, caller, l.cycles, l.instructions, nodeFor(parentNode, fn)});
}

// Does nothing once the level's own frames are gone, so a surplus return cannot remove frames of
// the interrupted code below.
void Profile::pop() {
    const Level& l = levels_.back();
    if (frames_.size() <= l.base) return;
    const Frame f = frames_.back();
    frames_.pop_back();
    uint64_t cycles = l.cycles - f.cyclesAtEntry, instructions = l.instructions - f.instructionsAtEntry;
    if (f.caller >= 0) {
        Arc& a = arcs_[{f.caller, f.fn}];
        a.cycles += cycles;
        a.instructions += instructions;
    }
    // With recursion only the outermost frame adds to the inclusive cycles. If f enters at 100,
    // calls itself at 140 and both end at 200, the inner pop adds 60 to the arc f to f alone and
    // the outer one adds 100 here.
    if (--onStack_[size_t(f.fn)] == 0) inclusive_[size_t(f.fn)] += cycles;
}

void Profile::cost(uint32_t pc, uint64_t cycles, uint64_t instructions) {
    // Outside the window the costs are zeroed but the stack is still followed, so it is right when
    // counting starts.
    if (!counting) cycles = instructions = 0;
    int fn = functionOf(pc);
    Level& l = levels_.back();
    if (frames_.size() == l.base) {
        push(fn, true);
    } else if (frames_.back().fn != fn) {
        // A jump into another function: it takes the place of the current one.
        bool root = frames_.back().caller < 0;
        // The new function inherits the caller: if A calls B and B jumps to C, B is popped and C
        // is pushed as called by A. The level's counters are raised only further down, so this
        // instruction falls to C.
        pop();
        push(fn, root);
    }
    selfCycles_[size_t(fn)] += cycles;
    selfInstructions_[size_t(fn)] += instructions;
    Cost& c = at(pc);
    c.cycles += cycles;
    c.instructions += instructions;
    nodes_[size_t(frames_.back().node)].cycles += cycles;
    l.cycles += cycles;
    l.instructions += instructions;
    totalCycles_ += cycles;
    totalInstructions_ += instructions;
}

void Profile::call(uint32_t target, uint32_t site) { push(functionOf(target), false, site); }

void Profile::ret() {
    // A return with only the root frame left (the profile started inside a function) ends it;
    // the next cost starts the caller as a new root.
    pop();
}

// The current depth becomes the base of the new level, below which pop() will not go until eret()
// removes it.
void Profile::exception(uint32_t handler) {
    levels_.push_back({frames_.size()});
    push(functionOf(handler), true);
}

void Profile::eret() {
    if (levels_.size() == 1) {  // an eret without an entry seen: just the frames of this level
        while (!frames_.empty()) pop();
        return;
    }
    while (frames_.size() > levels_.back().base) pop();
    levels_.pop_back();
}

void Profile::finish() {
    while (!levels_.empty()) {
        while (frames_.size() > levels_.back().base) pop();
        // Level 0 stays, as push(), pop() and cost() all use levels_.back().
        if (levels_.size() == 1) break;
        levels_.pop_back();
    }
}

// Several symbols may share a name, so their figures are added up. Calls are the root entries plus
// the calls of every arc that ends in the function.
Profile::FunctionCost Profile::costOf(const std::string& name) const {
    FunctionCost c;
    for (size_t i = 0; i < names_.size(); ++i) {
        if (names_[i] != name) continue;
        c.selfCycles += selfCycles_[i];
        c.selfInstructions += selfInstructions_[i];
        c.inclusiveCycles += inclusive_[i];
        c.calls += rootCalls_[i];
        for (const auto& [k, a] : arcs_)
            if (k.second == int(i)) c.calls += a.calls;
    }
    return c;
}

void Profile::writeCallgrind(std::ostream& os, const std::string& command) const {
    os << "# callgrind format\nversion: 1\ncreator: quorrela\npid: 1\ncmd: " << command << "\npart: 1\n\n"
       << "positions: line\nevents: Cycles Instructions\n"
       << "summary: " << totalCycles_ << ' ' << totalInstructions_ << "\n\n";
    // Names are given once with an id, then referred to by it.
    std::vector<bool> fnNamed(names_.size()), fileNamed(symbols_.files().size() + 1);
    auto fn = [&](const char* key, int i) {
        os << key << '(' << i + 1 << ')';
        if (!fnNamed[size_t(i)]) os << ' ' << names_[size_t(i)];
        fnNamed[size_t(i)] = true;
        os << '\n';
    };
    auto file = [&](const char* key, int f) {  // f: index in files(), -1 for none
        // Index -1 takes slot 0, so the unknown file is written with id 1 and files()[0] with id
        // 2.
        size_t id = size_t(f + 1);
        os << key << '(' << id + 1 << ')';
        if (!fileNamed[id]) os << ' ' << (f < 0 ? std::string("???") : symbols_.files()[size_t(f)]);
        fileNamed[id] = true;
        os << '\n';
    };
    auto lineOf = [&](uint32_t addr, int& f, int& l) {
        if (!symbols_.lineOf(addr, f, l)) f = -1, l = 0;
    };
    // The costs of the addresses without a symbol, by address.
    std::vector<std::pair<uint32_t, Cost>> others(otherCosts_.begin(), otherCosts_.end());
    std::sort(others.begin(), others.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    for (size_t i = 0; i < names_.size(); ++i) {
        bool called = false;
        // Arcs are ordered by caller, then callee, so {i, -1} sorts before every arc of caller i
        // and the loop ends at the next caller.
        for (auto it = arcs_.lower_bound({int(i), -1}); it != arcs_.end() && it->first.first == int(i); ++it)
            called = called || it->second.calls || it->second.cycles;
        if (!selfCycles_[i] && !selfInstructions_[i] && !called && !rootCalls_[i]) continue;
        bool symbol = i < symbols_.size();
        int f = -1, l = 0;
        if (symbol) lineOf(symbols_[int(i)].start, f, l);
        file("fl=", f);  // again for every function: an inlined file named before it has changed the file
        fn("fn=", int(i));
        // Its own cost line by line, in address order; an inlined line of another file
        // under that file's name.
        int lineFile = f;
        auto emit = [&](uint32_t addr, const Cost& c, int& lastFile, int& lastLine, Cost& pending) {
            int af = -1, al = 0;
            lineOf(addr, af, al);
            if (af == lastFile && al == lastLine) {
                pending.cycles += c.cycles, pending.instructions += c.instructions;
                return;
            }
            if (pending.cycles || pending.instructions)
                os << lastLine << ' ' << pending.cycles << ' ' << pending.instructions << '\n';
            if (af != lastFile) file("fi=", af);
            lastFile = af, lastLine = al;
            pending = c;
        };
        Cost pending;
        int lastLine = -1;
        if (symbol) {
            for (uint32_t a = symbols_[int(i)].start; a < symbols_[int(i)].end; a += 4) {
                // at() creates the entry it is asked for, hence the cast; an entry made here has
                // zero cost and changes no figure.
                Cost c = const_cast<Profile*>(this)->at(a);
                if (c.cycles || c.instructions) emit(a, c, lineFile, lastLine, pending);
            }
        } else {
            for (const auto& [a, c] : others)
                if (symbols_.find(a) < 0) emit(a, c, lineFile, lastLine, pending);
            // k runs through the flash table and then the boot table as if they were one. With
            // 131072 flash entries, k = 131074 is address 0x1FC00008.
            for (uint32_t k = 0; k < flashCosts_.size() + bootCosts_.size(); ++k) {
                uint32_t a =
                    k < flashCosts_.size() ? 0x1D000000 + 4 * k : 0x1FC00000 + 4 * (k - uint32_t(flashCosts_.size()));
                const Cost& c = k < flashCosts_.size() ? flashCosts_[k] : bootCosts_[k - flashCosts_.size()];
                if ((c.cycles || c.instructions) && symbols_.find(a) < 0) emit(a, c, lineFile, lastLine, pending);
            }
        }
        // Writes the last gathered line. A function without any cost of its own gets "0 0 0".
        if (pending.cycles || pending.instructions || lastLine < 0)
            os << std::max(lastLine, 0) << ' ' << pending.cycles << ' ' << pending.instructions << '\n';
        // Its calls, at the line of the call.
        for (auto it = arcs_.lower_bound({int(i), -1}); it != arcs_.end() && it->first.first == int(i); ++it) {
            if (!it->second.calls && !it->second.cycles && !it->second.instructions) continue;
            int callee = it->first.second, cf = -1, cl = 0, sf = -1, sl = 0;
            if (size_t(callee) < symbols_.size()) lineOf(symbols_[callee].start, cf, cl);
            if (it->second.site) lineOf(it->second.site, sf, sl);
            // The line number of a call is read in the file named last, so that file must be the
            // call site's.
            if (sf != lineFile) {
                file("fi=", sf);
                lineFile = sf;
            }
            file("cfl=", cf);
            fn("cfn=", callee);
            // A call made before the profiled window began counts as one: callgrind_annotate
            // takes the cost after "calls=0" as the caller's own.
            os << "calls=" << std::max<uint64_t>(it->second.calls, 1) << ' ' << cl << '\n'
               << sl << ' ' << it->second.cycles << ' ' << it->second.instructions << '\n';
        }
        os << '\n';
    }
    os << "totals: " << totalCycles_ << ' ' << totalInstructions_ << '\n';
}

// Each node holds only the cycles spent at the end of its path, so no cycle is written twice.
// Walking the parents gives the path innermost first, and it is printed backwards: "main;f 120".
void Profile::writeFolded(std::ostream& os) const {
    std::vector<int> path;
    for (size_t n = 1; n < nodes_.size(); ++n) {
        if (!nodes_[n].cycles) continue;
        path.clear();
        for (int i = int(n); i > 0; i = nodes_[size_t(i)].parent) path.push_back(nodes_[size_t(i)].fn);
        for (size_t k = path.size(); k-- > 0;) {
            // The separator must not occur in a name; C++ names have no ';' but may have spaces.
            std::string name = names_[size_t(path[k])];
            std::replace(name.begin(), name.end(), ';', ':');
            os << name << (k ? ";" : " ");
        }
        os << nodes_[n].cycles << '\n';
    }
}

// share is a fraction of all cycles: 0.01 leaves out functions and calls below one percent.
void Profile::writeDot(std::ostream& os, double share) const {
    // Inclusive cycles of every function: its own plus what its calls cost, outermost frames.
    std::vector<uint64_t> incl = inclusive_;
    const double total = totalCycles_ ? double(totalCycles_) : 1.0;
    auto shown = [&](size_t i) { return double(std::max(incl[i], selfCycles_[i])) / total >= share; };
    auto quote = [](const std::string& s) {
        std::string q;
        for (char c : s) q += (c == '"' || c == '\\') ? std::string{'\\', c} : std::string{c};
        return q;
    };
    os << "digraph profile {\n  graph [rankdir=TB, fontname=\"Helvetica\"];\n"
       << "  node [shape=box, style=filled, fontname=\"Helvetica\", fontsize=10];\n"
       << "  edge [fontname=\"Helvetica\", fontsize=9];\n";
    char buf[64];
    for (size_t i = 0; i < names_.size(); ++i) {
        if (!shown(i)) continue;
        double self = double(selfCycles_[i]) / total, all = double(std::max(incl[i], selfCycles_[i])) / total;
        // White for nothing of its own, deep red for all of it.
        int shade = int(255 - std::min(1.0, self * 2.5) * 200);
        std::snprintf(buf, sizeof buf, "#ff%02x%02x", shade, shade);
        os << "  f" << i << " [label=\"" << quote(names_[i]) << "\\n";
        // The colour takes the first 8 bytes of buf with its terminator and is still needed below,
        // so this text starts at byte 16.
        std::snprintf(buf + 16, sizeof buf - 16, "%.1f%% (%.1f%% self)", all * 100, self * 100);
        os << (buf + 16) << "\", fillcolor=\"" << std::string(buf, 7) << "\"];\n";
    }
    for (const auto& [k, a] : arcs_) {
        // An arc needs both its boxes drawn, since dot would make up a bare node for an end that
        // was not declared.
        if (!shown(size_t(k.first)) || !shown(size_t(k.second)) || double(a.cycles) / total < share) continue;
        std::snprintf(buf, sizeof buf, "%.1f%%", double(a.cycles) * 100 / total);
        os << "  f" << k.first << " -> f" << k.second << " [label=\"" << buf;
        if (a.calls) os << "\\n" << a.calls << "x";
        os << "\"];\n";
    }
    os << "}\n";
}

// ---- from the core's boundaries -------------------------------------------------------------

Profiler::Profiler(Target& target, const Symbols& symbols, uint64_t from, uint64_t until)
    : target_(target), profile_(symbols), from_(from), until_(until) {}

// An instruction's cost is known only at the next boundary: one reported at cycle 1000 and
// followed by another at 1003 is charged 3 cycles now. Whether it counts depends on the cycle it
// started at, from_ included and until_ not.
bool Profiler::instruction(uint32_t pc, uint32_t w) {
    uint64_t now = target_.cycles();
    profile_.counting = prevCycles_ >= from_ && prevCycles_ < until_;
    if (started_) profile_.cost(prevPc_, now - prevCycles_, prevInstructions_);
    // The eret itself was charged to the handler just above, so its level can go now. The restored
    // call or return then takes effect in the next step, at this same boundary.
    if (eretDue_) {
        profile_.eret();
        eretDue_ = false;
        if (!saved_.empty()) {
            due_ = saved_.back().due;
            slotPc_ = saved_.back().slotPc;
            saved_.pop_back();
        }
    }
    if (due_ != kNone) {  // the instruction after a delay slot
        if (due_ == kReturn)
            profile_.ret();
        else if (pc != slotPc_ + 4)
            profile_.call(pc, slotPc_ - 4);
        due_ = kNone;
    }
    // Comes after the due_ step, so that a due_ set here waits for the next boundary, when the
    // slot has been charged to the caller.
    if (slot_ != kNone) {  // this is the delay slot, unless a branch-likely skipped it
        if (pc == prevPc_ + 4) {
            due_ = slot_;
            slotPc_ = pc;
        }
        slot_ = kNone;
    }
    if (insn::isCall(w))
        slot_ = kCall;
    else if (insn::isReturn(w))
        slot_ = kReturn;
    else if (w == insn::kEret)
        eretDue_ = true;
    prevPc_ = pc;
    prevCycles_ = now;
    prevInstructions_ = 1;
    started_ = true;
    // The profiler only watches and changes no core state, so the boundary goes on to the next
    // tool.
    return false;
}

// Handlers can nest, so saved_ is a stack with one entry per exception, taken off again after the
// matching eret.
void Profiler::exception(int, uint32_t handler) {
    uint64_t now = target_.cycles();
    profile_.counting = prevCycles_ >= from_ && prevCycles_ < until_;
    if (started_) profile_.cost(prevPc_, now - prevCycles_, prevInstructions_);
    // A call or return whose delay slot is done takes effect when the handler returns.
    saved_.push_back({due_, slotPc_});
    due_ = slot_ = kNone;
    eretDue_ = false;
    profile_.exception(handler);
    // The entry's cycles, up to the handler's first instruction, are the handler's.
    prevPc_ = handler;
    prevCycles_ = now;
    // The entry is not an instruction, so its cycles are charged with a count of 0.
    prevInstructions_ = 0;
    started_ = true;
}

// Charges the last instruction, which no further boundary will do, and clears started_ so that a
// second call does not charge it again.
void Profiler::finish() {
    profile_.counting = prevCycles_ >= from_ && prevCycles_ < until_;
    if (started_) profile_.cost(prevPc_, target_.cycles() - prevCycles_, prevInstructions_);
    started_ = false;
    profile_.finish();
}

}  // namespace debug
