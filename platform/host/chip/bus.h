// The chip's register space as an address map onto devices, at physical addresses.
//
// A device answers for one or more 512-byte blocks and decodes offsets from the base it is
// mapped at. It sees word registers only: the map resolves the access size and the
// CLR/SET/INV companions (+4, +8, +C) itself. A byte or halfword store acts on its lanes
// only (the other bytes keep what `peek` gives); a companion store applies its operation
// to the stored lanes. A load of any size reads the word and takes its lanes. Addresses no
// device answers for are plain cells, each keeping what was last stored in it.
#pragma once
#include <array>
#include <cstdint>
#include <map>

#include "chip/clock.h"

namespace sim {

struct Device {
    virtual ~Device() = default;
    virtual void reset() = 0;
    // The word register at `offset` (a multiple of 4) from the device's base.
    virtual uint32_t read(uint32_t offset) = 0;
    virtual void write(uint32_t offset, uint32_t value) = 0;
    // The value without the side effects of a read (a debugger's look, a read-modify-write).
    virtual uint32_t peek(uint32_t offset) { return read(offset); }
    // A word store to a companion of the register at `offset`: `op` 4 clears the bits of
    // `bits`, 8 sets them, 12 inverts them. By default the register as `peek` gives it,
    // changed and written back; a device may do the same in fewer steps.
    virtual void modify(uint32_t offset, uint32_t op, uint32_t bits);
    // A cycle before which the register cannot change (0: not known). A polling loop on it
    // may then wake at that cycle instead of overshooting it.
    virtual Cycle stableUntil(uint32_t) { return 0; }
};

// Where a device raises its interrupt events (the chip: flag, request, DMA start events).
struct InterruptSink {
    virtual void interrupt(int irq) = 0;

protected:
    ~InterruptSink() = default;
};

class Bus {
public:
    static constexpr uint32_t kSfrBase = 0x1F800000u;  // physical address of the register space
    static constexpr uint32_t kSfrSize = 0x00100000u;
    static constexpr uint32_t kBlock = 512;

    // `dev` answers for [phys, phys + bytes), with offsets from `phys`.
    void map(uint32_t phys, uint32_t bytes, Device& dev);
    // Registers without CLR/SET/INV companions (buffers, keys, pointers): a store to +4..+C
    // of one is to a reserved address and does nothing.
    void markPlain(uint32_t phys);
    void clearCells() { cells_.clear(); }

    // Accesses of `size` 1, 2 or 4 bytes at physical `phys` (aligned to its size).
    uint32_t read(uint32_t phys, unsigned size = 4) {
        if (size == 4 && !(phys & 0xCu)) {
            const Entry& e = at(phys);
            return e.dev ? e.dev->read(phys - e.base) : cell(phys);
        }
        return readSized(phys, size, false);
    }
    void write(uint32_t phys, uint32_t value, unsigned size = 4) {
        if (size == 4) {
            const Entry& e = at(phys);
            if (e.dev && !(phys & 0xCu)) return e.dev->write(phys - e.base, value);
            if (e.dev && !isPlain(phys & ~0xFu)) return e.dev->modify((phys & ~0xFu) - e.base, phys & 0xCu, value);
        }
        writeSized(phys, value, size);
    }
    uint32_t peek(uint32_t phys, unsigned size = 4) { return readSized(phys, size, true); }
    Cycle stableUntil(uint32_t phys) {
        const Entry& e = at(phys);
        return e.dev ? e.dev->stableUntil((phys & ~3u) - e.base) : 0;
    }

    struct Entry {
        Device* dev;
        uint32_t base;
    };
    const Entry& at(uint32_t phys) const {
        static constexpr Entry kNone{nullptr, 0};
        const uint32_t i = (phys - kSfrBase) / kBlock;
        return i < table_.size() ? table_[i] : kNone;
    }

private:
    uint32_t readSized(uint32_t phys, unsigned size, bool peek);
    void writeSized(uint32_t phys, uint32_t value, unsigned size);
    uint32_t cell(uint32_t phys) const;
    bool isPlain(uint32_t reg) const { return plain_[((reg - kSfrBase) / 16) % plain_.size()]; }
    std::array<Entry, kSfrSize / kBlock> table_{};
    std::array<bool, kSfrSize / 16> plain_{};
    std::map<uint32_t, uint32_t> cells_;
};

}  // namespace sim
