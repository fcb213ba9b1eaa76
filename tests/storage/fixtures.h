// Test fixtures for the storage code: card images made by the standard tools (sfdisk,
// mkfs.fat, mtools, fsck.fat) in a temporary folder, crafted images in memory for exact
// layouts and damaged volumes, and the board with a card in its socket.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "sdcard.h"

namespace storage {

using Bytes = std::vector<uint8_t>;

// A folder under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs a shell command; returns its exit status, its output (stdout and stderr) in `out`.
int sh(const std::string& command, std::string* out = nullptr);
std::string quote(const std::string& s);

Bytes pattern(size_t n, uint32_t seed);  // reproducible bytes
Bytes readFile(const std::string& path);
void writeFile(const std::string& path, const Bytes& data);

// ---- images made by the standard tools -------------------------------------------------
struct Layout {
    int megabytes = 16;
    int sectorsPerCluster = 4;
    int fats = 2;
    int rootEntries = 512;  // FAT16 only
    int fat = 16;           // 16, or 32 (in a partition of type 0x0C)
};
constexpr uint32_t kPartitionStart = 2048;
// An MBR with one partition from sector 2048 (sfdisk), formatted FAT16 in a type 0x06
// partition or FAT32 in a type 0x0C one (mkfs.fat); sparse.
std::string makeImage(const TempDir& dir, const std::string& name, const Layout& layout);
// Runs an mtools command on the image's partition: mtools(img, "mcopy", "a.txt ::A.TXT").
int mtools(const std::string& image, const std::string& tool, const std::string& args, std::string* out = nullptr);
// fsck.fat -n on the partition; true when it has nothing to say.
bool fsckClean(const std::string& image, std::string* report);
// The cluster numbers of a file, as mshowfat lists them.
std::vector<unsigned> clustersOf(const std::string& image, const std::string& name);

// ---- crafted images ----------------------------------------------------------------------
struct Geometry {
    uint32_t start = 1;       // partition start
    uint32_t sectors = 8192;  // partition size
    uint8_t spc = 1;
    uint16_t reserved = 1;
    uint8_t fats = 2;
    uint16_t fatSectors = 32;
    uint16_t rootEntries = 512;
    uint8_t type = 0x06;
    uint32_t volumeSectors = 0;  // the boot sector's volume size: 0 for the partition's
    uint32_t fat() const { return start + reserved; }
    uint32_t root() const { return fat() + uint32_t(fatSectors) * fats; }
    uint32_t data() const { return root() + (rootEntries + 15u) / 16; }
    uint32_t sectorOf(unsigned cluster, unsigned s = 0) const { return data() + (cluster - 2) * spc + s; }
};

// A FAT16 volume written byte by byte into a sparse memory card.
class Crafted {
public:
    explicit Crafted(const Geometry& g);
    const Geometry& g() const { return g_; }
    sim::MemoryMedium& medium() { return *m_; }
    std::unique_ptr<sim::Medium> take();  // for the card; the builder still writes into it

    void put(uint64_t sector, size_t offset, const Bytes& b);
    Bytes sector(uint64_t sector);
    void fat(unsigned cluster, uint16_t value);  // in every copy
    uint16_t fatEntry(unsigned cluster, int copy = 0);
    // A root directory entry; name11 is the directory form ("SONG    WAV").
    void entry(unsigned index, const std::string& name11, uint8_t attr = 0x20, uint16_t cluster = 0, uint32_t size = 0);
    Bytes entryBytes(unsigned index);
    // A file in the clusters given (linked in that order), its entry at `index`.
    void file(unsigned index, const std::string& name11, const Bytes& data, const std::vector<unsigned>& clusters);

private:
    Geometry g_;
    std::unique_ptr<sim::MemoryMedium> owned_;
    sim::MemoryMedium* m_;
};

// ---- the board ---------------------------------------------------------------------------
// The board with a card in its socket from the start, powered on, the board started
// (36 MHz bus) and the storage module's globals as after reset.
struct Rig {
    explicit Rig(std::unique_ptr<sim::Medium> medium, bool start = true);
    explicit Rig(const std::string& imagePath);
    void start();
    sim::Board board;
    std::unique_ptr<sim::SdCard> card;
};

// Every byte on SPI2 while the tap is alive.
struct Tap {
    struct Byte {
        uint8_t mosi, miso;
        bool selected;  // RF0 low
        sim::Cycle at;
        sim::Cycle bitCycles;
    };
    Tap();
    std::vector<Byte> bytes;
    size_t since = 0;  // a mark for the tests
    sim::Connection connection;
};

}  // namespace storage
