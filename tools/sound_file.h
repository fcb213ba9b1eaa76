// A 16-bit stereo sound file written as the run goes (libsndfile), so that a long run does
// not hold its sound in memory. FILE.wav is a plain RIFF WAVE file, which holds 4 GB (6 h 12
// min at 48 kHz); FILE.w64 (Sony Wave64) and FILE.rf64 (RF64) hold more.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct sf_private_tag;

namespace runner {

class SoundFile {
public:
    // Frames a file of this name can hold at all (WAV: 4 GB), by its extension.
    static uint64_t capacity(const std::string& name);
    // Opens `path` for 48 kHz 16-bit stereo in the format `name` asks for; throws on failure.
    SoundFile(const std::string& path, const std::string& name, int rate);
    ~SoundFile();
    SoundFile(const SoundFile&) = delete;
    SoundFile& operator=(const SoundFile&) = delete;
    // Appends interleaved frames; false once the file is full (the rest is dropped).
    bool write(const int16_t* frames, size_t n);
    void close();  // completes the header; throws when the file cannot be completed
    uint64_t frames() const { return frames_; }

private:
    sf_private_tag* file_ = nullptr;
    std::string path_;
    uint64_t frames_ = 0, capacity_;
};

}  // namespace runner
