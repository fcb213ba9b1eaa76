/*
 * Builds FAT volumes for storage tests in two ways: real disk images partitioned and formatted by
 * sfdisk and mkfs.fat, and in-memory FAT16 media whose structures are written byte by byte. The
 * tool route runs through sh(), with mtools and fsck.fat reading back what a volume holds. A
 * crafted medium is filled first and then handed over with take(). Rig puts either kind behind a
 * simulated card and boots the board on it, while Tap records the SPI2 traffic.
 */
#include "fixtures.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>

#include "Brevon.h"
#include "fileio.h"
#include "process.h"

namespace storage {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/quorrela-storage-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable buffer with its own terminating
    // NUL.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() { sh("rm -rf " + quote(path_)); }

// Inside single quotes the shell treats nothing as special, so only the quote itself needs care:
// close, add an escaped quote, reopen. For example, it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

int sh(const std::string& command, std::string* out) {
    std::string full = "PATH=\"$PATH:/usr/sbin:/sbin\"; " + command + " 2>&1";
    testsupport::Ran r = testsupport::run(full);
    if (out) *out = r.out;
    // A negative status from run() becomes 128, so callers that test for 0 see a failure.
    return r.status < 0 ? 128 : r.status;
}

Bytes pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    // The + 1 gives seed 0 a nonzero start; xorshift never leaves a zero state and would yield
    // only zeros. For one seed, a shorter pattern is a prefix of a longer one.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b[i] = uint8_t(x >> 24);
    }
    return b;
}

Bytes readFile(const std::string& path) {
    // Opening at the end makes tellg() return the file size.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error("cannot read " + path);
    Bytes b(size_t(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(b.data()), std::streamsize(b.size()));
    return b;
}

void writeFile(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    // Flushing before the test brings out errors on bytes still held in the stream's buffer.
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

// ---- standard tools --------------------------------------------------------------------
std::string makeImage(const TempDir& dir, const std::string& name, const Layout& l) {
    std::string img = dir / name, out;
    uint64_t sectors = uint64_t(l.megabytes) * 2048;
    // The partition has no size given, so it runs to the end of the image. mkfs.fat takes --offset
    // in sectors but the volume length in 1024-byte blocks, hence the division by 2. FAT32 has no
    // fixed root directory, so -r is left out there.
    std::string cmd = "truncate -s " + std::to_string(sectors * 512) + " " + quote(img) +
                      " && printf 'label: dos\\nstart=" + std::to_string(kPartitionStart) +
                      (l.fat == 32 ? ", type=c" : ", type=6") + "\\n' | sfdisk --quiet " + quote(img) +
                      " && mkfs.fat -F " + std::to_string(l.fat) + " -s " + std::to_string(l.sectorsPerCluster) +
                      " -f " + std::to_string(l.fats) +
                      (l.fat == 32 ? std::string() : " -r " + std::to_string(l.rootEntries)) + " -h " +
                      std::to_string(kPartitionStart) + " --offset=" + std::to_string(kPartitionStart) + " " +
                      quote(img) + " " + std::to_string((sectors - kPartitionStart) / 2);
    if (sh(cmd, &out) != 0) throw std::runtime_error("making the image failed:\n" + out);
    return img;
}

// The @@ suffix gives mtools the partition's byte offset in the image. args goes to the shell as
// it stands, so callers quote their own paths.
int mtools(const std::string& image, const std::string& tool, const std::string& args, std::string* out) {
    return sh("MTOOLS_SKIP_CHECK=1 " + tool + " -i " + quote(image + "@@" + std::to_string(kPartitionStart * 512)) +
                  " " + args,
              out);
}

bool fsckClean(const std::string& image, std::string* report) {
    std::string part = image + ".partition", out;
    // Sparse, so that a large card's copy costs what it holds.
    sh("dd if=" + quote(image) + " of=" + quote(part) +
       " bs=1M iflag=skip_bytes skip=" + std::to_string(kPartitionStart * 512) + " conv=sparse status=none");
    // -n keeps fsck.fat from repairing anything, and it works on the extracted partition, not on
    // the image.
    int rc = sh("fsck.fat -n " + quote(part), &out);
    sh("rm -f " + quote(part));
    if (report) *report = out;
    // Clean: status 0 and nothing but the version line and the summary.
    size_t lines = 0;
    for (char c : out) lines += c == '\n';
    return rc == 0 && lines == 2;
}

std::vector<unsigned> clustersOf(const std::string& image, const std::string& name) {
    std::string out;
    if (mtools(image, "mshowfat", "::" + name, &out) != 0) throw std::runtime_error("mshowfat failed: " + out);
    std::vector<unsigned> cs;
    std::regex run("<(\\d+)(?:-(\\d+))?>");
    // Runs are expanded in the order printed: "<5-7> <12>" gives 5, 6, 7, 12.
    for (auto it = std::sregex_iterator(out.begin(), out.end(), run); it != std::sregex_iterator(); ++it) {
        unsigned a = unsigned(std::stoul((*it)[1])), b = (*it)[2].matched ? unsigned(std::stoul((*it)[2])) : a;
        for (unsigned c = a; c <= b; ++c) cs.push_back(c);
    }
    return cs;
}

// ---- crafted images ----------------------------------------------------------------------
Crafted::Crafted(const Geometry& g) : g_(g) {
    owned_ = std::make_unique<sim::MemoryMedium>((uint64_t(g.start) + g.sectors) * 512);
    m_ = owned_.get();
    Bytes mbr(512, 0);
    // First partition entry: type at 0x1C2, then start and length in sectors, both little-endian.
    // The CHS fields stay zero.
    mbr[0x1BE] = 0x00;
    mbr[0x1C2] = g.type;
    for (int i = 0; i < 4; ++i) {
        mbr[0x1C6 + i] = uint8_t(g.start >> (8 * i));
        mbr[0x1CA + i] = uint8_t(g.sectors >> (8 * i));
    }
    mbr[0x1FE] = 0x55, mbr[0x1FF] = 0xAA;
    put(0, 0, mbr);
    Bytes bs(512, 0);
    bs[0] = 0xEB, bs[1] = 0x3C, bs[2] = 0x90;
    std::memcpy(&bs[3], "QUORRELA", 8);
    bs[0x0B] = 0x00, bs[0x0C] = 0x02;  // 512 bytes per sector
    bs[0x0D] = g.spc;
    bs[0x0E] = uint8_t(g.reserved), bs[0x0F] = uint8_t(g.reserved >> 8);
    bs[0x10] = g.fats;
    bs[0x11] = uint8_t(g.rootEntries), bs[0x12] = uint8_t(g.rootEntries >> 8);
    bs[0x15] = 0xF8;
    bs[0x16] = uint8_t(g.fatSectors), bs[0x17] = uint8_t(g.fatSectors >> 8);
    // A nonzero volumeSectors lets the boot sector claim a size other than the partition table's.
    // The 16-bit total at 0x13 stays 0, which sends readers to this 32-bit field.
    uint32_t volume = g.volumeSectors ? g.volumeSectors : g.sectors;
    for (int i = 0; i < 4; ++i) bs[0x20 + i] = uint8_t(volume >> (8 * i));
    std::memcpy(&bs[0x36], "FAT16   ", 8);
    bs[0x1FE] = 0x55, bs[0x1FF] = 0xAA;
    put(g.start, 0, bs);
    if (g.fatSectors) {
        fat(0, 0xFFF8);  // media byte, and the end marker in entry 1
        fat(1, 0xFFFF);
    }
}

// m_ keeps pointing at the medium, so put() and sector() still work afterwards for as long as the
// new owner keeps it alive.
std::unique_ptr<sim::Medium> Crafted::take() { return std::move(owned_); }

// Sectors count from the start of the card, not of the partition.
void Crafted::put(uint64_t sector, size_t offset, const Bytes& b) {
    m_->write(sector * 512 + offset, b.data(), b.size());
}

Bytes Crafted::sector(uint64_t s) {
    Bytes b(512);
    m_->read(s * 512, b.data(), 512);
    return b;
}

// Writes every FAT copy alike. A sector holds 256 two-byte entries, so cluster 300 is in the FAT's
// second sector at byte 88.
void Crafted::fat(unsigned cluster, uint16_t value) {
    for (unsigned c = 0; c < g_.fats; ++c)
        put(g_.fat() + uint64_t(c) * g_.fatSectors + cluster / 256, (cluster % 256) * 2,
            {uint8_t(value), uint8_t(value >> 8)});
}

// Reads one copy, counted from 0, so the copies can be compared.
uint16_t Crafted::fatEntry(unsigned cluster, int copy) {
    Bytes s = sector(g_.fat() + uint64_t(copy) * g_.fatSectors + cluster / 256);
    return uint16_t(s[(cluster % 256) * 2] | s[(cluster % 256) * 2 + 1] << 8);
}

void Crafted::entry(unsigned index, const std::string& name11, uint8_t attr, uint16_t cluster, uint32_t size) {
    Bytes e(32, 0);
    // The name is the raw 11-byte form without a dot, padded with spaces and cut if longer.
    for (size_t i = 0; i < 11; ++i) e[i] = i < name11.size() ? uint8_t(name11[i]) : ' ';
    e[11] = attr;
    e[22] = 0x00, e[23] = 0x60;  // 12:00:00
    e[24] = 0x8A, e[25] = 0x37;  // 10 December 2007
    e[26] = uint8_t(cluster), e[27] = uint8_t(cluster >> 8);
    for (int i = 0; i < 4; ++i) e[28 + i] = uint8_t(size >> (8 * i));
    put(g_.root() + index / 16, (index % 16) * 32, e);
}

Bytes Crafted::entryBytes(unsigned index) {
    Bytes s = sector(g_.root() + index / 16);
    return Bytes(s.begin() + (index % 16) * 32, s.begin() + (index % 16) * 32 + 32);
}

// Links the clusters in the order given, so a file can be fragmented. With 4 sectors per cluster,
// 3000 bytes on {5, 9} put 2048 bytes in 5 and 952 in 9, with entry 5 holding 9 and entry 9
// holding 0xFFFF. Clusters past the data are linked but not written; an empty list gives start
// cluster 0.
void Crafted::file(unsigned index, const std::string& name11, const Bytes& data,
                   const std::vector<unsigned>& clusters) {
    size_t perCluster = size_t(g_.spc) * 512;
    for (size_t i = 0; i < clusters.size(); ++i) {
        fat(clusters[i], i + 1 < clusters.size() ? uint16_t(clusters[i + 1]) : 0xFFFF);
        size_t from = i * perCluster;
        if (from < data.size())
            put(g_.sectorOf(clusters[i]), 0,
                Bytes(data.begin() + from, data.begin() + std::min(data.size(), from + perCluster)));
    }
    entry(index, name11, 0x20, clusters.empty() ? 0 : uint16_t(clusters[0]), uint32_t(data.size()));
}

// ---- the board ---------------------------------------------------------------------------
Rig::Rig(std::unique_ptr<sim::Medium> medium, bool go) {
    card = std::make_unique<sim::SdCard>(std::move(medium));
    board.card = card.get();
    // The card goes in before power-on; with go false the board stays off until start() is called.
    board.insertCard(0);
    if (go) start();
}

Rig::Rig(const std::string& imagePath) : Rig(std::make_unique<sim::FileMedium>(imagePath)) {}

void Rig::start() {
    board.powerOn();
    initBrevon();
    // These firmware globals outlive a Rig, so they are reset after initBrevon() to give each
    // start the same state.
    FError = 0;
    D = nullptr;
    Bcount = Fcount = 0;
}

Tap::Tap() {
    // The handler captures this, so the Tap must stay at its address while connected.
    connection = sim::chip().spi2.exchanged.connect([this](uint32_t mosi, uint32_t miso, int) {
        const sim::Ports& p = sim::chip().ports;
        // Selected means port F bit 0 is an output (TRIS bit 0) and its latch is low.
        bool sel = !(p.tris(sim::kPortF) & 1u) && !(p.lat(sim::kPortF) & 1u);
        bytes.push_back({uint8_t(mosi), uint8_t(miso), sel, sim::now, sim::chip().spi2.bitCycles()});
    });
}

}  // namespace storage
