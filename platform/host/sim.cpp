// The host core, its costs, the host's memory as physical memory, and the host side of the
// core operations the firmware calls.
#include "sim.h"

#include <sys/mman.h>
#include <ucontext.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

#include "platform.h"

namespace sim {
namespace {

// ---- physical memory -------------------------------------------------------------------------
// Host objects get chip-like physical addresses in 4 KB pages, handed out in runs of
// consecutive pages so that a block that crosses a page stays contiguous.
constexpr uint32_t kPage = 4096;
constexpr uint32_t kRun = 16;
constexpr uint32_t kPhysRamBase = 0x00001000u;  // keep 0 free: a null pointer stays 0
std::map<uintptr_t, uint32_t> hostToPhysPage;   // host page -> phys page
std::vector<uintptr_t> physPageToHost;          // phys page index -> host page

class HostMemory final : public Memory {
public:
    uint8_t* at(uint32_t phys, uint32_t bytes) override { return static_cast<uint8_t*>(hostOf(phys, bytes)); }
};
HostMemory hostMemory;

}  // namespace

SpiRegisters& spi2Registers = theChip.spi2;
TimerRegisters& timer1Registers = theChip.t1;
TimerRegisters& timer2Registers = theChip.t2;
TimerRegisters& timer3Registers = theChip.t3;
PortRegisters& portRegisters = theChip.ports;
CompareRegisters& oc1Registers = theChip.oc1;
CompareRegisters& oc2Registers = theChip.oc2;
CompareRegisters& oc3Registers = theChip.oc3;
InterruptRegisters& interruptRegisters = theChip.intc;

constinit HostCore theHostCore;

// ---- the host core -----------------------------------------------------------------------------
extern "C" void T2Interrupt() __attribute__((weak));
extern "C" void T3Interrupt() __attribute__((weak));

void HostCore::reset() {
    request_ = {};
    ie_ = false;
    level_ = 0;
    irqReady = false;
    limitsChanged();
    // The vector table of the image: Timer2 and Timer3, where the program has them.
    std::fill(std::begin(vectors_), std::end(vectors_), nullptr);
    bind(kVectorTimer2, T2Interrupt);
    bind(kVectorTimer3, T3Interrupt);
}

namespace {
[[noreturn]] __attribute__((noinline, cold)) void noHandler(int vector) {
    throw ChipHalted("interrupt vector " + std::to_string(vector) + " has no handler");
}
}  // namespace

void HostCore::take() {
    const int v = request_.vector;
    const VectorFn fn = vectors_[size_t(v)];
    if (!fn) noHandler(v);
    const int savedLevel = level_;
    level_ = request_.level;
    irqReady = false;  // update(): the request is not above its own level
    limitsChanged();
    tellHandler(v, true, now);
    advance(costTable.interruptEntry);
    fn();
    tellHandler(v, false, now);
    level_ = savedLevel;
    update();
}

// take() where irqReady was never set for the request: it is false, and the charge limit
// the next event, already.
void HostCore::takeNow() {
    HostCore& h = theHostCore;
    const int v = h.request_.vector;
    const VectorFn fn = h.vectors_[size_t(v)];
    if (!fn) noHandler(v);
    const int savedLevel = h.level_;
    h.level_ = h.request_.level;
    tellHandler(v, true, now);
    advance(costTable.interruptEntry);
    fn();
    tellHandler(v, false, now);
    h.level_ = savedLevel;
    // update(): a request now above the level is ready. One that is not was not ready inside
    // the handler either (its level is above this one): irqReady is false, and the charge
    // limit the next event, already.
    if (h.ie_ && h.request_.level > savedLevel) {
        irqReady = true;
        limitsChanged();
        while (irqReady) h.take();
    }
    tookInterrupt = true;
}

void dispatch() {
    while (irqReady) theHostCore.take();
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
        runDueEvents();
        if (tookInterrupt) continue;  // (as below: a stop its handler asked for is the next event's)
        if (stopRequested) leaveFirmware();
        if (irqReady) dispatch();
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
        bool chipEvent = runDueEvents();
        if (tookInterrupt) return;  // (a chip event's handler, taken as below)
        if (stopRequested) leaveFirmware();
        if (irqReady) dispatch();
        if (chipEvent) return;
    }
}

Costs& costs() { return costTable; }

// ---- the firmware's own stack ----------------------------------------------------------------
// The firmware runs on a stack of its own, entered once per run and left once. Host code
// runs on it too (events, listeners, the live window), so it is a roomy one; its pages are
// only taken as they are touched.
namespace {
constexpr size_t kFirmwareStack = size_t(8) << 20;

struct FirmwareRun {
    ucontext_t caller{}, firmware{};
    void* stack = nullptr;
    const std::function<void()>* body = nullptr;
    std::exception_ptr error;
    bool returned = false;
    // The address sanitizer is told of each switch between the two stacks.
    void* callerFakeStack = nullptr;
    const void* callerBottom = nullptr;
    size_t callerSize = 0;
};
FirmwareRun* running = nullptr;

#if defined(__SANITIZE_ADDRESS__)
extern "C" void __sanitizer_start_switch_fiber(void** fakeStackSave, const void* bottom, size_t size);
extern "C" void __sanitizer_finish_switch_fiber(void* fakeStackSave, const void** bottomOld, size_t* sizeOld);
#else
void __sanitizer_start_switch_fiber(void**, const void*, size_t) {}
void __sanitizer_finish_switch_fiber(void*, const void**, size_t*) {}
#endif

[[noreturn]] void leaveStack(FirmwareRun& r) {
    __sanitizer_start_switch_fiber(nullptr, r.callerBottom, r.callerSize);  // this stack ends here
    setcontext(&r.caller);
    std::abort();
}

void firmwareEntry() {
    FirmwareRun& r = *running;
    __sanitizer_finish_switch_fiber(nullptr, &r.callerBottom, &r.callerSize);
    try {
        (*r.body)();
        r.returned = true;
    } catch (...) {
        r.error = std::current_exception();  // thrown by the body itself (a test's)
    }
    leaveStack(r);
}
}  // namespace

RunEnd runFirmware(const std::function<void()>& body) {
    if (running) throw std::logic_error("the firmware is already running");
    FirmwareRun r;
    r.body = &body;
    r.stack = mmap(nullptr, kFirmwareStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (r.stack == MAP_FAILED) throw std::runtime_error("no memory for the firmware's stack");
    mprotect(r.stack, 4096, PROT_NONE);  // an overflow faults instead of running into other memory
    getcontext(&r.firmware);
    r.firmware.uc_stack.ss_sp = r.stack;
    r.firmware.uc_stack.ss_size = kFirmwareStack;
    r.firmware.uc_link = nullptr;
    makecontext(&r.firmware, firmwareEntry, 0);
    running = &r;
    // getcontext returns a second time when the firmware's stack is left (setcontext).
    volatile bool entered = false;
    getcontext(&r.caller);
    if (!entered) {
        entered = true;
        __sanitizer_start_switch_fiber(&r.callerFakeStack, r.stack, kFirmwareStack);
        setcontext(&r.firmware);
    }
    __sanitizer_finish_switch_fiber(r.callerFakeStack, nullptr, nullptr);
    running = nullptr;
    munmap(r.stack, kFirmwareStack);
    if (r.error) std::rethrow_exception(r.error);
    return r.returned ? RunEnd::kReturned : RunEnd::kStopped;
}

void leaveFirmware(std::exception_ptr error) {
    if (!running) {
        if (error) std::rethrow_exception(error);
        return;
    }
    running->error = std::move(error);
    leaveStack(*running);
}

ChargedFunction charged[kMaxCharged];
size_t chargedCount = 0;
const void* chargeSlotFn[kChargeSlots];
uint32_t chargeSlotCycles[kChargeSlots];
uintptr_t chargeKey = 0x9E3779B97F4A7C15u;

namespace {
// The slots made again from the list, under the first key (from a fixed sequence) that gives
// every charged function a slot of its own.
void placeChargedFunctions() {
    uint64_t next = 0x9E3779B97F4A7C15u;
    for (int tries = 0; tries < 1000; ++tries) {
        std::fill(std::begin(chargeSlotFn), std::end(chargeSlotFn), nullptr);
        std::fill(std::begin(chargeSlotCycles), std::end(chargeSlotCycles), 0u);
        chargeKey = uintptr_t(next) | 1u;
        bool apart = true;
        for (size_t i = 0; i < chargedCount && apart; ++i) {
            const size_t slot = chargeSlotOf(charged[i].fn);
            apart = chargeSlotFn[slot] == nullptr;
            chargeSlotFn[slot] = charged[i].fn;
            chargeSlotCycles[slot] = charged[i].cycles;
        }
        if (apart) return;
        next = next * 6364136223846793005u + 1442695040888963407u;
    }
    throw std::logic_error("the charged functions' addresses cannot be told apart");
}
}  // namespace

void chargeFunction(const void* fn, uint32_t cycles) {
    if (!fn) throw std::invalid_argument("a charged function needs an address");
    size_t i = 0;
    while (i < chargedCount && charged[i].fn != fn) ++i;
    if (i == kMaxCharged) throw std::logic_error("too many charged functions");
    charged[i] = {fn, cycles};
    chargedCount = std::max(chargedCount, i + 1);
    placeChargedFunctions();
}

void forgetChargedFunctions() {
    chargedCount = 0;
    placeChargedFunctions();
}

// ---- physical memory -------------------------------------------------------------------------
uint32_t physOf(const volatile void* p) {
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    uintptr_t page = a / kPage;
    // The page of the last address found (never the null pointer's nor the registers': those
    // are answered first and not kept), tried first.
    static uintptr_t lastHost = ~uintptr_t(0);
    static uint32_t lastPhys = 0;
    if (page == lastHost) return kPhysRamBase + lastPhys * kPage + uint32_t(a % kPage);
    if (a == 0) return 0;
    if (a >= 0xBF800000u && a < 0xBF900000u) return uint32_t(a) & 0x1FFFFFFFu;  // &REG of a register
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
    lastHost = page != 0 ? page : ~uintptr_t(0);  // (the null pointer's page is not kept)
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
extern "C" const uint32_t devcfg0 __attribute__((weak));
extern "C" const uint32_t devcfg1 __attribute__((weak));
extern "C" const uint32_t devcfg2 __attribute__((weak));

// A word the image does not define reads erased.
BootConfig imageBootConfig() {
    BootConfig c;
    if (&devcfg0) c.devcfg[0] = devcfg0;
    if (&devcfg1) c.devcfg[1] = devcfg1;
    if (&devcfg2) c.devcfg[2] = devcfg2;
    return c;
}

void reset() {
    now = 0;
    clearEvents();
    stopRequested = false;
    lastReadAddr = 0;
    Pic32mx360& c = chip();
    HostCore& core = hostCore();
    core.reset();
    if (otherCore.core) {
        c.attach(*otherCore.memory);
        c.attach(*otherCore.core);
        c.reset(otherCore.config);
        return;
    }
    c.attach(hostMemory);
    c.attach(core);
    c.reset(imageBootConfig());
}

}  // namespace sim

// ---- the firmware's side -------------------------------------------------------------------------
namespace platform {

namespace {
// A companion or a register no device answers for: through the bus, never stable.
__attribute__((noinline)) uint32_t readOther(uint32_t phys) { return sim::chip().bus.read(phys); }

uint32_t sfrReadAt(uint32_t addr) {
    const uint32_t phys = addr & 0x1FFFFFFFu;
    const sim::Bus::Entry& e = sim::chip().bus.at(phys);
    const bool device = __builtin_expect(e.dev && !(phys & 0xCu), 1);
    const uint32_t offset = phys - e.base;
    uint32_t v = device ? e.dev->read(offset) : readOther(phys);
    // A register known not to change before some cycle: a loop polling it spins until then
    // (up to the cap) and sees the change when it comes.
    hostChargeRead(addr, device ? e.dev->stableUntil(offset) : 0);
    return v;
}
}  // namespace

uint32_t sfrRead(uint32_t addr) {
    return sim::fromFirmware([addr] { return sfrReadAt(addr); });
}

void sfrWrite(uint32_t addr, uint32_t value) {
    sim::fromFirmware([addr, value] {
        sim::lastReadAddr = 0;
        sim::chip().bus.write(addr & 0x1FFFFFFFu, value);
        sim::advance(sim::costTable.sfrAccess);
    });
}

// Straight to the device the address names (platform/sfr.h): what sfrReadAt and sfrWrite
// do for these registers, from the device on.
// (The ports' and the timers' registers tell no cycle they are stable until: their reads
// are charged as registers that may change at any time, by the caller.)
uint32_t hostPortRead(uint32_t addr) {
    return sim::fromFirmware([addr] { return sim::chip().ports.read(addr - address::TRISA); });  // mapped from TRISA
}

uint32_t hostTimerCountRead(uint32_t addr) {
    return sim::fromFirmware([addr] {
        sim::Pic32mx360& c = sim::chip();
        sim::Timer& t = addr == address::TMR1 ? c.t1 : addr == address::TMR2 ? c.t2 : c.t3;  // each from TxCON
        return t.read(address::TMR1 - address::T1CON);
    });
}

void hostCompareRsWrite(uint32_t addr, uint32_t value) {
    sim::fromFirmware([addr, value] {
        sim::lastReadAddr = 0;
        sim::Pic32mx360& c = sim::chip();
        sim::OutputCompare& oc = addr == address::OC1RS   ? c.oc1
                                 : addr == address::OC2RS ? c.oc2
                                                          : c.oc3;  // from OCxCON
        oc.write(address::OC1RS - address::OC1CON, value);
        sim::advance(sim::costTable.sfrAccess);
    });
}

void hostSpi1BufferWrite(uint32_t value) {
    sim::fromFirmware([value] {
        sim::lastReadAddr = 0;
        sim::chip().spi1.writeBuffer(value);
        sim::advance(sim::costTable.sfrAccess);
    });
}

void hostDmaWrite(uint32_t addr, uint32_t value) {
    sim::fromFirmware([addr, value] {
        sim::lastReadAddr = 0;
        sim::Dma& dma = sim::chip().dma;  // mapped from DMACON, for two blocks
        const uint32_t op = addr & 0xCu, offset = addr - op - address::DMACON;
        if (op)
            dma.modifyControl(offset, op, value);  // CLR, SET, INV: mostly a channel's DCHxCON
        else
            dma.writeStraight(offset, value);  // mostly a channel's DCHxSSA
        sim::advance(sim::costTable.sfrAccess);
    });
}

void hostFlagClear(uint32_t addr, uint32_t bits) {
    sim::fromFirmware([addr, bits] {
        sim::lastReadAddr = 0;
        sim::chip().intc.clearFlags(addr == address::IFS1 + 4u, bits);  // from INTCON
        sim::advance(sim::costTable.sfrAccess);
    });
}

// The simulator's side of the accesses made in place (platform/sfr.h).
void hostAdvance(uint32_t cycles) {
    sim::fromFirmware([cycles] { sim::advanceThroughEvents(cycles); });
}

void hostSpi2Settle() {
    sim::fromFirmware([] { sim::chip().spi2.settleExchanges(); });
}

uint32_t hostPhysAddr(const volatile void* p) {
    return sim::fromFirmware([p] { return sim::physOf(p); });
}

void hostIdle() {
    sim::fromFirmware([] {
        sim::lastReadAddr = 0;
        sim::idle();
    });
}

uint32_t hostDisableInterrupts() {
    return sim::fromFirmware([] {
        sim::HostCore& core = sim::hostCore();
        uint32_t was = core.interruptsEnabled() ? 1u : 0u;
        core.setInterruptsEnabled(false);
        sim::advance(sim::costTable.sfrAccess);
        return was;
    });
}

void hostRestoreInterrupts(uint32_t status) {
    sim::fromFirmware([status] {
        sim::hostCore().setInterruptsEnabled((status & 1u) != 0);
        sim::advance(sim::costTable.sfrAccess);
    });
}

void hostEnableInterrupts() { hostRestoreInterrupts(1u); }

void hostSetKseg0Cacheable() {
    sim::fromFirmware([] { sim::advance(sim::costTable.sfrAccess); });
}

void hostExceptionHalt(unsigned int cause, unsigned int status) {
    const char* name = "unknown exception";
    switch ((cause >> 2) & 31u) {
#define EXC(code, ident, text) \
    case code:                 \
        name = text;           \
        break;
#include "m4k/exceptions.h"
#undef EXC
        default: break;
    }
    char msg[160];
    std::snprintf(msg, sizeof msg, "general exception: %s (Cause 0x%08X, Status 0x%08X) at %.6f s", name, cause, status,
                  sim::secondsFromCycles(sim::now));
    sim::leaveFirmware(std::make_exception_ptr(sim::ChipHalted(msg)));
    std::abort();  // not reached: leaveFirmware rethrows outside a run
}

}  // namespace platform

// ---- cost of computation ---------------------------------------------------------------------------
// The firmware modules are compiled with -finstrument-functions: each call of a firmware
// function is charged a few cycles, so that drawing and arithmetic take virtual time.
namespace {
// The rare turns of the hook, out of its way: a charged function, time through events.
__attribute__((no_instrument_function, noinline)) void chargeCall(uint32_t cycles) {
    sim::fromFirmware([cycles] { sim::advance(cycles); });
}
__attribute__((no_instrument_function, noinline)) void advanceThroughCall(uint32_t cycles) {
    sim::fromFirmware([cycles] { sim::advanceThroughEvents(cycles); });
}
}  // namespace

extern "C" {
// Made part of every firmware function where the build can (link-time optimisation): a call
// charged in place, without a call of its own; elsewhere it is called as it is.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"  // "might not be inlinable": where it is not, it is called
__attribute__((no_instrument_function, always_inline)) void __cyg_profile_func_enter(void* fn, void*) {
    const uint32_t cycles = sim::costTable.functionCall;
    const size_t slot = sim::chargeSlotOf(fn);
    if (__builtin_expect(sim::chargeSlotFn[slot] == fn, 0)) return chargeCall(cycles + sim::chargeSlotCycles[slot]);
    if (__builtin_expect(sim::now + cycles < sim::chargeLimit, 1)) {
        sim::now += cycles;  // as advance() does
        return;
    }
    advanceThroughCall(cycles);
}
#pragma GCC diagnostic pop
__attribute__((no_instrument_function)) void __cyg_profile_func_exit(void*, void*) {}
}
