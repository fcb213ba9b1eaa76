// The interrupt controller: flags (IFS), enables (IEC) and priorities (IPC) of every source,
// and the request it hands to the core (see core.h).
#pragma once
#include <array>
#include <cstdint>

#include "chip/bus.h"
#include "chip/core.h"
#include "chip/signal.h"

namespace sim {

enum Irq : int {
#define IRQ(name, irq, vector) kIrq##name = irq,
#include "chip/interrupts.h"
#undef IRQ
};
enum Vector : int {
#define IRQ(name, irq, vector) kVector##name = vector,
#include "chip/interrupts.h"
#undef IRQ
};
constexpr int kIrqCount = 64, kVectorCount = 64;

// The vector a source is taken at (-1: no such source).
constexpr std::array<int8_t, kIrqCount> kVectorOfIrq = [] {
    std::array<int8_t, kIrqCount> v{};
    v.fill(-1);
#define IRQ(name, irq, vector) v[irq] = vector;
#include "chip/interrupts.h"
#undef IRQ
    return v;
}();
constexpr int vectorOfIrq(int irq) { return irq >= 0 && irq < kIrqCount ? kVectorOfIrq[size_t(irq)] : -1; }

// Counts the changes of what the request a source raises rests on, its flags aside: the
// controller's settings (INTCON, the enables, the priorities), the core it hands the
// request to, the DMA's start events. An answer found at one count holds while it stays.
inline uint64_t interruptChanges = 0;

// The flags, enables and request are kept in InterruptRegisters, where a handler's
// acknowledge made in place reaches them.
class InterruptController final : public Device, public InterruptRegisters {
public:
    void reset() override;
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void modify(uint32_t offset, uint32_t op, uint32_t bits) override;

    // An interrupt event of `irq`: its flag is set and the request re-evaluated.
    void raise(int irq) {
        const uint32_t bit = 1u << (irq & 31);
        ifs_[irq >> 5] |= bit;
        if (iec_[irq >> 5] & bit) added(irq);
    }
    // A handler's acknowledge (IFSxCLR): the flags of `word` (0 or 1) in `bits` cleared, as
    // modify() does it.
    void clearFlags(int word, uint32_t bits) {
        foldFlags();
        const uint32_t was = ifs_[word];
        ifs_[word] = was & ~bits;
        if (!(was & bits & iec_[word])) return;
        // Mostly the flag of the one source pending: nothing is requested any more.
        if ((intcon_ & kMultiVector) && ((ifs_[0] & iec_[0]) | (ifs_[1] & iec_[1]))) return evaluate();
        if (request_.level == 0) return;
        request_ = {};
        handOver();
    }
    bool flag(int irq) const { return ifs_[irq >> 5] & (1u << (irq & 31)); }
    bool enabled(int irq) const { return iec_[irq >> 5] & (1u << (irq & 31)); }
    int priority(int vector) const { return int((ipc_[vector >> 2] >> (8 * (vector & 3) + 2)) & 7u); }
    const InterruptRequest& request() const { return request_; }
    void attach(Core& core) {  // the core the request is handed to
        core_ = &core;
        host_ = core.hostState();
        ++interruptChanges;
    }
    // What raising `irq` requests while nothing else enabled is pending, where that is a
    // request to the host core: `r`, and true. False: it requests nothing (not enabled,
    // priority 0, single-vector mode), or another core takes it.
    bool requestAlone(int irq, InterruptRequest& r) const {
        const int v = vectorOfIrq(irq), p = v < 0 ? 0 : priority(v);
        if (!host_ || !(intcon_ & kMultiVector) || !enabled(irq) || p == 0) return false;
        r = {p, v, p == kShadowLevel};
        return true;
    }

    Signal<void()> enablesChanged;  // an IEC bit changed
    // Called before IFS is read or changed, to fold lazily kept flags in (the timers'): one
    // plain function, as it runs at every flag clear of every handler.
    void foldFlagsWith(void (*fold)(void* context), void* context) {
        fold_ = fold;
        foldContext_ = context;
    }
    void disconnectAll() {
        enablesChanged.disconnectAll();
        fold_ = nullptr;
    }

private:
    void foldFlags() {
        if (fold_) fold_(foldContext_);
    }
    static constexpr uint32_t kMultiVector = 1u << 12;  // INTCON.MVEC
    void evaluate();
    // One more enabled source pending: the request can only rise (to it, when its priority
    // is above the request's, or equal with a lower vector).
    void added(int irq) {
        const int v = kVectorOfIrq[size_t(irq) & (kIrqCount - 1)], p = v < 0 ? 0 : priority(v);
        if (!(intcon_ & kMultiVector) || p == 0) return;
        if (p < request_.level || (p == request_.level && v >= request_.vector)) return;
        request_ = {p, v, p == kShadowLevel};
        handOver();
    }
    static constexpr int kShadowLevel = 7;  // the one shadow register set serves level 7
    void handOver() {                       // the request (changed) to the core
        if (host_)
            host_->hear(request_);
        else if (core_)
            core_->request(request_);
    }
    uint32_t iptmr_ = 0;
    uint32_t ipc_[16] = {};
    Core* core_ = nullptr;
    void (*fold_)(void*) = nullptr;
    void* foldContext_ = nullptr;
};

}  // namespace sim
