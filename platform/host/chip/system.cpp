/*
 * Answers register accesses by offset, for the system block counted from OSCCON, and falls back to
 * a map for offsets it has no field or table entry for. A reset takes the bus divider from the
 * boot configuration; later an OSCCON write changes it, but only after the two key words went to
 * SYSKEY in order. A changed divider is stored first and then signalled. Plain register blocks
 * look an offset up in their table before the map.
 */
#include "chip/system.h"

#include "platform/fields.h"
#include "platform/sfr.h"

namespace sim {

namespace {
// Register offsets from OSCCON.
constexpr uint32_t kOSCCON = 0, kOSCTUN = OSCTUN.addr - OSCCON.addr, kDDPCON = DDPCON.addr - OSCCON.addr;
constexpr uint32_t kDEVID = DEVID.addr - OSCCON.addr, kSYSKEY = SYSKEY.addr - OSCCON.addr;
constexpr uint32_t kNVMCON = NVMCON.addr - OSCCON.addr;
constexpr uint32_t kRCON = RCON.addr - OSCCON.addr, kRSWRST = RSWRST.addr - OSCCON.addr;
constexpr uint32_t kDeviceId = 0x00938053u;  // a PIC32MX360F512L
constexpr uint32_t kUnlock1 = 0xAA996655u, kUnlock2 = 0x556699AAu;
// DEVCFG1: FPBDIV, bits 13:12 (0..3: 1, 2, 4, 8).
uint32_t bootBusDivider(uint32_t devcfg1) { return (devcfg1 >> 12) & 3u; }
}  // namespace

void SystemRegs::reset() {
    const uint32_t div = bootBusDivider(config_.devcfg[1]);
    // Running from the primary oscillator through the PLL (x18), bus divider from word 1.
    osccon_ = (3u << 12) | (3u << 16) | (div << OSC_PBDIV_SHIFT);
    // Set directly rather than through setBusDivider, so a reset does not signal
    // busDividerChanged.
    pbDivider = 1u << div;
    osctun_ = nvmcon_ = rcon_ = rswrst_ = 0;
    ddpcon_ = 1u << 3;  // JTAG port on after reset
    keyStep_ = 0;
    cells_.clear();
}

uint32_t SystemRegs::read(uint32_t off) {
    switch (off) {
        case kOSCCON: return osccon_;
        case kOSCTUN: return osctun_;
        case kDDPCON: return ddpcon_;
        case kDEVID: return kDeviceId;
        case kSYSKEY: return 0;
        case kNVMCON: return nvmcon_;
        case kRCON: return rcon_;
        case kRSWRST: return rswrst_;
        default: {
            // Looked up with find, so that reading an offset never written gives 0 and adds no
            // entry.
            auto it = cells_.find(off);
            return it == cells_.end() ? 0u : it->second;
        }
    }
}

void SystemRegs::write(uint32_t off, uint32_t value) {
    switch (off) {
        case kSYSKEY:
            // Unlock: 0xAA996655 then 0x556699AA; any other write locks again.
            if (value == kUnlock1)
                keyStep_ = 1;
            else if (value == kUnlock2 && keyStep_ == 1)
                keyStep_ = 2;
            else
                keyStep_ = 0;
            break;
        case kOSCCON:
            // The write does not use the key up: OSCCON stays open until the next SYSKEY write or
            // a reset.
            if (keyStep_ != 2) break;  // locked: the write is ignored, as on the chip
            osccon_ = value;
            setBusDivider(1u << ((value & OSC_PBDIV_MASK) >> OSC_PBDIV_SHIFT));
            break;
        case kOSCTUN: osctun_ = value; break;
        case kDDPCON: ddpcon_ = value; break;
        case kDEVID: break;  // read-only
        case kNVMCON: nvmcon_ = value; break;
        case kRCON: rcon_ = value; break;
        case kRSWRST: rswrst_ = value; break;
        default: cells_[off] = value; break;
    }
}

void SystemRegs::setBusDivider(uint32_t div) {
    if (div == pbDivider) return;
    uint32_t old = pbDivider;
    pbDivider = div;
    // Listeners get the old divider because pbDivider already holds the new one; a timer needs
    // both to carry its count over.
    busDividerChanged(old);
}

void PlainRegisters::reset() {
    for (size_t i = 0; i < regs_.size(); ++i) values_[i] = regs_[i].resetValue;
    cells_.clear();
}

uint32_t PlainRegisters::read(uint32_t off) { return value(off); }

uint32_t PlainRegisters::value(uint32_t off) const {
    for (size_t i = 0; i < regs_.size(); ++i)
        if (regs_[i].offset == off) return values_[i];
    auto it = cells_.find(off);
    return it == cells_.end() ? 0u : it->second;
}

void PlainRegisters::write(uint32_t off, uint32_t value) {
    for (size_t i = 0; i < regs_.size(); ++i)
        if (regs_[i].offset == off) {
            // Bits outside the mask become 0 and do not keep their reset value: with writable
            // 0x0F, writing 0xFF stores 0x0F.
            values_[i] = value & regs_[i].writable;
            return;
        }
    cells_[off] = value;
}

}  // namespace sim
