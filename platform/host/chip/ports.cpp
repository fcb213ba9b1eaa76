/*
 * Splits a register offset into port (quotient by the stride) and register (remainder), and works
 * out pin levels from latch, direction and input source. A PORT read may ask that source and keep
 * the answer with its time span; a write updates the stored register, then announces changed
 * outputs or directions. Offsets past the last port read 0 and ignore writes.
 */
#include "chip/ports.h"

#include "platform/sfr.h"

namespace sim {

namespace {
// Register offsets from TRISA; the ports follow each other at a fixed stride.
constexpr uint32_t kStride = TRISB.addr - TRISA.addr;
constexpr uint32_t kTRIS = 0, kPORT = PORTA.addr - TRISA.addr, kLAT = LATA.addr - TRISA.addr;
constexpr uint32_t kODC = ODCA.addr - TRISA.addr;
}  // namespace

void Ports::reset() {
    for (int p = 0; p < kPortCount; ++p) {
        tris_[p] = 0xFFFFu;  // all inputs
        lat_[p] = 0;
        odc_[p] = 0;
    }
    forgetInputs();
}

uint32_t Ports::read(uint32_t off) {
    int p = int(off / kStride);
    if (p >= kPortCount) return 0;
    switch (off % kStride) {
        case kTRIS: return tris_[p];
        case kPORT: {
            const InputSource direct = source_.fn();
            uint32_t in;
            if (direct && !inputs.connected()) {
                // If the source leaves this span empty, it covers no time and the level is not
                // reused.
                Cycle from = 0, until = 0;
                in = direct(source_.who(), p, now, from, until);
                inLevel_[p] = in;
                inFrom_[p] = from;
                inUntil_[p] = until;
            } else {
                in = inputs.callOr(0xFFFFu, p, now);  // pulled up
            }
            // With tris 0x00FF, latch 0x1234 and inputs 0xABCD this gives 0x12CD.
            return ((lat_[p] & ~tris_[p]) | (in & tris_[p])) & 0xFFFFu;
        }
        case kLAT: return lat_[p];
        case kODC: return odc_[p];
        default: return 0;
    }
}

// A read-modify-write of PORT works on the latch, as LAT does.
uint32_t Ports::peek(uint32_t off) {
    // Pin levels here would end up written back into the latch.
    if (off % kStride == kPORT && off / kStride < kPortCount) return lat_[off / kStride];
    return read(off);
}

void Ports::write(uint32_t off, uint32_t value) {
    int p = int(off / kStride);
    if (p >= kPortCount) return;
    uint32_t before = outputs(p), trisBefore = tris_[p];
    switch (off % kStride) {
        case kTRIS: tris_[p] = value & 0xFFFFu; break;
        case kPORT:
        case kLAT: lat_[p] = value & 0xFFFFu; break;
        case kODC: odc_[p] = value & 0xFFFFu; break;
        default: break;
    }
    uint32_t after = outputs(p);
    // A latch bit changed under an input pin stays unannounced until TRIS changes.
    if (after != before || tris_[p] != trisBefore) outputsChanged(p, before, after, now);
}

}  // namespace sim
