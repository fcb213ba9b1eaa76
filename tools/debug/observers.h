// Several tools on one core: each boundary goes to each of them, the debugger first. When the
// debugger changed the core's state the others see the boundary again when the core reports
// it anew.
#pragma once
#include <vector>

#include "target.h"

namespace debug {

class Observers : public Observer {
public:
    void add(Observer* o) {
        if (o) list_.push_back(o);
    }
    bool empty() const { return list_.empty(); }
    // The only tool, or this fan-out (null if none): what the core is given.
    Observer* single() { return list_.empty() ? nullptr : list_.size() == 1 ? list_[0] : this; }

    bool instruction(uint32_t pc, uint32_t insn) override {
        for (Observer* o : list_)
            if (o->instruction(pc, insn)) return true;
        return false;
    }
    void exception(int excCode, uint32_t handler) override {
        for (Observer* o : list_) o->exception(excCode, handler);
    }

private:
    std::vector<Observer*> list_;
};

}  // namespace debug
