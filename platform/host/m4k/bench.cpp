// Speed of the bare core: runs user-mode test programs (platform/chip/bench, linked for
// qemu-mipsel) to their exit, over and over for at least a second each, and prints the
// simulated instructions and cycles per wall-clock second.
//
//   m4k_bench PROGRAM.elf...
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "m4k.h"

namespace {

// The two system calls of the test programs: write (discarded) and exit.
struct UserBus : m4k::Bus {
    bool load(uint32_t, unsigned, m4k::Cycle, uint32_t&) override { return false; }
    bool store(uint32_t, unsigned, uint32_t, m4k::Cycle) override { return false; }
    Action exception(m4k::Core& core, const m4k::Fault& f) override {
        if (f.code == m4k::kExcSys && core.reg(2) == 4004) {
            core.setReg(2, core.reg(6));
            core.setReg(7, 0);
            return Action::Resume;
        }
        return Action::Stop;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PROGRAM.elf...\n", argv[0]);
        return 2;
    }
    for (int i = 1; i < argc; i++) {
        try {
            const m4k::Image image = m4k::readImage(argv[i]);
            UserBus bus;
            m4k::Core core(bus);
            core.addRam(0x40400000u, 4u << 20);
            core.addRam(0xBFF00000u, 1u << 20);
            uint64_t instructions = 0, cycles = 0;
            int runs = 0;
            const auto start = std::chrono::steady_clock::now();
            double seconds = 0;
            while (seconds < 1.0) {
                for (const auto& b : image.blocks) core.poke(b.phys + 0x40000000u, b.bytes.data(), b.bytes.size());
                core.reset();
                core.setCp0(12, 0, 0);
                core.setReg(29, 0x7FFFF000u);
                core.setPc(image.entry);
                core.run(~m4k::Cycle{0} >> 2);
                instructions += core.instructions();
                cycles += core.cycle();
                runs++;
                seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            }
            std::printf("%-40s %9llu instructions a run, %5.0f M instructions/s, %5.0f M cycles/s (%d runs)\n", argv[i],
                        static_cast<unsigned long long>(instructions / runs), instructions / seconds / 1e6,
                        cycles / seconds / 1e6, runs);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
    }
    return 0;
}
