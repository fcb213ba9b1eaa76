// The board on the desktop: a window showing the decoded screen as a TV would, the board's
// indicator and buttons beside it, keys pressing the buttons, sound from the PWM outputs,
// all paced to real time.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "runner.h"

namespace runner {

// Where the live window gets its sound: fills up to `frames` stereo 16-bit frames at
// 48 kHz rendered since the last call, returns how many it wrote.
using AudioSource = std::function<size_t(int16_t* out, size_t frames)>;

// The options --live, --scale, --crisp, --speed, --key and the window shots; `audio` may be empty.
std::unique_ptr<Extension> liveExtension(AudioSource audio = {});

}  // namespace runner
