// Pictures of decoded frames: PNG (libpng) and animated GIF (giflib), lit pixels white.
#pragma once
#include <memory>
#include <string>

#include "display.h"

namespace sim {

// Writes the frame as a 256 x 200 greyscale PNG at `scale` pixels per pixel; throws on failure.
void writePng(const std::string& path, const Frame& frame, int scale = 1);

// Writes w x h grey levels (0 black .. 255 white) as a greyscale PNG; throws on failure.
void writeGreyPng(const std::string& path, int w, int h, const uint8_t* grey);

// Writes w x h pixels of 0xAARRGGBB as an RGB PNG; throws on failure.
void writeRgbPng(const std::string& path, int w, int h, const uint32_t* argb);

class GifWriter {
public:
    explicit GifWriter(const std::string& path);  // throws when the file cannot be made
    // A GIF of w x h pictures in 16 grey levels (addGrey).
    GifWriter(const std::string& path, int w, int h);
    ~GifWriter();
    void add(const Frame& frame, int delayCentiseconds);
    void addGrey(const uint8_t* grey, int delayCentiseconds);  // w x h levels 0..255
    void close();                                              // throws when the file cannot be completed
    int frames() const { return frames_; }

private:
    GifWriter(const std::string& path, int w, int h, int colours);
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int w_ = kScreenW, h_ = kScreenH;
    int frames_ = 0;
};

}  // namespace sim
