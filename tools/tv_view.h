// The picture as a 4:3 television shows it. A set shows 52.6 us of each line, from 9.4 us
// after the leading edge of its sync pulse, and about 240 lines of a frame, from the 19th
// line after the start of vertical sync. The lit pixels of the signal are placed by their
// time on the line, whatever part of the line they are sent in, so the 9 MHz pixels come out
// about 0.68 as wide as they are tall, and the 256 of a row fill 54 % of the width, left of
// centre.
#pragma once
#include <memory>
#include <vector>

#include "display.h"

namespace runner {

constexpr int kTvW = 640, kTvH = 480;  // 2 rows per line
constexpr double kTvLineStartUs = 9.4, kTvLineUs = 52.6;
constexpr int kTvFirstLine = 19, kTvLines = kTvH / 2;

// Grey levels (0..255: how much of each picture cell the lit signal covers), row-major.
struct TvPicture {
    sim::Cycle end = 0;
    std::vector<uint8_t> grey = std::vector<uint8_t>(size_t(kTvW) * kTvH);
};

class TvView {
public:
    // Takes the display's lines; `latest` follows its frames.
    explicit TvView(sim::Display& display);
    // The picture of the display's last complete frame (null before the first one).
    std::shared_ptr<const TvPicture> latest() const { return latest_; }
    // Called by the runner with each complete frame, after the display's own decoding.
    void frame(const sim::Frame& f);

private:
    void line(int index, sim::Cycle start, const std::vector<sim::PixelWord>& words);
    std::shared_ptr<TvPicture> building_ = std::make_shared<TvPicture>();
    std::shared_ptr<const TvPicture> latest_;
    std::vector<float> cover_ = std::vector<float>(kTvW);
};

}  // namespace runner
