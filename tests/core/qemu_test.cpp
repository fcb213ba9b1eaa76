// The same user-mode programs on this core and under qemu-mipsel -cpu 4KEc: generated
// sequences of integer instructions that end by writing their registers and a data buffer
// to standard output, and the chip code test programs (platform/chip/bench). Output and the
// number of executed instructions must be equal.
#include <random>
#include <sstream>

#include "machine.h"

using namespace coretest;

namespace {

// Runs one ELF file twice, through onCore and onQemu, and compares the two Results. For the
// generated tests, Generator turns a seed into assembly text, which is assembled and linked before
// both runs. onCore lays the program out in RAM as a Linux process would see it, and UserBus
// answers its system calls from inside the core's exception callback, collecting what it writes.
// onQemu takes the output from a plain run and the instruction count from a second, traced one.
// Output alone could hide a wrong path that ends in the same state, so the counts are compared
// too.
const std::string kImages = QUORRELA_IMAGES;

// User mode as the Linux kernel gives it: the program at 0x00400000 (the user segment,
// mapped 1 GB up), a stack below 0x80000000, and the two system calls the programs use.
struct UserBus : TestBus {
    std::string out;
    // Stays -1 unless the program makes the exit call, so a run that ends in another way fails
    // onCore's check for 0.
    int exitCode = -1;
    // Only system calls are served. Any other exception, or an unknown call number, is recorded in
    // `faults` and stops the run, while exit stops it with `faults` still empty; onCore tells the
    // two endings apart by that.
    Action exception(m4k::Core& core, const m4k::Fault& f) override {
        if (f.code != m4k::kExcSys) {
            faults.push_back(f);
            return Action::Stop;
        }
        const uint32_t number = core.reg(v0);
        if (number == 4001) {  // exit
            exitCode = static_cast<int>(core.reg(a0));
            return Action::Stop;
        }
        if (number == 4004) {  // write(fd, buf, n)
            const uint32_t n = core.reg(a2);
            std::string s(n, '\0');
            // peek takes a physical address, so the user address is moved up by the same 1 GB as
            // the RAM in onCore: a buffer at 0x00410000 is read at 0x40410000.
            core.peek(core.reg(a1) + 0x40000000u, s.data(), n);
            out += s;
            // The kernel's return convention on MIPS: the result in $v0, here the byte count, and
            // $a3 zero for success.
            core.setReg(v0, n);
            core.setReg(a3, 0);
            return Action::Resume;
        }
        faults.push_back(f);
        return Action::Stop;
    }
};

struct Result {
    std::string out;
    // Counted the way qemu's trace counts, one per trace line, which is why onCore adds the
    // nullified slots.
    uint64_t instructions = 0;
};

Result onCore(const std::string& elf) {
    UserBus bus;
    m4k::Core core(bus);
    core.addRam(0x40400000u, 4u << 20);  // 0x00400000: text, data, bss
    core.addRam(0xBFF00000u, 1u << 20);  // 0x7FF00000: the stack
    const m4k::Image image = m4k::readImage(elf);
    for (const auto& b : image.blocks) {
        // The image holds the addresses the program was linked for, so each block needs the 1 GB
        // offset as well. A block that does not fit the RAM added above fails the test here
        // instead of showing up later as a strange fault.
        if (!core.poke(b.phys + 0x40000000u, b.bytes.data(), b.bytes.size())) ADD_FAILURE() << "segment outside";
    }
    core.reset();
    // Has to follow reset: register 12 is Status, and reset sets its ERL bit, under which the user
    // segment is not mapped and the program's addresses would miss the RAM.
    core.setCp0(12, 0, 0);  // kernel mode with the user segment mapped
    // One page below the top of the user segment; it maps to 0xBFFFF000, inside the second RAM
    // block, and the stack grows down from there.
    core.setReg(sp, 0x7FFFF000u);
    core.setPc(image.entry);
    // The limit is far beyond what these programs need, so the end comes from UserBus returning
    // Stop.
    core.run(~m4k::Cycle{0} >> 2);
    EXPECT_TRUE(bus.faults.empty()) << elf << ": " << core.stopReason();
    EXPECT_EQ(bus.exitCode, 0) << elf << ": " << core.stopReason();
    // qemu's trace has a line for the delay slot of an untaken branch-likely too (it passes
    // over it there), so those are counted as well.
    return {bus.out, core.instructions() + core.nullifiedSlots()};
}

Result onQemu(const std::string& elf) {
    Result r;
    int rc = 0;
    r.out = sh(std::string(QEMU_MIPSEL) + " -cpu 4KEc " + elf + " 2>/dev/null", &rc);
    EXPECT_EQ(rc, 0) << elf;
    const std::string trace = elf + ".trace";
    // With -singlestep each translated block holds one instruction, and nochain keeps blocks from
    // jumping straight to each other, so each executed instruction gives its own "Trace" line. The
    // program's output is dropped here, as the first run has already captured it.
    sh(std::string(QEMU_MIPSEL) + " -cpu 4KEc -singlestep -d exec,nochain -D " + trace + " " + elf + " >/dev/null");
    // The leading "0" keeps stoull from throwing when grep prints nothing; "01234" still reads as
    // decimal 1234.
    r.instructions = std::stoull("0" + sh("grep -c '^Trace ' " + trace));
    std::remove(trace.c_str());
    return r;
}

// ---- generated sequences ------------------------------------------------------------------------

class Generator {
public:
    // The seed alone determines the program, so a failing seed can be generated again.
    explicit Generator(uint32_t seed) : rng_(seed) {}

    std::string program(int length) {
        std::ostringstream s;
        // $sp is the base of all generated loads and stores, so no generated instruction may write
        // it; reg() leaves it out.
        s << "    la $sp, buf\n";
        for (int r = 1; r < 32; r++)
            if (r != sp) s << "    li $" << r << ", " << value() << "\n";
        // HI and LO need known values too, since mfhi, mflo or madd may come before any
        // multiplication.
        s << "    mthi $" << reg() << "\n    mtlo $" << reg() << "\n";
        for (int i = 0; i < length; i++) s << instruction(true);
        // Registers, HI and LO after the data buffer, then write and exit.
        for (int r = 1; r < 32; r++)
            if (r != sp) s << "    sw $" << r << ", " << (1024 + 4 * r) << "($sp)\n";
        // HI goes into the slot of $0 (offset 1024) and LO into that of $sp (1024 + 4 * 29 =
        // 1140), both left free by the loop above. $1 can be overwritten because it is already
        // saved.
        s << "    mfhi $1\n    sw $1, 1024($sp)\n    mflo $1\n    sw $1, 1140($sp)\n";
        s << "    li $v0, 4004\n    li $a0, 1\n    move $a1, $sp\n    li $a2, 1144\n    syscall\n";
        s << "    li $v0, 4001\n    li $a0, 0\n    syscall\n";
        s << "    .data\n    .align 4\nbuf:\n";
        // 256 words are the 1024 bytes that plain() addresses; the 128 bytes after them are 32
        // register slots.
        for (int i = 0; i < 256; i++) s << "    .word " << value() << "\n";
        s << "    .space 128\n";
        return s.str();
    }

private:
    // Uniform in 0 to n - 1; n must not be 0, as n - 1 would wrap around.
    uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }
    // One value in three comes from the edge cases, where signs, carries and shift counts change
    // behaviour. A quarter of all values are then cut to 16 bits. The text is signed decimal, so
    // 0xFFFFFFFF becomes -1.
    std::string value() {
        static const uint32_t edges[] = {0,      1,      2,    0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                                         0xFFFF, 0x8000, 0x7F, 0x80,       31,         32};
        uint32_t v = pick(3) ? static_cast<uint32_t>(rng_()) : edges[pick(std::size(edges))];
        if (pick(4) == 0) v &= 0xFFFF;
        return std::to_string(static_cast<int64_t>(static_cast<int32_t>(v)));
    }
    // Any register but $sp (the buffer) and $k1 (loop counters).
    int reg() {
        // May return 0; callers that need a real register use nonzero().
        for (;;) {
            const int r = static_cast<int>(pick(32));
            if (r != sp && r != k1) return r;
        }
    }
    int src() { return pick(8) ? reg() : 0; }
    int nonzero() {
        for (;;)
            if (const int r = reg()) return r;
    }
    std::string r(int n) { return "$" + std::to_string(n); }
    std::string label() { return std::to_string(label_++); }

    // One instruction that never branches and never writes $sp or $k1, so it can stand in a delay
    // slot or a loop body.
    std::string plain() {
        static const char* r3[] = {"addu", "subu", "and",  "or",    "xor",  "nor",  "slt", "sltu",
                                   "sllv", "srlv", "srav", "rotrv", "movz", "movn", "mul"};
        static const char* sh[] = {"sll", "srl", "sra", "rotr"};
        static const char* imm[] = {"addiu", "slti", "sltiu", "andi", "ori", "xori"};
        static const char* r2[] = {"clz", "clo", "seb", "seh", "wsbh"};
        static const char* md[] = {"mult", "multu", "div", "divu", "madd", "maddu", "msub", "msubu"};
        static const char* ld[] = {"lb", "lbu", "lh", "lhu", "lw", "lwl", "lwr"};
        static const char* st[] = {"sb", "sh", "sw", "swl", "swr"};
        std::ostringstream s;
        // $zero is a destination now and then, to check that writes to it are discarded.
        const int d = pick(16) ? reg() : 0;
        switch (pick(11)) {
            case 0:
            case 1: s << r3[pick(std::size(r3))] << " " << r(d) << ", " << r(src()) << ", " << r(src()); break;
            case 2: s << sh[pick(std::size(sh))] << " " << r(d) << ", " << r(src()) << ", " << pick(32); break;
            case 3: {
                const std::string m = imm[pick(std::size(imm))];
                const bool zeroExtended = m == "andi" || m == "ori" || m == "xori";
                // The logical immediates are 0 to 65535, the others are signed: a pick of 40000
                // gives 40000 for ori but 7232 for addiu.
                s << m << " " << r(d) << ", " << r(src()) << ", "
                  << (static_cast<int>(pick(65536)) - (zeroExtended ? 0 : 32768));
            } break;
            case 4: s << "lui " << r(d) << ", " << pick(65536); break;
            case 5: s << r2[pick(std::size(r2))] << " " << r(d) << ", " << r(src()); break;
            case 6: {
                // Keeps pos + size within 32, as the encoding demands: pos 28 leaves sizes 1 to 4.
                const uint32_t pos = pick(32), size = 1 + pick(32 - pos);
                s << (pick(2) ? "ext " : "ins ") << r(d) << ", " << r(src()) << ", " << pos << ", " << size;
                break;
            }
            case 7: {
                const std::string m = md[pick(std::size(md))];
                // With $zero as destination the assembler emits the bare divide; otherwise it
                // would expand a macro with checks of its own. The prefix test matches div and
                // divu.
                s << m << " " << (m.rfind("div", 0) == 0 ? "$zero, " : "") << r(src()) << ", " << r(src());
                break;
            }
            case 8: s << (pick(2) ? "mfhi " : "mflo ") << r(d); break;
            case 9: {
                const char* m = ld[pick(std::size(ld))];
                // The third character tells lw from lwl and lwr, which accept any byte offset. The
                // offset is a multiple of the alignment, so the last lw is at 255 * 4 = 1020,
                // still inside the buffer.
                const uint32_t align = (m[1] == 'w' && m[2] == 0) ? 4 : (m[1] == 'h') ? 2 : 1;
                s << m << " " << r(d) << ", " << pick(1024 / align) * align << "($sp)";
                break;
            }
            default: {
                const char* m = st[pick(std::size(st))];
                const uint32_t align = (m[1] == 'w' && m[2] == 0) ? 4 : (m[1] == 'h') ? 2 : 1;
                s << m << " " << r(src()) << ", " << pick(1024 / align) * align << "($sp)";
                break;
            }
        }
        return "    " + s.str() + "\n";
    }

    // About one in six is a control sequence of several lines. Its jumps go forward, except in the
    // counted loop, so each program ends.
    std::string instruction(bool control) {
        if (!control || pick(6)) return plain();
        static const char* b2[] = {"beq", "bne", "beql", "bnel"};
        static const char* b1[] = {"blez", "bgtz", "bltz", "bgez", "blezl", "bgtzl", "bltzl", "bgezl"};
        std::ostringstream s;
        const std::string l = label();
        switch (pick(5)) {
            // Distinct, nonzero sources: qemu passes over the delay slot of a branch-likely it
            // knows to be never taken without a trace line, unlike one decided at run time.
            case 0: {
                const int x = nonzero();
                int y = nonzero();
                while (y == x) y = nonzero();
                s << "    " << b2[pick(std::size(b2))] << " " << r(x) << ", " << r(y) << ", L" << l << "\n";
                break;
            }
            case 1: s << "    " << b1[pick(std::size(b1))] << " " << r(nonzero()) << ", L" << l << "\n"; break;
            // Used as a forward jump that also sets $ra; nothing returns through it. The link
            // address matches on both sides because both run the same linked file.
            case 2: s << "    bal L" << l << "\n"; break;
            case 3: s << "    la $k0, L" << l << "\n    jalr $k0\n"; break;
            default: {  // a short counted loop
                s << "    li $k1, " << 1 + pick(5) << "\nL" << l << "b:\n";
                for (uint32_t i = 0, n = 1 + pick(4); i < n; i++) s << plain();
                // The last plain() is the delay slot, which runs on each pass, the final one
                // included. The body cannot touch $k1, so the count always reaches zero.
                s << "    addiu $k1, $k1, -1\n    bnez $k1, L" << l << "b\n" << plain();
                return s.str();
            }
        }
        s << plain();  // the delay slot
        // Up to three instructions that a taken branch skips, so a wrong decision changes both
        // registers and count.
        for (uint32_t i = 0, n = pick(4); i < n; i++) s << plain();
        s << "L" << l << ":\n";
        return s.str();
    }

    std::mt19937 rng_;
    int label_ = 0;
};

TEST(Qemu, GeneratedSequences) {
    for (uint32_t seed = 1; seed <= 40; seed++) {
        Generator g(seed);
        const std::string object = assembleObject(g.program(300), "gen");
        const std::string user = object + ".elf";
        int rc = 0;
        // Linked with the linker's default layout for user programs, not the chip layout that
        // assemble() writes.
        const std::string out = sh(std::string(kLd) + " -EL -e __start -o " + user + " " + object, &rc);
        ASSERT_EQ(rc, 0) << out;
        const Result q = onQemu(user), c = onCore(user);
        // Checked first because two empty outputs would compare equal; 1144 is the length the
        // program passes to write.
        ASSERT_EQ(q.out.size(), 1144u) << "seed " << seed;
        EXPECT_EQ(c.out, q.out) << "seed " << seed << ": program " << object << ".S";
        EXPECT_EQ(c.instructions, q.instructions) << "seed " << seed;
    }
}

TEST(Qemu, BenchPrograms) {
    for (const char* name : {"graphs_frame", "graphs_points", "player_dsp"}) {
        const std::string elf = kImages + "/harness/" + name + ".elf";
        if (!std::ifstream(elf)) {
            // A missing program is a failure, not a skip, and the remaining ones still run.
            ADD_FAILURE() << elf << " missing (the firmware harness is built by the firmware tests)";
            continue;
        }
        const Result q = onQemu(elf), c = onCore(elf);
        if (std::string(name) != "graphs_frame") {
            EXPECT_FALSE(q.out.empty()) << name;  // the others print results
        }
        EXPECT_EQ(c.out, q.out) << name;
        EXPECT_EQ(c.instructions, q.instructions) << name;
        std::printf("%s: %llu instructions on both\n", name, static_cast<unsigned long long>(c.instructions));
    }
}

}  // namespace
