// A core on a small test bus, and programs for it assembled by the cross assembler.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "m4k.h"

namespace coretest {

inline const char* kAs = "mipsel-linux-gnu-as";
inline const char* kLd = "mipsel-linux-gnu-ld";

inline std::string sh(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int rc = pclose(p);
    if (status) *status = rc;
    return out;
}

inline std::filesystem::path scratch() {
    static std::filesystem::path dir = [] {
        char tmpl[] = "/tmp/coretest.XXXXXX";
        const char* d = mkdtemp(tmpl);
        return std::filesystem::path(d ? d : "/tmp");
    }();
    return dir;
}

// Assembles `body` (noreorder, noat); returns the object's path (BASE.o beside BASE.S).
inline std::string assembleObject(const std::string& body, const std::string& name = "t") {
    static int count = 0;
    const auto base = scratch() / (name + std::to_string(count++));
    {
        std::ofstream s(base.string() + ".S");
        s << "    .set noreorder\n    .set noat\n    .text\n    .globl __start\n__start:\n" << body << "\n";
    }
    int rc = 0;
    const std::string out =
        sh(std::string(kAs) + " -march=m4k -EL -o " + base.string() + ".o " + base.string() + ".S", &rc);
    if (rc != 0) ADD_FAILURE() << "assembling failed:\n" << out << "\n" << body;
    return base.string() + ".o";
}

// Assembles `body` and links it at `text` for the chip; returns the ELF's path.
inline std::string assemble(const std::string& body, uint32_t text = 0xBFC00000u, const std::string& name = "t") {
    const std::string object = assembleObject(body, name);
    const std::string base = object.substr(0, object.size() - 2);
    {
        char origin[32];
        std::snprintf(origin, sizeof origin, "0x%08X", text);
        std::ofstream l(base + ".ld");
        l << "ENTRY(__start)\nSECTIONS {\n . = " << origin << ";\n .text : { *(.text) }\n"
          << " /DISCARD/ : { *(.reginfo) *(.MIPS.abiflags) *(.MIPS.options) *(.pdr) *(.gnu.attributes) }\n}\n";
    }
    int rc = 0;
    const std::string out = sh(std::string(kLd) + " -EL -T " + base + ".ld -o " + base + ".elf " + object, &rc);
    if (rc != 0) ADD_FAILURE() << "linking failed:\n" << out;
    return base + ".elf";
}

// Registers for the interrupt controller and a scratch register file in the register space.
struct TestBus : m4k::Bus {
    std::map<uint32_t, uint32_t> sfr;
    m4k::Request req;
    uint32_t checonValue = 0;  // no wait states, no prefetch
    unsigned pb = 1;
    std::vector<m4k::Fault> faults;
    bool stopOnBreak = true;
    std::vector<std::string> log;  // handler entries and returns
    std::function<void(uint32_t phys, uint32_t value)> onStore;

    static constexpr uint32_t kCounter = 0x1F800610u;  // counts every other cycle, as a timer would
    bool load(uint32_t phys, unsigned size, m4k::Cycle at, uint32_t& value) override {
        if (phys >= 0x1F8F0000u) return false;  // a hole: nothing answers
        if (phys == kCounter) {
            value = static_cast<uint32_t>(at / 2) & 0xFFFF;
            return true;
        }
        value = sfr[phys & ~3u] >> (8 * (phys & 3));
        (void)size;
        return true;
    }
    bool store(uint32_t phys, unsigned size, uint32_t value, m4k::Cycle) override {
        if (phys >= 0x1F8F0000u) return false;
        const uint32_t mask = size == 4 ? ~0u : size == 2 ? 0xFFFFu : 0xFFu;
        const uint32_t sh = 8 * (phys & 3);
        uint32_t& r = sfr[phys & ~3u];
        r = (r & ~(mask << sh)) | ((value & mask) << sh);
        if (onStore) onStore(phys, value);
        return true;
    }
    bool peekAt(uint32_t phys, unsigned, m4k::Cycle at, uint32_t& value) override {
        if (phys != kCounter) return false;
        value = static_cast<uint32_t>(at / 2) & 0xFFFF;
        return true;
    }
    m4k::Request request() override { return req; }
    uint32_t checon() override { return checonValue; }
    unsigned pbDivider() override { return pb; }
    void handlerEntered(int vector, int level, m4k::Cycle accepted, m4k::Cycle first) override {
        log.push_back("enter " + std::to_string(vector) + " level " + std::to_string(level) + " at " +
                      std::to_string(accepted) + "/" + std::to_string(first));
    }
    void handlerReturned(int vector, m4k::Cycle at) override {
        log.push_back("return " + std::to_string(vector) + " at " + std::to_string(at));
    }
    Action exception(m4k::Core&, const m4k::Fault& f) override {
        faults.push_back(f);
        return (f.code == m4k::kExcBp && stopOnBreak) ? Action::Stop : Action::Vector;
    }
};

// Register numbers by name.
enum Reg : int {
    zero,
    at,
    v0,
    v1,
    a0,
    a1,
    a2,
    a3,
    t0,
    t1,
    t2,
    t3,
    t4,
    t5,
    t6,
    t7,
    s0,
    s1,
    s2,
    s3,
    s4,
    s5,
    s6,
    s7,
    t8,
    t9,
    k0,
    k1,
    gp,
    sp,
    fp,
    ra
};

struct Machine {
    TestBus bus;
    m4k::Core core{bus};

    // Loads a program at the reset vector (or `text`) and runs it until its `break`, or
    // until `cycles` have passed.
    void load(const std::string& body, uint32_t text = 0xBFC00000u) {
        m4k::loadImage(core, m4k::readImage(assemble(body, text)));
        core.reset();
        if (text != 0xBFC00000u) core.setPc(text);
    }
    void run(m4k::Cycle cycles = 100000) { core.run(core.cycle() + cycles); }
    uint32_t r(int n) const { return core.reg(n); }
    uint32_t word(uint32_t phys) const {
        uint32_t w = 0;
        core.peek(phys, &w, 4);
        return w;
    }
    bool brokeOut() const { return !bus.faults.empty() && bus.faults.back().code == m4k::kExcBp; }
    // The test's interrupt source acknowledged as a handler does it: a store to IFS0CLR
    // withdraws the request.
    void requestEndsAtFlagClear() {
        bus.onStore = [this](uint32_t phys, uint32_t) {
            if (phys == 0x1F881034u) bus.req = {};
        };
    }
};

}  // namespace coretest
