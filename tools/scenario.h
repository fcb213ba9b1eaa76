// Scenario files: steps run in order on the simulated board, each from where the previous
// one ended. A step acts (press a button, pull the card), waits (a time, a text on the
// screen) or checks (the screen's text or picture); a failing check ends the run.
//
//   - wait-text: "Found: 3 songs"   # up to `timeout` (default 10s)
//     timeout: 5s
//   - press: S3                     # held for `hold` (default 0.2s)
//   - wait: 1.5s
//   - expect-text: "PLAYING"
//   - expect-screen: playing.png    # `max-diff` pixels may differ (default 0)
//   - screenshot: out.png
//   - card: pull                    # insert, pull, write-protect, write-enable
//   - key: c                        # a key of the live window
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "runner.h"

namespace runner {

class Scenario {
public:
    // Reads and checks the file; throws a UsageError naming the file and line.
    explicit Scenario(const std::string& path);

    // Before the run: declares the outputs, sets the socket up and schedules what can be.
    void start(Session& s);
    // After the run: steps not reached fail. Returns 1 if a step failed, else 0.
    int finish(Session& s);
    nlohmann::json results() const;
    const std::string& path() const { return path_; }
    size_t steps() const { return steps_.size(); }
    size_t passed() const { return next_; }

private:
    struct Step {
        int line = 0;
        std::string kind;  // wait, press, key, wait-text, expect-text, expect-screen, screenshot, card
        std::string value;
        sim::Cycle duration = 0;  // wait, press/key hold, wait-text timeout
        long long maxDiff = 0;
        std::string temp;              // screenshot: where it is written
        std::vector<uint8_t> picture;  // expect-screen: lit pixels, 256 x 200
        // Result.
        enum { kPending, kPassed, kFailed, kNotReached } state = kPending;
        double start = -1, end = -1;
        std::string message;
        long long differing = -1;
    };
    void frame(Session& s, const sim::Frame& f);
    void advance(Session& s);
    void fail(Session& s, Step& step, sim::Cycle at, const std::string& why, const sim::Frame* screen);
    std::string name(const Step& step) const;

    std::string path_;
    std::vector<Step> steps_;
    size_t next_ = 0;
    sim::Cycle t_ = 0;                           // when the next step starts
    std::optional<sim::Frame> newest_, before_;  // the two newest complete frames
    bool failed_ = false;
};

}  // namespace runner
