// A stand-in for the M4K core in the debugging tools' tests: runs the few instructions of
// the test program (tests/debug/fixture.S), takes a timer interrupt into a second register
// set every `tickEvery` instructions while Status.IE allows, and has one device register
// whose read changes it. It reports its boundaries to an Observer as the real core does.
#pragma once
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "target.h"

namespace fake {

class Core : public debug::Target {
public:
    explicit Core(const std::string& elf);

    debug::Observer* observer = nullptr;
    uint32_t tickEvery = 50;   // instructions between timer interrupts (0: none)
    uint32_t deviceReads = 0;  // the device register: counts the reads of it
    uint64_t executed = 0;

    // Runs `count` instructions (or until the observer's kill).
    void run(uint64_t count);

    uint32_t reg(int n) override;
    void setReg(int n, uint32_t value) override;
    bool shadowReg(int set, int n, uint32_t& value) override;
    bool peek(uint32_t addr, uint8_t* out, size_t len) override;
    bool poke(uint32_t addr, const uint8_t* data, size_t len) override;
    uint64_t cycles() override { return cycles_; }

    static constexpr uint32_t kDevice = 0xBF800010;

private:
    uint8_t* at(uint32_t addr, size_t len);
    uint32_t load(uint32_t addr);
    void store(uint32_t addr, uint32_t value);
    void step();

    std::array<std::array<uint32_t, 32>, 2> gpr_{};
    uint32_t pc_ = 0, next_ = 0, hi_ = 0, lo_ = 0;
    uint32_t status_ = 0, cause_ = 0, epc_ = 0, srsctl_ = 0;
    uint64_t cycles_ = 0;
    uint32_t sinceTick_ = 0;
    std::vector<uint8_t> ram_ = std::vector<uint8_t>(0x8000), flash_ = std::vector<uint8_t>(0x10000);
};

}  // namespace fake
