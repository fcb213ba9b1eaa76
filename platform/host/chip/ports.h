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
    void disconnectAll() {
        inputs.disconnectAll();
        outputsChanged.disconnectAll();
    }

private:
    uint32_t tris_[kPortCount], lat_[kPortCount], odc_[kPortCount];
};

}  // namespace sim
