/*
 * Encodes pictures as PNG files or as one animated GIF. The PNG functions each hand a lambda to a
 * shared row writer, which asks it for one pixel at a time, so scaling and channel unpacking
 * happen while rows are written. A GIF grows over several calls: the constructor writes the screen
 * header, colour map and loop extension, add() and addGrey() append a picture each, and close()
 * completes the file and reports failure by throwing. Without close(), the destructor completes it
 * silently.
 */
#include "images.h"

#include <gif_lib.h>
#include <png.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

namespace sim {

namespace {
// Rows of 8-bit samples (`channels` per pixel) from `pixel(x, y, out)`.
template <typename Pixel>
void writeRows(const std::string& path, int w, int h, int channels, Pixel pixel) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // png and info are tested first because setjmp needs png's jump buffer. With no error handler
    // given above, libpng signals a failure by a longjmp back to this point.
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        throw std::runtime_error("cannot encode " + path);
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), 8, channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<png_byte> row(static_cast<size_t>(w * channels));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) pixel(x, y, &row[size_t(x * channels)]);
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Buffered data may only reach the disk here, so a full disk can first show up as a failed
    // fclose.
    if (std::fclose(f) != 0) throw std::runtime_error("cannot write " + path);
}
}  // namespace

void writePng(const std::string& path, const Frame& frame, int scale) {
    // Also keeps the divisions by scale below from dividing by zero.
    if (scale < 1) scale = 1;
    // Integer division repeats each frame pixel scale times both ways: at scale 3, output columns
    // 0 to 2 all read frame column 0.
    writeRows(path, kScreenW * scale, kScreenH * scale, 1,
              [&](int x, int y, png_byte* out) { *out = frame.pixel(x / scale, y / scale) ? 255 : 0; });
}

void writeGreyPng(const std::string& path, int w, int h, const uint8_t* grey) {
    writeRows(path, w, h, 1, [&](int x, int y, png_byte* out) { *out = grey[size_t(y) * size_t(w) + size_t(x)]; });
}

void writeRgbPng(const std::string& path, int w, int h, const uint32_t* argb) {
    writeRows(path, w, h, 3, [&](int x, int y, png_byte* out) {
        // The top byte, alpha, is dropped: 0xFF102030 gives the samples 0x10, 0x20, 0x30.
        uint32_t p = argb[size_t(y) * size_t(w) + size_t(x)];
        out[0] = png_byte(p >> 16);
        out[1] = png_byte(p >> 8);
        out[2] = png_byte(p);
    });
}

struct GifWriter::Impl {
    GifFileType* gif = nullptr;
    std::string path;
};

GifWriter::GifWriter(const std::string& path) : GifWriter(path, kScreenW, kScreenH, 2) {}

GifWriter::GifWriter(const std::string& path, int w, int h) : GifWriter(path, w, h, 16) {}

GifWriter::GifWriter(const std::string& path, int w, int h, int colours)
    : impl_(std::make_unique<Impl>()), w_(w), h_(h) {
    int err = 0;
    impl_->path = path;
    // Opened here rather than by giflib, which would make the file readable by its owner only.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) throw std::runtime_error("cannot write " + path);
    impl_->gif = EGifOpenFileHandle(fd, &err);
    if (!impl_->gif) {
        ::close(fd);
        throw std::runtime_error("cannot write " + path + ": " + GifErrorString(err));
    }
    // Black to white in equal steps: 2 for the crisp picture, 16 for grey levels.
    std::vector<GifColorType> colors(static_cast<size_t>(colours));
    for (int i = 0; i < colours; ++i) {
        // With 16 colours index i becomes grey 17 * i; with 2 the levels are 0 and 255.
        GifByteType v = GifByteType(i * 255 / (colours - 1));
        colors[size_t(i)] = {v, v, v};
    }
    ColorMapObject* map = GifMakeMapObject(colours, colors.data());
    EGifSetGifVersion(impl_->gif, true);
    if (EGifPutScreenDesc(impl_->gif, w_, h_, colours == 2 ? 1 : 4, 0, map) == GIF_ERROR) {
        GifFreeMapObject(map);
        throw std::runtime_error("cannot write " + path);
    }
    // giflib keeps its own copy of the map in the screen descriptor, so this one can go.
    GifFreeMapObject(map);
    // Loop for ever.
    unsigned char loop[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
    unsigned char sub[] = {1, 0, 0};
    EGifPutExtensionLeader(impl_->gif, APPLICATION_EXT_FUNC_CODE);
    EGifPutExtensionBlock(impl_->gif, sizeof loop, loop);
    EGifPutExtensionBlock(impl_->gif, sizeof sub, sub);
    EGifPutExtensionTrailer(impl_->gif);
}

GifWriter::~GifWriter() {
    if (impl_->gif) {
        int err = 0;
        EGifCloseFile(impl_->gif, &err);
    }
}

namespace {
// One picture of w x h, its pixels' colour indices from `pixel(x, y)`, shown for `delay`
// hundredths of a second.
template <class Pixel>
void putPicture(GifFileType* gif, const std::string& path, int w, int h, int delay, Pixel pixel) {
    GraphicsControlBlock gcb{};
    gcb.DelayTime = delay;
    // The zeroed block would otherwise name index 0, black, as transparent.
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    GifByteType ext[4];
    size_t n = EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, int(n), ext);
    // The null map makes the picture use the file's global colours.
    if (EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr) == GIF_ERROR)
        throw std::runtime_error("cannot write " + path);
    std::vector<GifPixelType> row(static_cast<size_t>(w));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) row[size_t(x)] = pixel(x, y);
        if (EGifPutLine(gif, row.data(), w) == GIF_ERROR) throw std::runtime_error("cannot write " + path);
    }
}
}  // namespace

void GifWriter::add(const Frame& frame, int delay) {
    putPicture(impl_->gif, impl_->path, kScreenW, kScreenH, delay,
               [&](int x, int y) { return GifPixelType(frame.pixel(x, y) ? 1 : 0); });
    frames_++;
}

void GifWriter::addGrey(const uint8_t* grey, int delay) {
    putPicture(impl_->gif, impl_->path, w_, h_, delay, [&](int x, int y) {
        // Adding 8 rounds to the nearest multiple of 17: 8 gives index 0, 9 gives 1, and 255 gives
        // 15, the last.
        return GifPixelType((grey[size_t(y) * size_t(w_) + size_t(x)] + 8) / 17);  // 16 levels
    });
    frames_++;
}

void GifWriter::close() {
    if (!impl_->gif) return;
    int err = 0;
    int rc = EGifCloseFile(impl_->gif, &err);
    // Cleared before the throw, so neither the destructor nor a second close() closes the handle
    // again.
    impl_->gif = nullptr;
    if (rc == GIF_ERROR) throw std::runtime_error("cannot write " + impl_->path + ": " + GifErrorString(err));
}

}  // namespace sim
