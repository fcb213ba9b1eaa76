#include "audio_sink.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "platform/fields.h"

namespace sim {

namespace {
// One-pole high-pass at about 10 Hz removes the outputs' DC level.
const double kHighPass = 1.0 - 2.0 * M_PI * 10.0 / AudioSink::kOutputRate;
}  // namespace

AudioSink::AudioSink(bool render, bool raw, bool ticks)
    : oc_{&chip().oc1, &chip().oc2}, keepAll_(render), raw_on_(raw), t2_(&chip().t2) {
    if (render) {
        for (Channel& c : ch_) c.startAt(now);
        listen();
    }
    if (!ticks && !raw) return;
    // The handler's runs, told directly where the sink is the vector's one listener.
    direct_ = listenHandler(kVectorTimer2, &onTick, this);
    if (!direct_)
        connections_ +=
            handlerSignal(kVectorTimer2).connect([this](bool entering, Cycle at) { onTick_(this, entering, at); });
}

// The duty of each output, told directly where the sink is its one listener. Only the sound
// needs it: what a tick wrote is read from the outputs when it ends.
void AudioSink::listen() {
    const OutputCompare::PwmListener direct[2] = {&onPwm<0>, &onPwm<1>};
    for (int n = 0; n < 2; ++n)
        if (!oc_[n]->listenPwm(direct[n], this))
            connections_ += oc_[n]->pwm.connect([this, n](Cycle at, bool latched) { pwmChanged(n, at, latched); });
}

AudioSink::~AudioSink() {
    for (OutputCompare* oc : oc_) oc->unlistenPwm(this);
    unlistenHandler(kVectorTimer2, this);
}

// High for the duty of every period of Timer2 (an output on Timer3 is not heard).
double AudioSink::pwmLevel(int n) const {
    const OutputCompare& oc = *oc_[n];
    uint32_t period = ch_[n].period;
    if (!oc.pwmMode() || (oc.con() & OC_OCTSEL) || period == 0) return 0.0;
    return double(std::min(oc.duty() & 0xFFFFu, period)) / double(period);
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

// The duty in effect changed: latched at a period start, or a register was written now.
void AudioSink::pwmChanged(int n, Cycle at, bool latched) {
    Channel& c = ch_[n];
    if (!c.render) return;
    if (!latched) lookAtPeriod(n, at);
    c.setLevel(at, pwmLevel(n));
}

void AudioSink::lookAtPeriod(int n, Cycle t) {
    Channel& c = ch_[n];
    uint32_t period = t2_->on() ? t2_->period() + 1 : 0;
    if (period != c.period) {
        c.period = period;
        c.setLevel(t, pwmLevel(n));
    }
}

// What the outputs did up to t: a duty latched at a period start, a period changed.
void AudioSink::catchUp(int n, Cycle t) {
    oc_[n]->catchUp(t);
    lookAtPeriod(n, t);
}

void AudioSink::newRate(Cycle period) {
    auto it = std::find_if(rates_.begin(), rates_.end(), [&](const Rate& r) { return r.period == period; });
    if (it == rates_.end()) it = rates_.insert(rates_.end(), Rate{period, 0});
    rate_ = &*it;
    rate_->ticks++;
}

void AudioSink::keepRaw() {
    raw_.push_back(uint8_t(oc_[0]->rs() - 30u));
    raw_.push_back(uint8_t(oc_[1]->rs() - 30u));
}

double AudioSink::level(int n) {
    catchUp(n, now);
    return pwmLevel(n);
}

void AudioSink::startRendering() {
    if (!ch_[0].render) listen();
    for (int n = 0; n < 2; ++n) {
        Channel& c = ch_[n];
        if (c.render) continue;
        oc_[n]->catchUp(now);
        c.period = t2_->on() ? t2_->period() + 1 : 0;
        c.level = pwmLevel(n);
        c.startAt(now);
    }
}

size_t AudioSink::take(int16_t* out, size_t frames) {
    if (!ch_[0].render) startRendering();
    for (int n = 0; n < 2; ++n) {
        catchUp(n, now);
        ch_[n].advanceTo(now);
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
    for (int n = 0; n < 2; ++n) {
        catchUp(n, end);
        if (ch_[n].render) ch_[n].advanceTo(end);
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
