// The simulated chip's peripherals: timers, output compares, SPI channels, DMA, ports and
// the system registers. Board parts connect to them through the listeners below.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "sim.h"

namespace sim {

class OutputCompare;
class Spi;

// Timer1, Timer2 or Timer3. The count is derived from the clock; a period event is only
// scheduled while something needs it (its interrupt enabled, a pulse-mode output compare).
class Timer final : public Device {
public:
    Timer(int number, uint32_t base, int irq, Slot slot);
    uint32_t read(uint32_t addr) override;
    void write(uint32_t addr, uint32_t value) override;
    uint32_t peek(uint32_t addr) override;

    bool on() const { return (con_ & 0x8000u) != 0; }
    uint32_t period() const { return pr_; }
    Cycle tickCycles() const;  // CPU cycles per count
    Cycle periodCycles() const { return tickCycles() * (Cycle(pr_) + 1); }
    uint32_t countAt(Cycle t) const;
    Cycle periodStartAtOrBefore(Cycle t) const;  // the last rollover at or before t
    Cycle nextRolloverAfter(Cycle t) const;      // the first rollover after t (kNever when off)
    void attach(OutputCompare* oc) { ocs_.push_back(oc); }
    void reschedule();
    void syncFlag();  // folds rollovers since the last look into the flag
    void busDividerChanged(uint32_t oldDiv);
    void reset();

private:
    void rebase();
    static void onPeriod(void* self);
    uint32_t prescale() const;

    int number_;
    uint32_t base_;
    int irq_;
    Slot slot_;
    uint32_t con_ = 0, pr_ = 0xFFFF, held_ = 0;
    Cycle start_ = 0;       // cycle at which the count was 0 (while on)
    Cycle flagSynced_ = 0;  // rollovers up to here are in the flag
    Cycle nextFlagAt_ = 0;  // no rollover to fold in before this
    std::vector<OutputCompare*> ocs_;
};

// Output compare 1..3: PWM mode (OC1, OC2 for audio) and continuous-pulse mode (OC3, sync).
class OutputCompare final : public Device {
public:
    OutputCompare(int number, uint32_t base);
    uint32_t read(uint32_t addr) override;
    void write(uint32_t addr, uint32_t value) override;

    int number() const { return number_; }
    uint32_t mode() const { return con_ & 7u; }
    bool on() const { return (con_ & 0x8000u) != 0; }
    bool pulseMode() const { return on() && mode() == 5; }
    uint32_t r() const { return r_; }
    uint32_t rs() const { return rs_; }
    Timer& timer() const;
    bool level() const { return level_; }

    // Emits every output edge before t (continuous-pulse mode).
    void catchUp(Cycle t);
    // The first rising edge at or after t under the current settings, or kNever.
    Cycle nextRiseAfter(Cycle t) const;

    // Listeners: output edges (time, new level); register writes (register offset, value, time).
    std::vector<std::function<void(Cycle, bool)>> edgeListeners;
    std::vector<std::function<void(uint32_t, uint32_t, Cycle)>> writeListeners;
    Spi* frameSyncInput = nullptr;  // told when its settings change the next rising edge
    void reset();

private:
    Cycle nextEdgeAtOrAfter(Cycle t, bool& rising) const;
    int number_;
    uint32_t base_;
    uint32_t con_ = 0, r_ = 0, rs_ = 0;
    bool level_ = false;
    Cycle cursor_ = 0;
};

// SPI channel 1 or 2. Framed mode with an external frame sync (SPI1 for video): words wait
// in the transmit buffer until the sync input rises, then shift back to back while the
// buffer is refilled. Otherwise a plain master exchanging words with the attached device.
class Spi final : public Device {
public:
    Spi(uint32_t base, int txIrq, Slot slot);
    uint32_t read(uint32_t addr) override;
    void write(uint32_t addr, uint32_t value) override;
    uint32_t peek(uint32_t addr) override;
    Cycle stableUntil(uint32_t addr) override;  // the status of an exchange in flight

    uint32_t con() const { return con_; }
    bool on() const { return (con_ & 0x8000u) != 0; }
    int wordBits() const { return (con_ & (1u << 11)) ? 32 : (con_ & (1u << 10)) ? 16 : 8; }
    Cycle bitCycles() const;  // CPU cycles per bit at the programmed rate
    void frameSyncChanged();  // the sync source's settings changed
    void reset();

    // Wiring set up by the board.
    OutputCompare* frameSync = nullptr;                       // the pin driving the frame-sync input
    std::function<bool()> frameSyncPinDigital;                // false while the pin is in analog mode
    std::function<uint32_t(uint32_t mosi, int bits)> device;  // the slave on a plain master
    // Every word shifted out: (time of its first bit, cycles per bit, bits, word).
    std::vector<std::function<void(Cycle, Cycle, int, uint32_t)>> wordListeners;

private:
    bool framedExternalSync() const { return (con_ & 0xC0000000u) == 0xC0000000u; }
    void startBurstAt(Cycle t);
    static void onBurst(void* self);
    void runBurst(Cycle t);
    void settle();  // completes a plain exchange whose time has come
    void startExchange(Cycle t);

    uint32_t base_;
    int txIrq_;
    Slot slot_;
    uint32_t con_ = 0, brg_ = 0, statSticky_ = 0;
    bool txFull_ = false;
    uint32_t txb_ = 0;
    bool burstPending_ = false, inBurst_ = false;
    Cycle busyUntil_ = 0;
    // plain exchange
    bool exchanging_ = false;
    uint32_t rxShift_ = 0;
    bool rxFull_ = false;
    uint32_t rxb_ = 0;
};

// DMA controller with channels 0..3, started by interrupt events.
class Dma final : public Device {
public:
    Dma();
    uint32_t read(uint32_t addr) override;
    void write(uint32_t addr, uint32_t value) override;
    void event(int irq);  // an interrupt event that may start cell transfers
    void reset();

private:
    struct Channel {
        uint32_t con = 0, econ = 0, intr = 0, ssa = 0, dsa = 0, ssiz = 0, dsiz = 0, csiz = 0;
        uint32_t sptr = 0, dptr = 0, moved = 0, dat = 0;
    };
    void transferCell(int n);
    void blockDone(int n);
    uint32_t dmacon_ = 0;
    Channel ch_[4];
};

// Ports A to G. Inputs come from the board; outputs are the latches where TRIS is 0.
class Ports final : public Device {
public:
    Ports();
    uint32_t read(uint32_t addr) override;
    void write(uint32_t addr, uint32_t value) override;
    uint32_t peek(uint32_t addr) override;
    void reset();

    uint32_t tris(int port) const { return tris_[port]; }
    uint32_t lat(int port) const { return lat_[port]; }
    uint32_t outputs(int port) const { return lat_[port] & ~tris_[port]; }

    // Board wiring: the level the board drives on each port's pins at a time.
    std::function<uint32_t(int port, Cycle t)> inputs;
    // Told when a port's driven outputs or directions change: (port, old outputs, new outputs, time).
    std::vector<std::function<void(int, uint32_t, uint32_t, Cycle)>> outputListeners;

private:
    uint32_t tris_[7], lat_[7], odc_[7];
};

// Oscillator (the bus divider behind the system key), debug port, flash and bus matrix,
// analog pin configuration.
class SystemRegs final : public Device {
public:
    uint32_t read(uint32_t addr) override;
    void write(uint32_t addr, uint32_t value) override;
    void reset();
    bool pinDigital(int an) const { return (ad1pcfg_ >> an) & 1u; }
    uint32_t checon() const { return checon_; }
    uint32_t bmxcon() const { return bmxcon_; }
    uint32_t ddpcon() const { return ddpcon_; }

private:
    uint32_t osccon_ = 0, ddpcon_ = 0, checon_ = 0, bmxcon_ = 0, ad1pcfg_ = 0, other_ = 0;
    int keyStep_ = 0;  // 2 after the two unlock words
};

// The chip's peripherals, created once.
struct Peripherals {
    Timer t1, t2, t3;
    OutputCompare oc1, oc2, oc3;
    Spi spi1, spi2;
    Dma dma;
    Ports ports;
    SystemRegs system;
    Peripherals();
};
Peripherals& chip();

// Port indices.
enum Port : int { kPortA, kPortB, kPortC, kPortD, kPortE, kPortF, kPortG };

}  // namespace sim
