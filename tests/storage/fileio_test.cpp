// The FAT16 module on crafted volumes: exact layouts, FAT entries and chains, directory
// entries, reads, writes and listings, the repairs of the described behaviour, and each
// failure through the card's fault switches. Volumes made by the standard tools are in
// fat_tools_test.cpp.
#include "fileio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "fixtures.h"

namespace {

using storage::Bytes;
using storage::Crafted;
using storage::Geometry;
using storage::Rig;

// fat 2, root 66, data 98, 8095 clusters of one sector.
Geometry small(uint8_t spc = 1) {
    // The 97 sectors ahead of the data area are 1 reserved sector, 2 FATs of 32 sectors and 32
    // root directory sectors. With one sector per cluster the volume has 97 + 8095 = 8192 sectors,
    // with four it has 97 + 32380 = 32477. The cluster count stays at 8095 either way, so a FAT of
    // 32 x 256 = 8192 entries still covers the 8097 it needs.
    Geometry g;
    g.spc = spc;
    g.sectors = 97 + 8095u * spc;  // as many clusters whatever their size
    return g;
}
// The volume of the layout example: fat 260, root 750, data 782.
Geometry big() {
    // The figures follow from these fields: the FAT begins at 256 + 4 = 260, the root directory at
    // 260 + 2 x 245 = 750 and the data at 750 + 512 / 16 = 782. That leaves 1000000 - 526 = 999474
    // sectors, which is 62467 whole clusters of 16 and two sectors over.
    Geometry g;
    g.start = 256, g.sectors = 1000000, g.spc = 16, g.reserved = 4, g.fats = 2, g.fatSectors = 245, g.rootEntries = 512;
    return g;
}

// Joins a crafted image with the simulated board and card that the firmware talks to. A test lays
// out the volume through img, then calls start(), and only then may use card(), fault(), reads()
// and writes(), since they go through rig, which is null until start() makes it. The image stays
// connected after that: what the firmware writes shows up in img, and an entry added to img later
// is found by the next open.
struct Vol {
    Crafted img;
    std::unique_ptr<Rig> rig;
    explicit Vol(const Geometry& g = small()) : img(g) {}
    // Puts the card in the socket; mounts unless told not to.
    MEDIA* start(bool mountIt = true) {
        // A null return means either a failed mount or that no mount was asked for. Tests that
        // pass false do so to arrange the card or to clear FError first, and then call mount()
        // themselves.
        rig = std::make_unique<Rig>(img.take());
        return mountIt ? mount() : nullptr;
    }
    sim::SdCard& card() { return *rig->card; }
    // The text handed to the parser is kind, then the sector, then more, so more has to bring its
    // own leading comma, as in ",times=1". Faults add up on the card until a test clears them.
    void fault(const std::string& kind, uint32_t sector, const std::string& more = "") {
        card().faults.push_back(sim::parseCardFault(kind + ":sector=" + std::to_string(sector) + more));
    }
    // Counts from the moment the card's log began or was last cleared. Mounting reads sectors too,
    // so a test that wants the reads of one call notes the count before it and compares the
    // difference.
    size_t reads() { return card().readLog.size(); }
    size_t writes() { return card().writeLog.size(); }
    // The pool's record, set up by hand as the file functions do, for the FAT routines.
    MFILE* record() {
        // Needs a mounted volume, because the record points at D and the pool counts start from
        // zero at a mount. The pool has one file record and one buffer, so a second call on the
        // same mount would get null from mallocM. The page number 0xFFFFFFFF matters: with a real
        // sector number there, readFAT would take whatever the buffer holds for that FAT sector
        // and skip the load.
        MFILE* fp = static_cast<MFILE*>(mallocM(sizeof(MFILE)));
        fp->mda = D;
        fp->buffer = static_cast<unsigned char*>(mallocM(512));
        fp->fpage = 0xFFFFFFFF;  // no FAT sector
        fp->ccls = 0;
        fp->sec = 0;
        return fp;
    }
};

// A list is a run of 8-byte names padded with spaces and without terminators, so the length has to
// be given when one is copied out.
std::string slot(const char* list, unsigned i) { return std::string(list + i * 8, 8); }

// ============================================================================= mount
TEST(Mount, LayoutFigures) {
    struct Case {
        const char* what;
        Geometry g;
        uint32_t fat, root, data;
        unsigned maxroot, maxcls;
    };
    // Each variant moves one part of the layout, so that a wrong figure points at one step of the
    // derivation. With a single FAT the root moves from 66 to 34 and 32 sectors turn into
    // clusters, 8095 + 32 = 8127. Without a root directory the data begins where the root would,
    // at 66, which gives 8127 again.
    Geometry g17 = small(), lowest = small(), highest = big(), one = small(), full = small(), shorter = small();
    // 17 entries of 32 bytes are 544 bytes, so the directory size has to be rounded up to 2
    // sectors. The data then begins at 66 + 2 = 68 and 8192 - 67 = 8125 clusters remain. Rounding
    // down would put the data area over the 17th entry.
    g17.rootEntries = 17;  // a partly used last directory sector
    lowest.sectors = 97 + 4085;
    // The FAT has to hold two entries more than there are clusters: 65524 + 2 = 65526 fit into 256
    // x 256 = 65536. With 10 reserved sectors after the start at 256, the FAT is at 266, the root
    // at 778 and the data at 810.
    highest.spc = 1, highest.sectors = 10 + 2 * 256 + 32 + 65524, highest.reserved = 10, highest.fatSectors = 256;
    one.fats = 1;
    full.rootEntries = 0;
    // The partition still says 8192 sectors. The count has to come from the volume's 6000, which
    // gives 6000 - 97 = 5903 clusters; taken from the partition it would be 8095.
    shorter.volumeSectors = 6000;  // the volume leaves the end of its partition unused
    const Case cases[] = {
        {"the example: 256 / 1000000 / 16 / 4 / 2 x 245 / 512", big(), 260, 750, 782, 512, 62467},
        {"small: 1 / 8192 / 1 / 1 / 2 x 32 / 512", small(), 2, 66, 98, 512, 8095},
        {"17 root entries take 2 sectors", g17, 2, 66, 68, 17, 8125},
        {"the fewest clusters of FAT16", lowest, 2, 66, 98, 512, 4085},
        {"the most clusters of FAT16", highest, 266, 778, 810, 512, 65524},
        {"one FAT", one, 2, 34, 66, 512, 8127},
        {"no root directory", full, 2, 66, 66, 0, 8127},
        {"the volume's own size counts, not the partition's", shorter, 2, 66, 98, 512, 5903},
    };
    for (const Case& c : cases) {
        Vol v(c.g);
        MEDIA* m = v.start();
        ASSERT_NE(m, nullptr) << c.what << ": FError " << int(FError);
        EXPECT_EQ(m, D);
        EXPECT_EQ(m->fat, c.fat) << c.what;
        EXPECT_EQ(m->root, c.root) << c.what;
        EXPECT_EQ(m->data, c.data) << c.what;
        EXPECT_EQ(m->maxroot, c.maxroot) << c.what;
        EXPECT_EQ(m->maxcls, c.maxcls) << c.what;
        EXPECT_EQ(m->sxc, c.g.spc);
        EXPECT_EQ(m->fatcopy, c.g.fats);
        EXPECT_EQ(m->fatsize, c.g.fatSectors);
        EXPECT_EQ(Bcount, 0) << "mount gives its buffer back";
    }
}

// A volume whose layout cannot be right is refused before anything is derived from it, and
// nothing is written.
TEST(Mount, ImpossibleLayoutsAreRefused) {
    // A row first changes the geometry the image is built from, and may then overwrite bytes of
    // the finished boot sector, for values that the geometry has no field for, such as the sector
    // size at 0x0B.
    struct Case {
        const char* what;
        std::function<void(Geometry&)> change;
        size_t at = 0;  // then a boot sector field patched, when `bytes` is not empty
        Bytes bytes;
        char code;
    };
    auto same = [](Geometry&) {};
    // The rows sit next to the limits. A volume of 8193 sectors is one more than its partition of
    // 8192. A root of 1024 entries takes 64 sectors, so 1 + 64 + 64 = 129 do not fit into 100. Two
    // FATs of 5000 sectors exceed 8192. 31 FAT sectors hold 7936 entries where 8097 are needed.
    // 4084 and 65525 clusters lie one step outside the 4085 to 65524 that the layout figures
    // accept.
    const Case cases[] = {
        {"4096-byte sectors", same, 0x0B, {0x00, 0x10}, FS_BAD_SECTOR_SIZE},
        {"256-byte sectors", same, 0x0B, {0x00, 0x01}, FS_BAD_SECTOR_SIZE},
        {"0 sectors per cluster", [](Geometry& g) { g.spc = 0; }, 0, {}, FS_BAD_CLUSTER_SIZE},
        {"3 sectors per cluster", [](Geometry& g) { g.spc = 3; }, 0, {}, FS_BAD_CLUSTER_SIZE},
        {"255 sectors per cluster", [](Geometry& g) { g.spc = 255; }, 0, {}, FS_BAD_CLUSTER_SIZE},
        {"0 reserved sectors", [](Geometry& g) { g.reserved = 0; }, 0, {}, FS_NO_RESERVED_SECTOR},
        {"no FAT", [](Geometry& g) { g.fats = 0; }, 0, {}, FS_BAD_FAT_COUNT},
        {"3 FATs", [](Geometry& g) { g.fats = 3; }, 0, {}, FS_BAD_FAT_COUNT},
        {"255 FATs", [](Geometry& g) { g.fats = 255; }, 0, {}, FS_BAD_FAT_COUNT},
        {"no volume size", [](Geometry& g) { g.volumeSectors = 0xFFFFFFFF; }, 0x20, {0, 0, 0, 0}, FS_BAD_BOOT_SECTOR},
        {"a volume larger than its partition", [](Geometry& g) { g.volumeSectors = 8193; }, 0, {}, FS_PAST_VOLUME_END},
        {"a partition past the last sector number", [](Geometry& g) { g.start = 1; }, 0, {}, FS_PAST_VOLUME_END},
        {"a root directory past the volume's end",
         [](Geometry& g) { g.sectors = 100, g.rootEntries = 1024; },
         0,
         {},
         FS_PAST_VOLUME_END},
        {"a FAT past the volume's end", [](Geometry& g) { g.fatSectors = 5000; }, 0, {}, FS_PAST_VOLUME_END},
        {"a data area of 4084 clusters: FAT12", [](Geometry& g) { g.sectors = 97 + 4084; }, 0, {}, FS_FAT12},
        {"a data area of no cluster", [](Geometry& g) { g.sectors = 97; }, 0, {}, FS_FAT12},
        {"65525 clusters on a FAT16 layout",
         [](Geometry& g) { g.sectors = 10 + 512 + 32 + 65525, g.reserved = 10, g.fatSectors = 256; },
         0,
         {},
         FS_BAD_CLUSTER_COUNT},
        {"a FAT too small for the clusters", [](Geometry& g) { g.fatSectors = 31; }, 0, {}, FS_FAT_TOO_SMALL},
        {"no FAT sector at all", [](Geometry& g) { g.fatSectors = 0; }, 0, {}, FS_FAT_TOO_SMALL},
    };
    for (const Case& c : cases) {
        Geometry g = small();
        c.change(g);
        Vol v(g);
        // The partition's sector count is in the partition table, not in the boot sector, so this
        // row patches sector 0 instead. Start 1 plus 0xFFFFFFFF sectors is 2 to the power of 32,
        // which comes out as 0 in 32 bits; a plain comparison of the wrapped end would not notice.
        // The row is recognised by its text, so the two strings have to change together.
        if (std::string(c.what) == "a partition past the last sector number")
            v.img.put(0, 0x1CA, {0xFF, 0xFF, 0xFF, 0xFF});  // 1 + 0xFFFFFFFF sectors
        if (!c.bytes.empty()) v.img.put(g.start, c.at, c.bytes);
        // Mounting is left to the line below, after FError is cleared, because a code from an
        // earlier case would otherwise still be standing there.
        v.start(false);
        FError = 0;
        EXPECT_EQ(mount(), nullptr) << c.what;
        EXPECT_EQ(FError, c.code) << c.what;
        EXPECT_EQ(D, nullptr) << c.what;
        EXPECT_EQ(v.writes(), 0u) << c.what;
        EXPECT_EQ(Bcount + Fcount, 0) << c.what;
    }
}

// Only the type byte differs between the rows; the volume behind it is the same mountable FAT16
// one. A refusal therefore comes from the type alone. 0x04, 0x06 and 0x0E are the FAT16 types,
// while 0x01 stands for FAT12 and 0x0B and 0x0C for FAT32.
TEST(Mount, PartitionTypes) {
    struct Case {
        uint8_t type;
        bool ok;
    } cases[] = {{0x04, true}, {0x06, true}, {0x0E, true}, {0x01, false}, {0x0B, false}, {0x0C, false}, {0x00, false}};
    for (const Case& c : cases) {
        Geometry g = small();
        g.type = c.type;
        Vol v(g);
        MEDIA* m = v.start();
        EXPECT_EQ(m != nullptr, c.ok) << std::hex << int(c.type);
        if (!c.ok) {
            EXPECT_EQ(FError, FS_BAD_PARTITION);
        }
    }
}

// Every failure of mount: its code, D null, nothing held from the pool.
TEST(Mount, Failures) {
    // A row has two hooks because some failures are in the volume's contents and others in the
    // hardware. The first runs before the image goes into the card, the second after the rig
    // exists, since it needs the board and the card's fault list.
    struct Case {
        const char* what;
        std::function<void(Vol&)> before;  // on the image, before the card goes in
        std::function<void(Vol&)> card;    // on the card in the socket
        char code;
    };
    // The returned function runs later, in the loop, so it keeps its own copies of the sector, the
    // offset and the bytes. Capturing them by reference would leave it with parameters that are
    // gone.
    auto patch = [](uint64_t sector, size_t at, Bytes b) { return [=](Vol& v) { v.img.put(sector, at, b); }; };
    auto none = [](Vol&) {};
    // Sector 0 is the partition table and sector 1 the boot sector of the small volume. For sector
    // 0 an unreadable sector and a wrong signature have separate codes; for the boot sector both
    // give FS_BAD_BOOT_SECTOR. The last row puts the partition's start at 0x00100000, so that the
    // boot sector read itself is what fails.
    const Case cases[] = {
        {"no card in the socket", none, [](Vol& v) { v.rig->board.cardInAt = sim::kNever; }, FS_NO_CARD},
        {"a card that never answers (0x80)", none,
         [](Vol& v) { v.card().faults.push_back(sim::parseCardFault("mute")); }, FS_INIT_FAILED},
        {"start-up timeout (0x81)", none, [](Vol& v) { v.card().faults.push_back(sim::parseCardFault("stuck-idle")); },
         FS_INIT_FAILED},
        {"sector 0 cannot be read", none, [](Vol& v) { v.fault("read-error", 0); }, FS_MBR_READ_FAILED},
        {"sector 0 ends 0xAA 0x55", patch(0, 0x1FE, {0xAA, 0x55}), none, FS_BAD_MBR},
        {"partition type 0x0C", patch(0, 0x1C2, {0x0C}), none, FS_BAD_PARTITION},
        {"the boot sector cannot be read", none, [](Vol& v) { v.fault("no-token", 1); }, FS_BAD_BOOT_SECTOR},
        {"the boot sector is not signed", patch(1, 0x1FF, {0x00}), none, FS_BAD_BOOT_SECTOR},
        {"0 sectors per cluster", patch(1, 0x0D, {0}), none, FS_BAD_CLUSTER_SIZE},
        {"no FAT copy", patch(1, 0x10, {0}), none, FS_BAD_FAT_COUNT},
        {"a partition past the end of the card", patch(0, 0x1C6, {0x00, 0x00, 0x10, 0x00}), none, FS_BAD_BOOT_SECTOR},
    };
    for (const Case& c : cases) {
        Vol v;
        c.before(v);
        v.start(false);
        c.card(v);
        v.rig->start();
        FError = 0;
        // D would be null anyway on a first mount. Pointing it at the pool's record beforehand
        // shows that a failing mount clears it, so that no later call works with the layout of a
        // previous card.
        D = &disk;  // as if mounted before
        EXPECT_EQ(mount(), nullptr) << c.what;
        EXPECT_EQ(FError, c.code) << c.what;
        EXPECT_EQ(D, nullptr) << c.what;
        EXPECT_EQ(Bcount, 0) << c.what;
        EXPECT_EQ(Fcount, 0) << c.what;
    }
}

// FError holds the last failure and a successful mount does not reset it. A caller has to look at
// the returned pointer first, and these tests set FError to 0 before a call whose code they check.
TEST(Mount, FErrorOutlivesALaterSuccess) {
    Vol v;
    v.start(false);
    v.rig->board.cardInAt = sim::kNever;
    EXPECT_EQ(mount(), nullptr);
    EXPECT_EQ(FError, FS_NO_CARD);
    v.rig->board.cardInAt = 0;
    EXPECT_NE(mount(), nullptr);
    EXPECT_EQ(FError, FS_NO_CARD);
}

// mallocM chooses by the size alone: 512 gives the sector buffer, the size of MFILE the file
// record, the size of MEDIA the volume record, and any other size, such as 100, gives null. The
// buffer and the file record are handed out once until they are given back. The volume record is
// not counted, so asking twice gives the same object.
TEST(Pool, HandsOutEachObjectByItsSize) {
    Vol v;
    v.start();
    void* b = mallocM(512);
    EXPECT_EQ(b, B[0]);
    EXPECT_EQ(mallocM(512), nullptr);
    EXPECT_EQ(mallocM(sizeof(MEDIA)), &disk);
    EXPECT_EQ(mallocM(sizeof(MEDIA)), &disk);
    EXPECT_EQ(mallocM(100), nullptr);
    EXPECT_EQ(mallocM(sizeof(MFILE)), F);
    EXPECT_EQ(mallocM(sizeof(MFILE)), nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(B[0]) % 4, 0u);
    // Both the buffer and the file record are still out at this point. The mount takes them back
    // by resetting the counts, so pointers obtained before a mount must not be used after it.
    mount();  // resets the pool
    EXPECT_EQ(Bcount, 0);
    EXPECT_EQ(Fcount, 0);
    unmount();
    unmount();  // without a volume: the pool's counts stay right
    EXPECT_EQ(Fcount, 0);
    EXPECT_EQ(D, nullptr);
    char list[8];
    EXPECT_EQ(fopenM("A.TXT", "r"), nullptr);
    EXPECT_EQ(FError, FS_NOT_MOUNTED);
    FError = 0;
    EXPECT_EQ(listTYPE(list, 1, "WAV"), 0u);
    EXPECT_EQ(FError, FS_NOT_MOUNTED);
}

// ============================================================================= FAT
TEST(Fat, EntriesAndTheSectorCache) {
    // A FAT sector holds 256 entries of two bytes, low byte first. Entry 256 is therefore at
    // offset 0 of the second FAT sector, 261, and entry 511 at its offset 510. The two patched
    // entries mark both ends of the sector, and they are put into the first FAT copy only.
    Vol v(big());
    v.img.put(260 + 1, 0, {0x34, 0x12});
    v.img.put(260 + 1, 510, {0x78, 0x56});
    ASSERT_NE(v.start(), nullptr);
    MFILE* fp = v.record();
    size_t r0 = v.reads();
    EXPECT_EQ(readFAT(fp, 256), 0x1234u);
    EXPECT_EQ(v.card().readLog.back(), 261u);
    EXPECT_EQ(readFAT(fp, 511), 0x5678u);
    EXPECT_EQ(v.reads(), r0 + 1) << "one card read for two entries of a sector";
    // readDATA loads into the same 512-byte buffer, so the cached FAT sector is lost and must stop
    // counting as loaded. The three reads are the FAT sector, the data sector and the FAT sector
    // again. Cluster 2 is used because readDATA refuses 0 and 1.
    fp->ccls = 2;
    readDATA(fp);
    EXPECT_EQ(readFAT(fp, 300), 0u);
    EXPECT_EQ(v.reads(), r0 + 3) << "a data read in between loads the FAT sector again";

    // Entry 300 is in the sector just loaded, so the update goes straight to the card: 261 for the
    // first copy, then 261 + 245 = 506 for the second. Entry 256 was only patched into the first
    // copy, so finding 0x1234 in the second shows that the whole sector is written to each copy
    // and not merely the changed entry.
    size_t w0 = v.writes();
    EXPECT_EQ(writeFAT(fp, 300, 0xABCD), 1u);
    ASSERT_EQ(v.writes(), w0 + 2);
    EXPECT_EQ(v.card().writeLog[w0], 261u);
    EXPECT_EQ(v.card().writeLog[w0 + 1], 261u + 245u);
    EXPECT_EQ(v.img.fatEntry(300, 0), 0xABCD);
    EXPECT_EQ(v.img.fatEntry(300, 1), 0xABCD);
    EXPECT_EQ(v.img.fatEntry(256, 1), 0x1234) << "the same sector content in both copies";
}

// writeFAT changes two bytes of a sector that it must have read first. If it went on after a
// failed read, it would put the other 255 entries on the card as whatever the buffer held. Here
// entry 301 would then read 0xEEEE, and it has to stay 0.
TEST(Fat, WriteFatNeverWritesASectorItCouldNotLoad) {
    Vol v(big());
    ASSERT_NE(v.start(), nullptr);
    MFILE* fp = v.record();
    memset(fp->buffer, 0xEE, 512);  // a data sector, say
    v.fault("read-error", 261);
    EXPECT_EQ(writeFAT(fp, 300, 5), 0u);
    EXPECT_EQ(v.writes(), 0u);
    EXPECT_EQ(v.img.fatEntry(301), 0);
}

// The load of sector 261 works and only its write fails. The write log stays empty even so, which
// shows both that the log holds just the writes that went through and that sector 506, the second
// copy, was not written. The second copy therefore keeps the old state of the chain.
TEST(Fat, AFailedWriteLeavesTheLaterCopies) {
    Vol v(big());
    ASSERT_NE(v.start(), nullptr);
    MFILE* fp = v.record();
    v.fault("write-error", 261);
    EXPECT_EQ(writeFAT(fp, 300, 5), 0u);
    EXPECT_EQ(v.writes(), 0u) << "copy 1 failed, copy 2 not tried";
}

TEST(Fat, NextFatCases) {
    // The record's cluster moves only when all n links have been followed. From 5 over 9 to an end
    // mark with n = 2, the first link is good, yet ccls goes back to 5 or never left it, so a
    // caller can report the failure and still stand on a valid cluster.
    struct Case {
        const char* what;
        std::vector<std::pair<unsigned, uint16_t>> entries;
        unsigned from, n;
        unsigned ok, ccls;
        char code;
    };
    // Clusters are numbered from 2, so the last one is maxcls + 1 = 62468 and 62469 is the first
    // number that leads outside the data area. Comparing with maxcls alone would cut off the last
    // cluster.
    const unsigned maxcls = 62467;
    const Case cases[] = {
        {"0xFFF8 ends the chain", {{5, 0xFFF8}}, 5, 1, 0, 5, FS_CHAIN_END},
        {"0xFFFF ends the chain", {{5, 0xFFFF}}, 5, 1, 0, 5, FS_CHAIN_END},
        {"0xFFF7 is no link", {{5, 0xFFF7}}, 5, 1, 0, 5, FS_BAD_CLUSTER},
        {"a link to maxcls + 2, past the last cluster", {{5, maxcls + 2}}, 5, 1, 0, 5, FS_BAD_CLUSTER},
        {"a link to maxcls + 1, the last cluster", {{5, maxcls + 1}}, 5, 1, 1, maxcls + 1, 0},
        {"a link to maxcls, the one before", {{5, maxcls}}, 5, 1, 1, maxcls, 0},
        {"a free entry (0) inside a chain", {{5, 0}}, 5, 1, 0, 5, FS_BAD_CLUSTER},
        {"a link to cluster 1", {{5, 1}}, 5, 1, 0, 5, FS_BAD_CLUSTER},
        {"5 -> 9 -> 12, two links", {{5, 9}, {9, 12}}, 5, 2, 1, 12, 0},
        {"5 -> 9 -> end, two links", {{5, 9}, {9, 0xFFFF}}, 5, 2, 0, 5, FS_CHAIN_END},
    };
    for (const Case& c : cases) {
        Vol v(big());
        for (auto [cl, val] : c.entries) v.img.fat(cl, val);
        ASSERT_NE(v.start(), nullptr);
        MFILE* fp = v.record();
        fp->ccls = uint16_t(c.from);
        FError = 0;
        EXPECT_EQ(nextFAT(fp, c.n), c.ok) << c.what;
        EXPECT_EQ(fp->ccls, c.ccls) << c.what;
        EXPECT_EQ(FError, c.code) << c.what;
    }
    Vol v(big());
    ASSERT_NE(v.start(), nullptr);
    MFILE* fp = v.record();
    fp->ccls = 5;
    // Entry 5 is in the first FAT sector, 260. readFAT has no separate way to report a failed read
    // to nextFAT, so this failure cannot be told from a chain that really ends.
    v.fault("read-error", 260);
    EXPECT_EQ(nextFAT(fp, 1), 0u);
    EXPECT_EQ(FError, FS_CHAIN_END) << "an unreadable FAT sector reads as an end of chain";
}

TEST(Fat, NewFatCases) {
    // With allUsedButTaken set, the FAT is full except for the one cluster expected to be found,
    // so the row shows how far the search goes. Otherwise just the clusters listed in used are
    // taken.
    struct Case {
        const char* what;
        std::vector<unsigned> used;  // besides 0 and 1
        bool allUsedButTaken;
        unsigned ccls, taken;
        uint16_t link;  // entry of ccls afterwards (0 when ccls is 0)
    };
    // The search begins after the record's current cluster. From 10 it looks at 11 to 8096 and
    // then at 2 to 9, which is how it reaches 3; from 8096 it wraps at once. With ccls 0 there is
    // no chain yet, so it begins at 2 and has no entry to link to the new cluster.
    const Case cases[] = {
        {"empty FAT, no cluster yet: takes 2, no link", {}, false, 0, 2, 0},
        {"7 -> the free 8", {2, 3, 4, 5, 6, 7}, false, 7, 8, 8},
        {"7 -> first free after it, 10", {7, 8, 9}, false, 7, 10, 10},
        {"only 3 free, from 10: climbs to the end and wraps to 2", {}, true, 10, 3, 3},
        {"only the last cluster free, from 10", {}, true, 10, 8096, 8096},
        {"only 3 free, from the last cluster", {}, true, 8096, 3, 3},
    };
    for (const Case& c : cases) {
        Vol v;  // clusters 2 to 8096
        for (unsigned u : c.used) v.img.fat(u, 0xFFFF);
        if (c.allUsedButTaken)
            for (unsigned u = 2; u <= 8096; ++u)
                if (u != c.taken) v.img.fat(u, 0xFFFF);
        ASSERT_NE(v.start(), nullptr);
        MFILE* fp = v.record();
        fp->ccls = uint16_t(c.ccls);
        EXPECT_EQ(newFAT(fp), 1u) << c.what;
        EXPECT_EQ(fp->ccls, c.taken) << c.what;
        // The buffer will next hold data for the new cluster. If it still counted as a FAT sector,
        // the next readFAT would read entries out of file contents.
        EXPECT_EQ(fp->fpage, 0xFFFFFFFFu) << c.what;
        EXPECT_EQ(v.img.fatEntry(c.taken, 0), 0xFFFF) << c.what;
        EXPECT_EQ(v.img.fatEntry(c.taken, 1), 0xFFFF) << c.what;
        if (c.ccls) {
            EXPECT_EQ(v.img.fatEntry(c.ccls, 0), c.link) << c.what;
            EXPECT_EQ(v.img.fatEntry(c.ccls, 1), c.link) << c.what;
        } else {
            EXPECT_EQ(v.writes(), 2u) << c.what << ": the new entry, in both copies, and nothing else";
        }
    }
}

TEST(Fat, NewFatOnAFullFatAndNeverClusters0Or1) {
    // In the second round entries 0 and 1 contain 0, the value of a free cluster. A search that
    // wrapped to 0 and not to 2 would hand out a number that has no place in the data area.
    // Nothing may be written and the record must keep its cluster 10 in both rounds.
    for (bool damaged : {false, true}) {
        Vol v;
        for (unsigned u = 2; u <= 8096; ++u) v.img.fat(u, 0xFFFF);
        if (damaged) v.img.fat(0, 0), v.img.fat(1, 0);  // free-looking entries 0 and 1
        ASSERT_NE(v.start(), nullptr);
        MFILE* fp = v.record();
        fp->ccls = 10;
        size_t r0 = v.reads();
        EXPECT_EQ(newFAT(fp), 0u);
        EXPECT_EQ(FError, FS_NO_FREE_CLUSTER);
        EXPECT_EQ(fp->ccls, 10);
        EXPECT_EQ(v.writes(), 0u);
        // Clusters 11 to 8096 in FAT sectors 0..31, each read once, then 2 to 9 in sector 0 again.
        EXPECT_EQ(v.reads() - r0, 33u);
    }
}

// newFAT marks the new cluster as an end of chain first and links the old end to it afterwards.
// When the second step fails the first has to be undone, or cluster 8 would stay taken without
// belonging to a file, and the old end, 7, has to become 0xFFFF again.
TEST(Fat, NewFatFailsWhenItsFatWritesFail) {
    struct Case {
        const char* what;
        unsigned ccls;
        std::string fault;
    } cases[] = {
        {"the new cluster's entry cannot be written", 0, "write-error:sector=2"},
        {"the second copy of the link cannot be written", 7, "write-error:sector=34,after=1"},
    };
    // Sector 34 is the second copy of FAT sector 2, at 2 + 32. With after=1 its first write, the
    // end mark of cluster 8, goes through and the next one, the link from 7, fails. Clusters 2 to
    // 7 are in use so that both rows arrive at 8. The checks below look at the first FAT copy.
    for (const Case& c : cases) {
        Vol v;
        for (unsigned u = 2; u <= 7; ++u) v.img.fat(u, 0xFFFF);
        ASSERT_NE(v.start(), nullptr);
        v.card().faults.push_back(sim::parseCardFault(c.fault));
        MFILE* fp = v.record();
        fp->ccls = uint16_t(c.ccls);
        EXPECT_EQ(newFAT(fp), 0u) << c.what;
        EXPECT_EQ(FError, FS_DISK_ERROR) << c.what;
        EXPECT_EQ(fp->ccls, c.ccls) << c.what;
        EXPECT_EQ(v.img.fatEntry(8, 0), 0) << c.what << ": the cluster is not left taken";
        if (c.ccls) {
            EXPECT_EQ(v.img.fatEntry(7, 0), 0xFFFF) << c.what << ": the chain keeps its end";
        }
    }
}

// The address is data + (ccls - 2) x sectors per cluster + sec. Cluster 3, sector 5 gives 782 + 16
// + 5 = 803. Cluster 62466, sector 15 gives 782 + 999424 + 15 = 1000221, far beyond 16 bits
// although ccls and sec are 16-bit values, so the product has to be formed in a wider type.
TEST(Fat, DataSectorAddresses) {
    Vol v(big());
    ASSERT_NE(v.start(), nullptr);
    MFILE* fp = v.record();
    struct Case {
        unsigned ccls, sec;
        uint32_t lba;
    } cases[] = {{2, 0, 782}, {3, 5, 782 + 21}, {62466, 15, 782 + 62464u * 16 + 15}};
    for (const Case& c : cases) {
        fp->ccls = uint16_t(c.ccls), fp->sec = uint16_t(c.sec);
        EXPECT_EQ(readDATA(fp), 1u);
        EXPECT_EQ(v.card().readLog.back(), c.lba);
        EXPECT_NE(writeDATA(fp), 0u);
        EXPECT_EQ(v.card().writeLog.back(), c.lba);
    }
    // Clusters 0 and 1 lie ahead of the data area: nothing goes to the card.
    size_t r0 = v.reads(), w0 = v.writes();
    // By the same formula cluster 1 would be sector 782 - 16 = 766 and cluster 0 sector 782 - 32 =
    // 750. Both are in the root directory, so a write there would destroy directory entries.
    for (unsigned c : {0u, 1u}) {
        fp->ccls = uint16_t(c), fp->sec = 0;
        EXPECT_EQ(writeDATA(fp), 0u);
        EXPECT_EQ(readDATA(fp), 0u);
    }
    EXPECT_EQ(v.reads(), r0);
    EXPECT_EQ(v.writes(), w0);
}

// ============================================================================= open and close
TEST(Open, NamesInDirectoryForm) {
    // The conversion fills 8 name and 3 extension characters, in capitals and padded with spaces.
    // A name that passes 8 characters before its dot runs on into the extension: LONGFILENAME.WAV
    // becomes LONGFILE plus NAM, and the real extension is dropped. A second dot is skipped, so
    // a.b.c gets the extension BC.
    struct Case {
        const char* open;
        const char* entry;
    } cases[] = {
        {"song.wav", "SONG    WAV"}, {"SONG    .WAV", "SONG    WAV"}, {"A.B", "A       B  "},
        {"README", "README     "},   {"ABCDEFGH.TXT", "ABCDEFGHTXT"}, {"LONGFILENAME.WAV", "LONGFILENAM"},
        {"a.b.c", "A       BC "},
    };
    Vol v;
    for (unsigned i = 0; i < std::size(cases); ++i) v.img.file(i, cases[i].entry, storage::pattern(10, i), {i + 10});
    ASSERT_NE(v.start(), nullptr);
    for (const Case& c : cases) {
        MFILE* fp = fopenM(c.open, "r");
        ASSERT_NE(fp, nullptr) << c.open << ": FError " << int(FError);
        EXPECT_EQ(std::string(fp->name, 11), c.entry);
        fcloseM(fp);
    }
}

// Reading and creating judge the same entry differently. Hidden files, directories and volume
// labels cannot be opened for reading, but their names still count as taken for "w", since a
// second entry of the same name would damage the directory.
TEST(Open, ModesAndLookups) {
    Vol v;
    v.img.file(0, "SONG    WAV", storage::pattern(100, 1), {5});
    v.img.file(1, "HIDDEN  WAV", storage::pattern(100, 2), {6});
    // This call replaces the entry that file() has just made, keeping the cluster and size and
    // setting the attribute to 0x22, which is archive plus hidden. Entry 6 is left untouched
    // further down: its zero first byte is the end marker that keeps LATE.WAV out of reach.
    v.img.entry(1, "HIDDEN  WAV", 0x22, 6, 100);
    v.img.entry(2, "MUSIC   WAV", 0x10, 7, 0);
    v.img.entry(5, "LABEL   WAV", 0x08);  // a volume label
    v.img.file(3, "TWICE   WAV", storage::pattern(100, 3), {8});
    v.img.put(v.img.g().root(), 3 * 32, {0xE5});                   // deleted ...
    v.img.file(4, "TWICE   WAV", storage::pattern(200, 4), {9});   // ... and the live one after it
    v.img.file(7, "LATE    WAV", storage::pattern(100, 5), {10});  // after the end marker at 6
    ASSERT_NE(v.start(), nullptr);
    struct Case {
        const char* name;
        const char* mode;
        char code;  // 0: opens
    } cases[] = {
        {"song.wav", "r", 0},
        {"song.wav", "rb", 0},
        {"song.wav", "R", FS_BAD_MODE},
        {"song.wav", "a", FS_BAD_MODE},
        {"hidden.wav", "r", FS_NOT_FOUND},
        {"music.wav", "r", FS_NOT_FOUND},
        {"late.wav", "r", FS_NOT_FOUND},
        {"song.wav", "w", FS_FILE_EXISTS},
        {"hidden.wav", "w", FS_FILE_EXISTS},
        {"music.wav", "w", FS_FILE_EXISTS},
        {"nothere.wav", "r", FS_NOT_FOUND},
        {"label.wav", "w", FS_FILE_EXISTS},
    };
    for (const Case& c : cases) {
        FError = 0;
        MFILE* fp = fopenM(c.name, c.mode);
        EXPECT_EQ(fp != nullptr, c.code == 0) << c.name << " " << c.mode;
        EXPECT_EQ(FError, c.code) << c.name << " " << c.mode;
        if (fp) {
            EXPECT_EQ(fcloseM(fp), 1u);
        }
        EXPECT_EQ(Bcount + Fcount, 0) << c.name << " " << c.mode << ": everything given back";
    }
    // The deleted entry 3 has the same extension and the rest of the same name, but its first byte
    // is 0xE5. The lookup has to pass over it and arrive at entry 4, whose size of 200 tells the
    // two apart.
    MFILE* fp = fopenM("twice.wav", "r");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(fp->entry, 4);
    EXPECT_EQ(fp->size, 200);
    // The pool has a single file record and buffer, so a second open fails with FS_NO_MEMORY. It
    // must fail before it touches the buffer, which holds the first file's opening sector; the
    // read below would show any damage.
    EXPECT_EQ(fopenM("song.wav", "r"), nullptr) << "one file at a time";
    EXPECT_EQ(FError, FS_NO_MEMORY);
    unsigned char buf[200];
    EXPECT_EQ(freadM(buf, 200, fp), 200u) << "the first file is intact";
    EXPECT_EQ(Bytes(buf, buf + 200), storage::pattern(200, 4));
    fcloseM(fp);
}

// fopenM loads the first data sector itself, so top, the number of valid bytes in the buffer, is
// the file size or 512, whichever is less. That is why the first freadM of up to 512 bytes needs
// no card access.
TEST(Open, ForReadingTheBufferHoldsTheFirstSector) {
    Vol v;
    Bytes a = storage::pattern(100, 1), b = storage::pattern(5000, 2);
    v.img.file(0, "A       BIN", a, {20});
    v.img.file(1, "B       BIN", b, {30, 31, 32, 33, 34, 35, 36, 37, 38, 39});
    v.img.entry(2, "EMPTY   BIN", 0x20, 0, 0);
    ASSERT_NE(v.start(), nullptr);
    MFILE* fp = fopenM("a.bin", "r");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(fp->top, 100);
    EXPECT_EQ(fp->pos, 0);
    EXPECT_EQ(fp->seek, 0);
    EXPECT_EQ(0, memcmp(fp->buffer, a.data(), 100));
    fcloseM(fp);
    fp = fopenM("b.bin", "r");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(fp->top, 512);
    EXPECT_EQ(0, memcmp(fp->buffer, b.data(), 512));
    EXPECT_EQ(fp->ccls, 30);
    EXPECT_EQ(fp->time, 0x6000);
    EXPECT_EQ(fp->date, 0x378A);
    fcloseM(fp);
    // An empty file (first cluster 0) opens without loading anything.
    size_t r0 = v.reads();
    fp = fopenM("empty.bin", "r");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(v.reads() - r0, 1u) << "the directory sector only";
    EXPECT_EQ(fp->top, 0);
    unsigned char c;
    FError = 0;
    EXPECT_EQ(freadM(&c, 1, fp), 0u);
    EXPECT_EQ(FError, FS_END_OF_FILE);
    fcloseM(fp);
}

TEST(Open, AFileWhoseFirstClusterIsNoClusterIsRefused) {
    // The volume's clusters are 2 to 8096, so 8097 is the first number too high. Cluster 0 is
    // refused here because the entry claims 1000 bytes; with a size of 0 it is the normal form of
    // an empty file. The check comes before any data read, as the single read, of the directory,
    // shows.
    for (unsigned cluster : {0u, 1u, 8097u, 8098u, 65535u}) {  // 2 to 8096 are clusters
        Vol v;
        v.img.entry(0, "BAD     BIN", 0x20, uint16_t(cluster), 1000);
        ASSERT_NE(v.start(), nullptr);
        size_t r0 = v.reads();
        EXPECT_EQ(fopenM("bad.bin", "r"), nullptr) << cluster;
        EXPECT_EQ(FError, FS_BAD_CLUSTER) << cluster;
        EXPECT_EQ(v.reads() - r0, 1u) << cluster << ": no data sector read";
        EXPECT_EQ(Bcount + Fcount, 0);
    }
}

// The deleted entry 3 comes before the end of the directory and is reused, though its old cluster
// number 9 has no part in the choice. The new file gets cluster 6, the first one free after 2 to
// 5.
TEST(Open, CreateTakesTheFirstFreeEntryAndWritesItAtOnce) {
    Vol v;
    v.img.file(0, "A       TXT", {1}, {2});
    v.img.file(1, "B       TXT", {2}, {3});
    v.img.file(2, "C       TXT", {3}, {4});
    v.img.entry(3, "\xE5OLD    TXT", 0x20, 9, 10);
    v.img.file(4, "D       TXT", {4}, {5});
    ASSERT_NE(v.start(), nullptr);
    MFILE* fp = fopenM("new.txt", "w");
    ASSERT_NE(fp, nullptr) << int(FError);
    EXPECT_EQ(fp->entry, 3);
    EXPECT_EQ(fp->cluster, 6);
    const Bytes e = v.img.entryBytes(3);
    // Size 0 and no cluster: until the close, the entry is an empty file, whatever fails.
    const Bytes want = {'N',  'E',  'W', ' ', ' ', ' ', ' ',  ' ',  'T',  'X',  'T', 0x20, 0, 0, 0x00, 0x60,
                        0x8A, 0x37, 0,   0,   0,   0,   0x01, 0x60, 0x8A, 0x37, 0,   0,    0, 0, 0,    0};
    EXPECT_EQ(e, want);
    EXPECT_EQ(v.img.fatEntry(6), 0xFFFF) << "the new file's first cluster is taken from the start";
    EXPECT_EQ(fwriteM((void*)"x", 1, fp), 1u);
    EXPECT_EQ(fcloseM(fp), 1u);
    // Bytes 26 and 27 of an entry are the low half of the first cluster number and bytes 28 to 31
    // the size, low byte first. Both were 0 when the file was created.
    EXPECT_EQ(v.img.entryBytes(3)[26], 6) << "the close writes the first cluster with the size";
    EXPECT_EQ(v.img.entryBytes(3)[28], 1);
}

TEST(Open, CreateInAFullRootDirectory) {
    Vol v;
    for (unsigned i = 0; i < 512; ++i) {
        char n[12];
        snprintf(n, sizeof n, "F%03u    TXT", i);
        v.img.entry(i, n, 0x20, 0, 0);
    }
    // 512 entries of 32 bytes fill exactly 32 sectors, so index 512 is the first 32 bytes of the
    // data area. As there is no end marker in a full directory, only the limit of maxroot entries
    // stops the search from going on into file contents.
    v.img.entry(512, "BEYOND  TXT", 0x00, 0, 0);  // in the data area: never looked at
    ASSERT_NE(v.start(), nullptr);
    v.card().readLog.clear();
    EXPECT_EQ(fopenM("new.txt", "w"), nullptr);
    EXPECT_EQ(FError, FS_ROOT_FULL);
    // The cluster is taken in the FAT before a free directory entry is looked for. An open that
    // fails at this later stage therefore has to release cluster 2 again.
    for (uint32_t s : v.card().readLog) EXPECT_LT(s, v.img.g().data()) << "nothing past entry 511";
    EXPECT_EQ(v.img.fatEntry(2), 0) << "the cluster taken for it is given back";
    EXPECT_EQ(Bcount + Fcount, 0);
}

// With two sectors per cluster, the first 512 of the 700 bytes go to the card during fwriteM and
// 188 wait in the buffer. The close writes those to the second sector of cluster 2 and then the
// size. This order means the entry does not claim bytes before they are on the card. No FAT write
// is needed, as the cluster is not full.
TEST(Close, WritesTheLastSectorThenTheSize) {
    Vol v(small(2));
    ASSERT_NE(v.start(), nullptr);
    MFILE* fp = fopenM("log.txt", "w");
    ASSERT_NE(fp, nullptr);
    Bytes data = storage::pattern(700, 9);
    EXPECT_EQ(fwriteM(data.data(), 700, fp), 700u);
    size_t w0 = v.writes();
    EXPECT_EQ(fcloseM(fp), 1u);
    ASSERT_EQ(v.writes() - w0, 2u) << "the data sector, then the directory sector";
    uint32_t second = v.img.g().sectorOf(2, 1);
    EXPECT_EQ(v.card().writeLog[w0], second);
    Bytes s = v.img.sector(second);
    EXPECT_TRUE(std::equal(data.begin() + 512, data.end(), s.begin())) << "pos 188";
    Bytes e = v.img.entryBytes(0);
    EXPECT_EQ(e[28] | e[29] << 8, 700);
    EXPECT_EQ(Bcount + Fcount, 0);

    // The file is added to the image while the volume is mounted. fopenM still finds it because it
    // reads the directory from the card each time.
    v.img.file(1, "R       TXT", {1, 2, 3}, {20});
    fp = fopenM("r.txt", "r");
    ASSERT_NE(fp, nullptr);
    w0 = v.writes();
    EXPECT_EQ(fcloseM(fp), 1u);
    EXPECT_EQ(v.writes(), w0) << "closing after reading writes nothing";
}

// A cluster is taken as soon as the last one fills up; a file that ends exactly there gives
// it back at the close, and an empty file gives back the cluster it got at creation.
TEST(Close, LeavesNoClusterThatHoldsNothing) {
    // With one sector per cluster, 512 bytes fill cluster 2 and cluster 3 is taken at once; the
    // close frees 3 and leaves 2 as the end of the chain. With two sectors per cluster, 1025 bytes
    // need cluster 3 for the last byte, so it stays. For 0 bytes the entry goes back to first
    // cluster 0.
    struct Case {
        uint8_t spc;
        size_t bytes;
        std::vector<unsigned> chain;
    } cases[] = {{1, 0, {}}, {1, 512, {2}}, {1, 1024, {2, 3}}, {2, 1024, {2}}, {2, 1025, {2, 3}}, {4, 513, {2}}};
    for (const Case& c : cases) {
        Vol v(small(c.spc));
        ASSERT_NE(v.start(), nullptr);
        MFILE* fp = fopenM("f.bin", "w");
        ASSERT_NE(fp, nullptr);
        Bytes data = storage::pattern(c.bytes, 3);
        EXPECT_EQ(fwriteM(data.data(), unsigned(c.bytes), fp), c.bytes);
        EXPECT_EQ(fcloseM(fp), 1u);
        Bytes e = v.img.entryBytes(0);
        unsigned first = e[26] | e[27] << 8;
        EXPECT_EQ(first, c.chain.empty() ? 0u : c.chain[0]) << c.bytes;
        for (size_t i = 0; i < c.chain.size(); ++i)
            EXPECT_EQ(v.img.fatEntry(c.chain[i]), i + 1 < c.chain.size() ? c.chain[i + 1] : 0xFFFF) << c.bytes;
        // The cluster checked is the one that was taken too early: the one after the chain, or
        // cluster 2 itself when the file is empty.
        unsigned next = c.chain.empty() ? 2 : c.chain.back() + 1;
        EXPECT_EQ(v.img.fatEntry(next), 0) << "spc " << int(c.spc) << ", " << c.bytes << " bytes: free after";
    }
}

// Every failure of fopenM and fcloseM with its code; every failing open gives back what it took.
TEST(Open, Failures) {
    // A.BIN begins in cluster 10, which is sector data + 8. The fault on a free-entry search uses
    // after=1 because a create reads the first directory sector twice: once to see whether the
    // name exists, which must succeed, and once to find room. Making the whole first FAT copy
    // unreadable leaves no entry that looks free, so that row ends as a full volume.
    const uint32_t root = small().root(), fat = small().fat(), data = small().data();
    struct Case {
        const char* what;
        const char* name;
        const char* mode;
        std::string fault;
        char code;
    } cases[] = {
        {"directory read fails during the lookup", "a.bin", "r", "read-error:sector=" + std::to_string(root),
         FS_DIR_READ_FAILED},
        {"... in its second sector", "zz.bin", "r", "read-error:sector=" + std::to_string(root + 1),
         FS_DIR_READ_FAILED},
        {"the first data sector cannot be read", "a.bin", "r", "no-token:sector=" + std::to_string(data + 8),
         FS_DISK_ERROR},
        {"no free cluster (FAT unreadable)", "n.bin", "w",
         "read-error:sector=" + std::to_string(fat) + "-" + std::to_string(fat + 31), FS_NO_FREE_CLUSTER},
        {"the FAT cannot be written", "n.bin", "w", "write-error:sector=" + std::to_string(fat), FS_DISK_ERROR},
        {"directory read fails looking for a free entry", "n.bin", "w",
         "read-error:sector=" + std::to_string(root) + ",after=1", FS_DISK_ERROR},
        {"the new entry cannot be written", "n.bin", "w", "write-reject:sector=" + std::to_string(root + 1),
         FS_DISK_ERROR},
    };
    for (const Case& c : cases) {
        Vol v;
        v.img.file(0, "A       BIN", storage::pattern(600, 1), {10, 11});
        // A.BIN and these 19 entries make 20, and a sector holds 16. Lookups of unknown names
        // therefore go on into the second directory sector, and a new entry is written there, at
        // root + 1, which is where the faults are set.
        for (unsigned i = 1; i < 20; ++i) v.img.entry(i, "X" + std::to_string(i), 0x20, 0, 0);
        ASSERT_NE(v.start(), nullptr);
        v.card().faults.push_back(sim::parseCardFault(c.fault));
        FError = 0;
        EXPECT_EQ(fopenM(c.name, c.mode), nullptr) << c.what;
        EXPECT_EQ(FError, c.code) << c.what;
        EXPECT_EQ(Bcount + Fcount, 0) << c.what;
        for (unsigned cl = 2; cl < 10; ++cl) EXPECT_EQ(v.img.fatEntry(cl), 0) << c.what << ": cluster " << cl;
    }
}

// A write-protected card is told apart from a card fault: nothing is created, and a write
// that meets the tab fails with its own code.
TEST(Open, AWriteProtectedCard) {
    Vol v;
    ASSERT_NE(v.start(), nullptr);
    v.rig->board.writeProtect = true;
    FError = 0;
    // The tab is checked before a write command is sent. The last command on the card is then 17,
    // a single block read, from the lookup and the search for a free cluster.
    EXPECT_EQ(fopenM("n.bin", "w"), nullptr);
    EXPECT_EQ(FError, FS_WRITE_PROTECTED);
    EXPECT_EQ(Bcount + Fcount, 0);
    EXPECT_EQ(v.card().commands.back().index, 17) << "nothing was sent to be written";
    v.rig->board.writeProtect = false;
    MFILE* fp = fopenM("n.bin", "w");
    ASSERT_NE(fp, nullptr);
    v.rig->board.writeProtect = true;
    // 600 bytes fill the buffer once, so fwriteM has to write a sector and meets the tab. The
    // close tries that sector again and fails with the same code, since the tab is still set.
    Bytes d = storage::pattern(600, 1);
    EXPECT_EQ(fwriteM(d.data(), 600, fp), 0u);
    EXPECT_EQ(FError, FS_WRITE_PROTECTED);
    EXPECT_EQ(fcloseM(fp), 0u);
    EXPECT_EQ(FError, FS_WRITE_PROTECTED);
}

// The fault is set after the open, because creating the file reads and writes the same directory
// sector. The 3 bytes fit into the buffer, so fwriteM succeeds in each row and the failure appears
// only when fcloseM writes the data or updates the entry. The record and the buffer are released
// regardless, or no other file could be opened afterwards.
TEST(Close, Failures) {
    const Geometry g = small();
    struct Case {
        const char* what;
        std::string fault;
    } cases[] = {
        {"the last data sector cannot be written", "write-error:sector=" + std::to_string(g.sectorOf(2))},
        {"the directory sector cannot be read", "read-error:sector=" + std::to_string(g.root())},
        {"the directory sector cannot be written", "write-fail:sector=" + std::to_string(g.root())},
    };
    for (const Case& c : cases) {
        Vol v;
        ASSERT_NE(v.start(), nullptr);
        MFILE* fp = fopenM("n.bin", "w");
        ASSERT_NE(fp, nullptr);
        v.card().faults.push_back(sim::parseCardFault(c.fault));
        EXPECT_EQ(fwriteM((void*)"abc", 3, fp), 3u);
        FError = 0;
        EXPECT_EQ(fcloseM(fp), 0u) << c.what;
        EXPECT_EQ(FError, FS_DISK_ERROR) << c.what;
        EXPECT_EQ(Bcount + Fcount, 0) << c.what << ": given back in every case";
    }
}

// ============================================================================= read and write
TEST(Read, PiecesOf512) {
    // The end-of-file code is set when a call gets fewer bytes than it asked for. With 1024 bytes
    // the second read of 512 is complete and sets nothing, although it takes the last byte; only
    // the third read sets it. With 1000 bytes the second read delivers 488 and sets it at once.
    struct Case {
        size_t size;
        std::vector<unsigned> results;
        std::vector<char> codes;  // FError after each read: reading up to or across the end sets 10
        size_t cardReads;         // during the reads
    } cases[] = {{1000, {512, 488, 0}, {0, 10, 10}, 1},
                 {1024, {512, 512, 0}, {0, 0, 10}, 1},
                 {511, {511, 0}, {10, 10}, 0},
                 {0, {0}, {10}, 0}};
    for (const Case& c : cases) {
        // Four sectors per cluster keep all these files within cluster 7, so no FAT read enters
        // the count. The first sector was loaded by the open, which leaves 1 card read for the
        // files of 1000 and 1024 bytes and none for the shorter ones.
        Vol v(small(4));
        Bytes data = storage::pattern(c.size, 5);
        v.img.file(0, "F       BIN", data, {7});
        ASSERT_NE(v.start(), nullptr);
        MFILE* fp = fopenM("f.bin", "r");
        ASSERT_NE(fp, nullptr);
        size_t r0 = v.reads();
        Bytes got;
        for (size_t i = 0; i < c.results.size(); ++i) {
            FError = 0;
            unsigned char buf[512];
            EXPECT_EQ(freadM(buf, 512, fp), c.results[i]) << c.size << " bytes, read " << i;
            got.insert(got.end(), buf, buf + c.results[i]);
            EXPECT_EQ(FError, c.codes[i]) << c.size << " bytes, read " << i;
        }
        EXPECT_EQ(v.reads() - r0, c.cardReads) << c.size;
        EXPECT_EQ(got, data);
        FError = 0;
        EXPECT_EQ(freadM(nullptr, 0, fp), 0u);
        EXPECT_EQ(FError, 0) << "a read of nothing sets nothing";
        fcloseM(fp);
    }
}

TEST(Read, FollowsTheChainBeforeLoadingAndStopsWhereItBreaks) {
    struct Case {
        const char* what;
        std::vector<unsigned> clusters;
        uint16_t lastLink;  // what the last cluster's entry says instead of the end
        size_t size, delivered;
        char code;
    } cases[] = {
        {"a fragmented chain", {5, 9, 6, 20}, 0xFFFF, 2000, 2000, FS_END_OF_FILE},
        {"the chain ends before the size", {5, 6}, 0xFFFF, 1500, 1024, FS_CHAIN_END},
        {"a link from maxcls + 2 up", {5, 6}, 8097, 1500, 1024, FS_BAD_CLUSTER},
        {"a link to a free cluster", {5, 6}, 0, 1500, 1024, FS_BAD_CLUSTER},
        {"a chain into the last cluster", {5, 6, 8096}, 0xFFFF, 1500, 1500, FS_END_OF_FILE},
    };
    for (const Case& c : cases) {
        Vol v;  // one sector per cluster
        Bytes data = storage::pattern(c.size, 8);
        // The order of these three calls matters. file() stores the data, a properly ended chain
        // and the matching entry; fat() then replaces the end of the chain, and entry() sets the
        // size the row asks for, which may be larger than what the chain holds.
        v.img.file(0, "F       BIN",
                   Bytes(data.begin(), data.begin() + std::min<size_t>(data.size(), c.clusters.size() * 512)),
                   c.clusters);
        v.img.fat(c.clusters.back(), c.lastLink);
        v.img.entry(0, "F       BIN", 0x20, uint16_t(c.clusters[0]), uint32_t(c.size));
        ASSERT_NE(v.start(), nullptr);
        MFILE* fp = fopenM("f.bin", "r");
        ASSERT_NE(fp, nullptr) << c.what;
        // This read uses up the sector that fopenM loaded. The next sector is not fetched yet;
        // only the request for one more byte makes freadM follow the link and load, which is why
        // the log is cleared between the two.
        unsigned char buf[512];
        EXPECT_EQ(freadM(buf, 512, fp), 512u);
        v.card().readLog.clear();
        EXPECT_EQ(freadM(buf, 1, fp), 1u) << c.what;
        ASSERT_EQ(v.card().readLog.size(), 2u) << c.what;
        EXPECT_EQ(v.card().readLog[0], v.img.g().fat()) << c.what << ": the FAT first";
        EXPECT_EQ(v.card().readLog[1], v.img.g().sectorOf(c.clusters[1])) << c.what << ": then the data";
        // 512 and 1 bytes have been read so far. With clusters 5 and 6 and a size of 1500, the
        // remaining 511 bytes of cluster 6 still arrive and the total is 1024. The failure to find
        // a third cluster must not take away bytes that were already read.
        size_t total = 513;
        FError = 0;
        const size_t stored = c.clusters.size() * 512;
        for (unsigned n; (n = freadM(buf, 512, fp)) > 0;) {
            total += n;
            if (total <= stored) {
                ASSERT_TRUE(std::equal(buf, buf + n, data.begin() + long(total - n))) << c.what;
            }
        }
        EXPECT_EQ(total, c.delivered) << c.what;
        EXPECT_EQ(FError, c.code) << c.what;
        // Called again it fails the same way and stays within its buffer.
        FError = 0;
        EXPECT_EQ(freadM(buf, 512, fp), 0u);
        EXPECT_EQ(FError, c.code) << c.what;
        fcloseM(fp);
    }
}

// A chain must end with its end mark exactly where the file's size says. One that runs on
// past it fails the read with its own code: a loop within three times its length, however large
// the size, and with no card access beyond the reading's own.
TEST(Read, AChainThatRunsOnPastTheSizeFailsTheRead) {
    // A size of 1024 needs two clusters. With a chain of three, the error comes before the second
    // 512 bytes are delivered, so most is 512. The loop 5, 6, 5 with a size of 2000 needs four
    // clusters and gets no further than three, 1536 bytes. For the 2 GB size the limit is three
    // rounds of the three clusters, 4608 bytes.
    struct Case {
        const char* what;
        std::vector<unsigned> clusters;
        uint16_t lastLink;
        size_t size;
        size_t most;  // bytes delivered at most
        char code;
    } cases[] = {
        {"a loop back to the start, within the size", {5, 6}, 5, 2000, 1536, FS_BAD_CHAIN},
        {"a loop onto itself", {5, 6, 7}, 7, 4 * 512, 1536, FS_BAD_CHAIN},
        {"a loop of 3, with a size of 2 GB", {5, 6, 7}, 5, 0x7FFFFFFF, 3 * 3 * 512, FS_BAD_CHAIN},
        {"a cluster more than the size needs", {5, 6, 7}, 0xFFFF, 1024, 512, FS_BAD_CHAIN},
        {"exactly the clusters the size needs", {5, 6, 7}, 0xFFFF, 1025, 1025, FS_END_OF_FILE},
        {"fewer: the read fails where the chain ends", {5, 6}, 0xFFFF, 1025, 1024, FS_CHAIN_END},
    };
    for (const Case& c : cases) {
        Vol v;
        Bytes data = storage::pattern(c.clusters.size() * 512, 1);
        v.img.file(0, "F       BIN", data, c.clusters);
        v.img.fat(c.clusters.back(), c.lastLink);
        v.img.entry(0, "F       BIN", 0x20, uint16_t(c.clusters[0]), uint32_t(c.size));
        ASSERT_NE(v.start(), nullptr);
        MFILE* fp = fopenM("f.bin", "r");
        ASSERT_NE(fp, nullptr) << c.what;
        size_t r0 = v.reads(), total = 0;
        unsigned char buf[512];
        FError = 0;
        // The limit of 100000 bytes only keeps the test from running through 2 GB if a loop is not
        // noticed.
        for (unsigned n; (n = freadM(buf, 512, fp)) > 0 && total < 100000;) total += n;
        EXPECT_LE(total, c.most) << c.what;
        EXPECT_EQ(FError, c.code) << c.what;
        // FAT and data share one buffer, so each new cluster costs one FAT read and one data read.
        // Anything above that would mean that the chain is walked separately to check it.
        EXPECT_LE(v.reads() - r0, 2 * (total / 512) + 2) << c.what << ": a FAT and a data read per cluster at most";
        FError = 0;
        EXPECT_EQ(freadM(buf, 512, fp), 0u) << c.what << ": and again";
        EXPECT_EQ(FError, c.code) << c.what;
        fcloseM(fp);
    }
}

// The first call delivers cluster 5 and returns the short count of 512 when cluster 6 cannot be
// loaded. The position must stay at byte 512 and the failed sector must not count as loaded, so
// that the second call loads it again. The fault has times=1, so this attempt works.
TEST(Read, AFailedSectorIsTriedAgainByTheNextCall) {
    Vol v;
    Bytes data = storage::pattern(1536, 2);
    v.img.file(0, "F       BIN", data, {5, 6, 7});
    ASSERT_NE(v.start(), nullptr);
    MFILE* fp = fopenM("f.bin", "r");
    ASSERT_NE(fp, nullptr);
    v.fault("no-token", v.img.g().sectorOf(6), ",times=1");
    unsigned char buf[1536];
    FError = 0;
    EXPECT_EQ(freadM(buf, 1536, fp), 512u);
    EXPECT_EQ(FError, FS_DISK_ERROR);
    EXPECT_EQ(freadM(buf + 512, 1024, fp), 1024u) << "resumes where it stopped";
    EXPECT_EQ(Bytes(buf, buf + 1536), data);
    fcloseM(fp);
}

TEST(Write, PiecesAndClusters) {
    Vol v(small(2));
    ASSERT_NE(v.start(), nullptr);
    MFILE* fp = fopenM("a.bin", "w");
    ASSERT_NE(fp, nullptr);
    size_t w0 = v.writes();
    // 300 bytes stay in the buffer, and size already counts them although nothing is on the card.
    // fcloseM is what brings them there, so a file that is not closed loses them.
    Bytes d = storage::pattern(300, 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(fwriteM(d.data() + 100 * i, 100, fp), 100u);
    EXPECT_EQ(fp->size, 300);
    EXPECT_EQ(v.writes(), w0) << "no data sector before the close";
    fcloseM(fp);

    fp = fopenM("b.bin", "w");
    ASSERT_NE(fp, nullptr);
    unsigned first = fp->cluster;
    // 1024 bytes fill both sectors of the first cluster. The data goes to the card before the FAT
    // is changed, and the next cluster is then linked at once, leaving the record at sector 0,
    // position 0 of an empty cluster. The close gives that cluster back if nothing more is
    // written.
    Bytes e = storage::pattern(1024, 2);
    w0 = v.writes();
    EXPECT_EQ(fwriteM(e.data(), 1024, fp), 1024u);
    EXPECT_EQ(v.card().writeLog[w0], v.img.g().sectorOf(first, 0));
    EXPECT_EQ(v.card().writeLog[w0 + 1], v.img.g().sectorOf(first, 1));
    EXPECT_EQ(v.img.fatEntry(first), fp->ccls) << "the next cluster is linked already";
    EXPECT_EQ(v.img.fatEntry(fp->ccls), 0xFFFF);
    EXPECT_EQ(fp->sec, 0);
    EXPECT_EQ(fp->pos, 0);
    fcloseM(fp);

    fp = fopenM("a.bin", "r");
    ASSERT_NE(fp, nullptr);
    // The mode is checked before anything is copied, so a file open for reading keeps its contents
    // and one open for writing hands out no buffer bytes.
    EXPECT_EQ(fwriteM(d.data(), 1, fp), 0u);
    EXPECT_EQ(FError, FS_WRONG_MODE);
    fcloseM(fp);
    fp = fopenM("c.bin", "w");
    unsigned char c;
    EXPECT_EQ(freadM(&c, 1, fp), 0u);
    EXPECT_EQ(FError, FS_WRONG_MODE);
    fcloseM(fp);
}

TEST(Write, Failures) {
    // A data sector that cannot be written: 0, and the close writes it again.
    {
        Vol v;
        ASSERT_NE(v.start(), nullptr);
        MFILE* fp = fopenM("a.bin", "w");
        // The fault applies once, so the close's second attempt succeeds. fwriteM returns 0 for
        // the sector that did not reach the card, but the 512 bytes remain in the buffer and in
        // size. A caller who repeated them would have them in the file twice.
        v.fault("write-error", v.img.g().sectorOf(2), ",times=1");
        Bytes d = storage::pattern(512, 1);
        FError = 0;
        EXPECT_EQ(fwriteM(d.data(), 512, fp), 0u);
        EXPECT_EQ(FError, FS_DISK_ERROR);
        EXPECT_EQ(fp->size, 512) << "what reached the buffer counts";
        EXPECT_EQ(fcloseM(fp), 1u);
        EXPECT_EQ(v.img.sector(v.img.g().sectorOf(2)), d);
    }
    // No free cluster for the next part: 13, and no later call writes over the full cluster.
    {
        Geometry g = small();
        Vol v(g);
        // The create takes cluster 2 and the first full sector takes 3. After 1024 bytes no
        // cluster is left, so the call returns 0 although all of its data is on the card.
        for (unsigned u = 4; u <= 8096; ++u) v.img.fat(u, 0xFFFF);  // 2 and 3 free
        ASSERT_NE(v.start(), nullptr);
        MFILE* fp = fopenM("a.bin", "w");
        ASSERT_NE(fp, nullptr);
        Bytes d = storage::pattern(2048, 1);
        EXPECT_EQ(fwriteM(d.data(), 1024, fp), 0u);
        EXPECT_EQ(FError, FS_NO_FREE_CLUSTER);
        // After that failure the record still stands on cluster 3, which is full. Accepting 10
        // more bytes would put them over the start of its sector; the sector compared below must
        // still hold bytes 512 to 1023.
        EXPECT_EQ(fwriteM(d.data() + 1024, 10, fp), 0u);
        EXPECT_EQ(FError, FS_NO_FREE_CLUSTER);
        EXPECT_EQ(fcloseM(fp), 1u);
        EXPECT_EQ(v.img.sector(g.sectorOf(3)), Bytes(d.begin() + 512, d.begin() + 1024));
        Bytes e = v.img.entryBytes(0);
        EXPECT_EQ(e[28] | e[29] << 8, 1024) << "the file holds what fitted";
    }
}

// ============================================================================= listing
TEST(List, PicksOrdinaryFilesByExtension) {
    Vol v;
    v.img.entry(0, "SONG1   WAV", 0x20);
    v.img.entry(1, "A\0b\0c\0d\0e\0f", 0x0F);  // a long-name entry
    v.img.entry(2, "README  TXT", 0x20);
    v.img.entry(3, "\xE5ONG2   WAV", 0x20);
    v.img.entry(4, "HIDDEN  WAV", 0x22);
    v.img.entry(5, "MUSIC   WAV", 0x10);
    v.img.entry(6, "TRACK02 WAV", 0x20);
    v.img.entry(7, "QUIET   wav", 0x20);
    v.img.entry(8, "CLIP    MP ", 0x20);
    v.img.entry(9, "SOUNDS  WAV", 0x08);   // a volume label is listed like any entry
    v.img.entry(11, "LATE    WAV", 0x20);  // after the end marker at 10
    ASSERT_NE(v.start(), nullptr);
    // The extension is compared as exactly three stored characters, without regard to letter case
    // rules: "wav" finds only the entry stored in small letters, and "MP" finds nothing, while "MP
    // " with its space does. Hidden files, directories, deleted entries and long-name entries are
    // passed over, and the zero entry at 10 ends the search before LATE.
    struct Case {
        const char* ext;
        std::vector<std::string> names;
    } cases[] = {
        {"WAV", {"SONG1   ", "TRACK02 ", "SOUNDS  "}},
        {"wav", {"QUIET   "}},
        {"MP", {}},
        {"MP ", {"CLIP    "}},
        {"TXT", {"README  "}},
    };
    for (const Case& c : cases) {
        char list[40 * 8];
        // The marker characters show that the function writes 8 bytes per name found and nothing
        // behind them, not even a terminator.
        memset(list, '#', sizeof list);
        FError = 0;
        unsigned n = listTYPE(list, 40, c.ext);
        ASSERT_EQ(n, c.names.size()) << c.ext;
        for (unsigned i = 0; i < n; ++i) EXPECT_EQ(slot(list, i), c.names[i]) << c.ext;
        EXPECT_EQ(list[n * 8], '#') << "slots after the last are not touched";
        EXPECT_EQ(FError, 0) << "no match is no failure";
        EXPECT_EQ(Bcount + Fcount, 0);
    }
}

TEST(List, StopsAtMaxAndAtTheDirectorysEnd) {
    Vol v;
    // A directory sector holds 16 entries, so the first 40 matches end in the third sector,
    // entries 32 to 47. The 41st is entry 48, the first of the fourth sector. A list of 40 slots
    // is full before that sector is needed, which gives 3 reads.
    for (unsigned i = 0; i < 40; ++i) v.img.entry(i, "S" + std::to_string(100 + i) + "    WAV", 0x20);
    for (unsigned i = 40; i < 48; ++i) v.img.entry(i, "OTHER   TXT", 0x20);
    v.img.entry(48, "S41     WAV", 0x20);  // sector 3
    ASSERT_NE(v.start(), nullptr);
    char list[41 * 8];
    v.card().readLog.clear();
    EXPECT_EQ(listTYPE(list, 40, "WAV"), 40u);
    EXPECT_EQ(v.card().readLog.size(), 3u) << "the 41st match, in sector 3, is not looked at";
    EXPECT_EQ(listTYPE(list, 41, "WAV"), 41u);
    EXPECT_EQ(slot(list, 40), "S41     ");
    EXPECT_EQ(listTYPE(list, 0, "WAV"), 0u) << "no slots, nothing written";
}

// No entry here is an end marker, so the search can end only at maxroot: 512 entries in 16 per
// sector are 32 sectors. A 33rd read would take the first data sector for directory entries. One
// slot is enough room, since nothing matches.
TEST(List, AFullRootDirectoryReads32SectorsAndNoMore) {
    Vol v;
    for (unsigned i = 0; i < 512; ++i) v.img.entry(i, "F" + std::to_string(1000 + i) + "   TXT", 0x20);
    ASSERT_NE(v.start(), nullptr);
    char list[8];
    v.card().readLog.clear();
    EXPECT_EQ(listTYPE(list, 1, "WAV"), 0u);
    ASSERT_EQ(v.card().readLog.size(), 32u);
    for (unsigned i = 0; i < 32; ++i) EXPECT_EQ(v.card().readLog[i], v.img.g().root() + i);
}

TEST(List, Failures) {
    Vol v;
    for (unsigned i = 0; i < 20; ++i) v.img.entry(i, "S" + std::to_string(100 + i) + "    WAV", 0x20);
    v.img.file(20, "OPEN    BIN", storage::pattern(1000, 1), {40, 41});
    ASSERT_NE(v.start(), nullptr);
    char list[40 * 8];
    // The listing needs the same sector buffer that an open file occupies. After 300 bytes, 212
    // unread ones are still in it, so a listing that used the buffer anyway would show up as wrong
    // data in the read that follows.
    MFILE* fp = fopenM("open.bin", "r");
    ASSERT_NE(fp, nullptr);
    unsigned char buf[1000];
    EXPECT_EQ(freadM(buf, 300, fp), 300u);
    EXPECT_EQ(listTYPE(list, 40, "WAV"), 0u);
    EXPECT_EQ(FError, FS_NO_MEMORY);
    EXPECT_EQ(freadM(buf + 300, 700, fp), 700u) << "the open file is not disturbed";
    EXPECT_EQ(Bytes(buf, buf + 1000), storage::pattern(1000, 1));
    fcloseM(fp);
    // With the fault on the second directory sector, the 16 names of the first are already in the
    // list when the read fails. The function still returns 0, so a caller cannot mistake a partial
    // list for a complete one.
    for (uint32_t s : {0u, 1u}) {
        FError = 0;
        v.fault("read-error", v.img.g().root() + s, ",times=1");
        EXPECT_EQ(listTYPE(list, 40, "WAV"), 0u) << "sector " << s << " (slots filled before do not count)";
        EXPECT_EQ(FError, FS_DIR_READ_FAILED);
        EXPECT_EQ(Bcount + Fcount, 0);
    }
}

}  // namespace
