// Pin traces as a Value Change Dump (IEEE 1364), readable by GTKWave: the board's slow
// signals and one line per interrupt handler, high while it runs. Times in ns.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "board.h"

namespace sim {

class VcdTrace {
public:
    // All the signals a trace can hold, in this order.
    static const std::vector<std::string>& signalNames();

    // Traces `signals` (a subset of signalNames(); empty = all) of `board` into `path`.
    VcdTrace(const std::string& path, Board& board, std::vector<std::string> signals);
    ~VcdTrace();
    void finish(Cycle end);  // writes what is left; throws when the file cannot be completed

private:
    struct Change {
        Cycle at;
        uint64_t order;
        int signal;
        char value;  // '0', '1' or 'z'
    };
    void change(int signal, Cycle at, char value);
    void flush(Cycle before);
    int index(const std::string& name) const;

    FILE* file_ = nullptr;
    std::string path_;
    std::vector<bool> wanted_;
    std::vector<Change> pending_;
    std::vector<char> last_;
    uint64_t order_ = 0;
    Cycle written_ = 0;
    bool open_ = true;
    Connections connections_;
};

}  // namespace sim
