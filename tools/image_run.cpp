// A chip image on the simulated board: the instruction-level core attached to the chip in
// place of the host core, serving DMA from its RAM, its clock the chip's clock.
#include "image_run.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <map>
#include <memory>

#include "m4k.h"
#include "sim.h"

namespace runner {

std::function<void()> imageMain;

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kChecon = 0x1F884000u;  // physical
// Registers whose value depends on time alone (physical): TMR1..3, PORTA..PORTG.
constexpr uint32_t kTmr1 = 0x1F800610u, kTmr2 = 0x1F800810u, kTmr3 = 0x1F800A10u;
constexpr uint32_t kPortA = 0x1F886010u, kPortG = 0x1F886190u;

// The core on the chip: the chip's bus, interrupt request, DMA memory and clock.
class ImageCore final : public sim::Core, public sim::Memory, public m4k::Bus {
public:
    // Built with this object as its bus, so the core's loads, stores and handler reports come back
    // to the methods below.
    m4k::Core cpu{*this};

    // ---- the chip's side ----
    void request(const sim::InterruptRequest& r) override {
        // Nothing requested: every flag seen so far was served or cleared.
        if (r.level == 0) std::fill(std::begin(pending_), std::end(pending_), false);
        // A vector is stamped when the request changes to it and it has no stamp yet. If a higher
        // request pushes it aside and it comes back unserved, the first stamp stays, so its
        // latency counts from the first request.
        if (r.level > 0 && (r.level != req_.level || r.vector != req_.vector) && r.vector >= 0 && r.vector < 64 &&
            !pending_[r.vector]) {
            pending_[r.vector] = true;
            // While due events run, sim::now may already lie past the time an event was due, so
            // the stamp takes the event's own time.
            requestedAt_[r.vector] = inEvents_ ? sim::eventTime : sim::now;
        }
        // A negative vector becomes 0 here, after the test above has seen the unclamped value.
        req_ = {r.level, std::max(r.vector, 0), r.shadowSet ? 1 : 0};
        cpu.requestChanged();
    }
    void stop() override { cpu.requestStop(); }
    uint8_t* at(uint32_t phys, uint32_t bytes) override { return cpu.memoryAt(phys, bytes); }

    // ---- the core's side ----
    bool load(uint32_t phys, unsigned size, m4k::Cycle at, uint32_t& value) override {
        // The device works at the chip's clock, so that is set to the cycle of the access before
        // the bus is touched.
        sim::now = at;
        value = sim::chip().bus.read(phys, size);
        afterAccess();
        return true;
    }
    bool store(uint32_t phys, unsigned size, uint32_t value, m4k::Cycle at) override {
        sim::now = at;
        sim::chip().bus.write(phys, value, size);
        afterAccess();
        return true;
    }
    m4k::Request request() override { return req_; }
    uint32_t checon() override { return sim::chip().bus.peek(kChecon); }
    unsigned pbDivider() override { return sim::pbDiv(); }
    // Only registers whose value is a function of time read the same looked at ahead: the
    // timer counts and the port pins; any other while its device says it cannot change.
    bool peekAt(uint32_t phys, unsigned size, m4k::Cycle at, uint32_t& value) override {
        // A byte or halfword access is judged by the word register it falls in.
        const uint32_t reg = phys & ~3u;
        // The ports lie 0x40 apart: 0x1F886190 - 0x1F886010 = 0x180, six steps, hence seven
        // registers. The remainder test leaves out the other registers between them.
        const bool timeOnly = reg == kTmr1 || reg == kTmr2 || reg == kTmr3 ||
                              (reg >= kPortA && reg <= kPortG && (reg - kPortA) % 0x40 == 0);
        if (!timeOnly) {
            // Zero means that the device promises nothing; otherwise the promise ends just before
            // `stable`, so a look at that very cycle is refused too.
            const m4k::Cycle stable = sim::chip().bus.stableUntil(reg);
            if (stable == 0 || at >= stable) return false;
        }
        // peek() takes no time, so the moment looked at is passed through sim::now.
        sim::now = at;
        value = sim::chip().bus.peek(phys, size);
        return true;
    }
    void handlerEntered(int vector, int, m4k::Cycle accepted, m4k::Cycle first) override {
        (void)accepted;
        if (vector >= 0 && vector < 64) {
            Handler& h = handlers_[vector];
            h.entered = first;
            // With a request stamped at 1000 and the first handler instruction at 1040, the
            // latency is 40. Without a stamp the entry counts as the request and the latency is 0.
            // Clearing the stamp lets the next request set a new one.
            if (pending_[vector]) {
                h.requested = requestedAt_[vector];
                pending_[vector] = false;
            } else {
                h.requested = first;
            }
            // Strictly greater, so among equal latencies the earliest is reported.
            if (first - h.requested > worstLatency_) {
                worstLatency_ = first - h.requested;
                worstVector_ = vector;
                worstAt_ = h.requested;
            }
        }
        sim::handlerEvent(vector, true, first);
    }
    // Uses the times kept by handlerEntered(). Requested at 1000, entered at 1040 and returned at
    // 1300 gives a call of 300 cycles, with 260 of them inside. The inside time includes whatever
    // interrupted the handler.
    void handlerReturned(int vector, m4k::Cycle at) override {
        if (vector >= 0 && vector < 64) {
            Handler& h = handlers_[vector];
            const m4k::Cycle call = at - h.requested;
            h.calls++;
            h.total += call;
            h.inside += at - h.entered;
            h.min = std::min(h.min, call);
            h.max = std::max(h.max, call);
        }
        sim::handlerEvent(vector, false, at);
    }
    void coreTimer(m4k::Cycle at) override {
        // The timer's cycle may lie behind a device access already made, and the clock must not
        // step back.
        sim::now = std::max(sim::now, at);
        sim::chip().interrupt(sim::kIrqCoreTimer);
    }
    // A fault stops the core, which run() then turns into ChipHalted.
    Action exception(m4k::Core&, const m4k::Fault&) override { return Action::Stop; }

    // Runs until the run's end; a fault of the image ends it with ChipHalted.
    void run() {
        while (!sim::stopRequested && !cpu.stopped()) {
            // The core may run freely up to the next event known now. An access on the way can
            // schedule an earlier one, which afterAccess() finds by comparing with limit_.
            limit_ = sim::nextEvent;
            cpu.run(limit_);
            // Brings the clock up to the core's cycle, since instructions without a device access
            // do not move it.
            sim::now = std::max(sim::now, cpu.cycle());
            if (cpu.stopped()) break;
            if (sim::now >= sim::nextEvent) {
                // Tells request() to stamp with the event time for as long as the events run.
                inEvents_ = true;
                sim::runDueEvents();
                inEvents_ = false;
            }
        }
        // The loop ended without a requested stop, so the core halted by itself and its reason
        // goes to the caller.
        if (!sim::stopRequested) throw sim::ChipHalted(cpu.stopReason());
    }

    void report(std::ostream& os) const {
        // At least 1, so that a core that has not run yet gives shares of 0 instead of a division
        // by zero.
        const double total = double(std::max<m4k::Cycle>(cpu.cycle(), 1));
        os << "core instructions: " << cpu.instructions() << "\n"
           << "core busy-wait share: " << std::fixed << std::setprecision(1) << 100.0 * double(cpu.idleCycles()) / total
           << " %\n"
           << "core worst interrupt latency: " << worstLatency_ << " cycles (vector " << worstVector_ << " at "
           << std::setprecision(6) << sim::secondsFromCycles(worstAt_) << " s)\n";
        for (int v = 0; v < 64; v++) {
            const Handler& h = handlers_[v];
            // Calls are counted on return, so a handler that was entered but has not returned is
            // left out, and the mean below has a divisor.
            if (!h.calls) continue;
            const std::string n = "handler " + std::to_string(v);
            os << n << " calls: " << h.calls << "\n"
               << n << " cycles per call: " << h.min << " min, " << std::setprecision(0)
               << double(h.total) / double(h.calls) << " mean, " << h.max << " max (request to eret)\n"
               << n << " CPU share: " << std::setprecision(1) << 100.0 * double(h.inside) / total << " %\n";
        }
    }

private:
    void afterAccess() {
        // An access can bring the next event forward. With limit_ at 5000 and a store that
        // schedules something at 3200, the core must hand back control early, or the event would
        // run late.
        if (sim::nextEvent < limit_) cpu.yield();
        if (sim::stopRequested) cpu.requestStop();
    }

    struct Handler {
        uint64_t calls = 0, total = 0, inside = 0;
        // The minimum starts at the largest value, so the first call replaces it.
        m4k::Cycle min = ~m4k::Cycle{0}, max = 0, requested = 0, entered = 0;
    };
    m4k::Request req_;
    bool inEvents_ = false;
    // The event time the current cpu.run() was given, kept for afterAccess().
    m4k::Cycle limit_ = 0;
    // Marks vectors whose requestedAt_ entry is valid: set in request(), cleared on handler entry
    // or when nothing is requested any more.
    bool pending_[64] = {};
    m4k::Cycle requestedAt_[64] = {};
    Handler handlers_[64];
    m4k::Cycle worstLatency_ = 0, worstAt_ = 0;
    int worstVector_ = -1;
};

// Being set is the sign that an image was asked for; the functions below test it to choose between
// image and host build.
std::unique_ptr<ImageCore> theCore;
std::string thePath;
std::map<std::string, uint32_t> theSymbols;

// The configuration words DEVCFG0..3 of the image in boot flash.
sim::BootConfig bootConfig(const m4k::Core& cpu) {
    uint32_t words[4] = {};  // DEVCFG3, 2, 1, 0 in address order
    cpu.peek(m4k::kConfigWords, words, sizeof words);
    sim::BootConfig c;
    // The words lie in falling order, so words[3] goes to devcfg[0] and words[0] to devcfg[3].
    for (int i = 0; i < 4; i++) c.devcfg[i] = words[3 - i];
    return c;
}

// The system clock the configuration words select, with the board's 8 MHz crystal.
struct Clock {
    double hz;
    std::string how;
};
Clock clockOf(const sim::BootConfig& c) {
    static const int idiv[] = {1, 2, 3, 4, 5, 6, 10, 12}, mul[] = {15, 16, 17, 18, 19, 20, 21, 24},
                     odiv[] = {1, 2, 4, 8, 16, 32, 64, 256};
    const uint32_t cfg1 = c.devcfg[1], cfg2 = c.devcfg[2];
    // Each field is a three-bit index into its table, so it cannot run past the eight entries.
    // With cfg2 = 0x31 the indices are 1, 3 and 0: 8 MHz / 2 x 18 / 1 = 72 MHz.
    const int i = idiv[cfg2 & 7u], m = mul[(cfg2 >> 4) & 7u], o = odiv[(cfg2 >> 16) & 7u];
    auto pll = [&](double in, const char* src) {
        return Clock{in / i * m / o, std::string(src) + " / " + std::to_string(i) + " x " + std::to_string(m) + " / " +
                                         std::to_string(o)};
    };
    // The lowest three bits of DEVCFG1 select the oscillator; 1 and 3 send it through the PLL, the
    // rest use it directly or divided.
    switch (cfg1 & 7u) {
        case 0: return {8e6, "internal 8 MHz oscillator"};
        case 1: return pll(8e6, "internal 8 MHz oscillator");
        case 2: return {8e6, "8 MHz crystal"};
        case 3: return pll(8e6, "8 MHz crystal");
        case 4: return {32768, "secondary 32.768 kHz oscillator"};
        case 5: return {31250, "internal low-power oscillator"};
        case 6: return {8e6 / 16, "internal 8 MHz oscillator / 16"};
        default: return {8e6, "internal 8 MHz oscillator through its divider"};
    }
}

// This checkout's image of `program`, built (again) when missing or older than its sources.
std::string chipImage(const std::string& program) {
    const fs::path root = QUORRELA_ROOT_DIR, dir = QUORRELA_CHIP_DIR;
    const fs::path elf = dir / (program + ".elf");
    // Runs started together (tests in parallel) build one at a time: the builds share the
    // folder's objects, and a run must not load an image another one is writing.
    fs::create_directories(dir);
    // Close-on-exec matters here: the build started below would otherwise inherit the descriptor
    // and could keep the lock held.
    const int lock = ::open((dir / ".build.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // Blocks until another run has finished its build.
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0)
        throw std::runtime_error("cannot lock " + (dir / ".build.lock").string() + ": " + std::strerror(errno));
    struct Unlock {
        int fd;
        // Closing the descriptor gives up the lock, also when a failed build throws.
        ~Unlock() { ::close(fd); }
    } unlock{lock};
    // Looked up after the lock is taken, so a run that waited finds the image the other one has
    // just built and does not build again.
    bool fresh = fs::exists(elf);
    if (fresh) {
        const auto built = fs::last_write_time(elf);
        for (const char* sub : {"lib", "include", "platform/include", "platform/chip", "platform/plib.cpp", "player",
                                "graphs", "geometry"}) {
            const fs::path p = root / sub;
            if (!fs::exists(p)) continue;
            if (fs::is_regular_file(p)) {
                // A source with the same time as the image counts as built in; one that is newer
                // forces a build.
                fresh = fresh && fs::last_write_time(p) <= built;
                continue;
            }
            for (const auto& e : fs::recursive_directory_iterator(p))
                if (e.is_regular_file() && e.last_write_time() > built) fresh = false;
        }
    }
    if (!fresh) {
        std::fprintf(stderr, "quorrela: building the chip image of %s\n", program.c_str());
        // The output of the script, errors included, goes to build.log, which the message below
        // points to.
        const std::string cmd = "'" + (root / "platform/chip/firmware.sh").string() + "' --out '" + dir.string() +
                                "' " + program + " >'" + (dir / "build.log").string() + "' 2>&1";
        // Success needs both a zero exit status and the image in place.
        if (std::system(cmd.c_str()) != 0 || !fs::exists(elf))
            throw UsageError("building the chip image of " + program + " failed (see " + (dir / "build.log").string() +
                             ")");
    }
    return elf.string();
}

// The options load the image while the command line is parsed, through use(); setup() then applies
// what depends on the other options, and report() adds the core's figures. Without an image both
// do nothing.
class ImageExtension final : public Extension {
public:
    explicit ImageExtension(std::string program) : program_(std::move(program)) {}

    void options(CLI::App& app) override {
        app.add_option_function<std::string>(
               "--image", [this](const std::string& v) { use(v); },
               "run this chip image (ELF or Intel HEX, as flashed) on the instruction-level core\n"
               "instead of the host build")
            ->type_name("FILE")
            ->group("Chip image");
        app.add_flag_callback(
               "--chip", [this] { use(chipImage(program_)); },
               "run this checkout's chip image of the program (built on first use)")
            ->group("Chip image");
        app.add_flag("--no-idle-skip", noSkip_, "with --image or --chip: execute busy waits instead of skipping them")
            ->group("Chip image");
    }

    void setup(Session&) override {
        if (!theCore) return;
        // Set here and not in use(), because --no-idle-skip may follow --image on the command
        // line.
        theCore->cpu.skipIdle = !noSkip_;
        const Clock c = clockOf(config_);
        // A different clock is reported but not simulated: the run goes on at sim::kSysClock, and
        // report() converts the figures.
        if (c.hz != sim::kSysClock)
            std::fprintf(stderr,
                         "quorrela: the image's configuration words give a %.3f MHz system clock (%s), not 72: its "
                         "timing on the board is off by that much\n",
                         c.hz / 1e6, c.how.c_str());
    }

    void report(Session& s, std::ostream& os) override {
        if (!theCore) return;
        const Clock c = clockOf(config_);
        os << "system clock: " << std::fixed << std::setprecision(3) << c.hz / 1e6
           << " MHz (configuration words: " << c.how << ")\n";
        if (c.hz != sim::kSysClock && s.display) {
            // Everything the chip does is counted in its own cycles; at another clock each
            // lasts 72 MHz / clock as long as the figures above assume.
            const sim::SignalFigures& f = s.display->figures();
            // At 40 MHz, 60 frames per second become 60 x 40 / 72 = 33.33, and a line of 4608
            // cycles lasts 115.2 us instead of 64.
            os << "frame rate at the system clock: " << std::setprecision(2)
               << f.framesPerSecond() * c.hz / sim::kSysClock << " frames per second\n"
               << "line period at the system clock: " << std::setprecision(3) << double(f.linePeriod) * 1e6 / c.hz
               << " us\n";
        }
        theCore->report(os);
    }

private:
    void use(const std::string& path) {
        // A second image is refused, so the raw pointers handed out below keep pointing at the one
        // core.
        if (theCore) throw UsageError("--image and --chip name one image");
        m4k::Image image;
        try {
            image = m4k::readImage(path);
        } catch (const std::runtime_error& e) {
            // Turned into a usage error, as an unreadable file is a mistake on the command line.
            throw UsageError(e.what());
        }
        theCore = std::make_unique<ImageCore>();
        try {
            m4k::loadImage(theCore->cpu, image);
        } catch (const std::runtime_error& e) {
            throw UsageError(path + ": " + e.what());
        }
        theSymbols = image.symbols;
        thePath = path;
        ImageCore* core = theCore.get();
        // Read from the core's memory, so it has to come after loadImage().
        config_ = bootConfig(core->cpu);
        // The same object is given twice, once as the chip's core and once as the memory for DMA.
        sim::otherCore = {core, core, config_};
        // Nothing runs yet; the core is reset and started when the runner calls this in place of
        // the host main.
        imageMain = [core] {
            core->cpu.reset();
            core->run();
        };
    }

    std::string program_;
    bool noSkip_ = false;
    sim::BootConfig config_;
};

}  // namespace

void* firmwareVariable(const char* symbol, void* host) {
    if (!theCore) return host;
    auto it = theSymbols.find(symbol);
    if (it == theSymbols.end()) return nullptr;
    // The mask drops the segment bits of the virtual address: 0x80001000 and 0xA0001000 both
    // become 0x1000.
    return theCore->cpu.ramAt(it->second & 0x1FFFFFFFu, 1);
}

bool imageRunning() { return theCore != nullptr; }

uint32_t firmwareAddress(const char* symbol) {
    auto it = theSymbols.find(symbol);
    return it == theSymbols.end() ? 0 : it->second;
}

Extension* imageExtension(const std::string& program) {
    // One extension per program name, owned by this map until the process ends, so the pointer
    // stays valid and a second call returns the same object.
    static std::map<std::string, std::unique_ptr<ImageExtension>> made;
    auto& e = made[program];
    if (!e) e = std::make_unique<ImageExtension>(program);
    return e.get();
}

m4k::Core* imageCore() { return theCore ? &theCore->cpu : nullptr; }
const std::string& imagePath() { return thePath; }

}  // namespace runner
