// The system registers: the oscillator (the peripheral bus divider, behind the system key),
// the debug port, the device id, the flash controller and reset control; and blocks of
// plain registers with their reset values (bus matrix, prefetch cache, analog pins).
#pragma once
#include <cstdint>
#include <initializer_list>
#include <map>
#include <vector>

#include "chip/bus.h"
#include "chip/core.h"
#include "chip/signal.h"

namespace sim {

class SystemRegs final : public Device {
public:
    void boot(const BootConfig& config) { config_ = config; }  // the words the next reset reads
    void reset() override;
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;

    Signal<void(uint32_t oldDiv)> busDividerChanged;  // pbDivider was just set
    void disconnectAll() { busDividerChanged.disconnectAll(); }

private:
    void setBusDivider(uint32_t div);
    BootConfig config_;
    uint32_t osccon_ = 0, osctun_ = 0, ddpcon_ = 0, nvmcon_ = 0, rcon_ = 0, rswrst_ = 0;
    int keyStep_ = 0;                     // 2 after the two unlock words
    std::map<uint32_t, uint32_t> cells_;  // the block's registers nothing here models
};

// Registers that keep what is written (within `writable`) and return to a reset value.
class PlainRegisters final : public Device {
public:
    struct Register {
        uint32_t offset, resetValue, writable;
    };
    PlainRegisters(std::initializer_list<Register> regs) : regs_(regs), values_(regs_.size()) { reset(); }
    void reset() override;
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    uint32_t value(uint32_t offset) const;

private:
    std::vector<Register> regs_;
    std::vector<uint32_t> values_;
    std::map<uint32_t, uint32_t> cells_;
};

}  // namespace sim
