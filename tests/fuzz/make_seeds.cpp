// Writes the fuzz targets' seed corpus (card_input.h's format): crafted FAT16 cards, a good
// one and the ways a card's partition table, boot sector, FAT and root directory go wrong,
// and the raw images given (made by mkfs.fat and mtools in run.sh), each as NAME.card.
// usage: make_seeds DIR [RAW.img ...]
#include "card_input.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

struct Img {
    std::vector<uint8_t> b;
    uint32_t start = 1, psize = 0;
    uint8_t type = 0x06, spc = 1, fats = 2;
    uint16_t reserved = 1, fatSectors = 17, rootEntries = 16;

    // The fewest clusters FAT16 allows, and a few more.
    explicit Img(uint8_t sectorsPerCluster = 1, unsigned clusters = 4100) : spc(sectorsPerCluster) {
        fatSectors = uint16_t((clusters + 2 + 255) / 256);
        b.assign((1 + 1 + 2 * size_t(fatSectors) + 1 + size_t(clusters) * spc) * 512, 0);
        psize = uint32_t(b.size() / 512 - start);
        layout();
    }
    void u8(size_t at, uint8_t v) {
        if (at < b.size()) b[at] = v;
    }
    void u16(size_t at, unsigned v) { u8(at, uint8_t(v)), u8(at + 1, uint8_t(v >> 8)); }
    void u32(size_t at, uint32_t v) { u16(at, v & 0xFFFF), u16(at + 2, v >> 16); }
    uint32_t fat() const { return start + reserved; }
    uint32_t root() const { return fat() + uint32_t(fatSectors) * fats; }
    uint32_t data() const { return root() + (rootEntries + 15u) / 16; }
    void layout() {  // MBR and boot sector from the fields
        u8(0x1C2, type);
        u32(0x1C6, start);
        u32(0x1CA, psize);
        u16(0x1FE, 0xAA55);
        size_t bs = size_t(start) * 512;
        u8(bs, 0xEB), u8(bs + 1, 0x3C), u8(bs + 2, 0x90);
        std::memcpy(&b[bs + 3], "QUORRELA", 8);
        u16(bs + 0x0B, 512);
        u8(bs + 0x0D, spc);
        u16(bs + 0x0E, reserved);
        u8(bs + 0x10, fats);
        u16(bs + 0x11, rootEntries);
        u8(bs + 0x15, 0xF8);
        u16(bs + 0x16, fatSectors);
        u32(bs + 0x20, psize);
        std::memcpy(&b[bs + 0x36], "FAT16   ", 8);
        u16(bs + 0x1FE, 0xAA55);
        link(0, 0xFFF8);
        link(1, 0xFFFF);
    }
    void link(unsigned cluster, unsigned v) {
        for (unsigned c = 0; c < fats; ++c) u16((fat() + c * fatSectors) * 512 + cluster * 2, v);
    }
    void entry(unsigned i, const char* name11, uint8_t attr, unsigned cluster, uint32_t size) {
        size_t at = root() * 512 + i * 32;
        for (int k = 0; k < 11; ++k) u8(at + k, uint8_t(name11[k]));
        u8(at + 11, attr);
        u16(at + 22, 0x6000), u16(at + 24, 0x378A);
        u16(at + 26, cluster);
        u32(at + 28, size);
    }
    // A file in the clusters given, its bytes a simple pattern.
    void file(unsigned i, const char* name11, uint32_t size, std::vector<unsigned> clusters) {
        for (size_t k = 0; k < clusters.size(); ++k) {
            link(clusters[k], k + 1 < clusters.size() ? clusters[k + 1] : 0xFFFF);
            size_t at = (data() + (clusters[k] - 2) * spc) * 512;
            for (size_t j = 0; j < size_t(spc) * 512 && k * spc * 512 + j < size; ++j) u8(at + j, uint8_t(k * 512 + j));
        }
        entry(i, name11, 0x20, clusters.empty() ? 0 : clusters[0], size);
    }
};

// The good card: a label, a long name, songs (one fragmented), a text, a hidden song, a
// directory, a deleted entry; clusters 6 to 10 free.
Img good(uint8_t spc = 1) {
    Img m(spc);
    m.entry(0, "QUORRELA   ", 0x08, 0, 0);
    m.entry(1, "A\0s\0o\0n\0g\0\0", 0x0F, 0, 0);
    m.file(2, "SONG1   WAV", 700 * spc, {2, 3});
    m.file(3, "README  TXT", 20, {4});
    m.file(4, "B       WAV", 100, {5});
    m.entry(5, "\xE5OLD    WAV", 0x20, 9, 300);
    m.entry(6, "HIDDEN  WAV", 0x22, 0, 0);
    m.entry(7, "MUSIC   WAV", 0x10, 0, 0);
    m.entry(8, "EMPTY   WAV", 0x20, 0, 0);
    return m;
}

struct Seed {
    const char* name;
    std::function<void(Img&)> damage;
    uint8_t spc = 1;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: make_seeds DIR [RAW.img ...]\n");
        return 2;
    }
    const size_t bs = 512;  // the boot sector, with the partition at sector 1
    const Seed seeds[] = {
        {"good", [](Img&) {}},
        {"good-4-sectors-per-cluster", [](Img&) {}, 4},
        {"mbr-signature-missing", [](Img& m) { m.u16(0x1FE, 0); }},
        {"mbr-signature-swapped", [](Img& m) { m.u16(0x1FE, 0x55AA); }},
        {"partition-fat32", [](Img& m) { m.u8(0x1C2, 0x0B); }},
        {"partition-empty", [](Img& m) { m.u8(0x1C2, 0x00); }},
        {"partition-past-the-card", [](Img& m) { m.u32(0x1C6, 5000); }},
        {"boot-signature-missing", [&](Img& m) { m.u16(bs + 0x1FE, 0); }},
        {"bpb-zero-sectors-per-cluster", [&](Img& m) { m.u8(bs + 0x0D, 0); }},
        {"bpb-zero-fats-and-fat-size", [&](Img& m) { m.u8(bs + 0x10, 0), m.u16(bs + 0x16, 0); }},
        {"bpb-zero-root-and-reserved", [&](Img& m) { m.u16(bs + 0x11, 0), m.u16(bs + 0x0E, 0); }},
        {"bpb-huge",
         [&](Img& m) {
             m.u8(bs + 0x0D, 255), m.u16(bs + 0x0E, 0xFFFF), m.u8(bs + 0x10, 255), m.u16(bs + 0x11, 0xFFFF);
             m.u16(bs + 0x16, 0xFFFF), m.u32(0x1CA, 0xFFFFFFFF);
         }},
        {"partition-start-wraps", [](Img& m) { m.u32(0x1C6, 0xFFFFFFF0u); }},
        {"root-17-entries", [&](Img& m) { m.u16(bs + 0x11, 17); }},
        {"chain-loops",
         [](Img& m) {
             m.link(3, 2);
             m.u32(m.root() * 512 + 2 * 32 + 28, 0x7FFFFFFF);
         }},
        {"chain-out-of-range",
         [](Img& m) {
             m.link(2, 0xFFF0), m.link(4, 0), m.link(5, 1);
             m.file(9, "C       WAV", 2000, {6, 7});
             m.link(7, 11);  // maxcls
         }},
        {"sizes-past-the-chain",
         [](Img& m) {
             m.u32(m.root() * 512 + 2 * 32 + 28, 100000);
             m.u32(m.root() * 512 + 4 * 32 + 28, 0x80000000u);
             m.entry(9, "NOCLUS  WAV", 0x20, 0, 500);
             m.entry(10, "FARCLUS WAV", 0x20, 0xFFFF, 500);
         }},
        {"root-full",
         [](Img& m) {
             m.entry(5, "FILLER  TXT", 0x20, 0, 0);  // the deleted entry too
             for (unsigned i = 9; i < 16; ++i) m.entry(i, "FILLER  TXT", 0x20, 0, 0);
         }},
        {"fat-full",
         [](Img& m) {
             for (unsigned c = 6; c < 4102; ++c) m.link(c, 0xFFFF);
         }},
        {"last-clusters",
         [](Img& m) {
             m.file(9, "LAST    WAV", 1000, {4100, 4101});
         }},
        {"name-e5-escaped", [](Img& m) { m.file(9, "\x05TUDE   WAV", 300, {6}); }},
        {"bpb-sector-size-4096", [&](Img& m) { m.u16(bs + 0x0B, 4096); }},
        {"bpb-three-sectors-per-cluster", [&](Img& m) { m.u8(bs + 0x0D, 3); }},
        {"bpb-fat-too-small", [&](Img& m) { m.u16(bs + 0x16, 16); }},
        {"bpb-volume-past-partition", [&](Img& m) { m.u32(bs + 0x20, m.psize + 1); }},
        {"wav-header",
         [](Img& m) {
             // A RIFF header with a second chunk before the data, in the first song.
             size_t at = (m.data() + 0) * 512;
             const char h[] =
                 "RIFF\x24\x08\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x40\x1f\0\0\x40\x1f\0\0\x01\0\x08\0"
                 "LIST\x04\0\0\0abcddata\x00\x08\0\0";
             for (size_t i = 0; i + 1 < sizeof h; ++i) m.u8(at + i, uint8_t(h[i]));
         }},
    };
    auto save = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
        std::string path = std::string(argv[1]) + "/" + name + ".card";
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
            std::perror(path.c_str());
            return false;
        }
        return true;
    };
    for (const Seed& s : seeds) {
        Img m = good(s.spc);
        s.damage(m);
        if (!save(s.name, encodeCardInput(m.b, m.b.size() / 512))) return 1;
    }
    Img small(1, 2000);  // FAT12's cluster count on a FAT16 layout
    if (!save("fat12", encodeCardInput(small.b, small.b.size() / 512))) return 1;
    Img g = good();
    if (!save("write-protected", encodeCardInput(g.b, g.b.size() / 512, true))) return 1;
    const uint32_t fat = g.fat(), root = g.root();
    if (!save("faults", encodeCardInput(g.b, g.b.size() / 512, false,
                                        {{false, 1, root}, {true, 0, fat}, {true, 2, g.data() + 6}})))
        return 1;
    for (int i = 2; i < argc; ++i) {  // raw images
        FILE* f = std::fopen(argv[i], "rb");
        if (!f) {
            std::perror(argv[i]);
            return 1;
        }
        std::vector<uint8_t> raw;
        for (int c; (c = std::fgetc(f)) != EOF;) raw.push_back(uint8_t(c));
        std::fclose(f);
        std::string name = argv[i];
        name = name.substr(name.find_last_of('/') + 1);
        name = name.substr(0, name.find('.'));
        if (!save(name, encodeCardInput(raw, raw.size() / 512))) return 1;
    }
    return 0;
}
