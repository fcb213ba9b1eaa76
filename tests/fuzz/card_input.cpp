// The fuzz input's card (see card_input.h).
#include "card_input.h"

#include <algorithm>

namespace {

uint32_t le32(const uint8_t* p) { return p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

}  // namespace

CardInput parseCardInput(const uint8_t* data, size_t size) {
    CardInput in;
    if (size < 5) return in;
    in.writeProtect = data[0] & 1;
    unsigned faults = (data[0] >> 1) & 7;
    in.sectors = le32(data + 1);
    size_t at = 5;
    for (unsigned i = 0; i < faults && at + 6 <= size; ++i, at += 6)
        in.faults.push_back({(data[at] & 1) != 0, data[at + 1], le32(data + at + 2)});
    uint64_t end = 0;
    while (at + 6 <= size) {
        CardInput::Run r;
        r.sector = le32(data + at);
        size_t n = data[at + 4] | size_t(data[at + 5]) << 8;
        at += 6;
        if (n > size - at) n = size - at;
        r.bytes.assign(data + at, data + at + n);
        at += n;
        end = std::max<uint64_t>(end, r.sector + (n + 511) / 512);
        in.runs.push_back(std::move(r));
    }
    if (in.sectors == 0) in.sectors = end;
    return in;
}

std::vector<uint8_t> encodeCardInput(const std::vector<uint8_t>& image, uint64_t sectors, bool writeProtect,
                                     const std::vector<CardInput::Fault>& faults) {
    std::vector<uint8_t> out;
    out.push_back(uint8_t((writeProtect ? 1 : 0) | (faults.size() & 7) << 1));
    put32(out, uint32_t(sectors));
    for (const CardInput::Fault& f : faults) {
        out.push_back(f.write ? 1 : 0);
        out.push_back(f.after);
        put32(out, f.sector);
    }
    // Runs of sectors that hold anything, without the zeros at their end.
    const size_t n = image.size() / 512;
    auto used = [&](size_t s) {
        for (size_t i = 0; i < 512; ++i)
            if (image[s * 512 + i]) return true;
        return false;
    };
    for (size_t s = 0; s < n;) {
        if (!used(s)) {
            ++s;
            continue;
        }
        size_t e = s;
        while (e < n && e - s < 127 && used(e)) ++e;
        size_t len = (e - s) * 512;
        while (len > 0 && image[s * 512 + len - 1] == 0) --len;
        put32(out, uint32_t(s));
        out.push_back(uint8_t(len)), out.push_back(uint8_t(len >> 8));
        out.insert(out.end(), image.begin() + long(s * 512), image.begin() + long(s * 512 + len));
        s = e;
    }
    return out;
}
