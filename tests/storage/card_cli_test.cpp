// quorrela card, run as a program: images from `new` pass fsck.fat, what `put` writes
// mtools reads back and what mtools wrote `get` reads back, `ls` lists in directory order,
// and damaged images or bad arguments end with status 1 or 2 and a message, never a signal.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <regex>

#include "fixtures.h"
#include "process.h"

namespace {

using storage::Bytes;
using storage::TempDir;

// Tests expect an exact status, so a tool killed by a signal (-1) can pass neither for a refusal
// (1) nor for a usage error (2).
struct Result {
    int status = -1;  // exit status, or -1 when killed by a signal
    std::string out;
};

// The arguments go to a shell as they stand, so a caller quotes each path with q(). Without a
// stdoutFile, standard error is merged into `out`, where the tests look for messages. With one,
// standard output goes to that file alone and standard error is dropped, so the file holds nothing
// but what the tool itself wrote there.
Result card(const std::string& args, const std::string& stdoutFile = "") {
    std::string cmd = std::string(QUORRELA_CARD) + " " + args;
    cmd += stdoutFile.empty() ? " 2>&1" : " 2>/dev/null >" + storage::quote(stdoutFile);
    testsupport::Ran ran = testsupport::run(cmd);
    return {ran.status, ran.out};
}

std::string q(const std::string& s) { return storage::quote(s); }

TEST(CardTool, PutWritesFilesThatFsckAndMtoolsAccept) {
    TempDir dir;
    std::string img = dir / "card.img";
    Result r = card("new " + q(img) + " --size 16 --sectors-per-cluster 1");
    ASSERT_EQ(r.status, 0) << r.out;
    std::string report;
    ASSERT_TRUE(storage::fsckClean(img, &report)) << report;

    // With one 512-byte sector per cluster these sizes sit on the edges: no data at all, one byte,
    // just below, at and just above one cluster, exactly four clusters, and a long chain (70000 /
    // 512 rounds up to 137 clusters).
    const size_t sizes[] = {0, 1, 511, 512, 513, 2048, 70000};
    std::string files;
    for (size_t s : sizes) {
        std::string f = dir / ("F" + std::to_string(s) + ".BIN");
        // The size doubles as the seed, so the files differ in content as well as length, and the
        // expected bytes can be made again after the copy back instead of being kept.
        storage::writeFile(f, storage::pattern(s, uint32_t(s)));
        files += " " + q(f);
    }
    r = card("put " + q(img) + files);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(storage::fsckClean(img, &report)) << report;
    for (size_t s : sizes) {
        std::string name = "F" + std::to_string(s) + ".BIN", back = dir / ("back-" + name);
        ASSERT_EQ(storage::mtools(img, "mcopy", "-n ::" + name + " " + q(back)), 0);
        EXPECT_EQ(storage::readFile(back), storage::pattern(s, uint32_t(s))) << name;
    }
    // F1.BIN is on the card since the first put; a second put of the name must be refused rather
    // than replace it.
    r = card("put " + q(img) + " " + q(dir / "F1.BIN"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("FError 14 FS_FILE_EXISTS"), std::string::npos) << r.out;
}

TEST(CardTool, GetAndLsReadWhatMtoolsWrote) {
    TempDir dir;
    std::string img = dir / "card.img";
    ASSERT_EQ(card("new " + q(img) + " --size 32").status, 0);
    // Each call overwrites the one host file `src`; the name on the card comes from the mcopy
    // destination, so the order of these calls decides the directory order checked below.
    auto in = [&](const std::string& name, size_t size, uint32_t seed) {
        storage::writeFile(dir / "src", storage::pattern(size, seed));
        ASSERT_EQ(storage::mtools(img, "mcopy", "-o " + q(dir / "src") + " ::" + name), 0);
    };
    in("ZULU.WAV", 9000, 1);
    in("GAP.WAV", 5000, 2);
    in("ALPHA.WAV", 100, 3);
    in("NOTES.TXT", 10, 4);
    // This frees both a directory entry and a run of clusters in the middle of the used area,
    // which the next, larger file is meant to take up.
    ASSERT_EQ(storage::mtools(img, "mdel", "::GAP.WAV"), 0);
    in("MIKE.WAV", 30000, 5);  // into the gap and beyond it
    // This guards the test itself: if mtools had laid the file out in one run, `get` could pass by
    // reading consecutive clusters without following the chain. One step other than +1 between
    // neighbours is enough.
    std::vector<unsigned> cs = storage::clustersOf(img, "MIKE.WAV");
    bool fragmented = false;
    for (size_t i = 1; i < cs.size(); ++i) fragmented |= cs[i] != cs[i - 1] + 1;
    ASSERT_TRUE(fragmented);

    Result r = card("ls " + q(img));
    ASSERT_EQ(r.status, 0) << r.out;
    // NOTES.TXT is absent because `ls` without an extension lists the WAV files only. MIKE.WAV
    // comes second since it took the entry that GAP.WAV had between ZULU and ALPHA.
    EXPECT_EQ(r.out, "ZULU.WAV\nMIKE.WAV\nALPHA.WAV\n") << "directory order, the deleted entry's place reused";
    // The extension is given without a dot and in either case; one that matches no file gives
    // empty output.
    EXPECT_EQ(card("ls " + q(img) + " txt").out, "NOTES.TXT\n");
    EXPECT_EQ(card("ls " + q(img) + " MP3").out, "");

    struct Get {
        std::string name;
        size_t size;
        uint32_t seed;
    } gets[] = {{"MIKE.WAV", 30000, 5}, {"zulu.wav", 9000, 1}, {"ALPHA.WAV", 100, 3}};
    // One name is asked for in lower case, to show that lookup does not depend on case, and
    // MIKE.WAV is the fragmented file from above.
    for (const Get& g : gets) {
        std::string out = dir / ("got-" + g.name);
        r = card("get " + q(img) + " " + g.name + " " + q(out));
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(storage::readFile(out), storage::pattern(g.size, g.seed)) << g.name;
    }
    // With no destination argument the data goes to standard output. The comparison is of the
    // whole file, so even one status line printed among the data would fail it.
    std::string piped = dir / "piped";
    EXPECT_EQ(card("get " + q(img) + " NOTES.TXT", piped).status, 0);
    EXPECT_EQ(storage::readFile(piped), storage::pattern(10, 4)) << "to standard output";
    r = card("get " + q(img) + " GAP.WAV " + q(dir / "x"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("FError 7 FS_NOT_FOUND"), std::string::npos) << r.out;
}

// Damaged images: status 1 and the error by number and name.
TEST(CardTool, DamagedImagesFailWithANamedError) {
    TempDir dir;
    std::string good = dir / "good.img";
    ASSERT_EQ(card("new " + q(good) + " --size 4").status, 0);
    // 3000 bytes need several clusters on a card this small. The chain cases below rely on that:
    // they rewrite the FAT entry of cluster 3, the second link of a file that starts at cluster 2.
    storage::writeFile(dir / "SONG.WAV", storage::pattern(3000, 1));
    ASSERT_EQ(card("put " + q(good) + " " + q(dir / "SONG.WAV")).status, 0);
    Bytes base = storage::readFile(good);
    const size_t part = size_t(storage::kPartitionStart) * 512;
    // The layout as mkfs.fat made it: reserved sectors, then two FATs, then the root.
    const size_t fat = part + 512 * size_t(base[part + 0x0E] | base[part + 0x0F] << 8);
    // Two FATs of the size given at 0x16 lie before the root directory. The cases patch its first
    // entry, SONG.WAV's: the first cluster at +26, the low half of the size at +28 and the high
    // half at +30. With 0x7FFF in the high half, 3000 (0x0BB8) becomes 0x7FFF0BB8, far more than
    // the chain holds.
    const size_t root = fat + 2 * 512 * size_t(base[part + 0x16] | base[part + 0x17] << 8);
    // FAT fields are little-endian: 4096 is stored as 00 10. Only the low 16 bits of `v` are
    // written, so a 32-bit field such as the partition's length takes two calls.
    auto le16 = [](Bytes& b, size_t at, unsigned v) { b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8); };
    struct Case {
        const char* what;
        // A std::function and not a plain pointer, because most of the damages capture the offsets
        // computed above.
        std::function<void(Bytes&)> damage;
        // Damage to the partition table or boot sector is met when the volume is opened, so `ls`
        // and `get` fail alike. Damage to a chain, first cluster or size shows only when the
        // file's data is followed, so `ls`, which needs just the directory, still succeeds.
        const char* ls;   // expected in the message of ls, or "" when ls succeeds
        const char* get;  // in the message of get
    } cases[] = {
        {"an empty image", [](Bytes& b) { b.clear(); }, "FError 16 FS_MBR_READ_FAILED", "FError 16 FS_MBR_READ_FAILED"},
        {"no partition table signature", [](Bytes& b) { b[0x1FF] = 0; }, "FError 4 FS_BAD_MBR", "FError 4 FS_BAD_MBR"},
        {"a FAT32 partition type", [](Bytes& b) { b[0x1C2] = 0x0B; }, "FError 3 FS_BAD_PARTITION",
         "FError 3 FS_BAD_PARTITION"},
        {"a zeroed boot sector", [&](Bytes& b) { std::fill(b.begin() + long(part), b.begin() + long(part + 512), 0); },
         "FError 5 FS_BAD_BOOT_SECTOR", "FError 5 FS_BAD_BOOT_SECTOR"},
        {"0 sectors per cluster", [&](Bytes& b) { b[part + 0x0D] = 0; }, "FError 22 FS_BAD_CLUSTER_SIZE",
         "FError 22 FS_BAD_CLUSTER_SIZE"},
        {"3 sectors per cluster", [&](Bytes& b) { b[part + 0x0D] = 3; }, "FError 22 FS_BAD_CLUSTER_SIZE",
         "FError 22 FS_BAD_CLUSTER_SIZE"},
        {"4096-byte sectors", [&](Bytes& b) { le16(b, part + 0x0B, 4096); }, "FError 21 FS_BAD_SECTOR_SIZE",
         "FError 21 FS_BAD_SECTOR_SIZE"},
        {"0 reserved sectors", [&](Bytes& b) { le16(b, part + 0x0E, 0); }, "FError 23 FS_NO_RESERVED_SECTOR",
         "FError 23 FS_NO_RESERVED_SECTOR"},
        {"255 FATs", [&](Bytes& b) { b[part + 0x10] = 255; }, "FError 24 FS_BAD_FAT_COUNT",
         "FError 24 FS_BAD_FAT_COUNT"},
        {"a FAT too small for the clusters", [&](Bytes& b) { le16(b, part + 0x16, 10); }, "FError 28 FS_FAT_TOO_SMALL",
         "FError 28 FS_FAT_TOO_SMALL"},
        {"a FAT running past the volume's end", [&](Bytes& b) { le16(b, part + 0x16, 0xFFFF); },
         "FError 25 FS_PAST_VOLUME_END", "FError 25 FS_PAST_VOLUME_END"},
        {"a partition smaller than its volume", [&](Bytes& b) { le16(b, 0x1CA, 1000), le16(b, 0x1CC, 0); },
         "FError 25 FS_PAST_VOLUME_END", "FError 25 FS_PAST_VOLUME_END"},
        {"a chain that loops back within the file's length", [&](Bytes& b) { le16(b, fat + 3 * 2, 2); }, "",
         "FError 29 FS_BAD_CHAIN"},
        {"a chain longer than the size", [&](Bytes& b) { le16(b, root + 28, 1000); }, "", "FError 29 FS_BAD_CHAIN"},
        {"a chain into a free cluster", [&](Bytes& b) { le16(b, fat + 3 * 2, 0); }, "", "FError 11 FS_BAD_CLUSTER"},
        {"a chain shorter than the size", [&](Bytes& b) { le16(b, fat + 3 * 2, 0xFFFF); }, "", "FError 9 FS_CHAIN_END"},
        {"a first cluster past the end", [&](Bytes& b) { le16(b, root + 26, 0xFFF0); }, "", "FError 11 FS_BAD_CLUSTER"},
        {"a huge file size", [&](Bytes& b) { le16(b, root + 30, 0x7FFF); }, "", "FError 9 FS_CHAIN_END"},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh copy of the good image, so damages never add up and the
        // error seen belongs to this case alone.
        Bytes b = base;
        c.damage(b);
        std::string img = dir / "bad.img";
        storage::writeFile(img, b);
        Result ls = card("ls " + q(img));
        // The first character decides: an empty string means that `ls` must succeed and still name
        // the file.
        if (*c.ls) {
            EXPECT_EQ(ls.status, 1) << c.what << ": " << ls.out;
            EXPECT_NE(ls.out.find(c.ls), std::string::npos) << c.what << ": " << ls.out;
        } else {
            EXPECT_EQ(ls.status, 0) << c.what << ": " << ls.out;
            EXPECT_EQ(ls.out, "SONG.WAV\n") << c.what;
        }
        Result get = card("get " + q(img) + " SONG.WAV " + q(dir / "out"));
        EXPECT_EQ(get.status, 1) << c.what << ": " << get.out;
        EXPECT_NE(get.out.find(c.get), std::string::npos) << c.what << ": " << get.out;
        if (*c.ls) {  // a volume that is refused is never written
            Result put = card("put " + q(img) + " " + q(dir / "SONG.WAV"));
            EXPECT_EQ(put.status, 1) << c.what << ": " << put.out;
            EXPECT_NE(put.out.find(c.ls), std::string::npos) << c.what << ": " << put.out;
        }
        // The whole image is compared, after `ls`, `get` and, for a refused volume, `put` have all
        // run on it.
        EXPECT_EQ(storage::readFile(img), b) << c.what << ": the image is as it was";
    }
}

// Volumes that mkfs.fat makes but the file module does not read: refused by name, untouched.
TEST(CardTool, VolumesOfOtherFormatsAreRefusedAndLeftAlone) {
    TempDir dir;
    struct Case {
        // Both offsets come to the same 1 MB, where sfdisk puts the partition: 2048 sectors of 512
        // bytes, or 256 of 4096 with -S 4096.
        const char* mkfs;  // the partition starts at sector 2048 of 512 bytes
        // The size of the whole image. mkfs.fat is given the part after the first megabyte in 1 KB
        // blocks: 8 gives 7 * 1024 = 7168.
        int megabytes;
        const char* error;
    } cases[] = {
        {"-F 12 -h 2048 --offset=2048", 8, "FError 26 FS_FAT12"},
        {"-F 16 -S 4096 -s 1 -h 256 --offset=256", 32, "FError 21 FS_BAD_SECTOR_SIZE"},
    };
    storage::writeFile(dir / "A.WAV", storage::pattern(5000, 1));
    for (const Case& c : cases) {
        std::string img = dir / "other.img", out;
        ASSERT_EQ(
            storage::sh("rm -f " + q(img) + " && truncate -s " + std::to_string(c.megabytes) + "M " + q(img) +
                            " && printf 'label: dos\\nstart=2048, type=6\\n' | sfdisk --quiet " + q(img) +
                            " && mkfs.fat " + c.mkfs + " " + q(img) + " " + std::to_string((c.megabytes - 1) * 1024),
                        &out),
            0)
            << out;
        Bytes before = storage::readFile(img);
        // `put` runs as well as `ls`, because the image comparison after the loop means little
        // unless a command that would write has been tried.
        for (const std::string& cmd : {"put " + q(img) + " " + q(dir / "A.WAV"), "ls " + q(img)}) {
            Result r = card(cmd);
            EXPECT_EQ(r.status, 1) << c.mkfs << ": " << r.out;
            EXPECT_NE(r.out.find(c.error), std::string::npos) << c.mkfs << ": " << r.out;
        }
        EXPECT_EQ(storage::readFile(img), before) << c.mkfs;
    }
}

// A put that meets a full card: the message says how many bytes reached the card, mtools
// reads back exactly those, fsck.fat finds the volume clean, and rm takes the partial file
// away again.
TEST(CardTool, APutThatFailsSaysWhatReachedTheCardAndRmRemovesIt) {
    TempDir dir;
    std::string img = dir / "card.img";
    ASSERT_EQ(card("new " + q(img) + " --size 4").status, 0) << "small cards get clusters that FAT16 can hold";
    std::string report;
    ASSERT_TRUE(storage::fsckClean(img, &report)) << report;
    ASSERT_EQ(card("new " + q(dir / "eight.img") + " --size 8").status, 0);
    ASSERT_TRUE(storage::fsckClean(dir / "eight.img", &report)) << report;

    // mtools fills the card but for 200 KB, then a put of 400 KB meets the full card.
    std::string out;
    ASSERT_EQ(storage::mtools(img, "mdir", "::", &out), 0);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("([0-9 ]+) bytes free"))) << out;
    std::string digits = m[1];
    // mdir groups the digits with spaces, and std::stoul stops at the first one: "3 123 456" would
    // be read as 3.
    digits.erase(std::remove(digits.begin(), digits.end(), ' '), digits.end());
    storage::writeFile(dir / "FILL.BIN", storage::pattern(std::stoul(digits) - 200 * 1024, 9));
    ASSERT_EQ(storage::mtools(img, "mcopy", q(dir / "FILL.BIN") + " ::"), 0);
    const Bytes big = storage::pattern(400 * 1024, 3);
    storage::writeFile(dir / "BIG.BIN", big);
    Result r = card("put " + q(img) + " " + q(dir / "BIG.BIN"));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("FError 13 FS_NO_FREE_CLUSTER"), std::string::npos) << r.out;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("; (\\d+) of 409600 bytes reached the card"))) << r.out;
    // `m` refers into r.out, so the count has to be taken before `r` is assigned again by the `rm`
    // below.
    size_t kept = std::stoul(m[1]);
    // About 200 KB were left free, so at least 204800 - 2048 = 202752 bytes must have been stored;
    // giving up early and reporting a small count would fail here.
    EXPECT_GE(kept, 200u * 1024 - 2048);
    EXPECT_TRUE(storage::fsckClean(img, &report)) << report;
    ASSERT_EQ(storage::mtools(img, "mcopy", "-n ::BIG.BIN " + q(dir / "back")), 0);
    Bytes back = storage::readFile(dir / "back");
    EXPECT_EQ(back.size(), kept);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), big.begin()));

    r = card("rm " + q(img) + " BIG.BIN");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(storage::fsckClean(img, &report)) << report;
    EXPECT_EQ(card("ls " + q(img) + " BIN").out, "FILL.BIN\n");
    // Nearly as large as the partial file was, on a card that was full with it: this fits only if
    // `rm` gave its clusters back, not merely its directory entry.
    storage::writeFile(dir / "SMALL.BIN", storage::pattern(kept - 4096, 4));
    EXPECT_EQ(card("put " + q(img) + " " + q(dir / "SMALL.BIN")).status, 0) << "the space is free again";
    r = card("rm " + q(img) + " GONE.BIN");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("FError 7 FS_NOT_FOUND"), std::string::npos) << r.out;
    // A long-named file placed by mtools goes with its long-name entries.
    storage::writeFile(dir / "A long name.wav", storage::pattern(100, 5));
    ASSERT_EQ(storage::mtools(img, "mcopy", q(dir / "A long name.wav") + " ::"), 0);
    // The file is named by its short alias: spaces dropped, upper case, the first six letters and
    // ~1. Long-name entries left without their file would be for fsck.fat to report.
    EXPECT_EQ(card("rm " + q(img) + " ALONGN~1.WAV").status, 0);
    EXPECT_TRUE(storage::fsckClean(img, &report)) << report;
}

// A failing mkfs.fat leaves no image behind, and an image that was there stays as it was.
TEST(CardTool, NewLeavesNoHalfMadeImage) {
    TempDir dir;
    std::string fake = dir / "bin";
    ASSERT_EQ(storage::sh("mkdir -p " + q(fake) + " && printf '#!/bin/sh\\nexit 1\\n' > " + q(fake + "/mkfs.fat") +
                          " && chmod +x " + q(fake + "/mkfs.fat")),
              0);
    std::string img = dir / "card.img";
    std::string cmd = "PATH=" + q(fake) + ":$PATH " + std::string(QUORRELA_CARD) + " new " + q(img) + " 2>&1";
    EXPECT_NE(storage::sh(cmd), 0);
    // grep fails when no name in the directory contains "img", so a leftover is caught whether it
    // is card.img itself or a temporary name built from it.
    EXPECT_NE(storage::sh("ls " + q(dir.path()) + " | grep -q img"), 0) << "no image, no temporary file";
    storage::writeFile(img, {1, 2, 3});
    EXPECT_NE(storage::sh(cmd), 0);
    EXPECT_EQ(storage::readFile(img), (Bytes{1, 2, 3}));
}

// FAT32 images: --fat 32, and the default for cards over 2 GB, which are high-capacity cards
// (addressed by block); sparse, so that a 4 GB card takes almost nothing on the disk.
TEST(CardTool, Fat32ImagesAndHighCapacityCards) {
    TempDir dir;
    struct Case {
        std::string args;
        // For 4096 MB the sector count is 4096 * 2048 - 2048 = 8386560: the whole card less what
        // lies before the partition.
        const char* says;
    } cases[] = {
        {"--size 64 --fat 32", "FAT32 partition"},
        {"--size 4096", "FAT32 partition at sector 2048, 8386560 sectors, a high-capacity (SDHC) card"},
    };
    storage::writeFile(dir / "SONG.WAV", storage::pattern(70000, 4));
    for (const Case& c : cases) {
        std::string img = dir / "card.img";
        Result r = card("new " + q(img) + " " + c.args);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        Bytes mbr = storage::readFile(img);
        mbr.resize(512);
        // The partition table starts at 0x1BE and the type is byte 4 of an entry, so this is the
        // first partition's type.
        EXPECT_EQ(mbr[0x1C2], 0x0C) << c.args;
        std::string out;
        // du counts the blocks allocated on the disk, not the file's length; std::stoul takes the
        // leading figure and stops before the path.
        ASSERT_EQ(storage::sh("du -k " + q(img), &out), 0);
        EXPECT_LT(std::stoul(out), 20000u) << c.args << ": sparse";
        r = card("put " + q(img) + " " + q(dir / "SONG.WAV"));
        ASSERT_EQ(r.status, 0) << c.args << ": " << r.out;
        std::string report;
        EXPECT_TRUE(storage::fsckClean(img, &report)) << c.args << "\n" << report;
        EXPECT_EQ(card("ls " + q(img)).out, "SONG.WAV\n");
        ASSERT_EQ(storage::mtools(img, "mcopy", "-n ::SONG.WAV " + q(dir / "back")), 0);
        EXPECT_EQ(storage::readFile(dir / "back"), storage::pattern(70000, 4)) << c.args;
        EXPECT_EQ(card("get " + q(img) + " SONG.WAV " + q(dir / "got")).status, 0);
        EXPECT_EQ(storage::readFile(dir / "got"), storage::pattern(70000, 4)) << c.args;
        EXPECT_EQ(card("rm " + q(img) + " SONG.WAV").status, 0);
        EXPECT_TRUE(storage::fsckClean(img, &report)) << c.args << "\n" << report;
        storage::sh("rm -f " + q(img));
    }
    // These are usage errors, hence 2 and not 1. A 32 MB card has 65536 sectors, fewer than the
    // 65525 clusters FAT32 needs once the 2048 before the partition are taken off; 5000 MB is
    // beyond FAT16 with clusters of up to 32 KB.
    for (std::string bad : {"--size 5000 --fat 16", "--size 32 --fat 32", "--fat 12"}) {
        Result r = card("new " + q(dir / "x.img") + " " + bad);
        EXPECT_EQ(r.status, 2) << bad << ": " << r.out;
    }
}

TEST(CardTool, BadArgumentsExitWith2) {
    TempDir dir;
    std::string img = dir / "card.img";
    // A good image, so that the cases which name it fail for their arguments and not for the card.
    ASSERT_EQ(card("new " + q(img)).status, 0);
    // The file has to exist, so that `put` refuses it for its name, twelve letters where 8.3
    // allows eight, and not because it cannot be opened.
    storage::writeFile(dir / "longfilename.wav", {1});
    // The size and cluster options are also checked together: 8 MB is 16384 sectors, at most 256
    // clusters of 64 sectors, far below the 4085 that FAT16 needs.
    const std::string cases[] = {
        "",
        "format " + q(img),
        "new",
        "new " + q(img) + " --size 2",
        "new " + q(img) + " --size lots",
        "new " + q(img) + " --sectors-per-cluster 3",
        "new " + q(img) + " --size 8 --sectors-per-cluster 64",
        "put " + q(img),
        "put " + q(img) + " " + q(dir / "longfilename.wav"),
        "ls",
        "ls " + q(img) + " WAVE",
        "get " + q(img),
        "get " + q(img) + " NO/NAME.WAV",
    };
    for (const std::string& c : cases) {
        Result r = card(c);
        EXPECT_EQ(r.status, 2) << "quorrela card " << c << "\n" << r.out;
        EXPECT_FALSE(r.out.empty()) << c;
    }
    EXPECT_EQ(card("--help").status, 0);
    // The arguments are well formed here and the failure comes from the file system, so the status
    // is 1.
    Result missing = card("ls " + q(dir / "nothing.img"));
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("cannot open"), std::string::npos) << missing.out;
}

}  // namespace
