// The board's two audio outputs as a listener hears them, and as a test reads them.
//
// OC1 (left) and OC2 (right) run in PWM mode on Timer2: the output is high for the duty in
// effect (OCxR, which takes OCxRS at each period start) of every PR2 + 1 counts. The sink
// follows the outputs' duty as the output compare models tell it (no event per period),
// and offers:
//  - the sound: each output's level (duty / period) held between changes, averaged over
//    each sample of a fixed 48 kHz output, DC removed (as the coupling capacitor after
//    the board's filter does), 16-bit stereo, over the whole run;
//  - the raw ticks: per run of the Timer2 handler, the values it wrote to OC1RS and OC2RS,
//    each minus 30, left then right;
//  - the tick figures: runs of the handler per tick rate (from the timer period).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "chip/signal.h"
#include "sim.h"

namespace sim {

class Timer;
class OutputCompare;

class AudioSink {
public:
    static constexpr uint32_t kOutputRate = 48000;
    static constexpr Cycle kCyclesPerSample = kSysClock / kOutputRate;  // 1500
    // Level (0..1) to full scale, as a volume knob would. With the DC removed, a level that
    // stays within 0..L gives samples within -L..L, whatever it does: a song's start, the
    // step from duty 0, lands on the edge of that. The highest level the engine can set is
    // 286 of 751 counts (sample 255 + 30 at 48 kHz), 0.381 of the period, so this gain keeps
    // every sample inside full scale.
    static constexpr double kGain = 2.6;

    // Connects to the chip's OC1, OC2 and the Timer2 handler, until it goes.
    // `render`: build the 48 kHz sound from the start; `raw`: keep the raw tick stream;
    // `ticks`: follow the handler's runs (ticks(), rates(), listenTicks) even without `raw`.
    AudioSink(bool render, bool raw, bool ticks = true);
    ~AudioSink();
    AudioSink(const AudioSink&) = delete;
    AudioSink& operator=(const AudioSink&) = delete;

    // Starts building the sound from now on (when it was not built from the start).
    void startRendering();
    // Up to `frames` stereo frames of the sound up to now that were not taken yet; returns
    // how many it wrote. Unless the whole sound is kept (built from the start), what was
    // taken is dropped.
    size_t take(int16_t* out, size_t frames);

    // Brings the outputs up to time `end` (call once, after the run).
    void finish(Cycle end);
    // 16-bit stereo 48 kHz WAV file of the sound; throws when it cannot be written.
    void writeWav(const std::string& path) const;
    // The raw tick stream; throws when it cannot be written.
    void writeRaw(const std::string& path) const;

    // An output's level now (0..1): its duty over its period (while the sound is built).
    double level(int n);

    const std::vector<uint8_t>& raw() const { return raw_; }
    const std::vector<int16_t>& left() const { return ch_[0].out; }
    const std::vector<int16_t>& right() const { return ch_[1].out; }

    struct Rate {
        Cycle period;    // CPU cycles per tick
        uint64_t ticks;  // handler runs at this period
        double perSecond() const { return double(kSysClock) / double(period); }
    };
    const std::vector<Rate>& rates() const { return rates_; }
    uint64_t ticks() const {
        uint64_t n = 0;
        for (const Rate& r : rates_) n += r.ticks;
        return n;
    }

    // Told at the start and at the end of every run of the Timer2 handler, after the sink's
    // own count (the player's check of the songs heard): owner->*heard(entering), which only
    // looks, called from the same function as the count.
    template <class Owner, void (Owner::*Heard)(bool entering)>
    void listenTicks(Owner* owner) {
        tickWho_ = owner;
        onTick_ = &tickThen<Owner, Heard>;
        if (direct_) listenHandler(kVectorTimer2, onTick_, this);  // the slot's holder: its new function
    }

private:
    struct Channel {
        uint32_t period = 0;  // Timer2's period in counts as last looked at, 0: timer off
        // The level and its integration into output samples.
        double level = 0;
        Cycle from = 0;       // the current level holds from here
        uint64_t sample = 0;  // output sample being accumulated
        double acc = 0;       // level x cycles within it so far
        double hpIn = 0, hpOut = 0;
        std::vector<int16_t> out;
        bool render = false;

        void startAt(Cycle t);

        void advanceTo(Cycle t);
        void setLevel(Cycle t, double v);
    };

    double pwmLevel(int n) const;  // the output's duty over the period
    void pwmChanged(int n, Cycle at, bool latched);
    void listen();
    template <int N>
    static void onPwm(void* sink, Cycle at, bool latched) {  // called from the firmware's own code too
        fromFirmware([&] { static_cast<AudioSink*>(sink)->pwmChanged(N, at, latched); });
    }
    void lookAtPeriod(int n, Cycle t);
    void catchUp(int n, Cycle t);
    // The Timer2 handler's start or end: the sink's count, and then its tick listener's.
    static void onTick(void* sink, bool entering, Cycle) { static_cast<AudioSink*>(sink)->tick(entering); }
    // The usual end of a tick (at the last tick's rate, no raw bytes kept) is counted in
    // place; any other goes through tickEnded, aside, so that the usual way calls nothing
    // but the listener's own code.
    template <class Owner, void (Owner::*Heard)(bool)>
    static void tickThen(void* sink, bool entering, Cycle) {
        AudioSink& s = *static_cast<AudioSink*>(sink);
        Owner& owner = *static_cast<Owner*>(s.tickWho_);
        if (entering) {
            s.inTick_ = true;
        } else if (s.inTick_ && !s.raw_on_ && s.t2_->periodCycles() == s.rate_->period) {
            s.inTick_ = false;
            s.rate_->ticks++;
        } else {
            return tickEndedAside<Owner, Heard>(s, owner);
        }
        (owner.*Heard)(entering);
    }
    template <class Owner, void (Owner::*Heard)(bool)>
    [[gnu::noinline]] static void tickEndedAside(AudioSink& s, Owner& owner) {
        s.tickEnded();
        (owner.*Heard)(false);
    }
    void tick(bool entering) {
        if (entering)
            inTick_ = true;
        else
            tickEnded();
    }
    void tickEnded() {
        if (!inTick_) return;
        inTick_ = false;
        if (const Cycle period = t2_->periodCycles(); period == rate_->period)
            rate_->ticks++;
        else
            newRate(period);
        if (raw_on_) keepRaw();
    }
    [[gnu::noinline, gnu::cold]] void newRate(Cycle period);  // and its first tick
    [[gnu::noinline]] void keepRaw();                         // the duties the run wrote (or left as they were)

    Channel ch_[2];
    OutputCompare* oc_[2];
    bool keepAll_;
    size_t taken_ = 0;
    bool raw_on_;
    Timer* t2_;
    std::vector<uint8_t> raw_;
    // The handler run in progress.
    bool inTick_ = false;
    bool direct_ = false;  // the sink holds Timer2's direct handler slot
    HandlerListener onTick_ = &onTick;
    void* tickWho_ = nullptr;
    std::vector<Rate> rates_;
    Rate noRate_{~Cycle{0}, 0};
    Rate* rate_ = &noRate_;  // the last tick's, in rates_ (none yet: noRate_)
    Connections connections_;
};

}  // namespace sim
