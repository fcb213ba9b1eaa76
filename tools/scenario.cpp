/*
 * Reads a YAML list of steps, checks it before the run, and plays it against the simulated board.
 * start() registers a listener, so each complete frame goes through frame() to advance(), which
 * runs steps until one needs a later frame. The steps share one clock, t_, which can be ahead of
 * simulated time: actions are scheduled in advance, while checks wait for frames. The first
 * failure ends the scenario; finish() then settles the steps left over and must come before the
 * final results() and passed().
 */
#include "scenario.h"

#include <png.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "images.h"
#include "screen_text.h"

namespace runner {
namespace {

namespace fs = std::filesystem;

const sim::Cycle kDefaultHold = sim::cyclesFromSeconds(0.2);
const sim::Cycle kDefaultTimeout = sim::cyclesFromSeconds(10);

std::string seconds(sim::Cycle c) {
    std::ostringstream os;
    os << std::fixed << std::setprecision(3) << sim::secondsFromCycles(c) << " s";
    return os.str();
}

// The picture of a PNG file as lit (1) and dark (0) pixels; it must be 256 x 200.
std::vector<uint8_t> readPicture(const std::string& path) {
    // The version must be set before the first libpng call. That call reads the header, and the
    // second one decodes into a buffer sized from it.
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str()))
        throw UsageError("cannot read the picture " + path + ": " + img.message);
    // Asking for grey makes libpng convert colour pictures too, giving one byte per pixel.
    img.format = PNG_FORMAT_GRAY;
    std::vector<uint8_t> grey(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, grey.data(), 0, nullptr))
        throw UsageError("cannot read the picture " + path + ": " + img.message);
    // advance() indexes the picture by screen coordinates, so a smaller one would be read past its
    // end.
    if (img.width != unsigned(sim::kScreenW) || img.height != unsigned(sim::kScreenH))
        throw UsageError("the picture " + path + " is " + std::to_string(img.width) + " x " +
                         std::to_string(img.height) + ", not the screen's 256 x 200");
    // The threshold splits the range in half: 127 becomes 0 and 128 becomes 1.
    for (uint8_t& g : grey) g = g > 127;
    return grey;
}

}  // namespace

// Throws before the simulation starts for bad syntax, unknown keys, bad times and unusable
// pictures. Steps are stored only after their own checks pass.
Scenario::Scenario(const std::string& path) : path_(path) {
    YAML::Node doc;
    try {
        doc = YAML::LoadFile(path);
    } catch (const YAML::BadFile&) {
        throw UsageError("cannot read the scenario " + path);
    } catch (const YAML::Exception& e) {
        throw UsageError(path + ":" + std::to_string(e.mark.line + 1) + ": " + e.msg);
    }
    // The steps may be the whole document or stand under `steps`. An empty file is neither, and is
    // refused by the sequence test below.
    YAML::Node list = doc.IsMap() ? doc["steps"] : doc;
    if (doc.IsMap())
        for (const auto& kv : doc)
            if (kv.first.as<std::string>() != "steps")
                throw UsageError(path + ":" + std::to_string(kv.first.Mark().line + 1) + ": unknown key '" +
                                 kv.first.as<std::string>() + "' (a scenario is a list of steps, or steps: LIST)");
    if (!list || !list.IsSequence() || list.size() == 0)
        throw UsageError(path + ": a scenario is a list of steps (- wait: 1s, - press: S1, ...)");
    // Relative expect-screen pictures are looked up beside the scenario file, not in the current
    // folder. Screenshot paths are passed on as given.
    const fs::path base = fs::path(path).parent_path();
    for (const YAML::Node& n : list) {
        // YAML marks count lines from 0, messages from 1.
        const int line = n.Mark().line + 1;
        auto where = [&](int at) { return path + ":" + std::to_string(at) + ": "; };
        if (!n.IsMap()) throw UsageError(where(line) + "a step is one 'action: value' (wait: 1s, press: S1, ...)");
        Step step;
        step.line = line;
        // Modifiers may come before or after the action, so they are collected here and judged
        // after the loop. Being optional, they tell an absent `max-diff` from a given 0.
        std::optional<sim::Cycle> hold, timeout;
        std::optional<long long> maxDiff;
        for (const auto& kv : n) {
            const std::string key = kv.first.as<std::string>();
            const int at = kv.first.Mark().line + 1;
            if (!kv.second.IsScalar()) throw UsageError(where(at) + key + " wants a value");
            const std::string value = kv.second.as<std::string>();
            // The parsers know nothing of the file, so their errors are caught and thrown again
            // with the key's line in front. Errors found after this loop get the step's line
            // instead.
            try {
                if (key == "hold")
                    hold = parseTime(value);
                else if (key == "timeout")
                    timeout = parseTime(value);
                else if (key == "max-diff")
                    maxDiff = parseCount(value, "max-diff", 0, sim::kScreenW * sim::kScreenH);
                else if (key == "wait" || key == "press" || key == "key" || key == "wait-text" ||
                         key == "expect-text" || key == "expect-screen" || key == "screenshot" || key == "card") {
                    // A forgotten '-' merges two steps into one map, which shows up here as a
                    // second action.
                    if (!step.kind.empty())
                        throw UsageError("one action per step, got " + step.kind + " and " + key +
                                         " (start a new step with '-')");
                    step.kind = key;
                    step.value = value;
                } else
                    throw UsageError("unknown key '" + key +
                                     "' (wait, press, key, wait-text, expect-text, expect-screen, screenshot, card; "
                                     "hold, timeout, max-diff)");
            } catch (const UsageError& e) {
                throw UsageError(where(at) + e.what());
            }
        }
        try {
            if (step.kind.empty()) throw UsageError("no action (wait, press, wait-text, ...)");
            auto only = [&](bool ok, const char* what, const char* kinds) {
                if (!ok) throw UsageError(std::string(what) + " goes with " + kinds + ", not with " + step.kind);
            };
            only(!hold || step.kind == "press" || step.kind == "key", "hold", "press or key");
            only(!timeout || step.kind == "wait-text", "timeout", "wait-text");
            only(!maxDiff || step.kind == "expect-screen", "max-diff", "expect-screen");
            if (step.kind == "wait") step.duration = parseTime(step.value);
            if (step.kind == "press") {
                // The result is dropped: a name parseButton() rejects is thus reported with its
                // line now, not in the middle of the run.
                parseButton(step.value);
                step.duration = hold.value_or(kDefaultHold);
            }
            if (step.kind == "key") step.duration = hold.value_or(kDefaultHold);
            if (step.kind == "wait-text") step.duration = timeout.value_or(kDefaultTimeout);
            if ((step.kind == "wait-text" || step.kind == "expect-text") && step.value.empty())
                throw UsageError(step.kind + " wants a text");
            if (step.kind == "expect-screen") {
                step.maxDiff = maxDiff.value_or(0);
                fs::path picture = step.value;
                step.picture = readPicture(picture.is_absolute() ? picture : base / picture);
            }
            if (step.kind == "card" && step.value != "insert" && step.value != "pull" &&
                step.value != "write-protect" && step.value != "write-enable")
                throw UsageError("card wants insert, pull, write-protect or write-enable, got '" + step.value + "'");
        } catch (const UsageError& e) {
            throw UsageError(where(line) + e.what());
        }
        steps_.push_back(std::move(step));
    }
}

// `step` must be an element of steps_ itself, as its number comes from its address: the third
// element gives "step 3". A copy would give a meaningless number.
std::string Scenario::name(const Step& step) const {
    size_t index = size_t(&step - steps_.data()) + 1;
    const bool text = step.kind == "wait-text" || step.kind == "expect-text";
    return "step " + std::to_string(index) + " of " + path_ + " (line " + std::to_string(step.line) + ", " + step.kind +
           ": " + (text ? "\"" + step.value + "\"" : step.value) + ")";
}

// Call once, with the board's card and the window's key function already set. The listener keeps
// `this` and a reference to the session, so neither may move or go away while frames arrive.
void Scenario::start(Session& s) {
    bool cardFirstIn = false, cardSteps = false;
    for (Step& step : steps_) {
        // Declared before any step is run, so a folder that cannot be written stops the run at the
        // start.
        if (step.kind == "screenshot") step.temp = s.output(step.value, "screenshot");
        if (step.kind == "key" && !s.key) throw UsageError(name(step) + ": key steps need the window (quorrela live)");
        if (step.kind == "card") {
            if (!s.board.card) throw UsageError(name(step) + ": card steps need a card image (--card IMG)");
            // Only the first card step decides: insert then pull starts empty, pull then insert
            // starts with the card in.
            if (!cardSteps) cardFirstIn = step.value == "insert";
            cardSteps = true;
        }
    }
    // A scenario that inserts the card before pulling it starts with an empty socket.
    if (cardFirstIn && s.board.cardInAt == 0) s.board.cardInAt = sim::kNever;
    s.frameListeners.push_back([this, &s](const sim::Frame& f) { frame(s, f); });
    // No frame exists yet, so this first pass schedules the actions up to the first step that
    // needs one. With wait 1s, press S1, wait-text, the press is set for 1.0 s and the text is
    // awaited from 1.2 s.
    t_ = sim::now;
    advance(s);
}

void Scenario::frame(Session& s, const sim::Frame& f) {
    // The shift must come before advance(), which needs both the frame that ended after t_ and the
    // one before it.
    before_ = std::move(newest_);
    newest_ = f;
    advance(s);
}

// Runs the steps that can be run with what is known now: actions are scheduled at their
// own time; a check at time t needs the first frame that ends after t (the screen at t is
// the one before it).
void Scenario::advance(Session& s) {
    while (!failed_ && next_ < steps_.size()) {
        Step& step = steps_[next_];
        // A waiting step comes through here again with every frame; only its first visit sets the
        // start.
        if (step.start < 0) step.start = sim::secondsFromCycles(t_);
        const std::string& k = step.kind;
        // The screen at t_, once a later frame has ended; null while not known yet.
        const sim::Frame* screen = nullptr;
        // With t_ at 100 and frames ending at 90 and 110, the screen at t_ is the frame that ended
        // at 90. If the two newest end at 110 and 130, neither had ended by 100 and `screen` stays
        // null.
        bool known = newest_ && newest_->end > t_;
        if (known) screen = newest_->end <= t_ ? &*newest_ : (before_ && before_->end <= t_ ? &*before_ : nullptr);
        if (k == "wait") {
            // Only the scenario's clock moves; the simulation does not pause here.
            t_ += step.duration;
        } else if (k == "press") {
            s.board.press(parseButton(step.value), t_, step.duration);
            // The next step starts at the release, not at the press.
            t_ += step.duration;
        } else if (k == "key") {
            s.key(step.value, t_, step.duration);
            t_ += step.duration;
        } else if (k == "card") {
            if (step.value == "insert") {
                s.board.insertCard(t_);
            } else if (step.value == "pull") {
                // A card already due out by t_ is left alone, and a pull is never set earlier than
                // the insertion.
                if (s.board.cardOutAt > t_) s.board.pullCard(std::max<sim::Cycle>(t_, s.board.cardInAt));
            } else {  // the tab is no signal of its own: it changes at the first frame after t
                if (!known) return;
                // t_ is not moved, so the next step still starts at the time this one asked for.
                s.board.setWriteProtect(step.value == "write-protect", sim::now);
            }
        } else if (k == "wait-text") {
            if (screen && sim::screenShows(*screen, step.value)) {
                // already there at t_
            } else if (newest_ && newest_->end >= t_ && sim::screenShows(*newest_, step.value)) {
                // The clock jumps to the end of the frame that first showed the text, and later
                // steps count from there. This test precedes the timeout, so a frame that ends
                // past the deadline but shows the text still passes.
                t_ = newest_->end;
            } else if (newest_ && newest_->end > t_ + step.duration) {
                fail(s, step, t_ + step.duration, "the text did not appear within " + seconds(step.duration),
                     &*newest_);
                return;
            } else {
                // Undecided: next_ stays on this step, and the next frame tries it again.
                return;
            }
        } else {  // expect-text, expect-screen, screenshot: the screen at t_
            if (!known) return;
            // A check placed before the first frame has ended fails here, for example an
            // expect-text as the first step.
            if (!screen) {
                fail(s, step, t_, "no complete frame by then", nullptr);
                return;
            }
            if (k == "expect-text" && !sim::screenShows(*screen, step.value)) {
                fail(s, step, t_, "the text is not on the screen", screen);
                return;
            }
            if (k == "expect-screen") {
                // Counting starts from 0 because -1 means never compared, which results() leaves
                // out.
                step.differing = 0;
                for (int y = 0; y < sim::kScreenH; ++y)
                    for (int x = 0; x < sim::kScreenW; ++x)
                        step.differing += screen->pixel(x, y) != bool(step.picture[size_t(y * sim::kScreenW + x)]);
                // The limit is inclusive: 5 differing pixels pass with `max-diff: 5`.
                if (step.differing > step.maxDiff) {
                    fail(s, step, t_,
                         std::to_string(step.differing) + " pixels differ from " + step.value + " (" +
                             std::to_string(step.maxDiff) + " allowed)",
                         screen);
                    return;
                }
            }
            if (k == "screenshot") {
                sim::writePng(step.temp, *screen);
                for (Output& o : s.outputs)
                    if (o.temp == step.temp) o.at = sim::secondsFromCycles(t_);
            }
        }
        // Reached only by steps that passed; waiting and failing ones have returned above.
        step.end = sim::secondsFromCycles(t_);
        step.state = Step::kPassed;
        next_++;
    }
    if (!failed_ && next_ == steps_.size() && !s.untilGiven && !s.live) {
        // Going one past the end keeps later frames from entering this block again; finish() puts
        // it back. A last `wait` can leave t_ ahead of the simulation, and the run then continues
        // until t_.
        next_++;  // once
        if (t_ > sim::now)
            sim::stopAt(t_);
        else
            s.stop("scenario");
    }
}

// next_ is left on the failed step, so passed() counts just those before it. `at` can differ from
// t_: a timeout is reported at its deadline.
void Scenario::fail(Session& s, Step& step, sim::Cycle at, const std::string& why, const sim::Frame* screen) {
    failed_ = true;
    step.state = Step::kFailed;
    step.end = sim::secondsFromCycles(at);
    std::ostringstream os;
    os << name(step) << " failed at " << seconds(at) << ": " << why;
    if (screen)
        os << "; the screen shows:\n" << sim::screenTextBlock(*screen);
    else
        os << "\n";
    step.message = os.str();
    std::cerr << "quorrela run " << s.program << ": " << step.message;
    s.stop("failed step");
}

// If the run ends during step 3 of 5 without a failure, steps 3 to 5 become not reached, but only
// step 3 gets a message. After a failed step, the rest are marked silently.
int Scenario::finish(Session& s) {
    for (size_t i = 0; i < steps_.size(); ++i) {
        Step& step = steps_[i];
        if (step.state != Step::kPending) continue;
        step.state = Step::kNotReached;
        if (failed_) continue;
        failed_ = true;  // the first step not reached is reported
        step.message = name(step) + " was not reached by the end of the run at " + seconds(sim::now) + "\n";
        std::cerr << "quorrela run " << s.program << ": " << step.message;
    }
    if (next_ > steps_.size()) next_ = steps_.size();
    return failed_ ? 1 : 0;
}

nlohmann::json Scenario::results() const {
    nlohmann::json list = nlohmann::json::array();
    // Indexed by Step::state, so the order must match that enum.
    static const char* const states[] = {"pending", "passed", "failed", "not reached"};
    for (size_t i = 0; i < steps_.size(); ++i) {
        const Step& step = steps_[i];
        nlohmann::json j = {{"step", i + 1},
                            {"line", step.line},
                            {"action", step.kind},
                            {"value", step.value},
                            {"result", states[step.state]}};
        // Negative times mean never set: a step still waiting when the run ended has a start but
        // no end.
        if (step.start >= 0) j["start"] = step.start;
        if (step.end >= 0) j["end"] = step.end;
        if (step.differing >= 0) j["differing_pixels"] = step.differing;
        if (!step.message.empty()) j["message"] = step.message;
        list.push_back(j);
    }
    return list;
}

}  // namespace runner
