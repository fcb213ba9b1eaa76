// I/O ports A to G. Inputs come from the board; outputs are the latches where TRIS is 0.
#pragma once
#include <cstdint>
#include <utility>

#include "platform/host_access.h"

#include "chip/bus.h"
#include "chip/clock.h"
#include "chip/signal.h"

namespace sim {

enum Port : int { kPortA, kPortB, kPortC, kPortD, kPortE, kPortF, kPortG, kPortCount };
static_assert(kPortCount == kPortsAtoG);

// The registers and the input levels known are kept in PortRegisters, where the host core
// reads a port in place.
class Ports final : public Device, public PortRegisters {
public:
    Ports() { reset(); }
    void reset() override;
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    uint32_t peek(uint32_t offset) override;

    uint32_t tris(int port) const { return tris_[port]; }
    uint32_t lat(int port) const { return lat_[port]; }
    uint32_t outputs(int port) const { return lat_[port] & ~tris_[port]; }

    // The level the board drives on a port's pins at a time (unconnected: all high). A
    // connection made answers at once: no level known from before it is kept.
    NoticingSignal<uint32_t(int port, Cycle t)> inputs{[](void* ports) { static_cast<Ports*>(ports)->forgetInputs(); },
                                                       this};
    // A port's driven outputs or directions changed: (port, old outputs, new outputs, time).
    Signal<void(int port, uint32_t before, uint32_t after, Cycle t)> outputsChanged;
    // The board as the usual one source of `inputs`, asked directly. A source takes it while
    // the signal has no connection; one connected after it answers instead, as the latest
    // connection does. Otherwise (false) the source connects to `inputs`. The source may
    // set [from, until) to a span around t over which the level holds (they come empty):
    // reads within it are answered without asking again, until forgetInputs().
    using InputSource = uint32_t (*)(const void* who, int port, Cycle t, Cycle& from, Cycle& until);
    bool takeInputs(InputSource fn, const void* who) {
        forgetInputs();
        return source_.take(fn, who, inputs.connected());
    }
    void releaseInputs(const void* who) {  // only the one that took it
        forgetInputs();
        source_.release(who);
    }
    // The source's levels changed (a press added, a key held or let go).
    void forgetInputs() {
        for (int p = 0; p < kPortCount; ++p) inFrom_[p] = inUntil_[p] = 0;
    }
    void disconnectAll() {
        inputs.disconnectAll();
        outputsChanged.disconnectAll();
        source_.clear();
        forgetInputs();
    }

private:
    DirectListener<InputSource, const void*> source_;
};

}  // namespace sim
