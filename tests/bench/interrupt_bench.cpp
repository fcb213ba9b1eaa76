// The timer interrupts alone, as the player takes them: Timer2 at the audio rate (44.1 kHz,
// its handler writes the two PWM duties and acknowledges) and Timer3 at the picture's line
// rate (15.7 kHz, its handler only acknowledges), the main program waiting in the idle hook.
// Prints the interrupts taken and the host time per interrupt; under
// `valgrind --tool=callgrind` two runs of different lengths give the host instructions per
// interrupt (the difference of their totals over the difference of interrupts).
//
// With `plain` both handlers only acknowledge: what is left is the interrupt's own path.
//
// usage: interrupt_bench [SIMULATED_MS [plain]]   (default 2000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform.h"
#include "sim.h"

namespace {
unsigned ticks, lines;
unsigned char sample;

void plainTick() {
    ++ticks;
    IFS0CLR = 0x100;
}

void audioTick() {
    OC1RS = 30u + sample;
    OC2RS = 30u + uint8_t(sample ^ 0x55u);
    sample = uint8_t(sample + 7);
    ++ticks;
    IFS0CLR = 0x100;
}

void pictureLine() {
    ++lines;
    IFS0CLR = 0x1000;
}
}  // namespace

int main(int argc, char** argv) {
    const long ms = argc > 1 ? std::atol(argv[1]) : 2000;
    const bool plain = argc > 2 && std::string_view(argv[2]) == "plain";
    sim::reset();  // erased configuration words: the peripheral bus at an eighth of the core's clock
    sim::hostCore().bind(sim::kVectorTimer2, plain ? plainTick : audioTick);
    sim::hostCore().bind(sim::kVectorTimer3, pictureLine);
    OC1CON = 0x8006;  // PWM on Timer2
    OC2CON = 0x8006;
    PR2 = 203;  // 204 ticks of 8 cycles: 1632 cycles, 44.1 kHz
    PR3 = 571;  // 572 ticks: 4576 cycles, 15.7 kHz
    IPC2 = 4u << 2;
    IPC3 = 7u << 2;
    T2CON = TMR_ON;
    T3CON = TMR_ON;
    IEC0 = 0x1100;
    INTEnableSystemMultiVectoredInt();
    const sim::Cycle end = sim::now + sim::cyclesFromSeconds(double(ms) / 1000);
    auto t0 = std::chrono::steady_clock::now();
    while (sim::now < end) idleHook();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const unsigned taken = ticks + lines;
    std::printf("interrupts: %u (%u audio ticks, %u lines) in %.3f simulated s and %.3f wall s: %.1f ns each\n", taken,
                ticks, lines, double(ms) / 1000, wall, wall * 1e9 / taken);
    return 0;
}
