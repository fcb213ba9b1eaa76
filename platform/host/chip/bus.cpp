/*
 * Handles the register accesses the header's inline paths pass on. Each reduces to a whole word at
 * a register's base: loads fetch it and shift down their lanes, stores merge into the old word or
 * apply a companion's operation. The word goes to the device mapped over that block, or else to a
 * sparse map of cells.
 */
#include "chip/bus.h"

#include <stdexcept>

namespace sim {

void Device::modify(uint32_t offset, uint32_t op, uint32_t bits) {
    const uint32_t old = peek(offset);
    write(offset, op == 4 ? old & ~bits : op == 8 ? old | bits : old ^ bits);
}

void Bus::map(uint32_t phys, uint32_t bytes, Device& dev) {
    if (phys < kSfrBase || phys + bytes > kSfrBase + kSfrSize || phys % kBlock || bytes % kBlock)
        throw std::logic_error("a device mapped outside the register space or off a block");
    // Each block keeps phys as its base, so a device spanning several blocks sees one continuous
    // range of offsets.
    for (uint32_t a = phys; a < phys + bytes; a += kBlock) table_[(a - kSfrBase) / kBlock] = {&dev, phys};
}

void Bus::markPlain(uint32_t phys) { plain_[(phys - kSfrBase) / 16] = true; }

uint32_t Bus::cell(uint32_t phys) const {
    auto it = cells_.find(phys & ~3u);
    return it == cells_.end() ? 0u : it->second;
}

namespace {
uint32_t lanes(uint32_t phys, unsigned size) {
    uint32_t mask = size >= 4 ? 0xFFFFFFFFu : size == 2 ? 0xFFFFu : 0xFFu;
    // Two bytes at +2 give 0xFFFF0000.
    return mask << (8 * (phys & 3u));
}
}  // namespace

uint32_t Bus::readSized(uint32_t phys, unsigned size, bool peek) {
    uint32_t word = 0;
    if (!(phys & 0xCu)) {  // companions and reserved addresses read as 0
        uint32_t reg = phys & ~3u;
        const Entry& e = at(reg);
        word = !e.dev ? cell(reg) : peek ? e.dev->peek(reg - e.base) : e.dev->read(reg - e.base);
    }
    return size >= 4 ? word : (word & lanes(phys, size)) >> (8 * (phys & 3u));
}

void Bus::writeSized(uint32_t phys, uint32_t value, unsigned size) {
    const uint32_t mask = lanes(phys, size);
    const uint32_t v = size >= 4 ? value : (value << (8 * (phys & 3u))) & mask;
    const uint32_t op = phys & 0xCu, reg = phys & ~0xFu;  // a companion acts on the register at +0
    if (op && isPlain(reg)) return;                       // a reserved address
    const Entry& e = at(reg);
    // Bytes outside the stored lanes are zero in v, so clear, set and invert leave them alone.
    if (op && e.dev) return e.dev->modify(reg - e.base, op, v);
    // Looks through peek, where a device can leave out the side effects of a read.
    auto old = [&] { return e.dev ? e.dev->peek(reg - e.base) : cell(reg); };
    uint32_t word;
    if (op == 0)
        word = mask == 0xFFFFFFFFu ? v : (old() & ~mask) | v;
    else if (op == 4)
        word = old() & ~v;
    else if (op == 8)
        word = old() | v;
    else
        word = old() ^ v;
    if (e.dev)
        e.dev->write(reg - e.base, word);
    else
        cells_[reg] = word;
}

}  // namespace sim
