#include "profile.h"

#include <algorithm>
#include <cstdio>

#include "mips_insn.h"

namespace debug {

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
    curStart_ = 1, curEnd_ = 0;
    return unknown_;
}

int Profile::nodeFor(int parent, int fn) {
    uint64_t key = uint64_t(uint32_t(parent)) << 32 | uint32_t(fn);
    auto [it, fresh] = children_.try_emplace(key, int(nodes_.size()));
    if (fresh) nodes_.push_back({parent, fn});
    return it->second;
}

void Profile::push(int fn, bool root) {
    const Level& l = levels_.back();
    bool top = frames_.size() == l.base;
    int caller = root || top ? -1 : frames_.back().fn;
    int parentNode = root || top ? 0 : frames_.back().node;
    if (caller < 0)
        ++rootCalls_[size_t(fn)];
    else
        ++arcs_[{caller, fn}].calls;
    ++onStack_[size_t(fn)];
    frames_.push_back({fn, caller, l.cycles, l.instructions, nodeFor(parentNode, fn)});
}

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
    if (--onStack_[size_t(f.fn)] == 0) inclusive_[size_t(f.fn)] += cycles;
}

void Profile::cost(uint32_t pc, uint64_t cycles, uint64_t instructions) {
    int fn = functionOf(pc);
    Level& l = levels_.back();
    if (frames_.size() == l.base) {
        push(fn, true);
    } else if (frames_.back().fn != fn) {
        // A jump into another function: it takes the place of the current one.
        bool root = frames_.back().caller < 0;
        pop();
        push(fn, root);
    }
    selfCycles_[size_t(fn)] += cycles;
    selfInstructions_[size_t(fn)] += instructions;
    nodes_[size_t(frames_.back().node)].cycles += cycles;
    l.cycles += cycles;
    l.instructions += instructions;
    totalCycles_ += cycles;
    totalInstructions_ += instructions;
}

void Profile::call(uint32_t target) { push(functionOf(target), false); }

void Profile::ret() {
    // A return with only the root frame left (the profile started inside a function) ends it;
    // the next cost starts the caller as a new root.
    pop();
}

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
        if (levels_.size() == 1) break;
        levels_.pop_back();
    }
}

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
    // Functions are named once with an id, then referred to by it.
    std::vector<bool> named(names_.size());
    auto fn = [&](const char* key, int i) {
        os << key << '(' << i + 1 << ')';
        if (!named[size_t(i)]) os << ' ' << names_[size_t(i)];
        named[size_t(i)] = true;
        os << '\n';
    };
    os << "fl=(1) ???\n";
    for (size_t i = 0; i < names_.size(); ++i) {
        bool called = false;
        for (auto it = arcs_.lower_bound({int(i), -1}); it != arcs_.end() && it->first.first == int(i); ++it)
            called = true;
        if (!selfCycles_[i] && !selfInstructions_[i] && !called && !rootCalls_[i]) continue;
        fn("fn=", int(i));
        os << "0 " << selfCycles_[i] << ' ' << selfInstructions_[i] << '\n';
        for (auto it = arcs_.lower_bound({int(i), -1}); it != arcs_.end() && it->first.first == int(i); ++it) {
            fn("cfn=", it->first.second);
            os << "calls=" << it->second.calls << " 0\n0 " << it->second.cycles << ' ' << it->second.instructions
               << '\n';
        }
        os << '\n';
    }
    os << "totals: " << totalCycles_ << ' ' << totalInstructions_ << '\n';
}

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
        std::snprintf(buf + 16, sizeof buf - 16, "%.1f%% (%.1f%% self)", all * 100, self * 100);
        os << (buf + 16) << "\", fillcolor=\"" << std::string(buf, 7) << "\"];\n";
    }
    for (const auto& [k, a] : arcs_) {
        if (!shown(size_t(k.first)) || !shown(size_t(k.second)) || double(a.cycles) / total < share) continue;
        std::snprintf(buf, sizeof buf, "%.1f%%", double(a.cycles) * 100 / total);
        os << "  f" << k.first << " -> f" << k.second << " [label=\"" << buf << "\\n" << a.calls << "x\"];\n";
    }
    os << "}\n";
}

// ---- from the core's boundaries -------------------------------------------------------------

Profiler::Profiler(Target& target, const Symbols& symbols) : target_(target), profile_(symbols) {}

bool Profiler::instruction(uint32_t pc, uint32_t w) {
    uint64_t now = target_.cycles();
    if (started_) profile_.cost(prevPc_, now - prevCycles_, prevInstructions_);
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
            profile_.call(pc);
        due_ = kNone;
    }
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
    return false;
}

void Profiler::exception(int, uint32_t handler) {
    uint64_t now = target_.cycles();
    if (started_) profile_.cost(prevPc_, now - prevCycles_, prevInstructions_);
    // A call or return whose delay slot is done takes effect when the handler returns.
    saved_.push_back({due_, slotPc_});
    due_ = slot_ = kNone;
    eretDue_ = false;
    profile_.exception(handler);
    // The entry's cycles, up to the handler's first instruction, are the handler's.
    prevPc_ = handler;
    prevCycles_ = now;
    prevInstructions_ = 0;
    started_ = true;
}

void Profiler::finish() {
    if (started_) profile_.cost(prevPc_, target_.cycles() - prevCycles_, prevInstructions_);
    started_ = false;
    profile_.finish();
}

}  // namespace debug
