// I/O ports A to G. Inputs come from the board; outputs are the latches where TRIS is 0.
#pragma once
#include <cstdint>

#include "chip/bus.h"
#include "chip/clock.h"
#include "chip/signal.h"

namespace sim {

enum Port : int { kPortA, kPortB, kPortC, kPortD, kPortE, kPortF, kPortG, kPortCount };

class Ports final : public Device {
public:
    Ports() { reset(); }
    void reset() override;
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    uint32_t peek(uint32_t offset) override;

    uint32_t tris(int port) const { return tris_[port]; }
    uint32_t lat(int port) const { return lat_[port]; }
    uint32_t outputs(int port) const { return lat_[port] & ~tris_[port]; }

    // The level the board drives on a port's pins at a time (unconnected: all high).
    Signal<uint32_t(int port, Cycle t)> inputs;
    // A port's driven outputs or directions changed: (port, old outputs, new outputs, time).
    Signal<void(int port, uint32_t before, uint32_t after, Cycle t)> outputsChanged;
    // The board as the usual one source of `inputs`, asked directly. A source takes it while
    // the signal has no connection; one connected after it answers instead, as the latest
    // connection does. Otherwise (false) the source connects to `inputs`.
    using InputSource = uint32_t (*)(const void* who, int port, Cycle t);
    bool takeInputs(InputSource fn, const void* who) { return source_.take(fn, who, inputs.connected()); }
    void releaseInputs(const void* who) { source_.release(who); }  // only the one that took it
    void disconnectAll() {
        inputs.disconnectAll();
        outputsChanged.disconnectAll();
        source_.clear();
    }

private:
    uint32_t tris_[kPortCount], lat_[kPortCount], odc_[kPortCount];
    DirectListener<InputSource, const void*> source_;
};

}  // namespace sim
