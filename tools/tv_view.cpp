/*
 * Builds a grey television picture from the display's lines. line() paints each into building_,
 * and frame() publishes that picture and starts a blank one, so pictures already handed out stay
 * unchanged.
 */
#include "tv_view.h"

#include <algorithm>
#include <cmath>

namespace runner {

TvView::TvView(sim::Display& display) {
    // The callback holds `this`, so the view must stay in place while the display sends lines.
    display.onLine = [this](int index, sim::Cycle start, const std::vector<sim::PixelWord>& words) {
        line(index, start, words);
    };
}

void TvView::frame(const sim::Frame& f) {
    building_->end = f.end;
    latest_ = building_;
    building_ = std::make_shared<TvPicture>();
}

// Each lit bit covers its time on the line; a picture cell takes the share of it covered.
void TvView::line(int index, sim::Cycle start, const std::vector<sim::PixelWord>& words) {
    const int row = index - kTvFirstLine;
    if (row < 0 || row >= kTvLines) return;
    const double cellsPerCycle = kTvW / (kTvLineUs * 1e-6 * sim::kSysClock);
    const double origin = kTvLineStartUs * 1e-6 * sim::kSysClock;
    std::fill(cover_.begin(), cover_.end(), 0.0f);
    bool any = false;
    for (const sim::PixelWord& w : words)
        for (int b = 0; b < w.bits; ++b) {
            // Bits are sent highest first.
            if (!((w.value >> (w.bits - 1 - b)) & 1u)) continue;
            double x0 = (double(w.at + sim::Cycle(b) * w.bit - start) - origin) * cellsPerCycle;
            double x1 = x0 + double(w.bit) * cellsPerCycle;
            for (int x = std::max(0, int(std::floor(x0))); x < std::min(kTvW, int(std::ceil(x1))); ++x) {
                // A bit from 2.25 to 3.5 adds 0.75 to cell 2 and 0.5 to cell 3.
                cover_[size_t(x)] += float(std::min(x1, x + 1.0) - std::max(x0, double(x)));
                any = true;
            }
        }
    if (!any) return;
    // Line row 5 fills picture rows 10 and 11.
    uint8_t* out = &building_->grey[size_t(2 * row) * kTvW];
    for (int x = 0; x < kTvW; ++x) out[x] = uint8_t(std::lround(std::min(1.0f, cover_[size_t(x)]) * 255.0f));
    std::copy_n(out, kTvW, out + kTvW);
}

}  // namespace runner
