// The interpreter: decoded instructions run in straight runs (up to and including a delay
// slot, or an instruction after which the core looks at its state again). A run's cycles
// are charged when it starts, so inside it nothing is checked; a run that would cross the
// clock's limit is executed one instruction (or branch with its delay slot) at a time.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "internal.h"

#define M4K_LIKELY(x) __builtin_expect(!!(x), 1)
#define M4K_UNLIKELY(x) __builtin_expect(!!(x), 0)

namespace m4k {

namespace {
const void* const* gFast = nullptr;   // the straight-run entry of every decoded kind
const void* const* gPairs = nullptr;  // the straight-run entry of every pair of pair kinds
const void* const* gSlots = nullptr;  // the entry of every slot branch with a delay slot of a pair kind

// The pair kinds by number, and each kind's number among them (-1: none).
constexpr Kind kPairKinds[] = {
#define M4K_PAIR_KIND(k) k##_,
    M4K_PAIR_KINDS(M4K_PAIR_KIND)
#undef M4K_PAIR_KIND
};
constexpr int kPairCount = static_cast<int>(std::size(kPairKinds));
struct PairSlots {
    int8_t of[kKinds];
    constexpr PairSlots() : of{} {
        for (auto& x : of) x = -1;
        for (int i = 0; i < kPairCount; i++) of[kPairKinds[i]] = static_cast<int8_t>(i);
    }
};
constexpr PairSlots kPairSlot{};
constexpr Kind kSlotBranches[] = {
#define M4K_SLOT_BRANCH(k) k##_,
    M4K_SLOT_BRANCHES(M4K_SLOT_BRANCH)
#undef M4K_SLOT_BRANCH
};
struct SlotBranches {
    int8_t of[kKinds];
    constexpr SlotBranches() : of{} {
        for (auto& x : of) x = -1;
        for (size_t i = 0; i < std::size(kSlotBranches); i++) of[kSlotBranches[i]] = static_cast<int8_t>(i);
    }
};
constexpr SlotBranches kSlotBranch{};
// The nested list names the same kinds in the same order.
constexpr Kind kPairSeconds[] = {
#define M4K_PAIR_SECOND(first, k) k##_,
    M4K_PAIR_KINDS_AFTER(M4K_PAIR_SECOND, ~)
#undef M4K_PAIR_SECOND
};
constexpr bool samePairLists() {
    if (std::size(kPairSeconds) != std::size(kPairKinds)) return false;
    for (size_t i = 0; i < std::size(kPairKinds); i++)
        if (kPairSeconds[i] != kPairKinds[i]) return false;
    return true;
}
static_assert(samePairLists());
bool gExporting = false;

constexpr uint32_t kPage = 12;
constexpr uint32_t kPages = 1u << (32 - kPage);
constexpr uint32_t kPageMask = (1u << kPage) - 1;
constexpr size_t kRunWords = 16;

constexpr uint32_t kIE = 1u << 0, kERL = 1u << 2;
constexpr uint32_t kCauseTI = 1u << 30;

uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
}  // namespace

void Core::FreeDeleter::operator()(void* p) const { std::free(p); }

const char* excName(uint32_t code) {
    switch (code) {
#define EXC(code, name, text) \
    case code:                \
        return text;
#include "exceptions.h"
#undef EXC
        default: return "unknown exception";
    }
}

std::string describe(const Fault& f) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s (cause %u) at EPC 0x%08X%s, BadVAddr 0x%08X", excName(f.code), f.code, f.epc,
                  f.delaySlot ? " (in the delay slot)" : "", f.badVAddr);
    return buf;
}

// ---- construction and memory ---------------------------------------------------------------

Core::Core(Bus& bus) : bus_(bus) {
    if (!gFast) {
        gExporting = true;
        exec<false, false>();
        gExporting = false;
    }
    rtab_.reset(static_cast<uint8_t**>(std::calloc(kPages, sizeof(uint8_t*))));
    wtab_.reset(static_cast<uint8_t**>(std::calloc(kPages, sizeof(uint8_t*))));
    if (!rtab_ || !wtab_) throw std::bad_alloc();
    switchOp_ = std::make_unique<Op>();
    faultOp_ = std::make_unique<Op>();
    for (Op* o : {switchOp_.get(), faultOp_.get()}) {
        o->run = 1;
        o->line = kNoLine;
        o->flags = kRunEnd;
    }
    switchOp_->k = SwitchView_ * 2 + 1;
    faultOp_->k = FetchFault_ * 2 + 1;
    switchOp_->h = gFast[switchOp_->k];
    faultOp_->h = gFast[faultOp_->k];

    auto add = [&](uint32_t phys, uint32_t size, bool flash) {
        auto r = std::make_unique<Region>();
        r->phys = phys;
        r->size = size;
        r->flash = flash;
        r->mem.assign(size + 8, flash ? 0xFF : 0x00);
        r->ops.resize(size / 4 + 1);
        r->codePage.assign((size + kPageMask) >> kPage, 0);
        regions_.push_back(std::move(r));
        return regions_.back().get();
    };
    ram_ = add(kRamBase, kRamSize, false);
    flash_ = add(kFlashBase, kFlashSize, true);
    boot_ = add(kBootBase, kBootSize, true);
    flash_->lineBase = 0;
    boot_->lineBase = kFlashSize / 16;
    lineSeq_.assign((kFlashSize + kBootSize) / 16 + 8, 0);  // a few past the end: fetched ahead, never run
    for (auto& r : regions_) {
        invalidate(*r);
        mapPages(*r);
    }
    reset();
}

Core::~Core() = default;

void Core::addRam(uint32_t phys, uint32_t size) {
    if ((phys | size) & kPageMask) throw std::invalid_argument("memory must be in whole 4 KB pages");
    auto r = std::make_unique<Region>();
    r->phys = phys;
    r->size = size;
    r->mem.assign(size + 8, 0);
    r->ops.resize(size / 4 + 1);
    r->codePage.assign(size >> kPage, 0);
    regions_.push_back(std::move(r));
    invalidate(*regions_.back());
    mapPages(*regions_.back());
}

Region* Core::regionOf(uint32_t phys) {
    for (auto& r : regions_)
        if (phys - r->phys < r->size) return r.get();
    return nullptr;
}
const Region* Core::regionOf(uint32_t phys) const {
    for (auto& r : regions_)
        if (phys - r->phys < r->size) return r.get();
    return nullptr;
}

// The virtual pages of a memory: KSEG0 and KSEG1 for the low 512 MB of physical addresses,
// the user segment (mapped at +1 GB) for memory above 1 GB. Only RAM is on the fast path.
void Core::mapPages(Region& r) {
    for (uint32_t off = 0; off < r.size; off += 1u << kPage) {
        const uint32_t phys = r.phys + off;
        uint8_t* host = r.mem.data() + off;
        const bool writable = !r.flash && !r.codePage[off >> kPage];
        auto set = [&](uint32_t va) {
            rtab_[va >> kPage] = r.flash ? nullptr : host;
            wtab_[va >> kPage] = writable ? host : nullptr;
        };
        if (phys < 0x20000000u) {
            set(phys + 0x80000000u);
            set(phys + 0xA0000000u);
        } else if (phys >= 0x40000000u && phys < 0xC0000000u) {
            set(phys - 0x40000000u);
        }
    }
}

void Core::invalidate(Region& r) { invalidate(r, 0, r.size); }

// Drops the decoded instructions of [off, off + n), and those before it whose run may reach in.
void Core::invalidate(Region& r, uint32_t off, uint32_t n) {
    const size_t first = (off >= 4 * kRunWords ? off - 4 * kRunWords : 0) / 4;
    const size_t last = std::min<size_t>((static_cast<size_t>(off) + n + 3) / 4, r.ops.size() - 1);
    for (size_t i = first; i <= last; i++) {
        Op& o = r.ops[i];
        o = Op{};
        o.k = Undecoded_ * 2;
        o.h = gFast[o.k];
        o.run = 1;
        o.line = kNoLine;
    }
    if (off == 0 && n >= r.size) std::fill(r.codePage.begin(), r.codePage.end(), 0);
    snap_ = Snapshot{};
}

void Core::codePage(Region& r, uint32_t offset) {
    if (r.flash || r.codePage[offset >> kPage]) return;
    r.codePage[offset >> kPage] = 1;
    mapPages(r);
}

bool Core::poke(uint32_t phys, const void* data, size_t n) {
    const auto* src = static_cast<const uint8_t*>(data);
    while (n) {
        Region* r = regionOf(phys);
        if (!r) return false;
        const uint32_t off = phys - r->phys;
        const size_t k = std::min<size_t>(n, r->size - off);
        std::memcpy(r->mem.data() + off, src, k);
        invalidate(*r, off, static_cast<uint32_t>(k));
        phys += static_cast<uint32_t>(k), src += k, n -= k;
    }
    return true;
}

bool Core::peek(uint32_t phys, void* data, size_t n) const {
    auto* dst = static_cast<uint8_t*>(data);
    while (n) {
        const Region* r = regionOf(phys);
        if (!r) return false;
        const uint32_t off = phys - r->phys;
        const size_t k = std::min<size_t>(n, r->size - off);
        std::memcpy(dst, r->mem.data() + off, k);
        phys += static_cast<uint32_t>(k), dst += k, n -= k;
    }
    return true;
}

uint8_t* Core::ramAt(uint32_t phys, uint32_t n) {
    Region* r = regionOf(phys);
    if (!r || r->flash || n > r->size - (phys - r->phys)) return nullptr;
    return r->mem.data() + (phys - r->phys);
}

uint8_t* Core::memoryAt(uint32_t phys, uint32_t n) {
    Region* r = regionOf(phys);
    if (!r || n > r->size - (phys - r->phys)) return nullptr;
    return r->mem.data() + (phys - r->phys);
}

void Core::written(uint32_t phys, uint32_t n) {
    Region* r = regionOf(phys);
    if (!r || r->flash || !n) return;
    const uint32_t first = (phys - r->phys) >> kPage, last = (phys - r->phys + n - 1) >> kPage;
    for (uint32_t p = first; p <= last && p < r->codePage.size(); p++) {
        if (r->codePage[p]) {
            invalidate(*r, phys - r->phys, n);
            exitBlock_ = true;
            return;
        }
    }
}

void Core::eraseMemory() {
    for (auto& r : regions_) {
        std::fill(r->mem.begin(), r->mem.end(), r->flash ? 0xFF : 0x00);
        invalidate(*r);
        mapPages(*r);
    }
}

// Fixed mapping: KSEG0 and KSEG1 drop the top three bits; the user segment is mapped 1 GB
// up while Status.ERL is clear and unmapped while it is set; KSEG2 and KSEG3 are unmapped.
bool Core::translate(uint32_t va, uint32_t& phys) const {
    if (va >= 0x80000000u && va < 0xC0000000u) {
        phys = va & 0x1FFFFFFFu;
    } else if (va < 0x80000000u) {
        phys = (status_ & kERL) ? va : va + 0x40000000u;
    } else {
        phys = va;
    }
    return true;
}

void Core::refreshClocks() {
    const uint32_t checon = bus_.checon();
    flashMiss_ = (checon & 7u) + 1;
    prefetch_ = ((checon >> 4) & 3u) != 0;
    dataLines_ = ((checon >> 8) & 3u) != 0;
    sfrCost_ = timing.sfrAccess + bus_.pbDivider();
}

// ---- prefetch cache ----------------------------------------------------------------------------

// The cache replaces its lines in turn, the oldest first, whether or not they are used: the
// line put in as the n-th is there until the (n + cacheSlots_)-th comes in. So each line keeps
// its number (lineSeq_) and is in the cache while fewer than cacheSlots_ lines came after it:
// a look-up is one comparison and a replacement one store.
inline bool Core::linePresent(uint32_t line) const { return lineSeq_[line] + cacheSlots_ > lineCount_; }

// Puts a line in as the next. True: it was not there.
bool Core::touchLine(uint32_t line) {
    if (linePresent(line)) return false;
    if (M4K_UNLIKELY(lineCount_ >= kLineCountTop)) renumberLines();
    lineSeq_[line] = ++lineCount_;
    return true;
}

// The numbers start again low before they would overflow: the lines in the cache keep their
// order, and every run keeps how long its lines stay.
void Core::renumberLines() {
    const uint32_t shift = lineCount_ - kLineCountBase;
    for (uint32_t& n : lineSeq_) n = (n + cacheSlots_ > lineCount_) ? n - shift : 0;
    for (auto& r : regions_)
        for (Op& o : r->ops)
            if (o.cachedUntil != kAlwaysCached) o.cachedUntil = o.cachedUntil > lineCount_ ? o.cachedUntil - shift : 0;
    lineCount_ = kLineCountBase;
}

// The fetch of a run starting at `op`: its lines not in the cache come from flash. With
// prefetch on, the lines after the first were fetched ahead while the one before ran, and
// the line after the run is fetched ahead into the prefetch buffer (one line, outside the
// cache): a run that then needs it takes it without waiting. True: a line was missing (its
// cycles are in extra_). Afterwards the run needs no look-up until one of its lines is
// replaced or, if a line is missing still (a cache of fewer lines than the run), until the
// next line comes in.
__attribute__((always_inline)) inline bool Core::fetchRun(Op* op) {
    const uint32_t first = op->line;
    if (first == kNoLine) {
        op->cachedUntil = kAlwaysCached;
        return false;
    }
    if (M4K_UNLIKELY(lineCount_ >= kLineCountTop)) renumberLines();
    const uint32_t last = first + ((((op->flags >> 4) & 3u) + op->run - 1) >> 2);
    // Without branches on what is found: which lines miss follows no pattern.
    uint32_t* const seq = lineSeq_.data();
    const uint32_t slots = cacheSlots_;
    uint32_t count = lineCount_, oldest = ~0u, cycles = 0;
    const uint32_t firstCost = (!prefetch_ || first != prefetchLine_) ? flashMiss_ : 0;
    const uint32_t laterCost = prefetch_ ? 0 : flashMiss_;
    for (uint32_t l = first; l <= last; l++) {
        const uint32_t n = seq[l];
        const bool miss = n + slots <= count;
        count += miss;
        const uint32_t now = miss ? count : n;
        seq[l] = now;
        cycles += miss ? (l == first ? firstCost : laterCost) : 0;
        oldest = std::min(oldest, now);
    }
    const bool missed = count != lineCount_;
    op->cachedUntil = oldest + slots;
    if (missed) {
        prefetchLine_ = last + 1;
        op->cachedUntil = std::max(op->cachedUntil, count + 1);
        lineCount_ = count;
        extra_ += cycles;
    }
    return missed;
}

// A load from flash: through the cache when it holds data lines (CHECON.DCSZ), else from the
// flash array each time, unless the line is there as code.
void Core::chargeFlashLine(uint32_t phys) {
    Region* r = regionOf(phys);
    if (!r || !r->flash) return;
    const uint32_t line = r->lineBase + ((phys - r->phys) >> 4);
    if (dataLines_ ? touchLine(line) : !linePresent(line)) extra_ += flashMiss_;
}

// ---- slow loads and stores ---------------------------------------------------------------------

uint32_t Core::loadSlow(uint32_t va, unsigned size) {
    uint32_t phys;
    translate(va, phys);
    if (phys >= kSfrBase && phys < kSfrEnd) {
        uint32_t v = 0;
        extra_ += sfrCost_;
        if (!bus_.load(phys, size, cycle_, v)) {
            excPending_ = true, excCode_ = kExcDBE, excBad_ = va;
            return 0;
        }
        polls_++;
        if (stop_ || limitDirty_ || irqDirty_) exitBlock_ = true;  // the access changed what the core waits on
        return size == 4 ? v : size == 2 ? (v & 0xFFFFu) : (v & 0xFFu);
    }
    Region* r = regionOf(phys);
    if (!r || phys - r->phys + size > r->size) {
        excPending_ = true, excCode_ = kExcDBE, excBad_ = va;
        return 0;
    }
    if (r->flash) chargeFlashLine(phys);
    uint32_t v = 0;
    std::memcpy(&v, r->mem.data() + (phys - r->phys), size);
    return v;
}

void Core::storeSlow(uint32_t va, unsigned size, uint32_t value) {
    uint32_t phys;
    translate(va, phys);
    if (phys >= kSfrBase && phys < kSfrEnd) {
        extra_ += sfrCost_;
        if (!bus_.store(phys, size, value, cycle_)) {
            excPending_ = true, excCode_ = kExcDBE, excBad_ = va;
            return;
        }
        irqDirty_ = true;
        exitBlock_ = true;
        effects_++;
        refreshClocks();
        return;
    }
    Region* r = regionOf(phys);
    if (!r || phys - r->phys + size > r->size) {
        excPending_ = true, excCode_ = kExcDBE, excBad_ = va;
        return;
    }
    effects_++;
    if (r->flash) return;  // flash is written only through the flash controller
    std::memcpy(r->mem.data() + (phys - r->phys), &value, size);
    written(phys, size);
}

// ---- fetch ---------------------------------------------------------------------------------------

Op* Core::fetch(uint32_t va) {
    Op* op = farJump(va);
    if (op == switchOp_.get()) {
        cur_ = pendCur_;
        vbase_ = pendVbase_;
        return pendOp_;
    }
    return op;
}

Op* Core::farJump(uint32_t va) {
    uint32_t phys;
    translate(va, phys);
    Region* r = (va & 3) ? nullptr : regionOf(phys);
    if (!r) {
        fetchFaultVa_ = va;
        fetchFaultCode_ = (va & 3) ? kExcAdEL : kExcIBE;
        faultOp_->cachedUntil = kAlwaysCached;
        return faultOp_.get();
    }
    pendCur_ = r;
    pendVbase_ = va - (phys - r->phys);
    pendOp_ = r->op(phys - r->phys);
    switchOp_->cachedUntil = kAlwaysCached;
    return switchOp_.get();
}

Op* Core::farTarget(const Op* op) {
    const uint32_t pc = pcOf(op);
    if (op->k / 2 == J_ || op->k / 2 == Jal_) return farJump(((pc + 4) & 0xF0000000u) | (op->imm << 2));
    return farJump(pc + 4 + (op->imm << 2));
}

uint32_t Core::pcOf(const Op* op) const {
    if (op == faultOp_.get()) return fetchFaultVa_;
    if (op == switchOp_.get()) return pendVbase_ + static_cast<uint32_t>(pendOp_ - pendCur_->ops.data()) * 4;
    return vbase_ + static_cast<uint32_t>(op - cur_->ops.data()) * 4;
}

uint32_t Core::pc() const { return pcOf(op_); }
void Core::setPc(uint32_t va) { op_ = fetch(va); }

// Decodes the straight run that starts at `op` (the instructions not decoded yet).
Op* Core::decodeAt(Op* op) {
    Region& r = *cur_;
    const size_t n = r.size / 4;
    const size_t i = static_cast<size_t>(op - r.ops.data());
    if (i >= n) return farJump(pcOf(op));  // ran off the end of this memory
    auto word = [&](size_t p) { return load32(r.mem.data() + p * 4); };
    // A run also ends at every 16th word (unless a branch sits there: its delay slot belongs
    // to its run), so that a run spans at most five flash lines.
    auto runEnd = [&](size_t p) {
        return (p > 0 && isBranch(word(p - 1))) || endsRun(word(p)) || p == n - 1 ||
               ((p % kRunWords) == kRunWords - 1 && !isBranch(word(p)));
    };
    size_t end = i;
    while (!runEnd(end)) end++;
    codePage(r, static_cast<uint32_t>(i * 4));
    for (size_t m = i; m <= end; m++) {
        Op& o = r.ops[m];
        if (o.k / 2 != Undecoded_) continue;
        const uint32_t w = word(m);
        decodeWord(w, o, m > 0 && isBranch(word(m - 1)), nullptr);
        o.run = static_cast<uint32_t>(end - m + 1);
        if (o.run == 1) {
            o.flags |= kRunEnd;
            o.k |= 1;
        }
        const unsigned kind = o.k / 2;
        if (isBranch(w) && kind != Jr_ && kind != Jalr_ && kind != Stop_) {
            if (m == n - 1) {  // its delay slot would be outside this memory
                o.k = static_cast<uint16_t>(Stop_ * 2 + (o.k & 1));
            } else if (kind == J_ || kind == Jal_) {
                const uint32_t dsPhys = r.phys + static_cast<uint32_t>(m + 1) * 4;
                uint32_t target;
                if (r.phys >= 0x40000000u) {
                    const uint32_t dsVa = dsPhys - 0x40000000u;
                    target = ((dsVa & 0xF0000000u) | (o.imm << 2)) + 0x40000000u;
                } else {
                    target = (dsPhys & 0x10000000u) | (o.imm << 2);
                }
                if (target - r.phys < r.size) {
                    o.imm = static_cast<uint32_t>(static_cast<int32_t>((target - r.phys) / 4) -
                                                  static_cast<int32_t>(m + 1));
                } else {
                    o.far = 1;
                }
            } else {
                const int64_t t = static_cast<int64_t>(m) + 1 + static_cast<int32_t>(o.imm);
                if (t < 0 || t >= static_cast<int64_t>(n)) {
                    o.far = 1;
                } else if (t <= static_cast<int64_t>(m) && m - t <= 16 && kind != Bltzal_ && kind != Bgezal_ &&
                           kind != Bltzall_ && kind != Bgezall_) {
                    bool pure = readsOnly(word(m + 1)) && !isBranch(word(m + 1));
                    for (size_t q = static_cast<size_t>(t); q < m && pure; q++)
                        pure = readsOnly(word(q)) && !isBranch(word(q));
                    if (pure) o.flags |= kBusyLoop;
                }
            }
        }
        o.h = gFast[o.k];
        o.cachedUntil = 0;
        o.line = r.flash ? r.lineBase + static_cast<uint32_t>(m >> 2) : kNoLine;
        o.flags = static_cast<uint8_t>(o.flags | ((m & 3) << 4));
    }
    // An instruction of a pair kind followed in its run by another gets the pair's entry (the
    // one before the run's first too, if it leads into it), a slot branch followed by a delay
    // slot of a pair kind the entry of both. Dropping the second's decoded form drops the
    // first's too (see invalidate).
    for (size_t m = i > 0 ? i - 1 : i; m < end; m++) {
        Op& a = r.ops[m];
        const Op& b = r.ops[m + 1];
        if ((a.k & 1) || a.k / 2 == Undecoded_) continue;  // the end of its run, or not decoded
        const int pa = kPairSlot.of[a.k / 2], pb = kPairSlot.of[b.k / 2], ba = kSlotBranch.of[a.k / 2];
        if (pa >= 0 && pb >= 0) a.h = gPairs[(pa * kPairCount + pb) * 2 + (b.k & 1)];
        if (ba >= 0 && pb >= 0 && (b.flags & kDelaySlot)) a.h = gSlots[ba * kPairCount + pb];
    }
    return op;
}

uint32_t Core::wordOf(const Op* op) const {
    uint32_t phys = 0, w = 0;
    if (translate(pcOf(op), phys)) peek(phys, &w, 4);
    return w;
}

void Core::unsupported(const Op* op) {
    uint32_t phys = 0, w = 0;
    const uint32_t pc = pcOf(op);
    translate(pc, phys);
    peek(phys, &w, 4);
    std::string why;
    Op tmp{};
    decodeWord(w, tmp, (op->flags & kDelaySlot) != 0, &why);
    if (why.empty()) why = "a branch whose delay slot is outside memory";
    char buf[200];
    std::snprintf(buf, sizeof buf, "unsupported instruction at 0x%08X (word 0x%08X): %s", pc, w, why.c_str());
    stop_ = true;
    stopReason_ = buf;
}

// ---- the interpreter -------------------------------------------------------------------------

// Four interpreters from one body: fast (a run at a time) and careful (an instruction at a
// time), each with and without a watcher told of every instruction. The watched ones take the
// same decisions as the unwatched ones, so that a watched run keeps every cycle.
template <bool Careful, bool Watched>
void Core::exec() {
#define M4K_LABELS(k) &&k##_A, &&k##_B,
    static const void* const table[] = {M4K_KINDS(M4K_LABELS)};
#undef M4K_LABELS
#define M4K_PAIR_LABELS(k1, k2) &&k1##_##k2##_A, &&k1##_##k2##_B,
#define M4K_PAIR_ROW(k1) M4K_PAIR_KINDS_AFTER(M4K_PAIR_LABELS, k1)
    static const void* const pairs[] = {M4K_PAIR_KINDS(M4K_PAIR_ROW)};
#undef M4K_PAIR_ROW
#undef M4K_PAIR_LABELS
#define M4K_SLOT_LABELS(kb, kds) &&kb##_##kds##_S,
#define M4K_SLOT_ROW(kb) M4K_PAIR_KINDS_AFTER(M4K_SLOT_LABELS, kb)
    static const void* const slots[] = {M4K_SLOT_BRANCHES(M4K_SLOT_ROW)};
#undef M4K_SLOT_ROW
#undef M4K_SLOT_LABELS
    if (gExporting) {
        if (!Careful && !Watched) {
            gFast = table;
            gPairs = pairs;
            gSlots = slots;
        }
        return;
    }

    Op* op = op_;
    Op* next = op;
    int64_t budget = static_cast<int64_t>(limit_) - static_cast<int64_t>(cycle_);
    uint32_t* R = sets_[css()];
    uint8_t* const* const rtab = rtab_.get();
    uint8_t* const* const wtab = wtab_.get();
    uint32_t a, v;

// Instructions still charged to the clock from the current one on, and the current one's
// start cycle.
#define REMAIN (Careful ? int64_t{1} : static_cast<int64_t>(op->run))
#define NOW static_cast<Cycle>(static_cast<int64_t>(limit_) - budget - REMAIN)
#define DISPATCH()                        \
    do {                                  \
        if constexpr (Careful || Watched) \
            goto* table[op->k];           \
        else                              \
            goto * op->h;                 \
    } while (0)
// The next instruction of the same run: its fetch was charged with the run's first, so the
// careful interpreter passes the cache look-up by, as the fast one does.
#define NEXT_A                             \
    do {                                   \
        ++op;                              \
        if constexpr (Careful) goto inRun; \
        WATCH();                           \
        DISPATCH();                        \
    } while (0)
// The start of the next run, kept at every run's end so that each has its own jump.
#define HEAD_INLINE                                                                                    \
    do {                                                                                               \
        if constexpr (!Careful) {                                                                      \
            if (M4K_LIKELY(op->cachedUntil > lineCount_ && budget >= static_cast<int64_t>(op->run))) { \
                budget -= op->run;                                                                     \
                next = op + op->run;                                                                   \
                WATCH();                                                                               \
                DISPATCH();                                                                            \
            }                                                                                          \
        }                                                                                              \
        goto head;                                                                                     \
    } while (0)
#define NEXT_B       \
    do {             \
        op = next;   \
        HEAD_INLINE; \
    } while (0)
#define OP(k, ...)                \
    k##_A : {__VA_ARGS__} NEXT_A; \
    k##_B : {__VA_ARGS__} NEXT_B;
// After a slow path: its exception, its extra cycles, its request to look at the state again.
#define CHARGE_EXTRA                                    \
    do {                                                \
        if (extra_) {                                   \
            budget -= extra_;                           \
            extraCycles_ += extra_;                     \
            extra_ = 0;                                 \
            if (!Careful && budget < 0) goto exitblock; \
        }                                               \
        if (M4K_UNLIKELY(exitBlock_)) {                 \
            exitBlock_ = false;                         \
            goto exitblock;                             \
        }                                               \
    } while (0)
#define RAISE(code)        \
    do {                   \
        excCode_ = (code); \
        goto exception;    \
    } while (0)
#define TARGET (M4K_LIKELY(!op->far) ? op + 1 + static_cast<int32_t>(op->imm) : farTarget(op))
// A short loop that only reads: looked at when it closes (after a pass that changed its
// registers it is left alone for a while, kept in the branch's unused shift field).
#define BUSY_CHECK                                                                                                \
    do {                                                                                                          \
        if (M4K_UNLIKELY(op->flags & kBusyLoop) && skipIdle) {                                                    \
            if (op->sa) {                                                                                         \
                op->sa--;                                                                                         \
            } else {                                                                                              \
                const Cycle now_ = NOW;                                                                           \
                budget -=                                                                                         \
                    static_cast<int64_t>(busyWait(op, R, now_, now_ - extraCycles_, budget - (Careful ? 1 : 0))); \
            }                                                                                                     \
        }                                                                                                         \
    } while (0)
// The watched interpreters tell the watcher of each instruction before it runs. If it changed
// the state it is asked again; a new PC, or code it rewrote, is taken up at the boundary, with
// the instructions charged from this one on given back.
#define WATCH()                                                      \
    do {                                                             \
        if constexpr (Watched) {                                     \
            if (op->k / 2 >= Reserved_) {                            \
                cycle_ = NOW;                                        \
                op_ = op;                                            \
                const int64_t remain_ = REMAIN;                      \
                while (watcher->instruction(pcOf(op), wordOf(op))) { \
                    R = sets_[css()];                                \
                    if (op_ != op || op->k / 2 == Undecoded_) {      \
                        budget += remain_;                           \
                        op = op_;                                    \
                        goto check;                                  \
                    }                                                \
                }                                                    \
            }                                                        \
        }                                                            \
    } while (0)
#define BRANCH(cond)                        \
    do {                                    \
        if (cond) {                         \
            next = TARGET;                  \
            BUSY_CHECK;                     \
        } else {                            \
            next = op + 2;                  \
        }                                   \
        if constexpr (Careful) budget -= 1; \
        ++op;                               \
        WATCH();                            \
        DISPATCH();                         \
    } while (0)
#define BRANCH_LIKELY(cond)                                           \
    do {                                                              \
        if (cond) {                                                   \
            next = TARGET;                                            \
            BUSY_CHECK;                                               \
            if constexpr (Careful) budget -= 1;                       \
            ++op;                                                     \
            WATCH();                                                  \
            DISPATCH();                                               \
        }                                                             \
        if constexpr (Careful)                                        \
            budget -= timing.nullifiedSlot;                           \
        else                                                          \
            budget += 1 - static_cast<int64_t>(timing.nullifiedSlot); \
        extraCycles_ += timing.nullifiedSlot;                         \
        nullified_++;                                                 \
        op += 2;                                                      \
        HEAD_INLINE;                                                  \
    } while (0)
#define LINK() (pcOf(op) + 8)
#define JUMP_REG(va)                                  \
    do {                                              \
        const uint32_t t_ = (va);                     \
        const uint32_t o_ = t_ - vbase_;              \
        if (M4K_LIKELY(o_ < cur_->size && !(t_ & 3))) \
            next = cur_->op(o_);                      \
        else                                          \
            next = farJump(t_);                       \
        if constexpr (Careful) budget -= 1;           \
        ++op;                                         \
        WATCH();                                      \
        DISPATCH();                                   \
    } while (0)
#define LOAD(T, size, conv)                                                    \
    do {                                                                       \
        a = R[op->s] + op->imm;                                                \
        if (M4K_UNLIKELY(a & (size - 1))) {                                    \
            excBad_ = a;                                                       \
            RAISE(kExcAdEL);                                                   \
        }                                                                      \
        if (const uint8_t* p_ = rtab[a >> kPage]; M4K_LIKELY(p_ != nullptr)) { \
            T x_;                                                              \
            std::memcpy(&x_, p_ + (a & kPageMask), size);                      \
            R[op->d] = conv(x_);                                               \
        } else {                                                               \
            cycle_ = NOW;                                                      \
            v = loadSlow(a, size);                                             \
            if (M4K_UNLIKELY(excPending_)) goto exception;                     \
            R[op->d] = conv(static_cast<T>(v));                                \
            CHARGE_EXTRA;                                                      \
        }                                                                      \
    } while (0)
// A store through the slow path may write code decoded here, which drops the decoded forms
// of the written words and of those before them, this store's own among them: it keeps its
// run, so that the boundary after it gives back what the run had charged beyond it, and the
// dropped entry charges and gives back its run alike (see Undecoded).
#define STORE_SLOW(...)                \
    do {                               \
        const uint32_t run_ = op->run; \
        __VA_ARGS__;                   \
        op->run = run_;                \
    } while (0)
#define STORE(T, size)                                                   \
    do {                                                                 \
        a = R[op->s] + op->imm;                                          \
        if (M4K_UNLIKELY(a & (size - 1))) {                              \
            excBad_ = a;                                                 \
            RAISE(kExcAdES);                                             \
        }                                                                \
        const T x_ = static_cast<T>(R[op->t]);                           \
        if (uint8_t* p_ = wtab[a >> kPage]; M4K_LIKELY(p_ != nullptr)) { \
            std::memcpy(p_ + (a & kPageMask), &x_, size);                \
        } else {                                                         \
            cycle_ = NOW;                                                \
            STORE_SLOW(storeSlow(a, size, x_));                          \
            if (M4K_UNLIKELY(excPending_)) goto exception;               \
            CHARGE_EXTRA;                                                \
        }                                                                \
    } while (0)
// The multiply-divide unit: an instruction that needs it waits until it is free.
#define MDU_WAIT                                                                 \
    do {                                                                         \
        const Cycle now_ = NOW;                                                  \
        if (mduReady_ > now_) extra_ += static_cast<uint32_t>(mduReady_ - now_); \
    } while (0)
#define MDU_BUSY(cycles) (mduReady_ = NOW + extra_ + (cycles))
#define FITS16S(x) (static_cast<int32_t>(x) == static_cast<int16_t>(x))
#define FITS16U(x) ((x) < 0x10000u)
// The bodies of the pair kinds, run alone or as either half of a pair.
#define BODY_Sll R[op->d] = R[op->t] << op->sa;
#define BODY_Srl R[op->d] = R[op->t] >> op->sa;
#define BODY_Addu R[op->d] = R[op->s] + R[op->t];
#define BODY_Subu R[op->d] = R[op->s] - R[op->t];
#define BODY_Or R[op->d] = R[op->s] | R[op->t];
#define BODY_Sltu R[op->d] = R[op->s] < R[op->t];
#define BODY_Addiu R[op->d] = R[op->s] + op->imm;
#define BODY_Andi R[op->d] = R[op->s] & op->imm;
#define BODY_Lui R[op->d] = op->imm;
#define BODY_Ext R[op->d] = (R[op->s] >> op->sa) & op->imm;
#define BODY_Nop
#define BODY_Lw LOAD(uint32_t, 4, ZX);
#define BODY_Sw STORE(uint32_t, 4);
#define ZX(x) static_cast<uint32_t>(x)
// A pair: the first, then the second as if reached on its own (a slow path or an exception of
// either finds `op` at its own instruction). Only the fast interpreter enters pairs.
#define PAIR(k1, k2)                                            \
    k1##_##k2##_A : if constexpr (Careful || Watched) goto out; \
    else {                                                      \
        { BODY_##k1 }                                           \
        ++op;                                                   \
        {BODY_##k2} NEXT_A;                                     \
    }                                                           \
    k1##_##k2##_B : if constexpr (Careful || Watched) goto out; \
    else {                                                      \
        { BODY_##k1 }                                           \
        ++op;                                                   \
        {BODY_##k2} NEXT_B;                                     \
    }

    goto check;

    // ---- the boundary between instructions --------------------------------------------------
exitblock:  // the current instruction is complete; the rest of its run was charged but not run
    budget += REMAIN - 1;
    op = (op->run == 1) ? next : op + 1;
check:
    if (M4K_UNLIKELY(stop_ || limitDirty_)) {
        limitDirty_ = false;
        goto out;
    }
    if (irqDirty_) {
        irqDirty_ = false;
        req_ = bus_.request();
    }
    if (req_.level > 0 && interruptReady()) {
        cycle_ = static_cast<Cycle>(static_cast<int64_t>(limit_) - budget);
        op = takeInterrupt(op);
        R = sets_[css()];
        budget -= extra_;
        extraCycles_ += extra_;
        extra_ = 0;
    } else if (M4K_UNLIKELY(waiting_)) {
        if (budget > 0) {
            extraCycles_ += static_cast<uint64_t>(budget);
            idleCycles_ += static_cast<uint64_t>(budget);
            budget = 0;
        }
        goto out;
    }
head:
    if (budget <= 0) goto out;
    if (M4K_UNLIKELY(op->cachedUntil <= lineCount_) && fetchRun(op)) {
        budget -= extra_;
        extraCycles_ += extra_;
        extra_ = 0;
        if (budget <= 0) goto out;
    }
    goto issue;
inRun:  // the careful interpreter, from one instruction of a run to the next
    __attribute__((unused));
    if (budget <= 0) goto out;
issue:
    if constexpr (Careful) {
        if (budget >= static_cast<int64_t>(op->run)) goto out;
        budget -= 1;
        next = op + 1;
    } else {
        if (budget < static_cast<int64_t>(op->run)) goto out;
        budget -= op->run;
        next = op + op->run;
    }
    WATCH();
    DISPATCH();

exception : {
    budget += REMAIN - 1;
    cycle_ = static_cast<Cycle>(static_cast<int64_t>(limit_) - budget);
    excPending_ = false;
    Op* cont = (op->run == 1) ? next : op + 1;
    Op* n = takeException(excCode_, op, excBad_);
    op = n ? n : cont;
    R = sets_[css()];
    budget -= extra_;
    extraCycles_ += extra_;
    extra_ = 0;
    goto check;
}

out:
    op_ = op;
    cycle_ = static_cast<Cycle>(static_cast<int64_t>(limit_) - budget);
    return;

    // ---- special entries ------------------------------------------------------------------------
Undecoded_A:
Undecoded_B:
    budget += REMAIN;
    op = decodeAt(op);
    goto head;
SwitchView_A:
SwitchView_B:
    budget += 1;
    cur_ = pendCur_;
    vbase_ = pendVbase_;
    op = pendOp_;
    goto head;
FetchFault_A:
FetchFault_B:
    excBad_ = fetchFaultVa_;
    RAISE(fetchFaultCode_);
Stop_A:
Stop_B:
    budget += REMAIN;
    unsupported(op);
    goto out;
Reserved_A:
Reserved_B:
    RAISE(kExcRI);
CopUnusable_A:
CopUnusable_B:
    excCe_ = op->sa;
    RAISE(kExcCpU);

    // ---- arithmetic and logic --------------------------------------------------------------------
    OP(Nop, BODY_Nop)
    OP(Sll, BODY_Sll)
    OP(Srl, BODY_Srl)
    OP(Sra, R[op->d] = static_cast<uint32_t>(static_cast<int32_t>(R[op->t]) >> op->sa);)
    OP(Rotr, R[op->d] = std::rotr(R[op->t], op->sa);)
    OP(Sllv, R[op->d] = R[op->t] << (R[op->s] & 31);)
    OP(Srlv, R[op->d] = R[op->t] >> (R[op->s] & 31);)
    OP(Srav, R[op->d] = static_cast<uint32_t>(static_cast<int32_t>(R[op->t]) >> (R[op->s] & 31));)
    OP(Rotrv, R[op->d] = std::rotr(R[op->t], static_cast<int>(R[op->s] & 31));)
    OP(Movz, if (R[op->t] == 0) R[op->d] = R[op->s];)
    OP(Movn, if (R[op->t] != 0) R[op->d] = R[op->s];)
    OP(Add, {
        int32_t r_;
        if (__builtin_add_overflow(static_cast<int32_t>(R[op->s]), static_cast<int32_t>(R[op->t]), &r_)) RAISE(kExcOv);
        R[op->d] = static_cast<uint32_t>(r_);
    })
    OP(Addu, BODY_Addu)
    OP(Sub, {
        int32_t r_;
        if (__builtin_sub_overflow(static_cast<int32_t>(R[op->s]), static_cast<int32_t>(R[op->t]), &r_)) RAISE(kExcOv);
        R[op->d] = static_cast<uint32_t>(r_);
    })
    OP(Subu, BODY_Subu)
    OP(And, R[op->d] = R[op->s] & R[op->t];)
    OP(Or, BODY_Or)
    OP(Xor, R[op->d] = R[op->s] ^ R[op->t];)
    OP(Nor, R[op->d] = ~(R[op->s] | R[op->t]);)
    OP(Slt, R[op->d] = static_cast<int32_t>(R[op->s]) < static_cast<int32_t>(R[op->t]);)
    OP(Sltu, BODY_Sltu)
    OP(Addi, {
        int32_t r_;
        if (__builtin_add_overflow(static_cast<int32_t>(R[op->s]), static_cast<int32_t>(op->imm), &r_)) RAISE(kExcOv);
        R[op->d] = static_cast<uint32_t>(r_);
    })
    OP(Addiu, BODY_Addiu)
    OP(Slti, R[op->d] = static_cast<int32_t>(R[op->s]) < static_cast<int32_t>(op->imm);)
    OP(Sltiu, R[op->d] = R[op->s] < op->imm;)
    OP(Andi, BODY_Andi)
    OP(Ori, R[op->d] = R[op->s] | op->imm;)
    OP(Xori, R[op->d] = R[op->s] ^ op->imm;)
    OP(Lui, BODY_Lui)
    OP(Clz, R[op->d] = static_cast<uint32_t>(std::countl_zero(R[op->s]));)
    OP(Clo, R[op->d] = static_cast<uint32_t>(std::countl_one(R[op->s]));)
    OP(Ext, BODY_Ext)
    OP(Ins, R[op->d] = (R[op->t] & ~(op->imm << op->sa)) | ((R[op->s] & op->imm) << op->sa);)
    OP(Wsbh, R[op->d] = ((R[op->t] & 0x00FF00FFu) << 8) | ((R[op->t] >> 8) & 0x00FF00FFu);)
    OP(Seb, R[op->d] = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(R[op->t])));)
    OP(Seh, R[op->d] = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(R[op->t])));)

    // ---- traps -------------------------------------------------------------------------------------
    OP(Tge, if (static_cast<int32_t>(R[op->s]) >= static_cast<int32_t>(R[op->t])) RAISE(kExcTr);)
    OP(Tgeu, if (R[op->s] >= R[op->t]) RAISE(kExcTr);)
    OP(Tlt, if (static_cast<int32_t>(R[op->s]) < static_cast<int32_t>(R[op->t])) RAISE(kExcTr);)
    OP(Tltu, if (R[op->s] < R[op->t]) RAISE(kExcTr);)
    OP(Teq, if (R[op->s] == R[op->t]) RAISE(kExcTr);)
    OP(Tne, if (R[op->s] != R[op->t]) RAISE(kExcTr);)
    OP(Tgei, if (static_cast<int32_t>(R[op->s]) >= static_cast<int32_t>(op->imm)) RAISE(kExcTr);)
    OP(Tgeiu, if (R[op->s] >= op->imm) RAISE(kExcTr);)
    OP(Tlti, if (static_cast<int32_t>(R[op->s]) < static_cast<int32_t>(op->imm)) RAISE(kExcTr);)
    OP(Tltiu, if (R[op->s] < op->imm) RAISE(kExcTr);)
    OP(Teqi, if (R[op->s] == op->imm) RAISE(kExcTr);)
    OP(Tnei, if (R[op->s] != op->imm) RAISE(kExcTr);)
    OP(Syscall, RAISE(kExcSys);)
    OP(Break, RAISE(kExcBp);)

    // ---- multiply and divide -------------------------------------------------------------------------
    OP(Mfhi, {
        MDU_WAIT;
        R[op->d] = hi;
        CHARGE_EXTRA;
    })
    OP(Mflo, {
        MDU_WAIT;
        R[op->d] = lo;
        CHARGE_EXTRA;
    })
    OP(Mthi, hi = R[op->s];)
    OP(Mtlo, lo = R[op->s];)
    OP(Mult, {
        MDU_WAIT;
        const int64_t p_ = int64_t{static_cast<int32_t>(R[op->s])} * static_cast<int32_t>(R[op->t]);
        lo = static_cast<uint32_t>(p_);
        hi = static_cast<uint32_t>(static_cast<uint64_t>(p_) >> 32);
        MDU_BUSY(FITS16S(R[op->t]) ? timing.mult16 : timing.mult32);
        CHARGE_EXTRA;
    })
    OP(Multu, {
        MDU_WAIT;
        const uint64_t p_ = uint64_t{R[op->s]} * R[op->t];
        lo = static_cast<uint32_t>(p_);
        hi = static_cast<uint32_t>(p_ >> 32);
        MDU_BUSY(FITS16U(R[op->t]) ? timing.mult16 : timing.mult32);
        CHARGE_EXTRA;
    })
    OP(Madd, {
        MDU_WAIT;
        const int64_t p_ = int64_t{static_cast<int32_t>(R[op->s])} * static_cast<int32_t>(R[op->t]);
        const uint64_t acc_ = ((uint64_t{hi} << 32) | lo) + static_cast<uint64_t>(p_);
        lo = static_cast<uint32_t>(acc_);
        hi = static_cast<uint32_t>(acc_ >> 32);
        MDU_BUSY(FITS16S(R[op->t]) ? timing.mult16 : timing.mult32);
        CHARGE_EXTRA;
    })
    OP(Maddu, {
        MDU_WAIT;
        const uint64_t acc_ = ((uint64_t{hi} << 32) | lo) + uint64_t{R[op->s]} * R[op->t];
        lo = static_cast<uint32_t>(acc_);
        hi = static_cast<uint32_t>(acc_ >> 32);
        MDU_BUSY(FITS16U(R[op->t]) ? timing.mult16 : timing.mult32);
        CHARGE_EXTRA;
    })
    OP(Msub, {
        MDU_WAIT;
        const int64_t p_ = int64_t{static_cast<int32_t>(R[op->s])} * static_cast<int32_t>(R[op->t]);
        const uint64_t acc_ = ((uint64_t{hi} << 32) | lo) - static_cast<uint64_t>(p_);
        lo = static_cast<uint32_t>(acc_);
        hi = static_cast<uint32_t>(acc_ >> 32);
        MDU_BUSY(FITS16S(R[op->t]) ? timing.mult16 : timing.mult32);
        CHARGE_EXTRA;
    })
    OP(Msubu, {
        MDU_WAIT;
        const uint64_t acc_ = ((uint64_t{hi} << 32) | lo) - uint64_t{R[op->s]} * R[op->t];
        lo = static_cast<uint32_t>(acc_);
        hi = static_cast<uint32_t>(acc_ >> 32);
        MDU_BUSY(FITS16U(R[op->t]) ? timing.mult16 : timing.mult32);
        CHARGE_EXTRA;
    })
    OP(Mul, {
        MDU_WAIT;
        R[op->d] = static_cast<uint32_t>(int64_t{static_cast<int32_t>(R[op->s])} * static_cast<int32_t>(R[op->t]));
        if (!FITS16S(R[op->t])) extra_ += timing.mult32 - timing.mult16;
        CHARGE_EXTRA;
    })
    // Divide by zero leaves LO and HI unpredictable: here LO is the dividend and HI zero, as
    // for a divisor of one (and for the overflowing 0x80000000 / -1).
    OP(Div, {
        MDU_WAIT;
        const int32_t n_ = static_cast<int32_t>(R[op->s]);
        int32_t d_ = static_cast<int32_t>(R[op->t]);
        if (d_ == 0 || (n_ == INT32_MIN && d_ == -1)) d_ = 1;
        lo = static_cast<uint32_t>(n_ / d_);
        hi = static_cast<uint32_t>(n_ % d_);
        const uint32_t mag_ = n_ < 0 ? 0u - static_cast<uint32_t>(n_) : static_cast<uint32_t>(n_);
        const uint32_t bytes_ = std::max(1u, (32u - static_cast<uint32_t>(std::countl_zero(mag_)) + 7u) / 8u);
        MDU_BUSY(timing.divBase + timing.divPerByte * bytes_ + timing.divSigned);
        CHARGE_EXTRA;
    })
    OP(Divu, {
        MDU_WAIT;
        const uint32_t n_ = R[op->s];
        const uint32_t d_ = R[op->t] ? R[op->t] : 1u;
        lo = n_ / d_;
        hi = n_ % d_;
        const uint32_t bytes_ = std::max(1u, (32u - static_cast<uint32_t>(std::countl_zero(n_)) + 7u) / 8u);
        MDU_BUSY(timing.divBase + timing.divPerByte * bytes_);
        CHARGE_EXTRA;
    })

    // ---- branches and jumps (the delay slot follows in the same run) ----------------------------------
// One shape for them all: the test (made before a linking form writes $31, which may be its
// operand), the return address for the linking forms, then the branch or its likely form.
#define COND_BRANCH(k, test, link, take)    \
    OP(k, {                                 \
        const bool c_ = (test);             \
        if constexpr (link) R[31] = LINK(); \
        take(c_);                           \
    })
#define EQ (R[op->s] == R[op->t])
#define NE (R[op->s] != R[op->t])
#define LEZ (static_cast<int32_t>(R[op->s]) <= 0)
#define GTZ (static_cast<int32_t>(R[op->s]) > 0)
#define LTZ (static_cast<int32_t>(R[op->s]) < 0)
#define GEZ (static_cast<int32_t>(R[op->s]) >= 0)
    COND_BRANCH(Beq, EQ, false, BRANCH)
    COND_BRANCH(Bne, NE, false, BRANCH)
    COND_BRANCH(Blez, LEZ, false, BRANCH)
    COND_BRANCH(Bgtz, GTZ, false, BRANCH)
    COND_BRANCH(Bltz, LTZ, false, BRANCH)
    COND_BRANCH(Bgez, GEZ, false, BRANCH)
    COND_BRANCH(Beql, EQ, false, BRANCH_LIKELY)
    COND_BRANCH(Bnel, NE, false, BRANCH_LIKELY)
    COND_BRANCH(Blezl, LEZ, false, BRANCH_LIKELY)
    COND_BRANCH(Bgtzl, GTZ, false, BRANCH_LIKELY)
    COND_BRANCH(Bltzl, LTZ, false, BRANCH_LIKELY)
    COND_BRANCH(Bgezl, GEZ, false, BRANCH_LIKELY)
    COND_BRANCH(Bltzal, LTZ, true, BRANCH)
    COND_BRANCH(Bgezal, GEZ, true, BRANCH)
    COND_BRANCH(Bltzall, LTZ, true, BRANCH_LIKELY)
    COND_BRANCH(Bgezall, GEZ, true, BRANCH_LIKELY)
    COND_BRANCH(J, true, false, BRANCH)
    COND_BRANCH(Jal, true, true, BRANCH)
#undef EQ
#undef NE
#undef LEZ
#undef GTZ
#undef LTZ
#undef GEZ
#undef COND_BRANCH
    OP(Jr, JUMP_REG(R[op->s]);)
    OP(Jalr, {
        const uint32_t to_ = R[op->s];
        R[op->d] = LINK();
        JUMP_REG(to_);
    })

    // ---- loads and stores -------------------------------------------------------------------------
#define SX8(x) static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(x)))
#define SX16(x) static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(x)))
    OP(Lb, LOAD(uint8_t, 1, SX8);)
    OP(Lbu, LOAD(uint8_t, 1, ZX);)
    OP(Lh, LOAD(uint16_t, 2, SX16);)
    OP(Lhu, LOAD(uint16_t, 2, ZX);)
    OP(Lw, BODY_Lw)
    OP(Ll, {
        LOAD(uint32_t, 4, ZX);
        llbit_ = true;
    })
    OP(Sb, STORE(uint8_t, 1);)
    OP(Sh, STORE(uint16_t, 2);)
    OP(Sw, BODY_Sw)
    OP(Sc, {
        if (llbit_) {
            STORE(uint32_t, 4);
            R[op->d] = 1;
        } else {
            R[op->d] = 0;
        }
    })

    // Unaligned pieces, little endian: lwl/swl take the word's high bytes, lwr/swr its low ones.
    OP(Lwl, {
        a = R[op->s] + op->imm;
        const uint32_t sh_ = 8 * (3 - (a & 3));
        const uint32_t keep_ = R[op->t];
        if (const uint8_t* p_ = rtab[a >> kPage]; M4K_LIKELY(p_ != nullptr)) {
            v = load32(p_ + (a & kPageMask & ~3u));
        } else {
            cycle_ = NOW;
            v = loadSlow(a & ~3u, 4);
            if (M4K_UNLIKELY(excPending_)) goto exception;
        }
        R[op->d] = (v << sh_) | (sh_ ? keep_ & ((1u << sh_) - 1) : 0);
        CHARGE_EXTRA;
    })
    OP(Lwr, {
        a = R[op->s] + op->imm;
        const uint32_t sh_ = 8 * (a & 3);
        const uint32_t keep_ = R[op->t];
        if (const uint8_t* p_ = rtab[a >> kPage]; M4K_LIKELY(p_ != nullptr)) {
            v = load32(p_ + (a & kPageMask & ~3u));
        } else {
            cycle_ = NOW;
            v = loadSlow(a & ~3u, 4);
            if (M4K_UNLIKELY(excPending_)) goto exception;
        }
        R[op->d] = (v >> sh_) | (sh_ ? keep_ & ~(0xFFFFFFFFu >> sh_) : 0);
        CHARGE_EXTRA;
    })
    OP(Swl, {
        a = R[op->s] + op->imm;
        const uint32_t b_ = a & 3, x_ = R[op->t];
        if (uint8_t* p_ = wtab[a >> kPage]; M4K_LIKELY(p_ != nullptr)) {
            std::memcpy(p_ + (a & kPageMask) - b_, reinterpret_cast<const uint8_t*>(&x_) + (3 - b_), b_ + 1);
        } else {
            cycle_ = NOW;
            STORE_SLOW(for (uint32_t i_ = 0; i_ <= b_ && !excPending_; i_++)
                           storeSlow(a - b_ + i_, 1, x_ >> (8 * (3 - b_ + i_))));
            if (M4K_UNLIKELY(excPending_)) goto exception;
            CHARGE_EXTRA;
        }
    })
    OP(Swr, {
        a = R[op->s] + op->imm;
        const uint32_t b_ = a & 3, x_ = R[op->t];
        if (uint8_t* p_ = wtab[a >> kPage]; M4K_LIKELY(p_ != nullptr)) {
            std::memcpy(p_ + (a & kPageMask), &x_, 4 - b_);
        } else {
            cycle_ = NOW;
            STORE_SLOW(for (uint32_t i_ = 0; i_ < 4 - b_ && !excPending_; i_++) storeSlow(a + i_, 1, x_ >> (8 * i_)));
            if (M4K_UNLIKELY(excPending_)) goto exception;
            CHARGE_EXTRA;
        }
    })

    // ---- pairs --------------------------------------------------------------------------------------
#define M4K_PAIR_ROW(k1) M4K_PAIR_KINDS_AFTER(PAIR, k1)
    M4K_PAIR_KINDS(M4K_PAIR_ROW)
#undef M4K_PAIR_ROW

    // ---- slot branches: a branch or jump with its delay slot ------------------------------------------
    // The branch's test, target and link as when it runs alone, then the slot with `op` at it.
#define TAKE_IF(cond)  \
    if (cond) {        \
        next = TARGET; \
        BUSY_CHECK;    \
    } else {           \
        next = op + 2; \
    }
#define TAKE_Beq TAKE_IF(R[op->s] == R[op->t])
#define TAKE_Bne TAKE_IF(R[op->s] != R[op->t])
#define TAKE_Blez TAKE_IF(static_cast<int32_t>(R[op->s]) <= 0)
#define TAKE_Bgtz TAKE_IF(static_cast<int32_t>(R[op->s]) > 0)
#define TAKE_Bltz TAKE_IF(static_cast<int32_t>(R[op->s]) < 0)
#define TAKE_Bgez TAKE_IF(static_cast<int32_t>(R[op->s]) >= 0)
#define TAKE_J TAKE_IF(true)
#define TAKE_Jal    \
    R[31] = LINK(); \
    TAKE_IF(true)
#define TAKE_Jr                                                                       \
    {                                                                                 \
        const uint32_t t_ = R[op->s];                                                 \
        const uint32_t o_ = t_ - vbase_;                                              \
        next = M4K_LIKELY(o_ < cur_->size && !(t_ & 3)) ? cur_->op(o_) : farJump(t_); \
    }
#define SLOT(kb, kds)                                            \
    kb##_##kds##_S : if constexpr (Careful || Watched) goto out; \
    else {                                                       \
        TAKE_##kb++ op;                                          \
        {BODY_##kds} NEXT_B;                                     \
    }
#define M4K_SLOT_ROW(kb) M4K_PAIR_KINDS_AFTER(SLOT, kb)
    M4K_SLOT_BRANCHES(M4K_SLOT_ROW)
#undef M4K_SLOT_ROW
#undef SLOT
#undef TAKE_IF
#undef TAKE_Beq
#undef TAKE_Bne
#undef TAKE_Blez
#undef TAKE_Bgtz
#undef TAKE_Bltz
#undef TAKE_Bgez
#undef TAKE_J
#undef TAKE_Jal
#undef TAKE_Jr

    // ---- coprocessor 0 and the register sets ---------------------------------------------------------
    OP(Mfc0, {
        cycle_ = NOW;
        R[op->d] = cp0(op->sa, static_cast<int>(op->imm));
    })
    OP(Mtc0, {
        cycle_ = NOW;
        setCp0(op->sa, static_cast<int>(op->imm), R[op->t]);
        R = sets_[css()];
        budget += REMAIN - 1;
        op = (op->run == 1) ? next : op + 1;
        goto check;
    })
    OP(Rdpgpr, R[op->d] = sets_[(srsctl_ >> 6) & 15u][op->t];)
    OP(Wrpgpr, {
        uint32_t* p_ = sets_[(srsctl_ >> 6) & 15u];
        p_[op->d] = R[op->t];
    })
    OP(Di, {
        R[op->d] = status_;
        status_ &= ~kIE;
        statusChanged();
    })
    OP(Ei, {
        R[op->d] = status_;
        status_ |= kIE;
        statusChanged();
        budget += REMAIN - 1;
        op = (op->run == 1) ? next : op + 1;
        goto check;
    })
    OP(Eret, {
        budget += REMAIN - 1;
        op = eret(NOW + 1);
        R = sets_[css()];
        budget -= timing.eret;
        extraCycles_ += timing.eret;
        goto check;
    })
    OP(Wait, {
        waiting_ = true;
        budget += REMAIN - 1;
        op = (op->run == 1) ? next : op + 1;
        goto check;
    })
    OP(Rdhwr, {
        cycle_ = NOW;
        switch (op->sa) {
            case 0: R[op->d] = ebase_ & 0x3FFu; break;
            case 1: R[op->d] = 0; break;
            case 2: R[op->d] = countNow(); break;
            case 3: R[op->d] = 2; break;
            default: RAISE(kExcRI);
        }
    })

#undef REMAIN
#undef NOW
#undef DISPATCH
#undef NEXT_A
#undef NEXT_B
#undef HEAD_INLINE
#undef OP
#undef CHARGE_EXTRA
#undef RAISE
#undef TARGET
#undef BUSY_CHECK
#undef BRANCH
#undef BRANCH_LIKELY
#undef LINK
#undef JUMP_REG
#undef LOAD
#undef STORE
#undef STORE_SLOW
#undef MDU_WAIT
#undef MDU_BUSY
#undef FITS16S
#undef FITS16U
#undef SX8
#undef SX16
#undef ZX
#undef PAIR
#undef BODY_Sll
#undef BODY_Srl
#undef BODY_Addu
#undef BODY_Subu
#undef BODY_Or
#undef BODY_Sltu
#undef BODY_Addiu
#undef BODY_Andi
#undef BODY_Lui
#undef BODY_Ext
#undef BODY_Nop
#undef BODY_Lw
#undef BODY_Sw
}

template void Core::exec<false, false>();
template void Core::exec<true, false>();
template void Core::exec<false, true>();
template void Core::exec<true, true>();

// A busy wait closes at its backward branch with the same registers as one pass before,
// nothing stored or read from a changing register in between, and the same time for the
// last two passes: every further pass is the same until an event, so whole passes are
// counted instead of run, leaving the last one or two to run as usual.
uint64_t Core::busyWait(Op* branch, const uint32_t* regs, Cycle now, uint64_t retired, int64_t budget) {
    Snapshot& s = snap_;
    if (s.branch == branch && s.effects == effects_ && std::memcmp(s.regs, regs, 32 * 4) == 0 && s.regs[32] == hi &&
        s.regs[33] == lo) {
        const Cycle period = now - s.cycle;
        const uint64_t instructions = retired - s.retired;
        idleCycles_ += period;
        uint64_t passes = 0;
        if (period == s.period && period > 0 && budget > 0) {
            if (s.polls == polls_) {
                // Only memory read: every pass is this one until an event.
                const uint64_t fit = static_cast<uint64_t>(budget) / period;
                passes = fit >= 2 ? fit - 1 : 0;
            } else {
                // Registers read: each pass again, reading them where it would, until one differs.
                passes = pollPasses(branch, regs, now, period, budget);
            }
        }
        const uint64_t skip = passes * period;
        idleCycles_ += skip;
        extraCycles_ += passes * (period - instructions);
        s.period = period;
        s.cycle = now + skip;
        s.retired = retired + passes * instructions;
        s.polls = polls_;
        return skip;
    }
    branch->sa = 15;  // changing: look again 16 passes later
    s.branch = branch;
    s.effects = effects_;
    s.polls = polls_;
    std::memcpy(s.regs, regs, 32 * 4);
    s.regs[32] = hi;
    s.regs[33] = lo;
    s.cycle = now;
    s.period = 0;
    s.retired = retired;
    return 0;
}

// The passes of a polling loop that are the same as the last one: each is evaluated from the
// loop's decoded instructions with the registers as they are, its register reads made
// (without side effects) at the cycles they would be made, until a pass ends with other
// registers or leaves the loop, or the next would reach the limit. The loop is the delay slot
// of `branch`, then its target up to `branch`; its time `period` includes the reads' cost.
uint64_t Core::pollPasses(const Op* branch, const uint32_t* regs, Cycle now, Cycle period, int64_t budget) {
    const Op* target = branch + 1 + static_cast<int32_t>(branch->imm);
    // The pass's instructions in order: the delay slot, then the target up to the branch.
    const Op* body[24];
    size_t length = 0;
    for (const Op* o = branch + 1; o != branch; o = (o == branch + 1) ? target : o + 1) {
        if (length == std::size(body)) return 0;
        body[length++] = o;
    }
    uint64_t passes = 0;
    // A pass that is the same ends with the registers it started with: the next starts there too.
    uint32_t r[40];
    std::memcpy(r, regs, 32 * 4);
    r[0] = 0;
    for (;;) {
        const Cycle start = now + (passes + 1) * period;  // the branch of the pass looked at
        if (static_cast<int64_t>((passes + 2) * period) > budget) break;
        Cycle t = start + 1;  // the delay slot
        bool ok = true;
        uint64_t written = 0;
        for (size_t n = 0; n < length; n++) {
            const Op* o = body[n];
            const unsigned k = o->k / 2;
            const uint32_t S = r[o->s], T = r[o->t];
            uint32_t& D = r[o->d];
            const uint32_t sa = o->sa, imm = o->imm;
            switch (k) {
                case Nop_: break;
                case Sll_: D = T << sa; break;
                case Srl_: D = T >> sa; break;
                case Sra_: D = static_cast<uint32_t>(static_cast<int32_t>(T) >> sa); break;
                case Rotr_: D = std::rotr(T, static_cast<int>(sa)); break;
                case Sllv_: D = T << (S & 31); break;
                case Srlv_: D = T >> (S & 31); break;
                case Srav_: D = static_cast<uint32_t>(static_cast<int32_t>(T) >> (S & 31)); break;
                case Rotrv_: D = std::rotr(T, static_cast<int>(S & 31)); break;
                case Movz_:
                    if (T == 0) D = S;
                    break;
                case Movn_:
                    if (T != 0) D = S;
                    break;
                case Addu_: D = S + T; break;
                case Subu_: D = S - T; break;
                case And_: D = S & T; break;
                case Or_: D = S | T; break;
                case Xor_: D = S ^ T; break;
                case Nor_: D = ~(S | T); break;
                case Slt_: D = static_cast<int32_t>(S) < static_cast<int32_t>(T); break;
                case Sltu_: D = S < T; break;
                case Addiu_: D = S + imm; break;
                case Slti_: D = static_cast<int32_t>(S) < static_cast<int32_t>(imm); break;
                case Sltiu_: D = S < imm; break;
                case Andi_: D = S & imm; break;
                case Ori_: D = S | imm; break;
                case Xori_: D = S ^ imm; break;
                case Lui_: D = imm; break;
                case Clz_: D = static_cast<uint32_t>(std::countl_zero(S)); break;
                case Clo_: D = static_cast<uint32_t>(std::countl_one(S)); break;
                case Ext_: D = (S >> sa) & imm; break;
                case Ins_: D = (T & ~(imm << sa)) | ((S & imm) << sa); break;
                case Wsbh_: D = ((T & 0x00FF00FFu) << 8) | ((T >> 8) & 0x00FF00FFu); break;
                case Seb_: D = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(T))); break;
                case Seh_: D = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(T))); break;
                case Lb_:
                case Lbu_:
                case Lh_:
                case Lhu_:
                case Lw_: {
                    const unsigned size = (k == Lw_) ? 4 : (k == Lh_ || k == Lhu_) ? 2 : 1;
                    const uint32_t va = S + imm;
                    uint32_t phys, v = 0;
                    translate(va, phys);
                    if (va & (size - 1)) {
                        ok = false;
                    } else if (phys >= kSfrBase && phys < kSfrEnd) {
                        ok = bus_.peekAt(phys, size, t, v);
                        t += sfrCost_;
                    } else {
                        ok = peek(phys, &v, size);
                    }
                    if (k == Lb_) v = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(v)));
                    if (k == Lh_) v = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v)));
                    D = v;
                    break;
                }
                default: ok = false; break;
            }
            r[0] = 0;
            written |= uint64_t{1} << o->d;
            t++;
            if (!ok) break;
        }
        if (!ok || t != start + period) break;
        // The branch: taken again with the registers unchanged.
        const uint32_t S = r[branch->s], T = r[branch->t];
        bool taken;
        switch (branch->k / 2) {
            case Beq_:
            case Beql_: taken = S == T; break;
            case Bne_:
            case Bnel_: taken = S != T; break;
            case Blez_:
            case Blezl_: taken = static_cast<int32_t>(S) <= 0; break;
            case Bgtz_:
            case Bgtzl_: taken = static_cast<int32_t>(S) > 0; break;
            case Bltz_:
            case Bltzl_: taken = static_cast<int32_t>(S) < 0; break;
            case Bgez_:
            case Bgezl_: taken = static_cast<int32_t>(S) >= 0; break;
            default: taken = false; break;
        }
        bool same = taken;
        for (uint64_t w = written & 0xFFFFFFFEu; w && same; w &= w - 1) {
            const int i = std::countr_zero(w);
            same = r[i] == regs[i];
        }
        if (!same) break;
        passes++;
    }
    return passes;
}

// ---- running ------------------------------------------------------------------------------------

void Core::requestStop(std::string why) {
    stop_ = true;
    if (!why.empty()) stopReason_ = std::move(why);
}

void Core::run(Cycle until) {
    irqDirty_ = true;
    yield_ = false;
    while (!stop_ && !yield_) {
        if (cycle_ >= compareAt_) {
            const Cycle at = compareAt_;
            cause_ |= kCauseTI;
            compareAt_ = at + (Cycle{1} << 33);
            bus_.coreTimer(at);
            irqDirty_ = true;
        }
        if (cycle_ >= until) break;
        limit_ = std::min(until, compareAt_);
        if (watcher) {
            exec<false, true>();
            if (!stop_ && cycle_ < limit_) exec<true, true>();
        } else {
            exec<false, false>();
            if (!stop_ && cycle_ < limit_) exec<true, false>();
        }
    }
}

}  // namespace m4k
