// The chip's M4K core as the debugging tools see it: its registers in the debugger's
// numbering, its memories and the chip's registers without side effects, and its
// instruction boundaries passed on to the tools.
#pragma once
#include <functional>

#include "m4k.h"
#include "target.h"

namespace debug {

class CoreTarget final : public Target, private m4k::Watcher {
public:
    explicit CoreTarget(m4k::Core& core) : core_(core) {}
    ~CoreTarget() override { observe(nullptr); }

    // The chip's register at a word-aligned physical address, read without side effects
    // (the devices' peek), and written as the bus would. False where nothing answers.
    std::function<bool(uint32_t phys, uint32_t& value)> peekRegister;
    std::function<bool(uint32_t phys, uint32_t value)> writeRegister;

    // The tools the core reports its instructions to (null: none, the core runs at full speed).
    void observe(Observer* o);

    uint32_t reg(int n) override;
    void setReg(int n, uint32_t value) override;
    bool shadowReg(int set, int n, uint32_t& value) override;
    bool peek(uint32_t addr, uint8_t* out, size_t len) override;
    bool poke(uint32_t addr, const uint8_t* data, size_t len) override;
    uint64_t cycles() override { return core_.cycle(); }

private:
    bool instruction(uint32_t pc, uint32_t word) override { return observer_->instruction(pc, word); }
    void exception(uint32_t code, uint32_t handler) override { observer_->exception(int(code), handler); }
    static bool isRegisterSpace(uint32_t phys) { return phys >= m4k::kSfrBase && phys < m4k::kSfrEnd; }

    m4k::Core& core_;
    Observer* observer_ = nullptr;
};

}  // namespace debug
