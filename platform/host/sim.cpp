// Clock, events, interrupt controller, bus and physical memory of the simulated chip, and
// the host side of the core operations the firmware calls.
#include "sim.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "peripherals.h"
#include "platform.h"

namespace sim {
namespace {

// ---- events --------------------------------------------------------------------------------
struct Event {
    Cycle when = kNever;
    EventFn fn = nullptr;
    void* arg = nullptr;
};
std::array<Event, kSlots> events;

void recomputeNext() {
    Cycle n = kNever;
    for (const Event& e : events) n = std::min(n, e.when);
    nextEvent = n;
}

// ---- reset hooks -----------------------------------------------------------------------------
std::vector<std::function<void()>>& resetHooks() {
    static std::vector<std::function<void()>> hooks;
    return hooks;
}

Costs costTable;
uint32_t lastReadAddr = 0;
uint32_t pollCost = 2;
Cycle pollWake = 0;  // the poll in progress wakes at this cycle, where its register changes

// ---- interrupt controller --------------------------------------------------------------------
constexpr uint32_t kIntBase = 0xBF881000u;
struct IntController final : Device {
    uint32_t intcon = 0, iptmr = 0;
    uint32_t ifs[2] = {0, 0}, iec[2] = {0, 0};
    uint32_t ipc[12] = {};
    bool coreIE = false;
    int level = 0;
    std::vector<int> active;  // vectors of the running handlers, innermost last
    std::array<VectorFn, 64> vectors{};
    std::vector<HandlerWatch> watchers;
    std::vector<std::function<void()>> enableWatchers;  // told when an enable changes

    uint32_t read(uint32_t addr) override {
        switch (addr - kIntBase) {
            case 0x00: return intcon;
            case 0x10: return active.empty() ? 0u : uint32_t(active.back()) | (uint32_t(level) << 8);
            case 0x20: return iptmr;
            case 0x30: syncFlags(); return ifs[0];
            case 0x40: syncFlags(); return ifs[1];
            case 0x60: return iec[0];
            case 0x70: return iec[1];
            default: {
                uint32_t off = addr - kIntBase;
                if (off >= 0x90 && off < 0x90 + 12 * 0x10) return ipc[(off - 0x90) / 0x10];
                return 0;
            }
        }
    }
    uint32_t peek(uint32_t addr) override { return read(addr); }
    void write(uint32_t addr, uint32_t v) override {
        uint32_t off = addr - kIntBase;
        const uint32_t iecBefore[2] = {iec[0], iec[1]};
        switch (off) {
            case 0x00: intcon = v; break;
            case 0x20: iptmr = v; break;
            case 0x30: ifs[0] = v; break;
            case 0x40: ifs[1] = v; break;
            case 0x60: iec[0] = v; break;
            case 0x70: iec[1] = v; break;
            default:
                if (off >= 0x90 && off < 0x90 + 12 * 0x10) ipc[(off - 0x90) / 0x10] = v;
                break;
        }
        if (iec[0] != iecBefore[0] || iec[1] != iecBefore[1])
            for (auto& w : enableWatchers) w();
        recompute();
    }
    void syncFlags();
    int priorityOf(int vector) const { return int((ipc[vector >> 2] >> (8 * (vector & 3) + 2)) & 7u); }
    void recompute() {
        irqReady = false;
        if (!coreIE || !(intcon & (1u << 12))) return;
        for (int w = 0; w < 2; ++w) {
            uint32_t pending = ifs[w] & iec[w];
            while (pending) {
                int bit = __builtin_ctz(pending);
                pending &= pending - 1;
                if (priorityOf(vectorOfIrq(w * 32 + bit)) > level) {
                    irqReady = true;
                    return;
                }
            }
        }
    }
    // The pending vector of highest priority above the current level (lowest vector wins a tie).
    int best() const {
        int bestVector = -1, bestPri = level;
        for (int w = 0; w < 2; ++w) {
            uint32_t pending = ifs[w] & iec[w];
            while (pending) {
                int bit = __builtin_ctz(pending);
                pending &= pending - 1;
                int v = vectorOfIrq(w * 32 + bit);
                int p = priorityOf(v);
                if (p > bestPri || (p == bestPri && p > level && v < bestVector)) {
                    bestPri = p;
                    bestVector = v;
                }
            }
        }
        return bestVector;
    }
};
IntController intc;
std::vector<std::function<void()>> flagSyncers;

void IntController::syncFlags() {
    for (auto& f : flagSyncers) f();
}

// ---- bus -------------------------------------------------------------------------------------
constexpr uint32_t kSfrBase = 0xBF800000u;
constexpr uint32_t kSfrEnd = 0xBF890000u;
constexpr uint32_t kBlockShift = 9;  // 512-byte blocks
std::array<Device*, ((kSfrEnd - kSfrBase) >> kBlockShift)> deviceTable{};

// Registers that have no CLR/SET/INV companions.
const std::vector<uint32_t>& plainRegisters() {
    static const std::vector<uint32_t> regs = [] {
        std::vector<uint32_t> r;
#define SFR(name, addr)
#define SFR_PLAIN(name, addr) r.push_back(addr);
#include "platform/sfr_map.h"
#undef SFR
#undef SFR_PLAIN
        return r;
    }();
    return regs;
}
bool isPlain(uint32_t addr) {
    const auto& p = plainRegisters();
    return std::find(p.begin(), p.end(), addr) != p.end();
}

// Registers nothing models keep what was written.
struct PlainMemory final : Device {
    std::map<uint32_t, uint32_t> cells;
    uint32_t read(uint32_t addr) override {
        auto it = cells.find(addr);
        return it == cells.end() ? 0u : it->second;
    }
    void write(uint32_t addr, uint32_t v) override { cells[addr] = v; }
};
PlainMemory plainMemory;

Device* deviceAt(uint32_t addr) {
    if (addr < kSfrBase || addr >= kSfrEnd) return &plainMemory;
    Device* d = deviceTable[(addr - kSfrBase) >> kBlockShift];
    return d ? d : &plainMemory;
}

// ---- physical memory -------------------------------------------------------------------------
// Host objects get chip-like physical addresses in 4 KB pages, handed out in runs of
// consecutive pages so that a block that crosses a page stays contiguous.
constexpr uint32_t kPage = 4096;
constexpr uint32_t kRun = 16;
constexpr uint32_t kPhysRamBase = 0x00001000u;  // keep 0 free: a null pointer stays 0
std::map<uintptr_t, uint32_t> hostToPhysPage;   // host page -> phys page
std::vector<uintptr_t> physPageToHost;          // phys page index -> host page

}  // namespace

// ---- clock and events ------------------------------------------------------------------------
void schedule(Slot slot, Cycle when, EventFn fn, void* arg) {
    events[slot] = {when, fn, arg};
    if (when < nextEvent)
        nextEvent = when;
    else
        recomputeNext();
}

void cancel(Slot slot) {
    events[slot].when = kNever;
    recomputeNext();
}

Cycle eventTime = 0;
bool chipEventRan = false;

void service() {
    while (now >= nextEvent) {
        int slot = 0;
        for (int i = 1; i < kSlots; ++i)
            if (events[i].when < events[slot].when) slot = i;
        Event e = events[slot];
        events[slot].when = kNever;
        recomputeNext();
        eventTime = e.when;
        if (slot != kSlotUser) chipEventRan = true;
        e.fn(e.arg);
    }
    if (irqReady) dispatch();
}

void advanceThroughEvents(uint64_t remaining) {
    for (;;) {
        if (irqReady) dispatch();
        if (now + remaining < nextEvent) {
            now += remaining;
            return;
        }
        remaining -= nextEvent > now ? nextEvent - now : 0;
        if (nextEvent > now) now = nextEvent;
        service();
    }
}

void dispatch() {
    while (irqReady) {
        int v = intc.best();
        if (v < 0) {
            irqReady = false;
            return;
        }
        VectorFn fn = intc.vectors[size_t(v)];
        if (!fn) throw ChipHalted("interrupt vector " + std::to_string(v) + " has no handler");
        int savedLevel = intc.level;
        intc.level = intc.priorityOf(v);
        intc.active.push_back(v);
        intc.recompute();
        for (auto& w : intc.watchers) w(v, true, now);
        advance(costTable.interruptEntry);
        fn();
        for (auto& w : intc.watchers) w(v, false, now);
        intc.active.pop_back();
        intc.level = savedLevel;
        intc.recompute();
    }
}

// Runs to the next event of the chip. An observer's event (the live window's) is run on
// the way without waking the waiting program, so that watching a run does not change it.
// (A button or the socket changed by the window wakes nothing either: no pin of theirs
// raises an interrupt, and the program reads them in time.)
void idle() {
    for (;;) {
        if (irqReady) {
            dispatch();
            return;
        }
        if (nextEvent == kNever) throw std::logic_error("idle wait with nothing scheduled: it would never end");
        if (nextEvent > now) now = nextEvent;
        chipEventRan = false;
        service();
        if (chipEventRan) return;
    }
}

void stopAt(Cycle when) {
    schedule(
        kSlotStop, when, [](void*) { throw StopRun{}; }, nullptr);
}

std::vector<std::function<void(uint32_t)>>& pbWatchers() {
    static std::vector<std::function<void(uint32_t)>> w;
    return w;
}
void setPbDiv(uint32_t div) {
    if (div == pbDivider) return;
    uint32_t old = pbDivider;
    pbDivider = div;
    for (auto& w : pbWatchers()) w(old);
}

// ---- interrupt controller API ----------------------------------------------------------------
void raiseIrq(int irq) {
    intc.ifs[irq >> 5] |= 1u << (irq & 31);
    if (intc.iec[irq >> 5] & (1u << (irq & 31))) intc.recompute();
}
void setIrqFlagQuietly(int irq) { intc.ifs[irq >> 5] |= 1u << (irq & 31); }
bool irqFlag(int irq) { return intc.ifs[irq >> 5] & (1u << (irq & 31)); }
bool irqEnabled(int irq) { return intc.iec[irq >> 5] & (1u << (irq & 31)); }
int vectorOfIrq(int irq) {
    if (irq < 23) return irq;
    if (irq <= 25) return 23;
    return 63;
}
int vectorPriority(int vector) { return intc.priorityOf(vector); }
int currentLevel() { return intc.level; }
bool coreInterruptsEnabled() { return intc.coreIE; }
int activeVector() { return intc.active.empty() ? -1 : intc.active.back(); }
void setVector(int vector, VectorFn fn) { intc.vectors[size_t(vector)] = fn; }
void watchHandlers(HandlerWatch fn) { intc.watchers.push_back(std::move(fn)); }
void watchInterruptRegisters(std::function<void()> fn) { intc.enableWatchers.push_back(std::move(fn)); }
void addFlagSyncer(std::function<void()> fn) { flagSyncers.push_back(std::move(fn)); }

// ---- bus API ---------------------------------------------------------------------------------
void mapDevice(uint32_t first, uint32_t last, Device* dev) {
    for (uint32_t a = first; a <= last; a += 1u << kBlockShift) deviceTable[(a - kSfrBase) >> kBlockShift] = dev;
}

static void busWriteResolved(uint32_t addr, uint32_t value) {
    uint32_t op = addr & 0xCu;
    if (op == 0) {
        deviceAt(addr)->write(addr, value);
        return;
    }
    uint32_t base = addr - op;
    if (isPlain(base)) return;  // no companions: a reserved address
    Device* d = deviceAt(base);
    uint32_t old = d->peek(base);
    uint32_t v = op == 4 ? (old & ~value) : op == 8 ? (old | value) : (old ^ value);
    d->write(base, v);
}

uint32_t busRead(uint32_t addr) { return deviceAt(addr)->read(addr); }
void busWrite(uint32_t addr, uint32_t value) { busWriteResolved(addr, value); }

Costs& costs() { return costTable; }

ChargedFunction charged[kMaxCharged];
size_t chargedCount = 0;

void chargeFunction(const void* fn, uint32_t cycles) {
    for (size_t i = 0; i < chargedCount; ++i)
        if (charged[i].fn == fn) {
            charged[i].cycles = cycles;
            return;
        }
    if (chargedCount == kMaxCharged) throw std::logic_error("too many charged functions");
    charged[chargedCount++] = {fn, cycles};
}

// ---- physical memory -------------------------------------------------------------------------
uint32_t physOf(const volatile void* p) {
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    if (a == 0) return 0;
    if (a >= kSfrBase && a < kSfrEnd) return uint32_t(a) & 0x1FFFFFFFu;  // &REG of a register
    uintptr_t page = a / kPage;
    static uintptr_t lastHost = 0;
    static uint32_t lastPhys = 0;
    if (page == lastHost && lastHost) return kPhysRamBase + lastPhys * kPage + uint32_t(a % kPage);
    auto it = hostToPhysPage.find(page);
    if (it == hostToPhysPage.end()) {
        uint32_t first = uint32_t(physPageToHost.size());
        for (uint32_t i = 0; i < kRun; ++i) {
            if (hostToPhysPage.count(page + i)) break;
            hostToPhysPage[page + i] = first + i;
            physPageToHost.push_back(page + i);
        }
        it = hostToPhysPage.find(page);
    }
    lastHost = page;
    lastPhys = it->second;
    return kPhysRamBase + it->second * kPage + uint32_t(a % kPage);
}

void* hostOf(uint32_t phys, uint32_t bytes) {
    if (phys < kPhysRamBase) return nullptr;
    uint32_t index = (phys - kPhysRamBase) / kPage;
    if (index >= physPageToHost.size()) return nullptr;
    uint32_t offset = (phys - kPhysRamBase) % kPage;
    if (offset + bytes > kPage) {
        uint32_t last = (phys + bytes - 1 - kPhysRamBase) / kPage;
        if (last >= physPageToHost.size() || physPageToHost[last] != physPageToHost[index] + (last - index))
            return nullptr;
    }
    return reinterpret_cast<void*>(physPageToHost[index] * kPage + offset);
}

// ---- reset -----------------------------------------------------------------------------------
void onReset(std::function<void()> fn) { resetHooks().push_back(std::move(fn)); }

extern "C" const uint32_t devcfg1 __attribute__((weak));
extern "C" void T2Interrupt() __attribute__((weak));
extern "C" void T3Interrupt() __attribute__((weak));

void reset() {
    // The vector table of the image: Timer2 at 8, Timer3 at 12, where the program has them.
    mapDevice(kIntBase, kIntBase + 0x1FF, &intc);
    intc.vectors.fill(nullptr);
    setVector(8, T2Interrupt);
    setVector(12, T3Interrupt);
    now = 0;
    for (Event& e : events) e.when = kNever;
    nextEvent = kNever;
    intc.intcon = intc.iptmr = 0;
    intc.ifs[0] = intc.ifs[1] = intc.iec[0] = intc.iec[1] = 0;
    std::fill(std::begin(intc.ipc), std::end(intc.ipc), 0u);
    intc.coreIE = false;
    intc.level = 0;
    intc.active.clear();
    irqReady = false;
    lastReadAddr = 0;
    // Configuration word 1, bits 13:12, sets the peripheral bus divider at reset; an
    // image without the word reads the erased value (divide by 8).
    uint32_t cfg1 = &devcfg1 ? devcfg1 : 0xFFFFFFFFu;
    pbDivider = 1u << ((cfg1 >> 12) & 3u);
    plainMemory.cells.clear();
    (void)chip();  // the peripherals exist before their reset hooks run
    for (auto& h : resetHooks()) h();
}

}  // namespace sim

// ---- the firmware's side -------------------------------------------------------------------------
namespace platform {

uint32_t sfrRead(uint32_t addr) {
    sim::Device* dev = sim::deviceAt(addr);
    uint32_t v = dev->read(addr);
    // A register read over and over (a polling loop) is charged more each time, up to a
    // cap, so that long waits do not cost a host call per few cycles; a read at the cycle
    // the register was due to change is the loop seeing the change, charged as one access.
    if (addr == sim::lastReadAddr && !(sim::pollWake && sim::now >= sim::pollWake)) {
        sim::pollCost = std::min(sim::pollCost * 2, sim::costTable.pollCap);
    } else {
        sim::lastReadAddr = addr;
        sim::pollCost = sim::costTable.sfrAccess;
    }
    sim::pollWake = 0;
    // A register known not to change before some cycle: a loop polling it spins until then
    // (up to the cap) and sees the change when it comes.
    sim::Cycle settles = dev->stableUntil(addr);
    if (settles > sim::now) {
        sim::pollCost = uint32_t(std::min<sim::Cycle>(settles - sim::now, sim::costTable.pollCap));
        if (settles - sim::now <= sim::costTable.pollCap) sim::pollWake = settles;
    }
    sim::advance(sim::pollCost);
    return v;
}

void sfrWrite(uint32_t addr, uint32_t value) {
    sim::lastReadAddr = 0;
    sim::busWriteResolved(addr, value);
    sim::advance(sim::costTable.sfrAccess);
}

uint32_t hostPhysAddr(const volatile void* p) { return sim::physOf(p); }

void hostIdle() {
    sim::lastReadAddr = 0;
    sim::idle();
}

uint32_t hostDisableInterrupts() {
    uint32_t was = sim::intc.coreIE ? 1u : 0u;
    sim::intc.coreIE = false;
    sim::intc.recompute();
    sim::advance(sim::costTable.sfrAccess);
    return was;
}

void hostRestoreInterrupts(uint32_t status) {
    sim::intc.coreIE = (status & 1u) != 0;
    sim::intc.recompute();
    sim::advance(sim::costTable.sfrAccess);
}

void hostEnableInterrupts() { hostRestoreInterrupts(1u); }

void hostSetKseg0Cacheable() { sim::advance(sim::costTable.sfrAccess); }

void hostExceptionHalt(unsigned int cause, unsigned int status) {
    static const char* const names[32] = {"interrupt",
                                          "TLB modified",
                                          "TLB load",
                                          "TLB store",
                                          "address error on load or fetch",
                                          "address error on store",
                                          "bus error on fetch",
                                          "bus error on data",
                                          "system call",
                                          "breakpoint",
                                          "reserved instruction",
                                          "coprocessor unusable",
                                          "arithmetic overflow",
                                          "trap (division by zero)"};
    unsigned int code = (cause >> 2) & 31u;
    const char* name = code < 32 && names[code] ? names[code] : "unknown exception";
    char msg[160];
    std::snprintf(msg, sizeof msg, "general exception: %s (Cause 0x%08X, Status 0x%08X) at %.6f s", name, cause, status,
                  sim::secondsFromCycles(sim::now));
    throw sim::ChipHalted(msg);
}

}  // namespace platform

// ---- cost of computation ---------------------------------------------------------------------------
// The firmware modules are compiled with -finstrument-functions: each call of a firmware
// function is charged a few cycles, so that drawing and arithmetic take virtual time.
extern "C" {
__attribute__((no_instrument_function)) void __cyg_profile_func_enter(void* fn, void*) {
    uint32_t cycles = sim::costTable.functionCall;
    for (size_t i = 0; i < sim::chargedCount; ++i)
        if (sim::charged[i].fn == fn) cycles += sim::charged[i].cycles;
    sim::advance(cycles);
}
__attribute__((no_instrument_function)) void __cyg_profile_func_exit(void*, void*) {}
}
