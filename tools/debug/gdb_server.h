// A GDB remote serial protocol server on 127.0.0.1: GDB attached over TCP controls the core
// through the instruction boundaries the core reports (breakpoints, watchpoints, single
// step, continue, Ctrl-C), reads and writes registers and memory through a Target, and asks
// the board things with `monitor` commands. While GDB holds the core nothing else runs, so
// virtual time and interrupts stand still.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "target.h"

namespace debug {

class GdbServer : public Observer {
public:
    // Listens on 127.0.0.1:port (0: a free port, see port()). Throws std::runtime_error.
    GdbServer(Target& target, uint16_t port);
    ~GdbServer() override;
    GdbServer(const GdbServer&) = delete;
    GdbServer& operator=(const GdbServer&) = delete;

    uint16_t port() const { return port_; }
    // Blocks until GDB connects; the core is then held before its next instruction.
    void accept();
    bool attached() const { return fd_ >= 0; }

    // `monitor NAME ARGS`: the handler gets ARGS and returns the text GDB prints. A handler
    // throws std::invalid_argument for bad arguments (its message is printed).
    using Monitor = std::function<std::string(const std::string& args)>;
    void addMonitor(const std::string& name, const std::string& help, Monitor fn);
    // Told when GDB kills the program (after the reply is sent); by default the run ends.
    std::function<void()> onKill;

    bool instruction(uint32_t pc, uint32_t insn) override;
    void exception(int excCode, uint32_t handler) override;
    // The run has ended: GDB is told the program exited with `status`, then let go.
    void finished(int status);

    // For the target description and the tests.
    static std::string targetXml();

private:
    enum class Run { Stopped, Continue, Step, Free };
    struct Watch {
        uint32_t addr, len;
        int type;  // 2 write, 3 read, 4 access
    };
    struct Pending {
        int signal = 0;
        std::string extra;  // "watch:ADDR;" and the like
    };

    // The stop loop: tells GDB why the core stopped and serves it until it resumes.
    void stop(int signal, const std::string& extra);
    bool serve();  // one packet; false when the core should run on
    bool readPacket(std::string& packet);
    void send(const std::string& payload);
    bool pollInterrupt();
    void drop();  // connection lost or detached: the run goes on alone

    std::string handle(const std::string& p, bool& resume);
    std::string stopReply() const;
    std::string readRegisters();
    std::string readMemory(uint32_t addr, uint32_t len);
    std::string monitor(const std::string& command);
    std::string resumeWith(char action, const std::string& addr, bool& resume);
    bool checkWatch(uint32_t insn);
    bool softwareStep();  // the continue GDB just asked for is its way to step
    void armRefresh();

    Target& target_;
    int listen_ = -1, fd_ = -1;
    uint16_t port_ = 0;
    bool noAck_ = false;
    bool replied_ = false;  // the packet's reply is already sent
    Run run_ = Run::Stopped;
    bool refetch_ = false;         // registers or memory changed while stopped
    bool skipOnce_ = false;        // the core re-reports the boundary it stopped at
    bool stepSlot_ = false;        // stepping a branch: stop after its delay slot
    bool stepInterrupts_ = false;  // monitor step-interrupts
    bool stepLike_ = false;        // GDB is stepping: an interrupt taken stops at its handler
    uint32_t pollCountdown_ = 0;
    Pending pending_;
    int lastSignal_ = 5;
    std::string lastExtra_;
    std::vector<uint32_t> breaks_;
    uint64_t breakFilter_ = 0;  // bit (addr >> 2) & 63 of every breakpoint
    std::vector<Watch> watches_;
    std::string inbuf_;
    struct MonitorEntry {
        std::string help;
        Monitor fn;
    };
    std::map<std::string, MonitorEntry> monitors_;
};

}  // namespace debug
