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
    uint64_t ticks() const { return ticks_; }

    // Told at the start and at the end of every run of the Timer2 handler, after the sink
    // (the player's check of the songs heard): one plain function, which only looks.
    using TickListener = void (*)(void* who, bool entering);
    void listenTicks(TickListener fn, void* who) {
        tickFn_ = fn;
        tickWho_ = who;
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
    void handler(bool entering);

    Channel ch_[2];
    OutputCompare* oc_[2];
    bool keepAll_;
    size_t taken_ = 0;
    bool raw_on_;
    Timer* t2_;
    std::vector<uint8_t> raw_;
    // The handler run in progress.
    bool inTick_ = false;
    TickListener tickFn_ = nullptr;
    void* tickWho_ = nullptr;
    uint64_t ticks_ = 0;
    std::vector<Rate> rates_;
    size_t rateIndex_ = 0;
    Connections connections_;
};

}  // namespace sim
