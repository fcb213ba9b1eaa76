/*
 * Lets one GDB control the core over a loopback TCP connection in GDB's remote serial protocol.
 * The core calls instruction() at its boundaries; when a step, breakpoint, watchpoint, exception
 * or Ctrl-C asks for a stop, stop() keeps the core waiting while packets are read, handled and
 * answered, until GDB resumes, detaches or goes away. run_ holds that state, and with Run::Free
 * the core runs unhindered. Breakpoints and watchpoints are lists compared at the boundaries, so
 * the chip's memory is not patched. accept() must come before the run for GDB to hold the first
 * instruction.
 */
#include "gdb_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include "mips_insn.h"

namespace debug {

namespace {

// The registers in GDB's numbering. GDB's MIPS support wants a floating-point feature in
// every description; this core has no FPU, so those registers are described and always
// reported unavailable.
struct GdbReg {
    std::string name;
    int reg;  // ours, or -1: unavailable
    // A short key that targetXml() maps to the full feature name.
    const char* feature;
    const char* type;
};

// The index in this vector is GDB's register number: 0 to 31 general, 32 status, 33 lo, 34 hi, 35
// badvaddr, 36 cause, 37 pc, 38 to 69 f0 to f31, 70 fcsr, 71 fir, then the core's own from 72. The
// register packets index by it and stopReply() has 37 written in, so new entries belong at the
// end.
const std::vector<GdbReg>& gdbRegs() {
    static const std::vector<GdbReg> regs = [] {
        std::vector<GdbReg> r;
        for (int i = 0; i < 32; ++i) r.push_back({"r" + std::to_string(i), i, "cpu", "int"});
        r.push_back({"status", kStatus, "cp0", "int"});
        r.push_back({"lo", kLo, "cpu", "int"});
        r.push_back({"hi", kHi, "cpu", "int"});
        r.push_back({"badvaddr", kBadVAddr, "cp0", "data_ptr"});
        r.push_back({"cause", kCause, "cp0", "int"});
        r.push_back({"pc", kPc, "cpu", "code_ptr"});
        for (int i = 0; i < 32; ++i) r.push_back({"f" + std::to_string(i), -1, "fpu", "ieee_single"});
        r.push_back({"fcsr", -1, "fpu", "int"});
        r.push_back({"fir", -1, "fpu", "int"});
        for (const Cp0Id& c : kCp0Regs)
            if (c.reg >= kEpc)
                r.push_back({c.name, c.reg, "m4k", c.reg == kEpc || c.reg == kErrorEpc ? "code_ptr" : "int"});
        return r;
    }();
    return regs;
}

// 0x9D000120 becomes "2001009d".
std::string hex32(uint32_t v) {  // target byte order: little endian
    char b[9];
    std::snprintf(b, sizeof b, "%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
    return b;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads a number in normal digit order, unlike the register values of hex32(). More than eight
// digits are refused, so v cannot overflow; after a failure v may hold a partial value.
bool parseHex(const std::string& s, uint32_t& v) {
    if (s.empty() || s.size() > 8) return false;
    v = 0;
    for (char c : s) {
        int d = hexDigit(c);
        if (d < 0) return false;
        v = v << 4 | uint32_t(d);
    }
    return true;
}

// An odd length or a bad digit fails, perhaps with `out` partly filled. An empty string succeeds
// with no bytes, so callers that need a certain count check it themselves.
bool unhexBytes(const std::string& s, std::vector<uint8_t>& out) {
    if (s.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        int h = hexDigit(s[i]), l = hexDigit(s[i + 1]);
        if (h < 0 || l < 0) return false;
        out.push_back(uint8_t(h << 4 | l));
    }
    return true;
}

std::string hexBytes(const std::string& s) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    // Unsigned, so that bytes from 0x80 up do not give a negative index.
    for (unsigned char c : s) out += {d[c >> 4], d[c & 15]};
    return out;
}

// "ADDR,LEN" at the start of `s`; the rest after `sep` (if any) goes into `rest`.
bool parseAddrLen(const std::string& s, uint32_t& addr, uint32_t& len, char sep = 0, std::string* rest = nullptr) {
    auto comma = s.find(',');
    if (comma == std::string::npos) return false;
    auto end = sep ? s.find(sep, comma) : s.size();
    if (end == std::string::npos) return false;
    if (rest) *rest = s.substr(end + 1);
    return parseHex(s.substr(0, comma), addr) && parseHex(s.substr(comma + 1, end - comma - 1), len);
}

// GDB's own signal numbers, which the protocol uses whatever the host's are: the bus error is 10
// here, while Linux on x86 has 7.
constexpr int kSigInt = 2, kSigIll = 4, kSigTrap = 5, kSigFpe = 8, kSigBus = 10, kSigSys = 12;
// In characters, and announced to GDB in hex by qSupported. readMemory() keeps its replies below
// it.
constexpr size_t kPacketSize = 0x4000;
constexpr uint32_t kPollEvery = 1 << 14;  // instructions between looks for a Ctrl-C

}  // namespace

// The registers are grouped by feature, so their order in the text differs from the numbering; the
// explicit regnum ties each one to its index in gdbRegs(). For example status, 32, is described
// after pc, 37.
std::string GdbServer::targetXml() {
    std::ostringstream x;
    x << "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n<target version=\"1.0\">\n"
      << "<architecture>mips:isa32r2</architecture>\n";
    const char* features[][2] = {{"cpu", "org.gnu.gdb.mips.cpu"},
                                 {"cp0", "org.gnu.gdb.mips.cp0"},
                                 {"fpu", "org.gnu.gdb.mips.fpu"},
                                 {"m4k", "org.quorrela.m4k.cp0"}};
    for (auto& [key, name] : features) {
        x << "<feature name=\"" << name << "\">\n";
        const auto& regs = gdbRegs();
        for (size_t i = 0; i < regs.size(); ++i)
            if (std::strcmp(regs[i].feature, key) == 0)
                x << "  <reg name=\"" << regs[i].name << "\" bitsize=\"32\" regnum=\"" << i << "\" type=\""
                  << regs[i].type << "\"" << (std::strcmp(key, "m4k") == 0 ? " group=\"system\"" : "") << "/>\n";
        x << "</feature>\n";
    }
    x << "</target>\n";
    return x.str();
}

// A failure throws from the constructor, where the destructor does not run, so the socket is
// closed by hand.
GdbServer::GdbServer(Target& target, uint16_t port) : target_(target) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0) throw std::runtime_error(std::string("gdb server: socket: ") + std::strerror(errno));
    int one = 1;
    // Lets a new run bind the port while connections of the last one linger in TIME_WAIT.
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || listen(listen_, 1) < 0) {
        // Taken before close(), which may change errno.
        std::string why = std::strerror(errno);
        close(listen_);
        throw std::runtime_error("gdb server: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + why);
    }
    // With port 0 the system has chosen one; this finds out which.
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    std::signal(SIGPIPE, SIG_IGN);  // a GDB gone away shows as a failed send
}

GdbServer::~GdbServer() {
    if (fd_ >= 0) close(fd_);
    if (listen_ >= 0) close(listen_);
}

// Blocks until GDB connects. The listening socket is then closed, so one server serves one
// connection.
void GdbServer::accept() {
    do fd_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) throw std::runtime_error(std::string("gdb server: accept: ") + std::strerror(errno));
    int one = 1;
    // The protocol is many small packets and answers; without this, TCP may hold them back to
    // merge them.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    close(listen_);
    listen_ = -1;
    run_ = Run::Stopped;  // held before the first instruction
    noAck_ = false;
}

// A name given twice replaces the earlier command. monitor() looks at its built-in names first, so
// those cannot be replaced.
void GdbServer::addMonitor(const std::string& name, const std::string& help, Monitor fn) {
    monitors_[name] = {help, std::move(fn)};
}

// Ends the connection and lets the core run on. The breakpoints and watchpoints go too, since
// nobody is left to answer a stop. Calling it again is harmless.
void GdbServer::drop() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    run_ = Run::Free;
    breaks_.clear();
    watches_.clear();
    breakFilter_ = 0;
}

// ---- the core's boundaries ------------------------------------------------------------------

bool GdbServer::instruction(uint32_t pc, uint32_t insn) {
    if (run_ == Run::Free) return false;
    if (skipOnce_) {  // the same boundary again, after GDB changed the state there
        skipOnce_ = false;
    } else {
        refetch_ = false;
        if (pending_.signal) {  // an exception at the previous instruction
            Pending p = pending_;
            pending_ = {};
            stop(p.signal, p.extra);
        } else if (run_ == Run::Stopped) {
            // After accept() run_ is already Stopped, so stop() waits for packets without
            // announcing a stop that GDB did not ask for.
            stop(lastSignal_, "");
        } else if (run_ == Run::Step && !stepSlot_) {
            // A 64-bit filter spares most instructions the search. The bit comes from address bits
            // 2 to 7, which are the same in a virtual and a physical address: 0x9D000120 has bit
            // 8. Addresses 256 bytes apart share a bit, so the list decides.
            stop(kSigTrap, "");
        } else if ((breakFilter_ >> ((pc >> 2) & 63) & 1) &&
                   std::find(breaks_.begin(), breaks_.end(), physical(pc)) != breaks_.end()) {
            stop(kSigTrap, "");
        } else if (--pollCountdown_ == 0) {
            pollCountdown_ = kPollEvery;
            if (pollInterrupt()) stop(kSigInt, "");
        }
        if (refetch_) {
            // The repeated call must not stop again where GDB has just resumed. With GDB gone
            // there is nothing to skip.
            skipOnce_ = run_ != Run::Free;
            return true;
        }
        // GDB may have detached in stop(), or pollInterrupt() may have found the connection
        // closed; the watchpoints are gone as well.
        if (run_ == Run::Free) return false;
    }
    // A watched access stops before the instruction, as the MIPS watch exception does; GDB
    // steps over it itself and compares the value.
    if (!watches_.empty() && checkWatch(insn)) {
        // checkWatch() leaves its stop in pending_; it is taken out here so that the next boundary
        // does not report it a second time.
        Pending p = pending_;
        pending_ = {};
        refetch_ = false;
        stop(p.signal, p.extra);
        if (refetch_) {
            skipOnce_ = run_ != Run::Free;
            return true;
        }
        if (run_ == Run::Free) return false;
    }
    stepSlot_ = run_ == Run::Step && insn::hasDelaySlot(insn);
    return false;
}

// Tells whether the continue that GDB has just asked for is really a step of its own. resumeWith()
// asks only with step-interrupts on, and a yes makes exception() stop at an interrupt handler.
bool GdbServer::softwareStep() {
    // GDB steps an instruction on MIPS by a breakpoint where the instruction leads and a
    // continue: one of the breakpoints is at the next instruction or the branch's target.
    uint32_t pc = target_.reg(kPc), w = 0;
    uint8_t b[4];
    if (!target_.peek(pc, b, 4)) return false;
    w = uint32_t(b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24);
    std::vector<uint32_t> next;
    if (!insn::hasDelaySlot(w)) {
        next = {pc + 4};
    } else {
        // pc + 4 is the delay slot, so a branch not taken goes on at pc + 8. For a branch at
        // 0x9D000100 with offset 3 the candidates are 0x9D000108 and 0x9D000104 + 12 = 0x9D000110.
        next = {pc + 8};
        uint32_t o = insn::op(w);
        // A jump replaces the low 28 bits of the delay slot's address.
        if (o == insn::kJ || o == insn::kJal)
            next.push_back(((pc + 4) & 0xF0000000u) | (w & 0x3FFFFFFu) << 2);
        else if (o == insn::kSpecial)
            next.push_back(target_.reg(int(insn::rs(w))));
        else
            next.push_back(pc + 4 + uint32_t(insn::simm(w) << 2));
    }
    for (uint32_t n : next)
        if (std::find(breaks_.begin(), breaks_.end(), physical(n)) != breaks_.end()) return true;
    return false;
}

// Called when the core takes an exception; it only notes the stop, which instruction() makes at
// the next boundary.
void GdbServer::exception(int excCode, uint32_t) {
    if (run_ == Run::Free) return;
    if (excCode == kExcInt) {
        // A step of GDB's own ends where the hardware's would: at the handler.
        if (stepLike_) pending_ = {kSigTrap, ""};
        return;
    }
    // Indexed by the exception code: 4 to 7 give a bus error, 8 a system call, 12 a floating-point
    // error, GDB's signal for arithmetic faults. Entries of 0 and codes past the table become a
    // trap.
    static const int signals[] = {0,       0,       0,        0,       kSigBus, kSigBus, kSigBus,
                                  kSigBus, kSigSys, kSigTrap, kSigIll, kSigIll, kSigFpe, kSigFpe};
    int sig = excCode < int(std::size(signals)) ? signals[excCode] : kSigTrap;
    pending_ = {sig ? sig : kSigTrap, ""};  // stops at the handler's first instruction
    stepSlot_ = false;
}

// Works out from the registers, before the instruction runs, which bytes it will touch, and leaves
// a hit in pending_.
bool GdbServer::checkWatch(uint32_t w) {
    insn::Access a = insn::accessOf(w);
    if (!a.load && !a.store) return false;
    uint32_t ea = target_.reg(a.base) + uint32_t(a.offset);
    // Such an access counts as the whole aligned word, whichever byte it names.
    if (a.wholeWord) ea &= ~3u;
    // Types are the digits of the Z packet: 2 write, 3 read, 4 either. Addresses are compared as
    // physical ones, so a watch set through KSEG0 also sees accesses through KSEG1. Two ranges
    // overlap if each starts before the other ends: a byte stored at offset 3 hits a four-byte
    // watch at offset 0.
    for (const Watch& wp : watches_) {
        bool kind = wp.type == 4 || (wp.type == 2 && a.store) || (wp.type == 3 && a.load);
        uint32_t lo = physical(ea), wlo = physical(wp.addr);
        if (kind && lo < wlo + wp.len && wlo < lo + a.width) {
            static const char* names[] = {"", "", "watch", "rwatch", "awatch"};
            std::ostringstream e;
            // The higher of the two start addresses is reported, so that an access beginning below
            // the watched range still names an address inside it.
            e << names[wp.type] << ':' << std::hex << std::max(ea, wp.addr) << ';';
            pending_ = {kSigTrap, e.str()};
            return true;
        }
    }
    return false;
}

// Status 3 is sent as "W03".
void GdbServer::finished(int status) {
    if (fd_ < 0) return;
    char reply[8];
    std::snprintf(reply, sizeof reply, "W%02x", status & 0xFF);
    send(reply);
    // GDB closes its end on an exit; wait a moment for it so its last reads succeed.
    pollfd p{fd_, POLLIN, 0};
    // Ends when GDB closes the connection, at the first 100 ms without data, or after 20 reads at
    // most.
    for (int i = 0; i < 20 && poll(&p, 1, 100) > 0; ++i) {
        char buf[256];
        if (read(fd_, buf, sizeof buf) <= 0) break;
    }
    drop();
}

// ---- the stop loop --------------------------------------------------------------------------

void GdbServer::stop(int signal, const std::string& extra) {
    stepLike_ = false;
    lastSignal_ = signal;
    lastExtra_ = extra;
    stepSlot_ = false;
    if (run_ != Run::Stopped) send(stopReply());
    run_ = Run::Stopped;
    // Leaves the loop when GDB resumes, which sets run_, or when the connection is dropped, which
    // makes it Run::Free.
    while (fd_ >= 0 && serve()) {}
}

std::string GdbServer::stopReply() const {
    char b[16];
    std::snprintf(b, sizeof b, "T%02x", lastSignal_);
    std::string r = b + lastExtra_;
    Target& t = target_;
    // sp and pc are sent along to spare GDB from asking for them at each stop; 37 appears as "25:"
    // in hex.
    for (int reg : {int(kSp), 37}) {  // GDB's pc is register 37
        std::snprintf(b, sizeof b, "%02x:", reg);
        r += b + hex32(t.reg(reg == 37 ? kPc : reg)) + ";";
    }
    return r + "thread:1;";
}

// Handles one packet and returns false to leave the stop loop. A resume gets no reply now: the
// next stop is its answer.
bool GdbServer::serve() {
    std::string packet;
    if (!readPacket(packet)) {
        drop();
        return false;
    }
    if (packet == "\x03") return true;  // already stopped
    bool resume = false;
    replied_ = false;
    std::string reply = handle(packet, resume);
    if (fd_ < 0) return false;  // detached or killed
    if (!resume && !replied_) send(reply);
    return !resume;
}

// Takes one packet out of inbuf_, reading more until it is complete, and returns false when the
// connection ends. Stray acknowledgements before the '$' are discarded with the packet.
bool GdbServer::readPacket(std::string& packet) {
    for (;;) {
        // A whole packet in the buffer?
        size_t start = inbuf_.find_first_of("$\x03");
        if (start != std::string::npos && inbuf_[start] == '\x03') {
            inbuf_.erase(0, start + 1);
            packet = "\x03";
            return true;
        }
        if (start != std::string::npos) {
            size_t hash = inbuf_.find('#', start);
            // Both checksum digits must have arrived too. A '#' inside the data is sent escaped,
            // so the first one found is the end.
            if (hash != std::string::npos && hash + 2 < inbuf_.size()) {
                std::string body = inbuf_.substr(start + 1, hash - start - 1);
                int h = hexDigit(inbuf_[hash + 1]), l = hexDigit(inbuf_[hash + 2]);
                inbuf_.erase(0, hash + 3);
                uint8_t sum = 0;
                // The sum covers the bytes as sent, so it is taken before the escapes are undone:
                // "$g#67" matches because 'g' is 0x67.
                for (unsigned char c : body) sum = uint8_t(sum + c);
                if (!noAck_) {
                    bool good = h >= 0 && l >= 0 && sum == uint8_t(h << 4 | l);
                    (void)!write(fd_, good ? "+" : "-", 1);
                    // The '-' asks GDB to send the packet again; the bad one is already out of the
                    // buffer.
                    if (!good) continue;
                }
                packet.clear();
                for (size_t i = 0; i < body.size(); ++i) {
                    if (body[i] == '}' && i + 1 < body.size())
                        packet += char(body[++i] ^ 0x20);
                    else
                        packet += body[i];
                }
                return true;
            }
        }
        char buf[4096];
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        inbuf_.append(buf, size_t(n));
    }
}

// Escapes, frames and sends one payload: "OK" goes out as "$OK#9a", as 0x4F + 0x4B = 0x9A. On a
// connection failure it calls drop(), so callers that go on must check fd_.
void GdbServer::send(const std::string& payload) {
    if (fd_ < 0) return;
    std::string out = "$";
    uint8_t sum = 0;
    for (unsigned char c : payload) {
        // '$', '#' and '}' have a meaning in the framing, and '*' would be read as run-length
        // coding. The checksum counts the escaped form.
        if (c == '$' || c == '#' || c == '}' || c == '*') {
            out += '}';
            out += char(c ^ 0x20);
            sum = uint8_t(sum + '}' + (c ^ 0x20));
        } else {
            out += char(c);
            sum = uint8_t(sum + c);
        }
    }
    char tail[4];
    std::snprintf(tail, sizeof tail, "#%02x", sum);
    out += tail;
    // Each '-' from GDB sends the whole packet again, ten times in all at most.
    for (int tries = 0; tries < 10; ++tries) {
        const char* p = out.data();
        size_t left = out.size();
        while (left) {
            ssize_t n = write(fd_, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                drop();
                return;
            }
            p += n;
            left -= size_t(n);
        }
        if (noAck_) return;
        // The acknowledgement; a Ctrl-C sent meanwhile stays buffered.
        for (;;) {
            size_t i = inbuf_.find_first_of("+-$");
            if (i != std::string::npos) {
                char c = inbuf_[i];
                if (c == '$') return;  // GDB has moved on
                // Just the one character is removed, so anything before it, such as a Ctrl-C,
                // stays.
                inbuf_.erase(i, 1);
                if (c == '+') return;
                break;  // '-': send it again
            }
            char buf[4096];
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                drop();
                return;
            }
            inbuf_.append(buf, size_t(n));
        }
    }
}

// Looks without waiting, so a running core is not held up. Whatever else arrived stays in inbuf_
// for readPacket().
bool GdbServer::pollInterrupt() {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    while (poll(&p, 1, 0) > 0) {
        char buf[256];
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0) {
            drop();
            return false;
        }
        inbuf_.append(buf, size_t(n));
    }
    auto at = inbuf_.find('\x03');
    if (at == std::string::npos) return false;
    inbuf_.erase(at, 1);
    return true;
}

// ---- packets --------------------------------------------------------------------------------

std::string GdbServer::readRegisters() {
    std::string r;
    for (const GdbReg& g : gdbRegs()) r += g.reg < 0 ? "xxxxxxxx" : hex32(target_.reg(g.reg));
    return r;
}

std::string GdbServer::readMemory(uint32_t addr, uint32_t len) {
    // 0x4000 / 2 - 16 = 8176 bytes make 16352 digits, which fit a packet. GDB asks again for the
    // rest.
    len = std::min<uint32_t>(len, kPacketSize / 2 - 16);
    std::vector<uint8_t> buf(len);
    // As much as answers, from the start: GDB takes a short reply as the end of what is there.
    uint32_t got = 0;
    // The whole range is tried first; if that fails, bytes are read singly until one does not
    // answer. With 3 of 8 bytes there, the reply has 6 digits.
    if (len && target_.peek(addr, buf.data(), len))
        got = len;
    else
        while (got < len && target_.peek(addr + got, &buf[got], 1)) ++got;
    if (got == 0 && len) return "E01";
    static const char d[] = "0123456789abcdef";
    std::string r;
    for (uint32_t i = 0; i < got; ++i) r += {d[buf[i] >> 4], d[buf[i] & 15]};
    return r;
}

// To be called after a change to registers or memory: it makes instruction() return true, so the
// core does not go on with the word it had already fetched.
void GdbServer::armRefresh() { refetch_ = true; }

// A new pc is set before softwareStep() looks at the instruction there. The returned text is not
// sent when `resume` is set.
std::string GdbServer::resumeWith(char action, const std::string& addr, bool& resume) {
    if (!addr.empty()) {
        uint32_t a;
        if (!parseHex(addr, a)) return "E01";
        target_.setReg(kPc, a);
        armRefresh();
    }
    run_ = action == 's' ? Run::Step : Run::Continue;
    // A full interval before the next look for a Ctrl-C.
    pollCountdown_ = kPollEvery;
    stepLike_ = run_ == Run::Continue && stepInterrupts_ && softwareStep();
    resume = true;
    return "";
}

// Returns the reply to one packet. An empty one tells GDB that the packet is not supported, so
// unknown packets need no case of their own. Packets that resume set `resume`; those that answer
// by themselves either drop the connection or set replied_.
std::string GdbServer::handle(const std::string& p, bool& resume) {
    if (p.empty()) return "";
    const std::string args = p.substr(1);
    switch (p[0]) {
        case '?': return stopReply();
        case 'g': return readRegisters();
        case 'G': {
            std::vector<uint8_t> bytes;
            // x's are allowed, as GDB sends them back for unavailable registers; such fields are
            // skipped one by one below. A short packet sets the registers it covers.
            if (!unhexBytes(args, bytes) && args.find('x') == std::string::npos) return "E01";
            const auto& regs = gdbRegs();
            for (size_t i = 0; i < regs.size() && (i + 1) * 8 <= args.size(); ++i) {
                std::vector<uint8_t> b;
                if (regs[i].reg < 0 || !unhexBytes(args.substr(i * 8, 8), b)) continue;
                target_.setReg(regs[i].reg, uint32_t(b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24));
            }
            armRefresh();
            return "OK";
        }
        case 'p': {
            uint32_t n;
            if (!parseHex(args, n)) return "E01";
            if (n >= gdbRegs().size()) return "E01";
            int reg = gdbRegs()[n].reg;
            return reg < 0 ? "xxxxxxxx" : hex32(target_.reg(reg));
        }
        case 'P': {
            auto eq = args.find('=');
            uint32_t n;
            std::vector<uint8_t> b;
            if (eq == std::string::npos || !parseHex(args.substr(0, eq), n) || !unhexBytes(args.substr(eq + 1), b) ||
                b.size() != 4 || n >= gdbRegs().size())
                return "E01";
            // Writes to the unavailable registers are accepted and ignored.
            if (gdbRegs()[n].reg >= 0) {
                target_.setReg(gdbRegs()[n].reg, uint32_t(b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24));
                armRefresh();
            }
            return "OK";
        }
        case 'm': {
            uint32_t addr, len;
            if (!parseAddrLen(args, addr, len)) return "E01";
            return readMemory(addr, len);
        }
        case 'M':
        case 'X': {
            uint32_t addr, len;
            std::string data;
            if (!parseAddrLen(args, addr, len, ':', &data)) return "E01";
            std::vector<uint8_t> bytes;
            if (p[0] == 'M') {
                if (!unhexBytes(data, bytes)) return "E01";
            } else {
                // X carries raw bytes, whose escapes readPacket() has already undone. An X of
                // length 0, by which GDB probes for support, gets OK without touching memory.
                bytes.assign(data.begin(), data.end());
            }
            if (bytes.size() != len) return "E01";
            if (len && !target_.poke(addr, bytes.data(), len)) return "E01";
            armRefresh();
            return "OK";
        }
        case 'Z':
        case 'z': {
            if (args.size() < 2 || args[1] != ',') return "E01";
            int type = args[0] - '0';
            uint32_t addr, len;
            // "0,9d000100,4" is the type, the address and the kind. Anything from a ';' on is cut
            // off.
            if (!parseAddrLen(args.substr(2), addr, len, args.find(';') != std::string::npos ? ';' : 0)) return "E01";
            bool insert = p[0] == 'Z';
            // Software and hardware breakpoints share one list of physical addresses, and
            // inserting the same one twice keeps a single entry.
            if (type == 0 || type == 1) {
                uint32_t a = physical(addr);
                auto it = std::find(breaks_.begin(), breaks_.end(), a);
                if (insert && it == breaks_.end()) breaks_.push_back(a);
                if (!insert && it != breaks_.end()) breaks_.erase(it);
                // Built anew after each change: several addresses can share a bit, so a removal
                // cannot simply clear it.
                breakFilter_ = 0;
                for (uint32_t b : breaks_) breakFilter_ |= uint64_t(1) << ((b >> 2) & 63);
                return "OK";
            }
            if (type >= 2 && type <= 4) {
                auto same = [&](const Watch& w) { return w.addr == addr && w.len == len && w.type == type; };
                if (insert)
                    watches_.push_back({addr, len ? len : 1, type});
                else if (auto it = std::find_if(watches_.begin(), watches_.end(), same); it != watches_.end())
                    watches_.erase(it);
                return "OK";
            }
            return "";
        }
        case 'c':
        case 's': return resumeWith(p[0], args, resume);
        case 'C':
        case 'S': {  // the signal is not delivered: there are none on the chip
            auto semi = args.find(';');
            // 'C' and 'S' become 'c' and 's'; in "C05;9d000100" the address follows the semicolon.
            return resumeWith(char(p[0] + ('a' - 'A')), semi == std::string::npos ? "" : args.substr(semi + 1), resume);
        }
        case 'D':
            // The answer must go out before drop() closes the connection. The chip then runs on
            // without GDB.
            send("OK");
            drop();
            return "";
        case 'k':
            // This packet gets no reply. The connection is closed before onKill() ends the run.
            drop();
            if (onKill) onKill();
            return "";
        // The core is the one thread, number 1, so selecting it or asking whether it is alive
        // succeeds.
        case 'H': return "OK";
        case 'T': return "OK";
        case 'v':
            if (p == "vCont?") return "vCont;c;C;s;S";
            if (p.rfind("vCont;", 0) == 0) {
                // The first action that names our thread or all threads decides.
                std::stringstream actions(p.substr(6));
                // "vCont;s:1;c" steps: the first action names thread 1, and the default after it
                // is not reached.
                for (std::string a; std::getline(actions, a, ';');) {
                    auto colon = a.find(':');
                    std::string thread = colon == std::string::npos ? "" : a.substr(colon + 1);
                    if (!thread.empty() && thread != "1" && thread != "-1" && thread != "p1.1" && thread != "p1.-1")
                        continue;
                    char action = a[0] == 'C' ? 'c' : a[0] == 'S' ? 's' : a[0];
                    if (action == 'c' || action == 's') return resumeWith(action, "", resume);
                }
                return "E01";
            }
            if (p.rfind("vKill", 0) == 0) {
                send("OK");
                drop();
                if (onKill) onKill();
                return "";
            }
            return "";
        case 'q':
            if (p.rfind("qSupported", 0) == 0)
                return "PacketSize=" + [] {
                    std::ostringstream h;
                    h << std::hex << kPacketSize;
                    return h.str();
                }() + ";qXfer:features:read+;QStartNoAckMode+;vContSupported+";
            if (p.rfind("qXfer:features:read:target.xml:", 0) == 0) {
                uint32_t off, len;
                if (!parseAddrLen(p.substr(31), off, len)) return "E01";
                static const std::string xml = targetXml();
                // GDB fetches the description in slices: 'm' marks one with more to follow and 'l'
                // the last, also when the offset is at or past the end.
                if (off >= xml.size()) return "l";
                std::string part = xml.substr(off, len);
                return (off + part.size() >= xml.size() ? "l" : "m") + part;
            }
            if (p.rfind("qXfer:", 0) == 0) return "";
            // Says that GDB attached to something already running, so on quitting it detaches
            // instead of killing the run.
            if (p == "qAttached") return "1";
            if (p == "qC") return "QC1";
            if (p == "qfThreadInfo") return "m1";
            if (p == "qsThreadInfo") return "l";
            if (p.rfind("qSymbol", 0) == 0) return "OK";
            if (p.rfind("qRcmd,", 0) == 0) {
                std::vector<uint8_t> cmd;
                if (!unhexBytes(p.substr(6), cmd)) return "E01";
                std::string out = monitor(std::string(cmd.begin(), cmd.end()));
                if (!out.empty()) {
                    if (out.back() != '\n') out += '\n';
                    // Console text travels as 'O' and hex digits; the OK below then completes the
                    // command.
                    send("O" + hexBytes(out));
                }
                return "OK";
            }
            return "";
        case 'Q':
            if (p == "QStartNoAckMode") {
                // This answer is still acknowledged by GDB, so it is sent before noAck_ is set;
                // replied_ keeps serve() from sending a second one.
                send("OK");
                noAck_ = true;
                replied_ = true;
                return "";
            }
            return "";
        default: return "";
    }
}

// Splits the command at its first space and returns the text for GDB's console.
std::string GdbServer::monitor(const std::string& command) {
    std::string name = command.substr(0, command.find(' '));
    std::string args = name.size() < command.size() ? command.substr(name.size() + 1) : "";
    if (name == "step-interrupts") {
        if (args != "on" && args != "off") return "step-interrupts wants on or off";
        stepInterrupts_ = args == "on";
        return "stepi " + std::string(stepInterrupts_ ? "stops at" : "runs through") +
               " an interrupt handler taken on the way";
    }
    if (name == "registers") {  // the general registers of one register set
        uint32_t set = 0, v = 0;
        // The set number is read as hexadecimal. Reading register 0 tests whether the set exists,
        // so the results in the loop below need no check.
        if (!parseHex(args, set) || !target_.shadowReg(int(set), 0, v)) return "registers wants a register set number";
        static const char* const names[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                              "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                              "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "s8", "ra"};
        std::ostringstream out;
        out << "register set " << set << ":\n";
        for (int r = 0; r < 32; ++r) {
            target_.shadowReg(int(set), r, v);
            out << std::setw(5) << names[r] << ' ' << std::hex << std::setw(8) << std::setfill('0') << v
                << std::setfill(' ') << std::dec << ((r % 4 == 3) ? "\n" : "  ");
        }
        return out.str();
    }
    if (name.empty() || name == "help") {
        std::string out =
            "monitor commands:\n"
            "  registers N: the general registers of register set N (0: the normal set, 1: the shadow set)\n"
            "  step-interrupts on|off: stepi stops at the first instruction of an interrupt handler\n"
            "    taken before the next instruction, as the core's own single step does (default off)\n";
        for (const auto& [n, m] : monitors_) out += "  " + m.help + "\n";
        return out;
    }
    auto it = monitors_.find(name);
    if (it == monitors_.end()) return "unknown monitor command '" + name + "' (monitor help lists them)";
    // A command reports a bad argument by throwing std::invalid_argument, and its message becomes
    // the reply. Other exceptions pass through and leave the stop loop.
    try {
        return it->second.fn(args);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
}

}  // namespace debug
