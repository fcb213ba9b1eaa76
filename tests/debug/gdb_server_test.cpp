// The GDB server against the fake core: the protocol packet by packet from a raw client
// (framing, acknowledgements, registers, memory, breakpoints, steps, watchpoints, Ctrl-C,
// detach and kill), then Debian's gdb-multiarch driving it in batch mode.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <regex>
#include <thread>

#include "fake_core.h"
#include "gdb_server.h"
#include "process.h"

namespace {

const std::string kFixture = QUORRELA_DEBUG_FIXTURE;
struct Killed {};

// The fake core under the server, run in a thread of its own as the simulator's main loop.
struct Session {
    fake::Core core{kFixture};
    debug::GdbServer server{core, 0};
    std::thread thread;
    std::atomic<bool> done{false}, killed{false};

    explicit Session(uint64_t instructions, uint32_t tickEvery = 50) {
        core.tickEvery = tickEvery;
        server.onKill = [] { throw Killed{}; };
        server.addMonitor("ticks", "ticks N: an interrupt every N instructions", [this](const std::string& a) {
            if (a.empty()) throw std::invalid_argument("ticks wants a number");
            core.tickEvery = uint32_t(std::stoul(a));
            return "ticks every " + a;
        });
        thread = std::thread([this, instructions] {
            server.accept();
            core.observer = &server;
            try {
                core.run(instructions);
                server.finished(0);
            } catch (const Killed&) {
                killed = true;
            }
            done = true;
        });
    }
    ~Session() {
        if (thread.joinable()) thread.join();
    }
    uint32_t word(uint32_t addr) {
        uint32_t v = 0;
        core.peek(addr, reinterpret_cast<uint8_t*>(&v), 4);
        return v;
    }
};

std::string checksum(const std::string& s) {
    unsigned sum = 0;
    for (unsigned char c : s) sum += c;
    char b[3];
    std::snprintf(b, sizeof b, "%02x", sum & 0xFF);
    return b;
}

std::string hex(const std::string& s) {
    std::string out;
    char b[3];
    for (unsigned char c : s) {
        std::snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

std::string unhex(const std::string& s) {
    std::string out;
    for (size_t i = 0; i + 1 < s.size(); i += 2) out += char(std::stoi(s.substr(i, 2), nullptr, 16));
    return out;
}

// The GDB side, byte by byte.
class Client {
public:
    explicit Client(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "cannot connect";
        int one = 1;  // GDB too sends its small packets at once
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval tv{10, 0};  // a reply that never comes fails the test instead of hanging it
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Client() { close(fd_); }
    bool ack = true;

    void raw(const std::string& bytes) { ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    char byte() {
        char c = 0;
        if (read(fd_, &c, 1) != 1) return 0;
        return c;
    }
    // Sends a packet (resending on '-') and returns the reply.
    std::string request(const std::string& payload) {
        send(payload);
        return reply();
    }
    void send(const std::string& payload) {
        raw("$" + payload + "#" + checksum(payload));
        if (ack) {
            EXPECT_EQ(byte(), '+') << payload;
        }
    }
    // The next packet, its checksum checked; console output ('O' packets) collected.
    std::string reply() {
        for (;;) {
            char c;
            do {
                c = byte();
            } while (c && c != '$');
            if (!c) return "<no reply>";
            std::string body;
            while ((c = byte()) && c != '#') body += c;
            std::string sum{byte(), byte()};
            EXPECT_EQ(sum, checksum(body)) << body;
            if (ack) raw("+");
            std::string plain;
            for (size_t i = 0; i < body.size(); ++i) plain += body[i] == '}' ? char(body[++i] ^ 0x20) : body[i];
            if (plain.size() > 1 && plain[0] == 'O' && plain != "OK") {
                console += unhex(plain.substr(1));
                continue;
            }
            return plain;
        }
    }
    std::string console;

private:
    int fd_ = -1;
};

uint32_t le32(const std::string& hex8) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | uint32_t(std::stoul(hex8.substr(size_t(i) * 2, 2), nullptr, 16));
    return v;
}

// The pc in a stop reply ("T05...25:xxxxxxxx;...").
uint32_t stopPc(const std::string& reply) {
    auto at = reply.find(";25:");
    if (at == std::string::npos)
        at = reply.find("25:");
    else
        ++at;
    return at == std::string::npos ? 0 : le32(reply.substr(at + 3, 8));
}

constexpr uint32_t kStart = 0x9D000000, kAdd3 = 0x9D000044, kTwice = 0x9D000060, kTick = 0x9D001200;
constexpr uint32_t kCounter = 0x80000000, kTicks = 0x80000004;
constexpr int kGdbPc = 37,
              kGdbSrsCtl = 72 + 4;  // after r0-31, 6 others, 34 of the FPU: epc errorepc ebase intctl srsctl

TEST(GdbServerProtocol, FramingAcknowledgementsAndTheTargetDescription) {
    Session s(1000);
    Client c(s.server.port());
    // A damaged packet is refused with '-', the good one taken with '+'.
    c.raw("$?#00");
    EXPECT_EQ(c.byte(), '-');
    EXPECT_EQ(c.request("?").substr(0, 3), "T05");
    std::string features = c.request("qSupported:multiprocess+;swbreak+;xmlRegisters=mips");
    EXPECT_NE(features.find("qXfer:features:read+"), std::string::npos) << features;
    EXPECT_NE(features.find("PacketSize="), std::string::npos) << features;

    // The description in small pieces, as GDB asks for it, reassembles to the whole.
    std::string xml;
    for (size_t off = 0;;) {
        char q[80];
        std::snprintf(q, sizeof q, "qXfer:features:read:target.xml:%zx,%x", off, 0x40);
        std::string part = c.request(q);
        ASSERT_FALSE(part.empty());
        xml += part.substr(1);
        off += part.size() - 1;
        if (part[0] == 'l') break;
        ASSERT_EQ(part[0], 'm');
    }
    EXPECT_EQ(xml, debug::GdbServer::targetXml());
    for (const char* needed : {"org.gnu.gdb.mips.cpu", "org.gnu.gdb.mips.cp0", "org.gnu.gdb.mips.fpu",
                               "name=\"srsctl\"", "name=\"pc\" bitsize=\"32\" regnum=\"37\""})
        EXPECT_NE(xml.find(needed), std::string::npos) << needed;

    // Without acknowledgements from here on, both ways.
    EXPECT_EQ(c.request("QStartNoAckMode"), "OK");
    c.ack = false;
    EXPECT_EQ(c.request("qAttached"), "1");
    EXPECT_EQ(c.request("qNoSuchThing"), "");  // unknown packets get the empty reply
    // Binary writes carry escaped bytes; the reply to a read escapes nothing (it is hex).
    std::string data = std::string("a#b$c}d*") + char(0) + char(0xFF);
    std::string escaped;
    for (char ch : data)
        escaped +=
            (ch == '#' || ch == '$' || ch == '}' || ch == '*') ? std::string{'}', char(ch ^ 0x20)} : std::string{ch};
    EXPECT_EQ(c.request("X80000100,a:" + escaped), "OK");
    EXPECT_EQ(unhex(c.request("m80000100,a")), data);
    c.send("k");
}

TEST(GdbServerProtocol, RegistersReadAndWritten) {
    Session s(1000);
    Client c(s.server.port());
    std::string g = c.request("g");
    ASSERT_EQ(g.size(), size_t(72 + 14) * 8);  // 72 MIPS registers (34 of them FPU) and 14 more CP0
    EXPECT_EQ(le32(g.substr(kGdbPc * 8, 8)), kStart);
    EXPECT_EQ(g.substr(38 * 8, 34 * 8), std::string(34 * 8, 'x')) << "no FPU: unavailable";
    EXPECT_EQ(c.request("p25"), "0000009d");
    EXPECT_EQ(c.request("p26"), "xxxxxxxx");
    EXPECT_EQ(c.request("P1d=f07f0080"), "OK");  // sp
    EXPECT_EQ(s.core.reg(29), 0x80007FF0u);
    EXPECT_EQ(c.request("p1d"), "f07f0080");
    // G writes them all; register 0 stays zero.
    std::string all = c.request("g");
    all.replace(2 * 8, 8, "78563412");  // v0
    all.replace(0, 8, "ffffffff");
    EXPECT_EQ(c.request("G" + all), "OK");
    EXPECT_EQ(s.core.reg(2), 0x12345678u);
    EXPECT_EQ(s.core.reg(0), 0u);
    EXPECT_EQ(c.request("pff"), "E01");
    c.send("k");
}

TEST(GdbServerProtocol, MemoryReadsChangeNothingAndStopWhereMemoryEnds) {
    Session s(1000);
    Client c(s.server.port());
    // The fixture's code, as the ELF has it.
    EXPECT_EQ(c.request("m9d000000,8"), "00801d3cf07fbd37");
    // A device register read through GDB is peeked: its read count does not move.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c.request("mbf800010,4"), "00000000");
    EXPECT_EQ(s.core.deviceReads, 0u);
    // Nothing at all answers: an error; the end of RAM: what there is.
    EXPECT_EQ(c.request("mbf000000,4"), "E01");
    EXPECT_EQ(c.request("m80007ffe,4").size(), 4u);
    EXPECT_EQ(c.request("M80000010,4:efbeadde"), "OK");
    EXPECT_EQ(s.word(0x80000010), 0xDEADBEEFu);
    EXPECT_EQ(c.request("M80000010,4:efbe"), "E01");  // the length says 4
    EXPECT_EQ(c.request("Mbf000000,1:00"), "E01");
    c.send("k");
}

TEST(GdbServerProtocol, BreakpointsAndStepsThatTakeAnInterrupt) {
    Session s(100000, 0);
    Client c(s.server.port());
    EXPECT_EQ(c.request("Z0,9d000060,4"), "OK");
    std::string stop = c.request("c");
    EXPECT_EQ(stop.substr(0, 3), "T05");
    EXPECT_EQ(stopPc(stop), kTwice);
    EXPECT_EQ(c.request("z0,9d000060,4"), "OK");
    // The same boundary does not stop again when stepped from.
    stop = c.request("vCont;s:1");
    EXPECT_EQ(stopPc(stop), kAdd3 + 0x10) << "jr ra and its delay slot, then back in add3";

    // A step over a call ends after the delay slot, in the callee.
    for (uint32_t pc = stopPc(stop); pc != 0x9D000020;) pc = stopPc(c.request("s"));
    EXPECT_EQ(stopPc(c.request("s")), kAdd3);

    // Interrupts every 7 instructions: stepping enters the handler at its first instruction,
    // in the shadow set, and leaves it at the interrupted instruction.
    EXPECT_EQ(c.request("qRcmd," + hex("ticks 7")), "OK");
    EXPECT_EQ(c.console, "ticks every 7\n");
    std::vector<uint32_t> pcs;
    for (int i = 0; i < 40; ++i) pcs.push_back(stopPc(c.request("s")));
    auto entry = std::find(pcs.begin(), pcs.end(), kTick);
    ASSERT_NE(entry, pcs.end());
    ASSERT_LT(entry - pcs.begin(), 36);
    EXPECT_EQ(entry[1], kTick + 4);
    EXPECT_EQ(entry[3], kTick + 12);  // eret
    EXPECT_EQ(entry[4], entry[-1] + 4) << "back at the instruction after the interrupted one";
    c.send("k");
    s.thread.join();
    EXPECT_TRUE(s.killed);
}

TEST(GdbServerProtocol, ShadowSetInUseInTheHandler) {
    Session s(100000);
    Client c(s.server.port());
    EXPECT_EQ(c.request("Z1,9d001200,4"), "OK");  // a hardware breakpoint: the same to this server
    EXPECT_EQ(stopPc(c.request("c")), kTick);
    char q[8];
    std::snprintf(q, sizeof q, "p%x", kGdbSrsCtl);
    uint32_t srsctl = le32(c.request(q));
    EXPECT_EQ(srsctl & 15, 1u) << "CSS";
    EXPECT_EQ(srsctl >> 6 & 15, 0u) << "PSS";
    c.send("k");
}

TEST(GdbServerProtocol, WatchpointsStopAtTheAccessingInstruction) {
    Session s(100000);
    Client c(s.server.port());
    EXPECT_EQ(c.request("Z2,80000000,4"), "OK");
    std::string stop = c.request("c");
    EXPECT_NE(stop.find("watch:80000000;"), std::string::npos) << stop;
    EXPECT_EQ(stopPc(stop), 0x9D000030u) << "at the sw, before it writes";
    EXPECT_EQ(s.word(kCounter), 0u);
    EXPECT_EQ(c.request("z2,80000000,4"), "OK");
    EXPECT_EQ(stopPc(c.request("s")), 0x9D000034u);
    EXPECT_EQ(s.word(kCounter), 16u) << "written: (5 + 3) * 2";

    // The handler's load of the tick count is a read; its store an access.
    EXPECT_EQ(c.request("Z3,80000004,4"), "OK");
    stop = c.request("c");
    EXPECT_NE(stop.find("rwatch:80000004;"), std::string::npos) << stop;
    EXPECT_EQ(stopPc(stop), kTick);
    EXPECT_EQ(c.request("z3,80000004,4"), "OK");
    EXPECT_EQ(c.request("Z4,80000006,1"), "OK");  // one byte inside the word
    stop = c.request("c");
    EXPECT_NE(stop.find("awatch:80000006;"), std::string::npos) << stop;
    EXPECT_EQ(stopPc(stop), kTick + 8);
    EXPECT_EQ(s.word(kTicks), 0u);
    c.send("k");
}

TEST(GdbServerProtocol, CtrlCStopsARunningCore) {
    Session s(uint64_t(1) << 40);
    Client c(s.server.port());
    c.send("c");
    usleep(100000);
    uint64_t before = s.core.executed;
    EXPECT_GT(before, 0u);
    c.raw("\x03");
    std::string stop = c.reply();
    EXPECT_EQ(stop.substr(0, 3), "T02");
    uint64_t at = s.core.executed;
    usleep(50000);
    EXPECT_EQ(s.core.executed, at) << "held while stopped";
    c.send("k");
}

TEST(GdbServerProtocol, DetachLetsTheRunFinishAndTheEndIsReported) {
    {
        Session s(5000);
        Client c(s.server.port());
        EXPECT_EQ(c.request("Z0,9d000060,4"), "OK");
        EXPECT_EQ(stopPc(c.request("c")), kTwice);
        EXPECT_EQ(c.request("D"), "OK");
        s.thread.join();
        EXPECT_TRUE(s.done);
        EXPECT_FALSE(s.killed);
        EXPECT_EQ(s.core.executed, 5000u) << "ran on, breakpoints gone";
    }
    {
        Session s(5000);
        Client c(s.server.port());
        EXPECT_EQ(c.request("c"), "W00");
        s.thread.join();
        EXPECT_EQ(s.core.executed, 5000u);
    }
}

TEST(GdbServerProtocol, MonitorCommands) {
    Session s(1000);
    Client c(s.server.port());
    EXPECT_EQ(c.request("qRcmd," + hex("help")), "OK");
    EXPECT_NE(c.console.find("ticks N: an interrupt every N instructions"), std::string::npos) << c.console;
    c.console.clear();
    EXPECT_EQ(c.request("qRcmd," + hex("ticks")), "OK");
    EXPECT_EQ(c.console, "ticks wants a number\n");
    c.console.clear();
    EXPECT_EQ(c.request("qRcmd," + hex("frobnicate 3")), "OK");
    EXPECT_NE(c.console.find("unknown monitor command 'frobnicate'"), std::string::npos);
    c.send("k");
}

// ---- Debian's gdb-multiarch ------------------------------------------------------------------

std::string runGdb(uint16_t port, const std::vector<std::string>& commands) {
    std::string cmd = std::string(QUORRELA_GDB) +
                      " -nx -batch -ex 'set confirm off' -ex 'target remote 127.0.0.1:" + std::to_string(port) + "'";
    for (const std::string& c : commands) cmd += " -ex '" + c + "'";
    cmd += " " + kFixture + " 2>&1";
    return testsupport::run(cmd).out;
}

TEST(GdbServerWithGdb, BreakWatchStepAndRunToTheEnd) {
    Session s(20000);
    std::string out = runGdb(s.server.port(), {
                                                  "info registers",
                                                  "break twice",
                                                  "continue",
                                                  "print $pc",
                                                  "x/s &message",
                                                  "delete",
                                                  "watch *(int *)&counter",
                                                  "continue",
                                                  "delete",
                                                  "break tick",
                                                  "continue",
                                                  "print/x $srsctl & 15",
                                                  "info registers srsctl epc",
                                                  "delete",
                                                  "stepi",
                                                  "print $pc",
                                                  "monitor ticks 1000000",
                                                  "continue",
                                              });
    auto has = [&](const std::string& re) { return std::regex_search(out, std::regex(re)); };
    // The table of `info registers`: names in a row, their values below.
    EXPECT_TRUE(has(R"(status\s+lo\s+hi\s+badvaddr\s+cause\s+pc\s*\n\s*(00000000 ){5}9d000000)")) << out;
    EXPECT_TRUE(has(R"(ebase\s+intctl\s+srsctl\s+srsmap\s*\n.*9d001000 00000000 04000000 00000000)")) << out;
    EXPECT_TRUE(has(R"(Breakpoint 1, twice \(\) at .*fixture.S:54)")) << out;
    EXPECT_TRUE(has(R"(\$1 = \(void \(\*\)\(\)\) 0x9d000060 <twice>)")) << out;
    EXPECT_TRUE(has(R"("hello, chip")")) << out;
    EXPECT_TRUE(has(
        R"(Hardware watchpoint 2: \*\(int \*\)&counter\s+Old value = 0\s+New value = 16\s+start \(\) at .*fixture.S:33)"))
        << out;
    EXPECT_TRUE(has(R"(Breakpoint 3, tick \(\) at .*fixture.S:62)")) << out;
    EXPECT_TRUE(has(R"(\$2 = 0x1)")) << out;
    EXPECT_TRUE(has(R"(epc: 0x9d000048)")) << out;
    EXPECT_TRUE(has(R"(\$3 = \(void \(\*\)\(\)\) 0x9d001204 <tick\+4>)")) << out;
    EXPECT_TRUE(has(R"(ticks every 1000000)")) << out;
    EXPECT_TRUE(has(R"(\[Inferior 1 \(Remote target\) exited normally\])")) << out;
    s.thread.join();
    EXPECT_EQ(s.core.executed, 20000u);
}

TEST(GdbServerWithGdb, StepiIntoInterruptHandlersWhenAsked) {
    // GDB steps by breakpoints at the next instruction; an interrupt taken on the way runs
    // through unseen, unless the server is asked to stop at its handler.
    for (bool on : {false, true}) {
        Session s(20000, 7);
        std::vector<std::string> commands{"break add3", "continue", "delete",
                                          std::string("monitor step-interrupts ") + (on ? "on" : "off")};
        for (int i = 0; i < 12; ++i) commands.push_back("stepi");
        commands.push_back("print *(int *)&ticks");
        commands.push_back("kill");
        std::string out = runGdb(s.server.port(), commands);
        bool entered = std::regex_search(out, std::regex(R"(tick \(\) at .*fixture.S:62)"));
        EXPECT_EQ(entered, on) << out;
        EXPECT_NE(out.find(on ? "stepi stops at" : "stepi runs through"), std::string::npos) << out;
        // Off, the handler still ran: the interrupts are counted.
        std::smatch m;
        ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(\$1 = (\d+))"))) << out;
        EXPECT_GE(std::stoi(m[1]), 2);
    }
}

}  // namespace
