/*
 * Records level changes of the board's pins and interrupt handlers and writes them as a value
 * change dump. The constructor writes the header, queues the present levels and the scripted
 * inputs, then subscribes to the chip's and board's signals. Each event goes through change() into
 * a pending list, which flush() sorts and writes once entries are old enough. finish() must end
 * the trace, as the destructor closes the file without writing what is pending.
 */
#include "vcd.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

namespace {
// Each value indexes wanted_ and last_, is the position in signalNames(), and is the offset from
// '!' of the signal's identifier in the dump.
enum Signal {
    kSync,
    kButton1,
    kButton2,
    kButton3,
    kButton4,
    kCardSelect,
    kCardDetect,
    kWriteProtect,
    kIndicator,
    kT2,
    kT3,
    kSignalCount
};

// Changes come in slightly out of order (the sync output is emitted lazily, at most a line
// late); those older than this are final and can be written.
constexpr Cycle kSettle = 4 * 2284 * 2;

// The divisor is whole cycles per microsecond, and the result rounds down: at 80 per microsecond,
// 201 cycles give 2512 ns.
uint64_t ns(Cycle c) { return c * 1000u / (kSysClock / 1000000u); }
char bit(bool level) { return level ? '1' : '0'; }

// The board's input pins a trace shows, by signal.
constexpr struct {
    int signal;
    Pin pin;
} kInputs[] = {{kButton1, kButtonPins[kS1]}, {kButton2, kButtonPins[kS2]},  {kButton3, kButtonPins[kS3]},
               {kButton4, kButtonPins[kS4]}, {kCardDetect, kCardDetectPin}, {kWriteProtect, kWriteProtectPin}};
}  // namespace

const std::vector<std::string>& VcdTrace::signalNames() {
    // Must stay in the order of Signal, since index() returns a position here as the signal
    // number.
    static const std::vector<std::string> names = {"sync",      "S1",          "S2",          "S3",
                                                   "S4",        "card_select", "card_detect", "write_protect",
                                                   "indicator", "T2Interrupt", "T3Interrupt"};
    return names;
}

int VcdTrace::index(const std::string& name) const {
    const auto& n = signalNames();
    auto it = std::find(n.begin(), n.end(), name);
    return it == n.end() ? -1 : int(it - n.begin());
}

VcdTrace::VcdTrace(const std::string& path, Board& board, std::vector<std::string> signals)
    : path_(path), wanted_(kSignalCount, signals.empty()), last_(kSignalCount, 'x') {
    for (const std::string& s : signals) {
        int i = index(s);
        // Thrown before the file is opened, so a misspelt name does not truncate an existing
        // trace.
        if (i < 0) throw std::invalid_argument("unknown signal '" + s + "'");
        wanted_[size_t(i)] = true;
    }
    file_ = std::fopen(path.c_str(), "w");
    if (!file_) throw std::runtime_error("cannot write " + path);
    std::fprintf(file_,
                 "$date simulated $end\n$version quorrela $end\n$timescale 1ns $end\n$scope module board $end\n");
    // Identifiers are single characters, '!' for kSync up to '+' for kT3 (10 further on).
    for (int i = 0; i < kSignalCount; ++i)
        if (wanted_[size_t(i)])
            std::fprintf(file_, "$var wire 1 %c %s $end\n", char('!' + i), signalNames()[size_t(i)].c_str());
    std::fprintf(file_, "$upscope $end\n$enddefinitions $end\n");

    // Levels at power-on.
    Pic32mx360& c = chip();
    change(kSync, now, bit(c.oc3.level()));
    for (const auto& in : kInputs) change(in.signal, now, bit(board.inputLevel(in.pin, now)));
    change(kCardSelect, now, board.outputLevel(kCardSelectPin));
    change(kIndicator, now, board.outputLevel(kIndicatorPin));
    change(kT2, now, '0');
    change(kT3, now, '0');
    // What the script already holds for later.
    for (const Press& p : board.presses()) {
        // A pressed button reads low. Button value 1 maps to kButton1, hence the - 1.
        change(kButton1 + int(p.button) - 1, p.from, '0');
        if (p.until != kNever) change(kButton1 + int(p.button) - 1, p.until, '1');
    }
    for (Cycle t : {board.cardInAt, board.cardOutAt})
        if (t != kNever && t > now) {
            // Both pins are sampled for time t, since a card moving can alter either; a repeated
            // level is dropped in flush().
            change(kCardDetect, t, bit(board.inputLevel(kCardDetectPin, t)));
            change(kWriteProtect, t, bit(board.inputLevel(kWriteProtectPin, t)));
        }

    // The callbacks hold this object and the board by address, so neither may move or go away
    // while connected.
    connections_ += c.oc3.edge.connect([this](Cycle t, bool level) { change(kSync, t, bit(level)); });
    connections_ += c.ports.outputsChanged.connect([this, &board](int port, uint32_t, uint32_t, Cycle t) {
        // Another pin of the same port also lands here; the unchanged level it queues is dropped
        // in flush().
        if (port == kCardSelectPin.port) change(kCardSelect, t, board.outputLevel(kCardSelectPin));
        if (port == kIndicatorPin.port) change(kIndicator, t, board.outputLevel(kIndicatorPin));
    });
    connections_ +=
        handlerSignal(kVectorTimer2).connect([this](bool entering, Cycle t) { change(kT2, t, bit(entering)); });
    connections_ +=
        handlerSignal(kVectorTimer3).connect([this](bool entering, Cycle t) { change(kT3, t, bit(entering)); });
    connections_ += board.inputChanged.connect([this](const Pin& pin, Cycle t, bool level) {
        for (const auto& in : kInputs)
            if (pin == in.pin) change(in.signal, t, bit(level));
    });
}

VcdTrace::~VcdTrace() {
    if (file_) std::fclose(file_);
}

void VcdTrace::change(int signal, Cycle at, char value) {
    if (!open_ || !wanted_[size_t(signal)]) return;
    pending_.push_back({at, order_++, signal, value});
    // The second test keeps the subtraction from wrapping early in a run. With now at 20000,
    // changes before 1728 are written.
    if (pending_.size() >= 4096 && now > kSettle) flush(now - kSettle);
}

void VcdTrace::flush(Cycle before) {
    auto split =
        std::stable_partition(pending_.begin(), pending_.end(), [before](const Change& c) { return c.at < before; });
    std::vector<Change> ready(pending_.begin(), split);
    pending_.erase(pending_.begin(), split);
    // Changes at the same cycle keep the order they arrived in, so the last one queued decides the
    // level.
    std::stable_sort(ready.begin(), ready.end(),
                     [](const Change& a, const Change& b) { return a.at != b.at ? a.at < b.at : a.order < b.order; });
    uint64_t stamp = ~uint64_t{0};
    for (const Change& c : ready) {
        // last_ starts as 'x', so a signal's first value is written whatever it is.
        if (last_[size_t(c.signal)] == c.value) continue;
        last_[size_t(c.signal)] = c.value;
        // A change that arrives too late is moved up to the last written time, as stamps must not
        // run backwards: at 900 after 1000, it is stamped as 1000.
        uint64_t t = ns(std::max(c.at, written_));
        if (t != stamp) std::fprintf(file_, "#%llu\n", (unsigned long long)t);
        stamp = t;
        std::fprintf(file_, "%c%c\n", c.value, char('!' + c.signal));
        written_ = std::max(written_, c.at);
    }
}

void VcdTrace::finish(Cycle end) {
    if (!open_) return;
    flush(kNever);
    std::fprintf(file_, "#%llu\n", (unsigned long long)ns(end));
    open_ = false;
    int rc = std::ferror(file_) | std::fclose(file_);
    // Cleared before the throw so that the destructor does not close the file again.
    file_ = nullptr;
    if (rc) throw std::runtime_error("cannot write " + path_);
}

}  // namespace sim
