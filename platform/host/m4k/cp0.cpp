// Coprocessor 0: the registers, reset, exceptions, interrupts in external-controller mode,
// eret, and the Count/Compare timer.
#include <algorithm>
#include <cstring>

#include "internal.h"

namespace m4k {

namespace {
constexpr uint32_t kIE = 1u << 0, kEXL = 1u << 1, kERL = 1u << 2, kBEV = 1u << 22;
// Status bits outside this mask keep their old value when software writes the register; setCp0
// merges through it.
constexpr uint32_t kStatusWritable = 0x1A58FC17u;  // CU0 RP RE BEV SR NMI IPL UM ERL EXL IE
constexpr uint32_t kCauseBD = 1u << 31, kCauseTI = 1u << 30, kCauseIV = 1u << 23;
constexpr uint32_t kCauseWritable = (1u << 27) | kCauseIV | 0x300u;  // DC IV IP1:0
constexpr uint32_t kHss = Core::kSets - 1;                           // highest shadow set
constexpr uint32_t kPrid = 0x00018765u;                              // MIPS Technologies, M4K
constexpr uint32_t kConfig = 0x80000000u | (1u << 10) | (3u << 7);   // M, release 2, fixed mapping
constexpr uint32_t kConfig1 = 0x80000002u;                           // M, EJTAG
constexpr uint32_t kConfig2 = 0x80000000u;                           // M
constexpr uint32_t kConfig3 = 0x00000060u;                           // VEIC, VInt
}  // namespace

// The helper calls at the end depend on the assignments above them: scheduleCompare computes from
// cycle_, countBase_ and compare_, and fetch comes last, once the line bookkeeping is empty. ERL
// starts set, so interruptReady stays false and an eret leaves through errorEpc_ until that bit is
// cleared.
void Core::reset() {
    for (auto& set : sets_) std::memset(set, 0, sizeof set);
    hi = lo = 0;
    status_ = kBEV | kERL;
    cause_ = 0;
    epc_ = errorEpc_ = badVAddr_ = 0;
    ebase_ = 0x80000000u;
    intctl_ = 0;
    srsctl_ = kHss << 26;
    srsmap_ = 0;
    config_ = kConfig | 2u;  // KSEG0 uncached until the start-up code says otherwise
    hwrena_ = 0;
    compare_ = 0;
    countAtBase_ = 0;
    countBase_ = 0;
    llbit_ = waiting_ = false;
    req_ = Request{};
    irqDirty_ = true;
    depth_ = 0;
    cycle_ = 0;
    extraCycles_ = idleCycles_ = nullified_ = 0;
    mduReady_ = 0;
    extra_ = 0;
    excPending_ = exitBlock_ = limitDirty_ = false;
    // The cache empties: 16 lines numbered past every line and run (as if 16 came in).
    if (lineCount_ >= kLineCountTop) renumberLines();
    lineCount_ += 16;
    prefetchLine_ = ~0u;
    // A configured count of 0 becomes 1, and one above 16 becomes 16, the same 16 that lineCount_
    // was advanced by.
    cacheSlots_ = std::clamp<unsigned>(timing.cacheLines, 1, 16);
    snap_ = Snapshot{};
    effects_ = 0;
    stop_ = faulted_ = false;
    stopReason_.clear();
    fault_ = Fault{};
    refreshClocks();
    scheduleCompare();
    op_ = fetch(kResetVector);
}

// ---- Count and Compare ------------------------------------------------------------------------

uint32_t Core::countNow() const { return countAtBase_ + static_cast<uint32_t>((cycle_ - countBase_) / 2); }

// The cycle at which Count steps onto Compare.
void Core::scheduleCompare() {
    // Count advances once per two cycles. With both bases 0, cycle_ 101 and compare_ 60, elapsed /
    // 2 is 50, 10 steps remain and the match falls at cycle 120. Halving before adding the steps
    // keeps the result an even distance from countBase_, where countNow changes.
    const Cycle elapsed = cycle_ - countBase_;
    const uint32_t count = countAtBase_ + static_cast<uint32_t>(elapsed / 2);
    // The 32-bit subtraction wraps, so a Compare just behind Count is almost a full turn away.
    // When the two are equal the next match is a whole turn of 2^32 steps off, not now.
    const uint64_t steps = (compare_ - count) ? uint32_t(compare_ - count) : (uint64_t{1} << 32);
    compareAt_ = countBase_ + (elapsed / 2 + steps) * 2;
    limitDirty_ = true;
}

// ---- registers ------------------------------------------------------------------------------------

uint32_t Core::cp0(int reg, int sel) {
    switch (reg) {
        case 7: return hwrena_;
        case 8: return badVAddr_;
        case 9: return countNow();
        case 11: return compare_;
        case 12:
            switch (sel) {
                case 0: return status_;
                case 1: return intctl_;
                // EICSS, bits 21:18, is not kept in srsctl_ but filled in from the current request
                // at each read.
                case 2: return (srsctl_ & ~(15u << 18)) | ((static_cast<uint32_t>(req_.shadowSet) & 15u) << 18);
                case 3: return srsmap_;
                default: return 0;
            }
        case 13: return cause_;
        case 14: return epc_;
        case 15: return sel == 1 ? ebase_ : sel == 0 ? kPrid : 0;
        case 16:
            switch (sel) {
                case 0: return config_;
                case 1: return kConfig1;
                case 2: return kConfig2;
                case 3: return kConfig3;
                default: return 0;
            }
        case 30: return errorEpc_;
        default: return 0;
    }
}

// Registers without a case ignore the write. Status and Cause writes end in statusChanged, and
// Count and Compare writes reschedule the match because compareAt_ is a precomputed cycle that
// would otherwise be stale.
void Core::setCp0(int reg, int sel, uint32_t v) {
    switch (reg) {
        case 7: hwrena_ = v & 15u; break;
        case 9:
            // Moving the base to the current cycle lets countNow derive Count from cycle_, so
            // nothing has to tick.
            countAtBase_ = v;
            countBase_ = cycle_;
            scheduleCompare();
            break;
        case 11:
            compare_ = v;
            // Writing Compare also acknowledges the timer: TI drops even if the value written is
            // the old one.
            cause_ &= ~kCauseTI;
            scheduleCompare();
            break;
        case 12:
            switch (sel) {
                case 0:
                    status_ = (status_ & ~kStatusWritable) | (v & kStatusWritable);
                    statusChanged();
                    break;
                case 1: intctl_ = v & 0x3E0u; break;
                case 2: {
                    // ESS and PSS name a set that exists; HSS, EICSS and CSS are read only.
                    const uint32_t ess = std::min((v >> 12) & 15u, kHss), pss = std::min((v >> 6) & 15u, kHss);
                    srsctl_ = (srsctl_ & ~((15u << 12) | (15u << 6))) | (ess << 12) | (pss << 6);
                    break;
                }
                case 3: srsmap_ = v; break;
                default: break;
            }
            break;
        case 13:
            cause_ = (cause_ & ~kCauseWritable) | (v & kCauseWritable);
            statusChanged();
            break;
        case 14: epc_ = v; break;
        case 15:
            // Bit 31 is forced on, bit 30 off and the low 12 bits are dropped, so the base stays
            // in KSEG0 or KSEG1 on a 4 KB boundary: 0x9D001234 is stored as 0x9D001000.
            if (sel == 1) ebase_ = 0x80000000u | (v & 0x3FFFF000u);
            break;
        case 16:
            if (sel == 0) config_ = (config_ & ~7u) | (v & 7u);
            break;
        case 30: errorEpc_ = v; break;
        default: break;
    }
}

// ---- interrupts and exceptions -------------------------------------------------------------------

bool Core::interruptReady() const {
    // Of the three bits, IE alone must be set. The level must exceed the IPL in Status bits 15:10:
    // at IPL 3 a level 3 request waits and a level 4 request is taken, and level 0 never
    // qualifies.
    return (status_ & (kIE | kEXL | kERL)) == kIE && static_cast<uint32_t>(req_.level) > ((status_ >> 10) & 63u);
}

// External interrupt controller mode: the vector and the register set come with the request.
Op* Core::takeInterrupt(Op* at) {
    const uint32_t pc = pcOf(at);
    const bool bev = status_ & kBEV, iv = cause_ & kCauseIV;
    // VS counts in units of 32 bytes. With EBase 0x80000000, IV set, BEV clear, VS 1 and vector 3,
    // the handler is at 0x80000000 + 0x200 + 3 * 32 = 0x80000260. With VS 0 the vectors share
    // offset 0x200.
    const uint32_t vs = (intctl_ >> 5) & 31u;
    uint32_t va;
    if (bev)
        va = iv ? 0xBFC00400u : 0xBFC00380u;
    else if (!iv)
        va = (ebase_ & 0xFFFFF000u) + 0x180;
    else
        va = (ebase_ & 0xFFFFF000u) + 0x200 + static_cast<uint32_t>(req_.vector) * vs * 32;
    if (watcher) watcher->exception(kExcInt, va);
    // EPC takes the address of the op itself and BD is cleared; unlike takeException, there is no
    // step back to a branch.
    epc_ = pc;
    cause_ = (cause_ & ~(kCauseBD | (63u << 10) | (31u << 2))) | ((static_cast<uint32_t>(req_.level) & 63u) << 10);
    status_ |= kEXL;
    // CSS is saved in PSS before the new set replaces it, and eret reverses this. Under BEV
    // neither field moves, which is why eret tests BEV too. Without IV the set comes from ESS
    // instead of the request.
    if (!bev) {
        const uint32_t set = iv ? static_cast<uint32_t>(req_.shadowSet) : (srsctl_ >> 12) & 15u;
        srsctl_ = (srsctl_ & ~((15u << 6) | 15u)) | ((srsctl_ & 15u) << 6) | std::min(set, kHss);
    }
    extra_ += timing.interruptEntry;
    // Time left until mduReady_ is added to the entry cost. It has to be in extra_ before
    // handlerEntered is told the cycle at which the handler starts.
    if (mduReady_ > cycle_) extra_ += static_cast<uint32_t>(mduReady_ - cycle_);
    waiting_ = false;
    effects_++;
    // depth_ goes on counting past the 16 stored entries, so deeper nesting loses its vector but
    // eret still pops in step.
    if (depth_ < 16) stack_[depth_] = req_.vector;
    depth_++;
    bus_.handlerEntered(req_.vector, req_.level, cycle_, cycle_ + extra_);
    return fetch(va);
}

Op* Core::takeException(uint32_t code, Op* at, uint32_t bad) {
    Fault f;
    f.code = code;
    f.pc = pcOf(at);
    f.delaySlot = at != faultOp_.get() && (at->flags & kDelaySlot);
    f.epc = f.delaySlot ? f.pc - 4 : f.pc;
    const bool address = code == kExcAdEL || code == kExcAdES;
    f.badVAddr = address ? bad : badVAddr_;
    effects_++;
    // The bus chooses before any CP0 register changes. Resume gives nullptr and Stop gives back
    // the same op with the fault recorded; Vector falls through to the guest's own handler.
    switch (bus_.exception(*this, f)) {
        case Bus::Action::Resume: return nullptr;
        case Bus::Action::Stop:
            fault_ = f;
            faulted_ = true;
            stop_ = true;
            stopReason_ = describe(f);
            return at;
        case Bus::Action::Vector: break;
    }
    if (watcher) watcher->exception(code, (status_ & kBEV) ? 0xBFC00380u : (ebase_ & 0xFFFFF000u) + 0x180);
    if (address) badVAddr_ = bad;
    // If EXL is already set, EPC, BD and the shadow set fields keep what the first exception
    // saved, so its return address survives a second fault. For a fault in a delay slot at
    // 0x9D000104, EPC becomes 0x9D000100 so that the branch runs again.
    if (!(status_ & kEXL)) {
        epc_ = f.epc;
        cause_ = f.delaySlot ? (cause_ | kCauseBD) : (cause_ & ~kCauseBD);
        if (!(status_ & kBEV)) {
            const uint32_t ess = (srsctl_ >> 12) & 15u;
            srsctl_ = (srsctl_ & ~((15u << 6) | 15u)) | ((srsctl_ & 15u) << 6) | ess;
        }
    }
    // The CE field is filled for a coprocessor exception and zeroed for other codes, so no old
    // unit number lingers.
    cause_ = (cause_ & ~((31u << 2) | (3u << 28))) | (code << 2) | (code == kExcCpU ? (excCe_ & 3u) << 28 : 0);
    status_ |= kEXL;
    extra_ += timing.exceptionEntry;
    // The -1 marks an exception rather than an interrupt; eret pops it without calling
    // handlerReturned.
    if (depth_ < 16) stack_[depth_] = -1;
    depth_++;
    return fetch((status_ & kBEV) ? 0xBFC00380u : (ebase_ & 0xFFFFF000u) + 0x180);
}

// ERL wins over EXL: with both set, this eret returns through errorEpc_ and leaves EXL and the
// shadow set alone for a later one. Clearing llbit_ makes an sc fail if an eret came between it
// and its ll.
Op* Core::eret(Cycle at) {
    uint32_t pc;
    if (status_ & kERL) {
        pc = errorEpc_;
        status_ &= ~kERL;
    } else {
        pc = epc_;
        status_ &= ~kEXL;
        if (kHss > 0 && !(status_ & kBEV)) srsctl_ = (srsctl_ & ~15u) | ((srsctl_ >> 6) & 15u);
    }
    llbit_ = false;
    statusChanged();
    if (depth_ > 0) {
        depth_--;
        if (depth_ < 16 && stack_[depth_] >= 0) bus_.handlerReturned(stack_[depth_], at);
    }
    return fetch(pc);
}

}  // namespace m4k
