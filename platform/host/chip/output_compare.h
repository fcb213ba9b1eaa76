// Output compare 1..3, clocked by Timer2 or Timer3 (OCTSEL).
//  - PWM (modes 6 and 7): the output is high from each period start of the timer for OCxR
//    counts; OCxR takes the value of OCxRS at each period start. Followed lazily (no event
//    per period): `pwm` tells when the duty in effect changes.
//  - Continuous pulses (mode 5): high from count OCxR, low from count OCxRS, every period.
//    The edges are emitted lazily, up to the time catchUp() is given (at the latest at each
//    period event of the timer, which run while such an output is on).
#pragma once
#include <algorithm>
#include <cstdint>

#include "platform/fields.h"

#include "platform/host_access.h"

#include "chip/bus.h"
#include "chip/clock.h"
#include "chip/signal.h"
#include "chip/timer.h"

namespace sim {

// The registers and the duty's state are kept in CompareRegisters, where the firmware's
// OCxRS writes in PWM mode reach them in place.
class OutputCompare final : public Device, public CompareRegisters {
public:
    OutputCompare(int number, Timer& timer2, Timer& timer3) : number_(number), timer2_(timer2), timer3_(timer3) {}
    void reset() override;
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;

    int number() const { return number_; }
    uint32_t con() const { return con_; }
    uint32_t mode() const { return con_ & OC_OCM_MASK; }
    bool on() const { return (con_ & OC_ON) != 0; }
    bool pulseMode() const { return on() && mode() == 5; }
    bool pwmMode() const { return on() && mode() >= 6; }
    uint32_t duty() const { return r_; }  // OCxR: in PWM mode the duty in effect
    uint32_t rs() const { return rs_; }
    Timer& timer() const { return (con_ & OC_OCTSEL) ? timer3_ : timer2_; }
    bool dutyInPlace() const { return dutySpan_ != 0; }  // the next OCxRS write may be done in place
    bool level() const { return level_; }

    // Brings the output up to t: pulse edges before t, a PWM duty latched by then. Most
    // calls (every period start of the timer) find nothing to do before t: said inline.
    void catchUp(Cycle t) {
        if (latchAt_ > t && nextKnown_ && next_.at >= t) {
            cursor_ = std::max(cursor_, t);
            return;
        }
        catchUpEdges(t);
    }
    // The first rising edge at or after t under the current settings, or kNever.
    Cycle nextRiseAfter(Cycle t) const;
    // Its timer's settings changed: the output's future changes.
    void timebaseChanged() {
        dutySpan_ = 0;
        forget();
        changed();
    }
    // The bus clock changed: its timer's periods start elsewhere from now on.
    void busClockChanged() {
        dutySpan_ = 0;
        forget();
    }

    Signal<void(Cycle at, bool level)> edge;  // an output edge in pulse mode
    // The PWM duty in effect or the mode changed at `at`: `latched` when OCxR took OCxRS at
    // a period start, otherwise a register was written.
    NoticingSignal<void(Cycle at, bool latched)> pwm{dutyTheDevicesWay, this};
    Signal<void()> modeChanged;                               // OCxCON written: its timer may need its period events
    NoticingSignal<void()> changed{dutyTheDevicesWay, this};  // the edges to come changed (settings of it or its timer)
    // The usual one listener of `pwm` (the board's audio), called directly, before the
    // signal's connections. A listener takes it while the signal has no connection, so the
    // calls still come in the order of connecting; otherwise (false) it connects to `pwm`.
    // It only looks at the outputs: it moves no time, writes no register, connects nothing.
    using PwmListener = void (*)(void* who, Cycle at, bool latched);
    bool listenPwm(PwmListener fn, void* who) {
        if (pwmFn_ || pwm.connected()) return false;
        pwmFn_ = fn;
        pwmWho_ = who;
        return true;
    }
    void unlistenPwm(const void* who) {  // only the one that took it
        if (pwmWho_ == who) pwmFn_ = nullptr, pwmWho_ = nullptr;
    }
    // The same for `edge` (the display's sync separator).
    using EdgeListener = void (*)(void* who, Cycle at, bool level);
    bool listenEdges(EdgeListener fn, void* who) { return edgeDirect_.take(fn, who, edge.connected()); }
    void unlistenEdges(const void* who) { edgeDirect_.release(who); }
    void disconnectAll() {
        edge.disconnectAll();
        edgeDirect_.clear();
        pwm.disconnectAll();
        pwmFn_ = nullptr;
        pwmWho_ = nullptr;
        modeChanged.disconnectAll();
        changed.disconnectAll();
    }

private:
    // A connection made to `pwm` or `changed`: the duty written in place (platform/sfr.h) does
    // not call them, so the duty writes go the device's own way until one of them finds both
    // unconnected again.
    static void dutyTheDevicesWay(void* oc) { static_cast<OutputCompare*>(oc)->dutySpan_ = 0; }
    // A pulse edge: its time, the start of its timer period, its place among the period's edges.
    struct Edge {
        Cycle at = kNever, period = 0;
        int index = 0;
    };
    void catchUpEdges(Cycle t);
    bool firstEdgeAtOrAfter(Cycle t, Edge& e) const;  // false: no edge to come
    void step(Edge& e) const {                        // to the edge after e
        if (e.index + 1 < edges_)
            ++e.index;
        else
            e.period += periodLength_, e.index = 0;
        e.at = e.period + edgeAt_[e.index];
    }
    Cycle periodStartAtOrBefore(const Timer& tm, Cycle t) const;
    void tellEdge(Cycle at, bool level) {
        if (EdgeListener f = edgeDirect_.fn()) f(edgeDirect_.who(), at, level);
        edge(at, level);
    }
    void tellPwm(Cycle at, bool latched) {
        if (pwmFn_) pwmFn_(pwmWho_, at, latched);
        pwm(at, latched);
    }
    void latch() {  // OCxR takes OCxRS at the period start latchAt_ (due by now)
        const Cycle at = latchAt_;
        r_ = rs_;
        latchAt_ = kNever;
        forget();
        tellPwm(at, true);
    }
    void writeDuty(uint32_t value);
    void armDuty(const Timer& tm);
    void forget() {  // what was found under settings that changed
        periodAt_ = kNever;
        nextKnown_ = false;
        riseFor_ = kNever;
    }
    int number_;
    Timer& timer2_;
    Timer& timer3_;
    uint32_t con_ = 0;  // OCxR, OCxRS, the latch and the cursor: see CompareRegisters
    bool level_ = false;
    // A period start of the timer found before, and the period's length: later ones follow
    // by adding (kNever: none since the timer or this output changed). With them, the
    // edges within a period in time order: R's rise and RS's fall where they lie in it.
    mutable Cycle periodAt_ = kNever, periodLength_ = 0;
    mutable Cycle edgeAt_[2] = {};
    mutable bool edgeRises_[2] = {};
    mutable int edges_ = 0;
    // In pulse mode the first edge at or after cursor_, once found: catching up steps from
    // one edge to the next by adding.
    Edge next_;
    bool nextKnown_ = false;
    // The first rise at or after next_ (kNever: none), found for the next_ at riseFor_: the
    // first rise at or after any time from cursor_ up to it.
    mutable Cycle rise_ = kNever, riseFor_ = kNever;
    DirectListener<EdgeListener, void*> edgeDirect_;
};

}  // namespace sim
