#include "audio_sink.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "peripherals.h"

namespace sim {

namespace {
constexpr uint32_t kOcOn = 0x8000u, kOcTimer3 = 0x8u;
constexpr int kT2Vector = 8;
// One-pole high-pass at about 10 Hz removes the outputs' DC level.
const double kHighPass = 1.0 - 2.0 * M_PI * 10.0 / AudioSink::kOutputRate;
}  // namespace

AudioSink::AudioSink(bool render, bool raw) : keepAll_(render), raw_on_(raw), t2_(&chip().t2) {
    if (render)
        for (Channel& c : ch_) c.startAt(now);
    Peripherals& c = chip();
    c.oc1.writeListeners.push_back([this](uint32_t off, uint32_t v, Cycle t) { ocWrite(0, off, v, t); });
    c.oc2.writeListeners.push_back([this](uint32_t off, uint32_t v, Cycle t) { ocWrite(1, off, v, t); });
    watchHandlers([this](int vector, bool entering, Cycle) {
        if (vector == kT2Vector) handler(entering);
    });
}

double AudioSink::Channel::pwmLevel() const {
    bool pwm = (con & kOcOn) && (con & 7u) >= 6 && !(con & kOcTimer3);
    if (!pwm || period == 0) return 0.0;
    return double(std::min(r, period)) / double(period);
}

void AudioSink::Channel::advanceTo(Cycle t) {
    while (from < t) {
        Cycle end = (sample + 1) * kCyclesPerSample;
        Cycle to = std::min(t, end);
        acc += level * double(to - from);
        from = to;
        if (to == end) {
            double x = acc / double(kCyclesPerSample);
            double y = x - hpIn + kHighPass * hpOut;
            hpIn = x;
            hpOut = y;
            double s = std::clamp(y * kGain * 32767.0, -32768.0, 32767.0);
            out.push_back(int16_t(std::lround(s)));
            acc = 0;
            ++sample;
        }
    }
}

// The part of the current output sample before t is taken to have had the current level.
void AudioSink::Channel::startAt(Cycle t) {
    render = true;
    from = t;
    sample = t / kCyclesPerSample;
    acc = level * double(t - sample * kCyclesPerSample);
}

void AudioSink::Channel::setLevel(Cycle t, double v) {
    if (v == level) return;
    if (render) advanceTo(t);
    level = v;
}

// What the outputs did up to t: a duty latched at a period start, a period changed.
void AudioSink::catchUp(Channel& c, Cycle t) {
    if (c.latchAt <= t) {
        Cycle at = c.latchAt;
        c.r = c.rs;
        c.latchAt = kNever;
        c.setLevel(at, c.pwmLevel());
    }
    uint32_t period = t2_->on() ? t2_->period() + 1 : 0;
    if (period != c.period) {
        c.period = period;
        c.setLevel(t, c.pwmLevel());
    }
}

void AudioSink::ocWrite(int n, uint32_t offset, uint32_t value, Cycle t) {
    Channel& c = ch_[n];
    // Before the sound is built only the registers are followed; after, the levels too.
    if (c.render) catchUp(c, t);
    switch (offset) {
        case 0x00: c.con = value & 0xFFFFu; break;
        case 0x10: c.r = value & 0xFFFFu; break;
        case 0x20:
            c.rs = value & 0xFFFFu;
            if (inTick_) tickRs_[n] = c.rs;
            break;
        default: return;
    }
    if (!c.render) return;
    // The next period start loads OCxRS into OCxR.
    bool pwm = (c.con & kOcOn) && (c.con & 7u) >= 6;
    c.latchAt = (pwm && t2_->on() && c.r != c.rs) ? t2_->nextRolloverAfter(t) : kNever;
    c.setLevel(t, c.pwmLevel());
}

void AudioSink::handler(bool entering) {
    if (entering) {
        inTick_ = true;
        tickRs_[0] = ch_[0].rs;  // what a run that writes nothing leaves
        tickRs_[1] = ch_[1].rs;
        return;
    }
    if (!inTick_) return;
    inTick_ = false;
    ++ticks_;
    Cycle period = t2_->periodCycles();
    if (rates_.empty() || rates_[rateIndex_].period != period) {
        auto it = std::find_if(rates_.begin(), rates_.end(), [&](const Rate& r) { return r.period == period; });
        if (it == rates_.end()) it = rates_.insert(rates_.end(), Rate{period, 0});
        rateIndex_ = size_t(it - rates_.begin());
    }
    rates_[rateIndex_].ticks++;
    if (raw_on_) {
        raw_.push_back(uint8_t(tickRs_[0] - 30u));
        raw_.push_back(uint8_t(tickRs_[1] - 30u));
    }
}

double AudioSink::level(int n) {
    catchUp(ch_[n], now);
    return ch_[n].pwmLevel();
}

// Whatever duty was written last is taken as latched by now.
void AudioSink::startRendering() {
    for (Channel& c : ch_) {
        if (c.render) continue;
        c.r = c.rs;
        c.latchAt = kNever;
        c.period = t2_->on() ? t2_->period() + 1 : 0;
        c.level = c.pwmLevel();
        c.startAt(now);
    }
}

size_t AudioSink::take(int16_t* out, size_t frames) {
    if (!ch_[0].render) startRendering();
    for (Channel& c : ch_) {
        catchUp(c, now);
        c.advanceTo(now);
    }
    size_t have = std::min(ch_[0].out.size(), ch_[1].out.size()) - taken_;
    size_t n = std::min(frames, have);
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = ch_[0].out[taken_ + i];
        out[2 * i + 1] = ch_[1].out[taken_ + i];
    }
    taken_ += n;
    if (!keepAll_ && taken_ >= 1u << 16) {
        for (Channel& c : ch_) c.out.erase(c.out.begin(), c.out.begin() + long(taken_));
        taken_ = 0;
    }
    return n;
}

void AudioSink::finish(Cycle end) {
    inTick_ = false;  // a run cut off by the end of the run is not a tick
    for (Channel& c : ch_) {
        catchUp(c, end);
        if (c.render) c.advanceTo(end);
    }
}

namespace {
void put16(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
    put16(b, v & 0xFFFFu);
    put16(b, v >> 16);
}
void writeFile(const std::string& path, const std::vector<uint8_t>& head, const void* body, size_t bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path);
    bool ok = head.empty() || std::fwrite(head.data(), 1, head.size(), f) == head.size();
    if (bytes) ok = ok && std::fwrite(body, 1, bytes, f) == bytes;
    if (std::fclose(f) != 0 || !ok) throw std::runtime_error("cannot write " + path);
}
}  // namespace

void AudioSink::writeWav(const std::string& path) const {
    size_t frames = std::min(ch_[0].out.size(), ch_[1].out.size());
    std::vector<int16_t> pcm(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        pcm[2 * i] = ch_[0].out[i];
        pcm[2 * i + 1] = ch_[1].out[i];
    }
    uint32_t data = uint32_t(pcm.size() * 2);
    std::vector<uint8_t> h;
    h.insert(h.end(), {'R', 'I', 'F', 'F'});
    put32(h, 36 + data);
    h.insert(h.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(h, 16);
    put16(h, 1);  // PCM
    put16(h, 2);
    put32(h, kOutputRate);
    put32(h, kOutputRate * 4);
    put16(h, 4);
    put16(h, 16);
    h.insert(h.end(), {'d', 'a', 't', 'a'});
    put32(h, data);
    writeFile(path, h, pcm.data(), data);  // little-endian host
}

void AudioSink::writeRaw(const std::string& path) const { writeFile(path, {}, raw_.data(), raw_.size()); }

}  // namespace sim
