// Reads the text on a decoded picture: each of the 32 x 25 character cells (8 x 8 pixels)
// is matched against the firmware's font; a cell that matches no glyph reads '?'.
#pragma once
#include <string>
#include <vector>

#include "display.h"

namespace sim {

constexpr int kTextColumns = 32, kTextRows = 25;

// 25 lines of 32 characters.
std::vector<std::string> screenText(const Frame& frame);
// The lines joined with newlines (each line 32 characters).
std::string screenTextBlock(const Frame& frame);
// True when `text` appears on the screen, also across the end of a row (text that the
// firmware wrapped onto the next row).
bool screenShows(const Frame& frame, const std::string& text);

}  // namespace sim
