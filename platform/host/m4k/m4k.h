// The chip's CPU: an M4K core (MIPS32 Release 2 integer instruction set, little endian, no
// FPU, fixed mapping, two register sets) that runs the chip images instruction by
// instruction, with its clock counted in CPU cycles.
//
// The core owns the memories (32 KB data RAM, 512 KB program flash, 12 KB boot flash). The
// chip around it answers through a Bus: the register space, the interrupt controller's
// request, the flash controller's settings, and notes of handler entry and return.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "timing.h"

namespace m4k {

using Cycle = uint64_t;

// Physical memory map.
constexpr uint32_t kRamBase = 0x00000000, kRamSize = 32 * 1024;
constexpr uint32_t kFlashBase = 0x1D000000, kFlashSize = 512 * 1024;
constexpr uint32_t kBootBase = 0x1FC00000, kBootSize = 12 * 1024;
constexpr uint32_t kSfrBase = 0x1F800000, kSfrEnd = 0x1F900000;
constexpr uint32_t kConfigWords = 0x1FC02FF0;  // DEVCFG3, 2, 1, 0
constexpr uint32_t kResetVector = 0xBFC00000;

// Exception codes (Cause.ExcCode).
enum Exc : uint32_t {
#define EXC(code, name, text) kExc##name = code,
#include "exceptions.h"
#undef EXC
};
// The code's name in messages ("unknown exception" for a code not in the list).
const char* excName(uint32_t code);

// What the interrupt controller presents to the core: the requested level (0: none), the
// vector of the winning source and the register set its handler runs in.
struct Request {
    int level = 0;
    int vector = 0;
    int shadowSet = 0;
};

// An exception other than an interrupt, as the core is about to take it.
struct Fault {
    uint32_t code = 0;
    uint32_t pc = 0;  // the instruction that caused it
    uint32_t epc = 0;
    uint32_t badVAddr = 0;
    bool delaySlot = false;
};

// "address error on load or fetch (cause 4) at EPC 0x..., BadVAddr 0x..."
std::string describe(const Fault& fault);

class Core;

// A debugger, profiler or tracer watching the core: told of each instruction before it runs
// (delay slots included) and of each exception or interrupt as it is taken, before EPC,
// Status, the register set and PC change. While one is set the core runs a watched copy of
// its interpreter, which decides as the plain one does; without one nothing is asked.
class Watcher {
public:
    virtual ~Watcher() = default;
    // True: the watcher changed the core's state (PC, registers or memory); the core then
    // reports the instruction at its PC again before it runs anything.
    virtual bool instruction(uint32_t pc, uint32_t word) = 0;
    virtual void exception(uint32_t code, uint32_t handler) = 0;
};

class Bus {
public:
    virtual ~Bus() = default;
    // The register space, physical 0x1F800000-0x1F8FFFFF, with the access size in bytes (1, 2
    // or 4) at cycle `at`. False: nothing answers there (a bus error).
    virtual bool load(uint32_t phys, unsigned size, Cycle at, uint32_t& value) = 0;
    virtual bool store(uint32_t phys, unsigned size, uint32_t value, Cycle at) = 0;
    // The interrupt controller's request. Asked at the start of a run, after each register
    // store and after each change of the core's interrupt state.
    virtual Request request() { return {}; }
    // The flash controller's CHECON and the peripheral bus divider, asked after register stores.
    virtual uint32_t checon() { return 0x00000007; }
    virtual unsigned pbDivider() { return 1; }
    // The register's value at cycle `at` (not before the last access), read without side
    // effects, for a polling loop run ahead. False if a read of it has side effects (then the
    // loop is executed) or nothing answers.
    virtual bool peekAt(uint32_t phys, unsigned size, Cycle at, uint32_t& value) {
        (void)phys, (void)size, (void)at, (void)value;
        return false;
    }
    // Handler entry (with the cycle at which the request was accepted and the cycle of its
    // first instruction) and the return from it (the cycle after its eret).
    virtual void handlerEntered(int vector, int level, Cycle accepted, Cycle first) {
        (void)vector, (void)level, (void)accepted, (void)first;
    }
    virtual void handlerReturned(int vector, Cycle at) { (void)vector, (void)at; }
    // Count reached Compare (the core timer's interrupt source).
    virtual void coreTimer(Cycle at) { (void)at; }
    // An exception other than an interrupt. Vector: the core takes it as the chip does.
    // Resume: the handler has dealt with it; go on after the instruction. Stop: end the run
    // (Core::fault() and stopReason() tell why).
    enum class Action { Vector, Resume, Stop };
    virtual Action exception(Core& core, const Fault& fault) {
        (void)core, (void)fault;
        return Action::Vector;
    }
};

struct Op;
struct Region;

class Core {
public:
    explicit Core(Bus& bus);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // ---- memory ---------------------------------------------------------------------------
    // Writes any memory, flash included (loading an image). False where there is none.
    bool poke(uint32_t phys, const void* data, size_t n);
    bool peek(uint32_t phys, void* data, size_t n) const;
    // Host view of `n` bytes of RAM at a physical address, or null (DMA). A writer calls
    // written() afterwards so that code decoded from there is dropped.
    uint8_t* ramAt(uint32_t phys, uint32_t n);
    uint8_t* memoryAt(uint32_t phys, uint32_t n);  // RAM or flash
    void written(uint32_t phys, uint32_t n);
    // Fills the flash with its erased value (0xFF) and RAM with zeros.
    void eraseMemory();
    // Another memory (tests): `size` bytes of RAM at a physical address, 4 KB aligned.
    void addRam(uint32_t phys, uint32_t size);

    // ---- running --------------------------------------------------------------------------
    // Reset: PC at the reset vector, Status.BEV and ERL set, the clock at 0. Memory is kept.
    void reset();
    // Runs until the clock reaches `until` (the first instruction boundary at or past it),
    // or the stop flag is set.
    void run(Cycle until);
    Cycle cycle() const { return cycle_; }
    uint64_t instructions() const { return cycle_ - extraCycles_; }
    uint64_t nullifiedSlots() const { return nullified_; }  // delay slots of untaken branch-likely
    bool stopped() const { return stop_; }
    void requestStop(std::string why = {});  // from the bus, a device or an event
    // Ends run() at the next instruction boundary (an event now falls before its limit).
    void yield() {
        yield_ = true;
        limitDirty_ = true;
    }
    void clearStop() { stop_ = false; }
    const std::string& stopReason() const { return stopReason_; }
    const Fault& fault() const { return fault_; }
    bool faulted() const { return faulted_; }
    // Skips busy waits (loops that read memory and change nothing) up to the next event.
    bool skipIdle = true;
    uint64_t idleCycles() const { return idleCycles_; }  // cycles skipped or spent in such loops
    // Interrupt state changed outside the core (the controller's request): asked again at the
    // next instruction boundary.
    void requestChanged() { irqDirty_ = true; }

    Timing timing;
    Watcher* watcher = nullptr;

    // ---- architectural state ----------------------------------------------------------------
    uint32_t pc() const;
    void setPc(uint32_t va);
    uint32_t reg(int n) const { return sets_[css()][n]; }
    void setReg(int n, uint32_t v) {
        if (n) sets_[css()][n] = v;
    }
    uint32_t shadowReg(int set, int n) const { return sets_[set][n]; }
    uint32_t hi = 0, lo = 0;
    uint32_t cp0(int reg, int sel = 0);
    void setCp0(int reg, int sel, uint32_t v);
    unsigned css() const { return srsctl_ & 0xFu; }
    int handlerDepth() const { return depth_; }

    // Number of sets of general registers (the normal set and one shadow set).
    static constexpr int kSets = 2;

private:
    template <bool Careful, bool Watched>
    void exec();
    friend struct Decoder;

    // memory
    Region* regionOf(uint32_t phys);
    const Region* regionOf(uint32_t phys) const;
    void mapPages(Region& r);
    void codePage(Region& r, uint32_t offset);
    bool translate(uint32_t va, uint32_t& phys) const;
    uint32_t loadSlow(uint32_t va, unsigned size);
    void storeSlow(uint32_t va, unsigned size, uint32_t value);
    void chargeFlashLine(uint32_t phys);
    void invalidate(Region& r);
    void invalidate(Region& r, uint32_t off, uint32_t n);
    void refreshClocks();

    // control
    Op* fetch(uint32_t va);       // the instruction at va, switching memory and view now
    Op* farJump(uint32_t va);     // the same, switching only when the jump completes
    Op* farTarget(const Op* op);  // a branch or jump target outside the current memory
    Op* decodeAt(Op* op);
    uint32_t pcOf(const Op* op) const;
    bool interruptReady() const;
    Op* takeInterrupt(Op* at);
    Op* takeException(uint32_t code, Op* at, uint32_t badVAddr);
    Op* eret(Cycle at);
    void statusChanged() { irqDirty_ = true; }
    uint32_t countNow() const;
    void scheduleCompare();
    bool fetchRun(Op* op);
    bool linePresent(uint32_t line) const;
    bool touchLine(uint32_t line);
    void renumberLines();
    uint64_t busyWait(Op* branch, const uint32_t* regs, Cycle now, uint64_t retired, int64_t budget);
    uint64_t pollPasses(const Op* branch, const uint32_t* regs, Cycle now, Cycle period, int64_t budget);
    void unsupported(const Op* op);
    uint32_t wordOf(const Op* op) const;  // the instruction word a decoded op came from

    Bus& bus_;
    std::vector<std::unique_ptr<Region>> regions_;
    Region* ram_ = nullptr;
    Region* flash_ = nullptr;
    Region* boot_ = nullptr;
    struct FreeDeleter {
        void operator()(void* p) const;
    };
    std::unique_ptr<uint8_t*[], FreeDeleter> rtab_, wtab_;  // host page bases by virtual page (RAM)

    // registers: two sets plus a sink for writes to $0
    alignas(64) uint32_t sets_[kSets][40] = {};
    // current place: the op, the region it is in and that region's virtual base
    Op* op_ = nullptr;
    Region* cur_ = nullptr;
    uint32_t vbase_ = 0;
    // jumps that leave the current memory or view go through switchOp_; a fetch that
    // cannot be made goes to faultOp_, which raises the exception when reached
    std::unique_ptr<Op> switchOp_, faultOp_;
    Op* pendOp_ = nullptr;
    Region* pendCur_ = nullptr;
    uint32_t pendVbase_ = 0;
    uint32_t fetchFaultVa_ = 0, fetchFaultCode_ = 0;

    // CP0
    uint32_t status_ = 0, cause_ = 0, epc_ = 0, errorEpc_ = 0, badVAddr_ = 0, ebase_ = 0;
    uint32_t intctl_ = 0, srsctl_ = 0, srsmap_ = 0, compare_ = 0, config_ = 0, hwrena_ = 0;
    uint32_t countAtBase_ = 0;
    Cycle countBase_ = 0;
    Cycle compareAt_ = ~Cycle{0};
    bool llbit_ = false;
    bool waiting_ = false;

    // interrupt controller view
    Request req_;
    bool irqDirty_ = true;
    int stack_[16] = {};  // vectors of the running handlers (-1: an exception)
    int depth_ = 0;

    // clock and budget
    Cycle cycle_ = 0;
    Cycle limit_ = 0;
    int64_t budget_ = 0;  // cycles left to the limit, charged a block ahead
    uint64_t extraCycles_ = 0;
    uint64_t nullified_ = 0;
    uint64_t idleCycles_ = 0;
    Cycle mduReady_ = 0;
    uint32_t extra_ = 0;  // cycles a slow path adds to the current instruction
    bool excPending_ = false;
    uint32_t excCode_ = 0, excBad_ = 0, excCe_ = 0;
    bool limitDirty_ = false;
    bool yield_ = false;
    bool exitBlock_ = false;  // the instruction changed something the block relies on

    // flash timing
    static constexpr uint32_t kLineCountBase = 16, kLineCountTop = 0xFFFF0000u;
    uint32_t flashMiss_ = 3;  // cycles of a line fetch from flash
    bool prefetch_ = false;
    bool dataLines_ = false;  // CHECON.DCSZ: the cache also holds lines of constants
    unsigned sfrCost_ = 1;
    uint32_t lineCount_ = kLineCountBase;  // lines put into the cache so far (from a base)
    std::vector<uint32_t> lineSeq_;        // per flash line: lineCount_ when it was put in (0: never)
    unsigned cacheSlots_ = 16;
    uint32_t prefetchLine_ = ~0u;  // the line in the prefetch buffer

    // busy waits
    struct Snapshot {
        Op* branch = nullptr;
        Cycle cycle = 0, period = 0;
        uint64_t retired = 0, effects = 0, polls = 0;
        uint32_t regs[34] = {};
    } snap_;
    uint64_t effects_ = 0;  // stores, exceptions and interrupts: what a busy wait may not contain
    uint64_t polls_ = 0;    // register reads

    bool stop_ = false;
    std::string stopReason_;
    Fault fault_;
    bool faulted_ = false;
};

// ---- images -----------------------------------------------------------------------------------
// A loaded image: blocks of bytes at physical addresses.
struct Image {
    struct Block {
        uint32_t phys;
        std::vector<uint8_t> bytes;
    };
    std::vector<Block> blocks;
    uint32_t entry = 0;  // ELF entry point (virtual), 0 for HEX
    // ELF: the data and function symbols (virtual addresses); HEX files have none.
    std::map<std::string, uint32_t> symbols;
};
// Reads an ELF (its loadable segments at their physical load addresses, KSEG addresses
// reduced) or an Intel HEX file. Throws std::runtime_error with a message on a bad file.
Image readImage(const std::string& path);
// Writes the blocks into the core's memories; throws on a block outside them.
void loadImage(Core& core, const Image& image);

}  // namespace m4k
