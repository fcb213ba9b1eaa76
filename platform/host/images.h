// Pictures of decoded frames: PNG (libpng) and animated GIF (giflib), lit pixels white.
#pragma once
#include <memory>
#include <string>

#include "display.h"

namespace sim {

// Writes the frame as a 256 x 200 greyscale PNG at `scale` pixels per pixel; throws on failure.
void writePng(const std::string& path, const Frame& frame, int scale = 1);

// Writes w x h pixels of 0xAARRGGBB as an RGB PNG; throws on failure.
void writeRgbPng(const std::string& path, int w, int h, const uint32_t* argb);

class GifWriter {
public:
    explicit GifWriter(const std::string& path);  // throws when the file cannot be made
    ~GifWriter();
    void add(const Frame& frame, int delayCentiseconds);
    void close();  // throws when the file cannot be completed
    int frames() const { return frames_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int frames_ = 0;
};

}  // namespace sim
