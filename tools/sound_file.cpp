/*
 * Streams stereo sound to disk through libsndfile. The extension picks the container and with it
 * the frame limit at which write() stops; close() completes the file and reports errors, which the
 * destructor ignores.
 */
#include "sound_file.h"

#include <sndfile.h>

#include <stdexcept>

namespace runner {

namespace {
bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
int formatOf(const std::string& name) {
    if (endsWith(name, ".w64")) return SF_FORMAT_W64;
    if (endsWith(name, ".rf64")) return SF_FORMAT_RF64;
    return SF_FORMAT_WAV;
}
}  // namespace

// A stereo 16-bit frame takes 4 bytes, so a WAV holds 1073741812 frames.
uint64_t SoundFile::capacity(const std::string& name) {
    // A RIFF chunk's length is 32 bits; the header takes 44 of them.
    return formatOf(name) == SF_FORMAT_WAV ? (UINT32_MAX - 44) / 4 : UINT64_MAX;
}

// `path` is what gets opened; `name` decides the format and appears in errors, so the two may
// differ.
SoundFile::SoundFile(const std::string& path, const std::string& name, int rate)
    : path_(name), capacity_(capacity(name)) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = formatOf(name) | SF_FORMAT_PCM_16;
    file_ = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file_) throw std::runtime_error("cannot write " + name + ": " + sf_strerror(nullptr));
}

SoundFile::~SoundFile() {
    if (file_) sf_close(file_);
}

bool SoundFile::write(const int16_t* frames, size_t n) {
    // frames_ never exceeds capacity_, so the subtraction cannot wrap.
    if (frames_ + n > capacity_) n = size_t(capacity_ - frames_);
    if (n && sf_writef_short(file_, frames, sf_count_t(n)) != sf_count_t(n))
        throw std::runtime_error("cannot write " + path_ + ": " + sf_strerror(file_));
    frames_ += n;
    return frames_ < capacity_;
}

void SoundFile::close() {
    if (!file_) return;
    int rc = sf_close(file_);
    // Cleared before the throw, so the destructor does not close it twice.
    file_ = nullptr;
    if (rc != 0) throw std::runtime_error("cannot write " + path_ + ": " + sf_error_number(rc));
}

}  // namespace runner
