#include "chip/interrupt_controller.h"

#include "platform/sfr.h"

namespace sim {

namespace {
// Register offsets from INTCON.
constexpr uint32_t kINTCON = 0, kINTSTAT = INTSTAT.addr - INTCON.addr, kIPTMR = IPTMR.addr - INTCON.addr;
constexpr uint32_t kIFS0 = IFS0.addr - INTCON.addr, kIFS1 = IFS1.addr - INTCON.addr;
constexpr uint32_t kIEC0 = IEC0.addr - INTCON.addr, kIEC1 = IEC1.addr - INTCON.addr;
constexpr uint32_t kIPC0 = IPC0.addr - INTCON.addr, kIPCStride = IPC1.addr - IPC0.addr, kIPCs = 12;

bool isIpc(uint32_t off) { return off >= kIPC0 && off < kIPC0 + kIPCs * kIPCStride; }
}  // namespace

void InterruptController::reset() {
    ++interruptChanges;
    intcon_ = iptmr_ = 0;
    ifs_[0] = ifs_[1] = iec_[0] = iec_[1] = 0;
    for (uint32_t& p : ipc_) p = 0;
    request_ = {};
}

uint32_t InterruptController::read(uint32_t off) {
    switch (off) {
        case kINTCON: return intcon_;
        case kINTSTAT: return request_.level ? uint32_t(request_.vector) | uint32_t(request_.level) << 8 : 0u;
        case kIPTMR: return iptmr_;
        case kIFS0: foldFlags(); return ifs_[0];
        case kIFS1: foldFlags(); return ifs_[1];
        case kIEC0: return iec_[0];
        case kIEC1: return iec_[1];
        default: return isIpc(off) ? ipc_[(off - kIPC0) / kIPCStride] : 0u;
    }
}

void InterruptController::write(uint32_t off, uint32_t v) {
    ++interruptChanges;  // (a flag's write too: a rare one)
    // A flag a timer set while its interrupt was off is requested as soon as an enable, a
    // priority or the mode lets it: the lazily kept flags first.
    foldFlags();
    const uint32_t iecBefore[2] = {iec_[0], iec_[1]};
    switch (off) {
        case kINTCON: intcon_ = v; break;
        case kIPTMR: iptmr_ = v; break;
        case kIFS0: ifs_[0] = v; break;
        case kIFS1: ifs_[1] = v; break;
        case kIEC0: iec_[0] = v; break;
        case kIEC1: iec_[1] = v; break;
        default:
            if (isIpc(off)) ipc_[(off - kIPC0) / kIPCStride] = v;
            break;
    }
    if (iec_[0] != iecBefore[0] || iec_[1] != iecBefore[1]) enablesChanged();
    evaluate();
}

// A handler's flag clear: the flags as a read sees them, changed, and the request
// re-evaluated only where an enabled source's flag changed (the request is always that of
// the flags and enables as they are, so other changes leave it as it is).
void InterruptController::modify(uint32_t off, uint32_t op, uint32_t bits) {
    if (off != kIFS0 && off != kIFS1) return Device::modify(off, op, bits);
    if (op == 4) return clearFlags(off == kIFS1, bits);
    foldFlags();
    uint32_t& ifs = ifs_[off == kIFS1];
    const uint32_t old = ifs;
    ifs = op == 4 ? old & ~bits : op == 8 ? old | bits : old ^ bits;
    if ((old ^ ifs) & iec_[off == kIFS1]) evaluate();
}

// The pending enabled source of highest priority; of equal priorities the lowest vector.
// Single-vector mode is not modelled: before MVEC is set nothing is requested.
void InterruptController::evaluate() {
    InterruptRequest r;
    if ((intcon_ & kMultiVector) && ((ifs_[0] & iec_[0]) | (ifs_[1] & iec_[1])))
        for (int w = 0; w < 2; ++w)
            for (uint32_t pending = ifs_[w] & iec_[w]; pending; pending &= pending - 1) {
                int v = vectorOfIrq(w * 32 + __builtin_ctz(pending));
                if (v < 0) continue;
                int p = priority(v);
                if (p > r.level || (p == r.level && p > 0 && v < r.vector)) r = {p, v, p == kShadowLevel};
            }
    if (r == request_) return;
    request_ = r;
    handOver();
}

}  // namespace sim
