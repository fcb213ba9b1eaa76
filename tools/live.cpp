/*
 * Runs the simulation in an SDL window with sound and keys, held to real time. Everything hangs on
 * one recurring event: pump() feeds scripted and real keys to the board, redraws when something
 * changed, takes the window shots that are due, lets pace() wait for the sound card or the wall
 * clock, and schedules itself again. Frames reach it through a listener that just stores the
 * latest one. setup() must have opened the window before the first pump, and shutdown() cancels
 * the event before it takes the window down.
 */
#include "live.h"

#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "font.h"
#include "images.h"
#include "tv_view.h"

namespace runner {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kAudioRate = 48000;
// Virtual time may run ahead of the sound card by at most this much queued sound.
constexpr double kAudioAhead = 0.08;
// The window is looked after this often in virtual time.
constexpr sim::Cycle kPumpEvery = sim::kSysClock / 240;

// One edge of a scripted key; a press is stored as two of these, down and up.
struct ScriptedKey {
    sim::Cycle at;
    SDL_Keycode key;
    bool down;
};

struct WindowShot {
    // `path` is what the user named; `temp` is where the picture is written, as given by the
    // session's output() in setup().
    std::string path, temp;
    sim::Cycle at;
    bool whole = false;  // the whole window as it looks, not the picture read back
    bool done = false;
};

SDL_Keycode keyByName(const std::string& name) {
    // The digit key codes follow one another, so "3" gives SDLK_1 + 2, which is SDLK_3.
    if (name.size() == 1 && name[0] >= '1' && name[0] <= '4') return SDLK_1 + (name[0] - '1');
    if (name == "left") return SDLK_LEFT;
    if (name == "right") return SDLK_RIGHT;
    if (name == "up") return SDLK_UP;
    if (name == "down") return SDLK_DOWN;
    if (name == "c") return SDLK_c;
    if (name == "w") return SDLK_w;
    throw UsageError("not a key: '" + name + "' (1..4, left, right, up, down, c, w)");
}

// Keys 1..4, and the arrows as a second map, are the buttons S1..S4.
int buttonOfKey(SDL_Keycode k) {
    switch (k) {
        case SDLK_1:
        case SDLK_KP_1:
        case SDLK_LEFT: return sim::kS1;
        case SDLK_2:
        case SDLK_KP_2:
        case SDLK_RIGHT: return sim::kS2;
        case SDLK_3:
        case SDLK_KP_3:
        case SDLK_UP: return sim::kS3;
        case SDLK_4:
        case SDLK_KP_4:
        case SDLK_DOWN: return sim::kS4;
        // 0 stands for no button; pump() then tries the card and write-protect keys.
        default: return 0;
    }
}

// The options just record settings; SDL is first touched in setup(), and there only with --live.
// Both finish() and the destructor end in shutdown(), so the window is also released when a run is
// left by an exception.
class Live final : public Extension {
public:
    explicit Live(AudioSource audio) : audio_(std::move(audio)) {}
    ~Live() override { shutdown(); }

    void options(CLI::App& app) override {
        const char* g = "In a window (quorrela live PROGRAM, or --live)";
        app.add_flag("--live", enabled_, "run in a window, in real time, with sound and keys")->group(g);
        app.add_option_function<std::string>(
               "--scale",
               [this](const std::string& v) {
                   scale_ = int(parseCount(v, "--scale", 1, 8));
                   // Keeps the name of a window-only option, so that setup() can refuse it by name
                   // when no window was asked for.
                   liveOnly_ = "--scale";
               },
               "N screen pixels per picture line (1 to 8, default 3), 4:3 picture")
            ->type_name("N")
            ->group(g);
        app.add_flag_callback(
               "--crisp", [this] { crisp_ = true, liveOnly_ = "--crisp"; }, "square pixels instead of a soft TV look")
            ->group(g);
        app.add_option_function<std::string>(
               "--speed",
               [this](const std::string& v) {
                   char* end = nullptr;
                   speed_ = std::strtod(v.c_str(), &end);
                   // *end catches trailing text such as "2x". The range is tested as a negated
                   // "inside", so that NaN, which fails both comparisons, is refused too.
                   if (v.empty() || *end || !(speed_ >= 0.01 && speed_ <= 100))
                       throw UsageError("--speed wants a factor from 0.01 to 100, got '" + v + "'");
                   liveOnly_ = "--speed";
               },
               "run X times real time (sound only at 1)")
            ->type_name("X")
            ->group(g);
        app.add_option_function<std::string>(
               "--key",
               [this](const std::string& v) {
                   // K@T[+D]: the key goes down at T and up D later (default 0.2 s).
                   Hold h = parseHold(v, "--key");
                   scriptKey(h.name, h.at, h.duration);
                   liveOnly_ = "--key";
               },
               "press key K (1..4, left, right, up, down, c, w) at T for D; repeatable")
            ->type_name("K@T[+D]")
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
            ->allow_extra_args(false)
            ->trigger_on_parse()
            ->group(g);
        for (const char* name : {"--window-shot", "--window-capture"}) {
            // Both options share one handler; this flag is the difference between the whole window
            // and the picture alone.
            const bool whole = std::string(name) == "--window-capture";
            app.add_option_function<std::string>(
                   name,
                   [this, name, whole](const std::string& v) {
                       auto [path, at] = splitAt(v, name);
                       shots_.push_back({path, "", at, whole});
                       liveOnly_ = name;
                   },
                   whole ? "the whole window at T as a PNG"
                         : "the window's picture at T, read back, as a 256x200 PNG (with --tv: as the window shows it)")
                ->type_name("FILE@T")
                ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
                ->allow_extra_args(false)
                ->trigger_on_parse()
                ->group(g);
        }
    }

    void help(std::ostream& os) const override {
        os << "\nIn the window: 1-4 or the arrows hold S1-S4, C inserts or pulls the card, W toggles\n"
           << "write protect, Esc or closing the window ends the run. e.g. quorrela live graphs --scale 4 --crisp\n";
    }

    void setup(Session& s) override {
        if (!enabled_) {
            // Checked here and not in the option handlers, since --live may come after the other
            // options.
            if (!liveOnly_.empty()) throw UsageError(liveOnly_ + " needs a window: use quorrela live (or --live)");
            return;
        }
        session_ = &s;
        s.live = true;
        // Lets other parts of the run press window keys by name, on the same path as --key.
        s.key = [this](const std::string& key, sim::Cycle at, sim::Cycle duration) { scriptKey(key, at, duration); };
        // Asked for before SDL starts, so a problem with an output file shows up before a window
        // opens.
        for (WindowShot& shot : shots_) shot.temp = s.output(shot.path, shot.whole ? "window capture" : "window shot");
        // Without an end given, the run lasts until the window is closed or something else stops
        // it.
        if (!s.untilGiven) s.until = sim::kNever;
        if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0)
            throw std::runtime_error(std::string("no display for the window (") + SDL_GetError() +
                                     "); quorrela run works without one");
        // From here on shutdown() has something to undo, also when one of the steps below throws.
        sdlUp_ = true;
        // Without a display SDL falls back to drawing nowhere; unless that was asked for
        // (SDL_VIDEODRIVER), there is no window to show.
        const std::string driver = SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : "";
        if ((driver == "offscreen" || driver == "dummy") && !std::getenv("SDL_VIDEODRIVER"))
            throw std::runtime_error("no display for the window (DISPLAY is not set); quorrela run works without one");
        // SDL reads this hint when a texture is created, so it must be set before
        // SDL_CreateTexture: "0" picks the nearest pixel, "1" smooths.
        SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, crisp_ ? "0" : "1");
        screenH_ = sim::kScreenH * scale_;
        // The picture is stretched to 4:3 whatever its own pixel count: at scale 3 the 200 lines
        // give 600 pixels, and 600 x 4 / 3 = 800 across. The panel adds another 120 on the right.
        screenW_ = int(std::lround(screenH_ * 4.0 / 3.0));
        panelW_ = 40 * scale_;
        window_ = SDL_CreateWindow("Quorrela", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, screenW_ + panelW_,
                                   screenH_, 0);
        if (!window_) throw std::runtime_error(std::string("cannot open the window: ") + SDL_GetError());
        renderer_ = SDL_CreateRenderer(window_, -1, 0);
        if (!renderer_) throw std::runtime_error(std::string("cannot draw in the window: ") + SDL_GetError());
        tv_ = s.tv;
        // The texture has the size of the picture, not of the window; the renderer scales it up in
        // draw(). Streaming access is what lets draw() lock it and write pixels.
        texture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                                     tv_ ? kTvW : sim::kScreenW, tv_ ? kTvH : sim::kScreenH);
        if (!texture_) throw std::runtime_error(std::string("cannot draw in the window: ") + SDL_GetError());

        // At another speed the samples would not match the card's rate, so no device is opened and
        // pace() falls back on the wall clock.
        if (audio_ && speed_ == 1.0) openAudio();
        // Just copies the frame; drawing waits for the next pump, so several frames between two
        // pumps cost one redraw.
        s.frameListeners.push_back([this](const sim::Frame& f) {
            frame_ = f;
            fresh_ = true;
        });
        // Both starting points are taken after the window is open, so the time spent opening it
        // does not count as lag.
        wallStart_ = Clock::now();
        simStart_ = sim::now;
        draw();
        // The first pump is due at once; each later one is scheduled by the pump before it.
        sim::schedule(sim::kSlotUser, sim::now, &Live::onPump, this);
    }

    int finish(Session&) override {
        shutdown();
        return 0;
    }

private:
    void scriptKey(const std::string& name, sim::Cycle at, sim::Cycle duration) {
        SDL_Keycode key = keyByName(name);
        script_.push_back({at, key, true});
        // "1@2+0.5" gives a press at 2 s and a release at 2.5 s.
        script_.push_back({at + duration, key, false});
    }

    void openAudio() {
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
            std::cerr << "quorrela live: no sound (" << SDL_GetError() << "); running silent\n";
            return;
        }
        SDL_AudioSpec want{}, have{};
        want.freq = kAudioRate;
        want.format = AUDIO_S16SYS;
        // Two channels of 16 bits make 4 bytes per sample pair, the factor used in pace().
        want.channels = 2;
        want.samples = 1024;
        // The 0 for allowed changes makes SDL convert to this format if the hardware differs, so
        // `have` needs no check.
        device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
        if (!device_) {
            // Missing sound does not end the run: device_ stays 0, and pace() keeps time by the
            // wall clock.
            std::cerr << "quorrela live: no sound device (" << SDL_GetError() << "); running silent\n";
            return;
        }
        // SDL opens a device paused; this starts it.
        SDL_PauseAudioDevice(device_, 0);
    }

    void shutdown() {
        // Makes a second call harmless, as finish() and the destructor both come here.
        if (!sdlUp_) return;
        // First of all, so that no pump can run on a window that is gone.
        sim::cancel(sim::kSlotUser);
        if (device_) SDL_CloseAudioDevice(device_);
        if (ranDry_)
            std::cerr << "quorrela live: the sound card ran dry " << ranDry_
                      << " times: the simulation fell behind real time, and the device played silence there\n";
        // Taken down in the reverse order of creation, as the texture belongs to the renderer and
        // the renderer to the window.
        if (texture_) SDL_DestroyTexture(texture_);
        if (renderer_) SDL_DestroyRenderer(renderer_);
        if (window_) SDL_DestroyWindow(window_);
        SDL_Quit();
        device_ = 0;
        texture_ = nullptr;
        renderer_ = nullptr;
        window_ = nullptr;
        sdlUp_ = false;
    }

    // The scheduler takes a plain function and a pointer, so this leads back to the object.
    static void onPump(void* self) { static_cast<Live*>(self)->pump(); }

    // The run ends after this event: the host core leaves the firmware there.
    void endRun() {
        // A reason already recorded is kept.
        if (session_->stoppedBy.empty()) session_->stoppedBy = "window";
        sim::requestStop();
    }

    void pump() {
        sim::Board& board = session_->board;
        for (const ScriptedKey& k : script_) {
            // The exact comparison works because the end of pump() schedules the next call at the
            // very cycle of the next scripted key.
            if (k.at != sim::now) continue;
            SDL_Event e{};
            e.type = k.down ? SDL_KEYDOWN : SDL_KEYUP;
            e.key.keysym.sym = k.key;
            e.key.state = k.down ? SDL_PRESSED : SDL_RELEASED;
            // Goes through SDL's own queue, so scripted and real keys meet the same handling
            // below.
            SDL_PushEvent(&e);
        }
        bool changed = false;
        for (SDL_Event e; SDL_PollEvent(&e);) {
            // Returning here also skips the scheduling at the end, so no further pump follows.
            if (e.type == SDL_QUIT) return endRun();
            if (e.type != SDL_KEYDOWN && e.type != SDL_KEYUP) continue;
            // A held key sends repeats; without this, holding C or W would keep toggling.
            if (e.key.repeat) continue;
            SDL_Keycode k = e.key.keysym.sym;
            bool down = e.type == SDL_KEYDOWN;
            if (k == SDLK_ESCAPE && down) return endRun();
            if (int b = buttonOfKey(k)) {
                // Buttons follow both edges of a key, while the card and write protect below
                // change on the press alone.
                if (down)
                    board.hold(sim::Button(b), sim::now);
                else
                    board.release(sim::Button(b), sim::now);
                changed = true;
            } else if (k == SDLK_c && down) {
                if (board.cardIn(sim::now))
                    board.pullCard(sim::now);
                else
                    board.insertCard(sim::now);
                changed = true;
            } else if (k == SDLK_w && down) {
                board.setWriteProtect(!board.writeProtect, sim::now);
                changed = true;
            }
        }
        bool led = board.outputLevel(sim::kIndicatorPin) == '1';
        // With no new frame, no key and the same LED there is nothing new to show, and the drawing
        // is saved.
        if (fresh_ || changed || led != led_) {
            led_ = led;
            draw();
        }
        // Follows the redraw, so a shot shows the board after this pump's keys. The test is "at or
        // before now", so a shot whose time has just passed is still taken, once.
        for (WindowShot& s : shots_)
            if (!s.done && s.at <= sim::now) {
                if (s.whole)
                    writeWindowCapture(s.temp);
                else
                    writeWindowShot(s.temp);
                s.done = true;
            }
        pace();
        // The usual step is 72,000,000 / 240 = 300,000 cycles; a key or shot due sooner shortens
        // it. Moments not later than now are ignored, so the next pump lies ahead of this one.
        sim::Cycle next = sim::now + kPumpEvery;
        for (const ScriptedKey& k : script_)
            if (k.at > sim::now && k.at < next) next = k.at;
        for (const WindowShot& s : shots_)
            if (!s.done && s.at > sim::now && s.at < next) next = s.at;
        sim::schedule(sim::kSlotUser, next, &Live::onPump, this);
    }

    // Keeps virtual time with the sound card (a little ahead of it) or with the wall clock.
    void pace() {
        if (device_) {
            int16_t buffer[2 * 4096];
            // A queue found empty after the first sound means the device played silence
            // in between: the simulation fell behind real time (a loaded or slow machine).
            if (soundQueued_ && SDL_GetQueuedAudioSize(device_) == 0) ++ranDry_;
            for (;;) {
                // The source reports how many sample pairs it filled in, and 0 once it has no
                // more, which ends the loop.
                size_t n = audio_(buffer, 4096);
                if (!n) break;
                SDL_QueueAudio(device_, buffer, Uint32(n * 4));
                // Turns true at the first sample that is not zero, so silence at the start does
                // not count as running dry.
                soundQueued_ = soundQueued_ || std::any_of(buffer, buffer + 2 * n, [](int16_t v) { return v != 0; });
            }
            // 0.08 s x 48000 x 4 bytes = 15360 bytes. Waiting until the queue has drained to that
            // is what holds the simulation to real time.
            const Uint32 limit = Uint32(kAudioAhead * kAudioRate * 4);
            while (SDL_GetQueuedAudioSize(device_) > limit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return;
        }
        // At --speed 2, ten virtual seconds are due after five on the wall clock.
        double virtualSeconds = sim::secondsFromCycles(sim::now - simStart_) / speed_;
        auto target =
            wallStart_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(virtualSeconds));
        auto wall = Clock::now();
        // When ahead, sleep until the due time. Up to 250 ms behind, go on without sleeping and so
        // catch up; beyond that the start is moved by the whole lag, which writes it off.
        if (target > wall)
            std::this_thread::sleep_until(target);
        else if (wall - target > std::chrono::milliseconds(250))
            wallStart_ += wall - target;  // fell behind: no rush to catch up
    }

    void draw() {
        fresh_ = false;
        void* pixels = nullptr;
        int pitch = 0;
        // Before the first television picture exists the texture is left as it is, and just the
        // panel is new.
        if (tv_ && session_->tvPicture && SDL_LockTexture(texture_, nullptr, &pixels, &pitch) == 0) {
            const uint8_t* grey = session_->tvPicture->grey.data();
            for (int y = 0; y < kTvH; ++y) {
                // Rows are stepped by the pitch in bytes, which may be larger than the width times
                // 4.
                auto* row = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(pixels) + y * pitch);
                // The product copies the grey value into red, green and blue: 0x80 becomes
                // 0xFF808080 with full alpha.
                for (int x = 0; x < kTvW; ++x) row[x] = 0xFF000000u | 0x010101u * grey[size_t(y * kTvW + x)];
            }
            SDL_UnlockTexture(texture_);
        } else if (!tv_ && SDL_LockTexture(texture_, nullptr, &pixels, &pitch) == 0) {
            for (int y = 0; y < sim::kScreenH; ++y) {
                auto* row = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(pixels) + y * pitch);
                for (int x = 0; x < sim::kScreenW; ++x) row[x] = frame_.pixel(x, y) ? 0xFFFFFFFFu : 0xFF000000u;
            }
            SDL_UnlockTexture(texture_);
        }
        SDL_SetRenderDrawColor(renderer_, 40, 44, 52, 255);
        SDL_RenderClear(renderer_);
        SDL_Rect screen{0, 0, screenW_, screenH_};
        // Stretches the picture to the 4:3 area; the panel to its right is drawn on the cleared
        // background.
        SDL_RenderCopy(renderer_, texture_, nullptr, &screen);
        drawPanel();
        SDL_RenderPresent(renderer_);
    }

    // Draws in the colour the renderer is set to, with each font dot a square of px pixels.
    void text(int x, int y, const char* s, int px) {
        for (; *s; ++s, x += 8 * px) {
            unsigned char c = (unsigned char)*s;
            // A character outside the font leaves a blank cell, as the loop still moves x on.
            if (c < 0x20 || c >= 0x80) continue;
            for (int r = 0; r < 8; ++r)
                for (int b = 0; b < 8; ++b)
                    if (Font8x8[(c - 0x20) * 8 + r] & (0x80 >> b)) {
                        SDL_Rect d{x + b * px, y + r * px, px, px};
                        SDL_RenderFillRect(renderer_, &d);
                    }
        }
    }

    void lamp(int y, const char* label, bool on, SDL_Color lit) {
        const int s = scale_, x = screenW_ + 4 * s;
        SDL_Rect r{x, y, panelW_ - 8 * s, 10 * s};
        if (on)
            SDL_SetRenderDrawColor(renderer_, lit.r, lit.g, lit.b, 255);
        else
            SDL_SetRenderDrawColor(renderer_, 70, 74, 84, 255);
        SDL_RenderFillRect(renderer_, &r);
        // Dark text on a lit lamp, light text on an unlit one.
        SDL_SetRenderDrawColor(renderer_, on ? 20 : 200, on ? 20 : 200, on ? 20 : 200, 255);
        int px = std::max(1, s / 2);
        // Centres the label in height: at scale 3 the lamp is 30 pixels high and the letters 8,
        // which leaves 11 above.
        text(x + 2 * s, y + (10 * s - 8 * px) / 2, label, px);
    }

    void drawPanel() {
        const sim::Board& board = session_->board;
        const int s = scale_;
        lamp(6 * s, "LED", led_, {230, 40, 40, 255});
        // Indexed by button number; the empty entry fills place 0, which is no button.
        static const char* const names[5] = {"", "S1", "S2", "S3", "S4"};
        for (int b = sim::kS1; b <= sim::kS4; ++b)
            lamp((20 + 14 * b) * s, names[b], board.buttonDown(sim::Button(b), sim::now), {240, 200, 60, 255});
        lamp(110 * s, "CARD", board.cardIn(sim::now), {80, 200, 120, 255});
        lamp(124 * s, "WP", board.writeProtect, {80, 160, 230, 255});
        // What the program waits for, until the first press.
        for (int b = sim::kS1; b <= sim::kS4; ++b) pressed_ |= board.buttonDown(sim::Button(b), sim::now);
        // pressed_ stays set after the first press, so the hint does not come back when the button
        // is released.
        if (!pressed_ && !session_->waiting.empty()) {
            SDL_SetRenderDrawColor(renderer_, 230, 230, 230, 255);
            const int px = std::max(1, s / 3), x = screenW_ + 3 * s;
            int y = 142 * s, line = 0;
            std::istringstream lines(session_->waiting);
            // Each line takes 10 font dots, 8 for the letters and 2 as a gap.
            for (std::string t; std::getline(lines, t); ++line) text(x, y + line * 10 * px, t.c_str(), px);
        }
    }

    // The picture as the window shows it, read back from the renderer and sampled at the
    // centre of each picture pixel.
    void writeWindowShot(const std::string& path) {
        draw();
        std::vector<uint32_t> pixels(size_t(screenW_) * size_t(screenH_));
        // Limited to the picture, so the panel is not read.
        SDL_Rect screen{0, 0, screenW_, screenH_};
        if (SDL_RenderReadPixels(renderer_, &screen, SDL_PIXELFORMAT_ARGB8888, pixels.data(), screenW_ * 4) != 0)
            throw std::runtime_error(std::string("cannot read the window back: ") + SDL_GetError());
        if (tv_) {  // the television's picture as the window shows it
            sim::writeRgbPng(path, screenW_, screenH_, pixels.data());
            return;
        }
        sim::Frame shot;
        for (int y = 0; y < sim::kScreenH; ++y)
            for (int x = 0; x < sim::kScreenW; ++x) {
                // The added half aims at the middle of a picture pixel. At scale 3, x = 0 gives
                // 0.5 x 800 / 256 = 1.56, so column 1, and x = 255 gives 798, still inside the
                // 800.
                int wx = int((x + 0.5) * screenW_ / sim::kScreenW), wy = int((y + 0.5) * screenH_ / sim::kScreenH);
                uint32_t p = pixels[size_t(wy) * size_t(screenW_) + size_t(wx)];
                // Smoothing can leave greys, so green above 127 counts as white. Pixels are packed
                // eight to a byte, leftmost in the top bit: x = 10 in the first row sets 0x20 in
                // byte 1.
                if (((p >> 8) & 0xFFu) > 127) shot.bits[size_t(y * sim::kScreenW + x) / 8] |= uint8_t(0x80 >> (x & 7));
            }
        sim::writePng(path, shot);
    }

    void writeWindowCapture(const std::string& path) {
        draw();
        // The full window including the panel, in the colours shown.
        int w = screenW_ + panelW_, h = screenH_;
        std::vector<uint32_t> pixels(size_t(w) * size_t(h));
        if (SDL_RenderReadPixels(renderer_, nullptr, SDL_PIXELFORMAT_ARGB8888, pixels.data(), w * 4) != 0)
            throw std::runtime_error(std::string("cannot read the window back: ") + SDL_GetError());
        sim::writeRgbPng(path, w, h, pixels.data());
    }

    AudioSource audio_;
    // Copied from the session in setup(), where it fixes the texture's size, so it has to stay the
    // same for the rest of the run.
    bool tv_ = false;
    bool enabled_ = false, crisp_ = false, sdlUp_ = false, fresh_ = false, led_ = false, pressed_ = false;
    // The window-only option seen last, empty if there was none.
    std::string liveOnly_;
    int scale_ = 3, screenW_ = 0, screenH_ = 0, panelW_ = 0;
    double speed_ = 1.0;
    std::vector<ScriptedKey> script_;
    std::vector<WindowShot> shots_;
    // Set in setup() for a live run; pump() and the drawing rely on it.
    Session* session_ = nullptr;
    SDL_Window* window_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;
    SDL_Texture* texture_ = nullptr;
    // 0 means no sound, and is what makes pace() use the wall clock.
    SDL_AudioDeviceID device_ = 0;
    bool soundQueued_ = false;
    // Counts the pumps that found the sound queue empty after sound had started; reported at
    // shutdown.
    uint64_t ranDry_ = 0;
    sim::Frame frame_;
    // Paired with simStart_: pace() measures both clocks from here, and moves this one forward
    // when a lag is written off.
    Clock::time_point wallStart_;
    sim::Cycle simStart_ = 0;
};

}  // namespace

std::unique_ptr<Extension> liveExtension(AudioSource audio) { return std::make_unique<Live>(std::move(audio)); }

}  // namespace runner
