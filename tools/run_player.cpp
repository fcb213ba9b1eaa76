// quorrela run player: the WAV player on the simulated board, a card image in the socket,
// the sound of the PWM outputs and the text on the screen.
#include <algorithm>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio.h"
#include "audio_sink.h"
#include "card_socket.h"
#include "equalizer.h"
#include "fft.h"
#include "live.h"
#include "runner.h"
#include "screen_text.h"

int firmwareMain();
extern char name[13];  // the player's file being played

namespace {
// Instructions these functions take on the chip (./quorrela bench, measured under qemu on the
// M4K instruction set): their float arithmetic runs in software there, here it costs nothing.
// windowFFT and FFT are measured together; the whole is charged at FFT.
void chargeTheSpectrum() {
    sim::chargeFunction(reinterpret_cast<const void*>(&FFT), 116822);
    sim::chargeFunction(reinterpret_cast<const void*>(&powerScale), 11734);
    sim::chargeFunction(reinterpret_cast<const void*>(&equDisplay), 14144);
    sim::chargeFunction(reinterpret_cast<const void*>(&waveDisplay), 4571);
}
}  // namespace

namespace {

using runner::UsageError;

// The sound, the raw ticks, the screen's text, and the tick figures of the report. All of
// it comes from the outputs (the PWM registers, the decoded picture) except the underruns,
// which are the engine's own hand-over: at a switch of halves, was the idle half refilled?
class PlayerOutputs final : public runner::Extension {
public:
    bool option(const std::string& name, const std::function<std::string()>& value) override {
        if (name == "--audio") {
            audioPath_ = value();
        } else if (name == "--audio-raw") {
            rawPath_ = value();
        } else if (name == "--text") {
            auto [path, at] = runner::splitAt(value(), name);
            shots_.push_back({path, at, {}});
        } else if (name == "--expect-text") {
            auto [text, at] = runner::splitAt(value(), name);
            expects_.push_back({text, at, {}});
        } else {
            return false;
        }
        return true;
    }

    void help(std::ostream& os) const override {
        os << "\nSound and screen:\n"
           << "  --audio FILE.wav       what the outputs sound like: 48 kHz 16-bit stereo, DC removed\n"
           << "  --audio-raw FILE       per run of the audio interrupt, the two bytes it sent\n"
           << "                         (OC1RS - 30, OC2RS - 30)\n"
           << "  --text FILE@T          the screen at T read back as 25 lines of 32 characters; repeatable\n"
           << "  --expect-text TEXT@T   fail (status 1) unless TEXT is on the screen at T; repeatable\n"
           << "  --report adds the audio tick rates, the ticks played and the underruns\n";
    }

    void setup(runner::Session& s) override {
        if (!audioPath_.empty()) audioTemp_ = s.output(audioPath_, "audio");
        if (!rawPath_.empty()) rawTemp_ = s.output(rawPath_, "audio-raw");
        for (Shot& t : shots_) t.temp = s.output(t.what, "text", sim::secondsFromCycles(t.at));
        for (const Shot& t : shots_)
            if (t.at > s.until) throw UsageError("--text " + t.what + " is after the end of the run (--until)");
        for (const Shot& t : expects_)
            if (t.at > s.until)
                throw UsageError("--expect-text '" + t.what + "' is after the end of the run (--until)");
        sink_ = std::make_unique<sim::AudioSink>(!audioPath_.empty(), !rawPath_.empty());
        if (!shots_.empty() || !expects_.empty()) s.frameListeners.push_back([this](const sim::Frame& f) { frame(f); });
        probe_ = sim::handlerSignal().connect([this](int vector, bool entering, sim::Cycle at) {
            if (vector == sim::kVectorTimer2) probe(entering, at);
        });
    }

    void report(runner::Session&, std::ostream& os) override {
        complete();
        os << "audio ticks: " << sink_->ticks() << "\n"
           << "audio half switches: " << switches_ << "\n"
           << "audio underruns: " << underruns_ << "\n";
        for (size_t i = 0; i < songs_.size(); ++i) {
            const Song& g = songs_[i];
            const std::string n = "song " + std::to_string(i + 1);
            os << n << ": " << g.name << "\n"
               << n << " start: " << std::fixed << std::setprecision(3) << sim::secondsFromCycles(g.start) << " s\n"
               << n << " tick rate: " << std::setprecision(2) << double(sim::kSysClock) / double(g.period)
               << " per second\n"
               << n << " ticks: " << g.ticks << "\n"
               << n << " underruns: " << g.underruns << "\n";
        }
    }

    int finish(runner::Session&) override {
        complete();
        if (!audioPath_.empty()) sink_->writeWav(audioTemp_);
        if (!rawPath_.empty()) sink_->writeRaw(rawTemp_);
        for (Shot& t : shots_) {
            settle(t);
            if (!t.frame && t.at > sim::now) continue;  // a run stopped before its time
            if (!t.frame) throw std::runtime_error("no complete frame before " + t.what + "'s time");
            std::ofstream out(t.temp);
            for (const std::string& line : sim::screenText(*t.frame)) out << line << "\n";
            if (!out.flush()) throw std::runtime_error("cannot write " + t.what);
        }
        int status = 0;
        for (Shot& t : expects_) {
            settle(t);
            if (t.frame && sim::screenShows(*t.frame, t.what)) continue;
            if (!t.frame && t.at > sim::now) continue;  // a run stopped before its time: not checked
            std::cerr << "quorrela run player: '" << t.what << "' is not on the screen at " << std::fixed
                      << std::setprecision(3) << sim::secondsFromCycles(t.at) << " s";
            if (t.frame)
                std::cerr << "; the screen shows:\n" << sim::screenTextBlock(*t.frame);
            else
                std::cerr << " (no complete frame before then)\n";
            status = 1;
        }
        return status;
    }

    // For the live window: the sound rendered since the last call.
    size_t takeSound(int16_t* out, size_t frames) { return sink_ ? sink_->take(out, frames) : 0; }

private:
    struct Shot {
        std::string what;  // file (--text) or text (--expect-text)
        sim::Cycle at;
        std::optional<sim::Frame> frame;  // the last complete frame before `at`
        std::string temp = {};            // --text: where it is written until the run ends
    };

    // The picture at T is the last frame that ended by T: settled once a later one ends.
    void frame(const sim::Frame& f) {
        for (auto* list : {&shots_, &expects_})
            for (Shot& t : *list)
                if (!t.frame && f.end > t.at && last_ && last_->end <= t.at) t.frame = *last_;
        last_ = f;
    }
    void settle(Shot& t) {
        if (!t.frame && last_ && last_->end <= t.at) t.frame = *last_;
    }

    // One entry per file played: a new one when the file's name changes or the ticks stop
    // for longer than 20 of their periods (the engine halted between files).
    struct Song {
        std::string name;
        sim::Cycle start, period;
        uint64_t ticks = 0, underruns = 0;
    };

    void probe(bool entering, sim::Cycle at) {
        if (entering) {
            sim::Cycle period = sim::chip().t2.periodCycles();
            std::string file = name;  // the playlist slot is space-filled: "F01     .WAV"
            file.erase(std::remove(file.begin(), file.end(), ' '), file.end());
            if (songs_.empty() || songs_.back().name != file || at - lastTick_ > 20 * songs_.back().period)
                songs_.push_back({file, at, period});
            songs_.back().ticks++;
            lastTick_ = at;
            emptyAtEntry_ = AEmptyFlag;
            halfAtEntry_ = CurBuf;
        } else if (CurBuf != halfAtEntry_) {
            switches_++;
            if (emptyAtEntry_) {  // the half about to play was never refilled
                underruns_++;
                if (!songs_.empty()) songs_.back().underruns++;
            }
        }
    }

    void complete() {
        if (!completed_) sink_->finish(sim::now);
        completed_ = true;
    }

    std::string audioPath_, rawPath_, audioTemp_, rawTemp_;
    std::vector<Shot> shots_, expects_;
    std::optional<sim::Frame> last_;
    std::unique_ptr<sim::AudioSink> sink_;
    bool completed_ = false;
    short emptyAtEntry_ = 0, halfAtEntry_ = 0;
    uint64_t switches_ = 0, underruns_ = 0;
    std::vector<Song> songs_;
    sim::Cycle lastTick_ = 0;
    sim::Connection probe_;
};

}  // namespace

int main(int argc, char** argv) {
    PlayerOutputs outputs;
    runner::CardSocket socket;
    auto live =
        runner::liveExtension([&outputs](int16_t* out, size_t frames) { return outputs.takeSound(out, frames); });
    runner::Program program{
        "player",
        "Runs the WAV player: S1 previous, S2 next, S3 play all in order, S4 shuffle; a card image in the socket.",
        firmwareMain,
        {&socket, &outputs, live.get()},
        "  quorrela run player --card songs.img --press S1@0.5 --press S3@2 --until 30 \\\n"
        "      --audio heard.wav --gif screen.gif --expect-text 'Found: 3 songs@29' --report\n"};
    chargeTheSpectrum();
    return runner::run(program, argc, argv);
}
