// FAT32 volumes made by mkfs.fat and filled by mtools: what the firmware writes passes
// fsck.fat and reads back through mtools, what mtools placed reads back through the
// firmware, the root directory is a chain that grows, FSInfo is never trusted, and volumes
// whose FAT32 fields cannot be right are refused by name and left as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "fileio.h"
#include "files.h"
#include "fixtures.h"

namespace {

using storage::Bytes;
using storage::getFile;
using storage::Layout;
using storage::mcopyIn;
using storage::mcopyOut;
using storage::putFile;
using storage::Rig;
using storage::TempDir;

std::vector<std::string> listed(const char* ext) {
    std::vector<char> list(100 * 8);
    unsigned n = listTYPE(list.data(), 100, ext);
    std::vector<std::string> names;
    for (unsigned i = 0; i < n; ++i) names.emplace_back(list.data() + i * 8, 8);
    return names;
}

class Fat32 : public ::testing::TestWithParam<Layout> {};

TEST_P(Fat32, FilesWrittenByTheFirmwarePassFsckAndReadBackThroughMtools) {
    const Layout l = GetParam();
    TempDir dir;
    std::string image = storage::makeImage(dir, "card.img", l);
    const size_t cluster = size_t(l.sectorsPerCluster) * 512;
    const size_t sizes[] = {0, 1, 511, 512, 513, cluster, 2 * cluster + 1, 70000};
    {
        Rig rig(image);
        ASSERT_NE(mount(), nullptr) << int(FError);
        EXPECT_EQ(D->fat32, 1);
        EXPECT_EQ(D->sxc, l.sectorsPerCluster);
        EXPECT_GE(D->maxcls, 65525u);
        for (size_t i = 0; i < std::size(sizes); ++i)
            putFile("F" + std::to_string(i + 1) + ".BIN", storage::pattern(sizes[i], uint32_t(i + 1)));
    }
    std::string report;
    EXPECT_TRUE(storage::fsckClean(image, &report)) << report;
    for (size_t i = 0; i < std::size(sizes); ++i)
        EXPECT_EQ(mcopyOut(dir, image, "F" + std::to_string(i + 1) + ".BIN"),
                  storage::pattern(sizes[i], uint32_t(i + 1)))
            << sizes[i];
    EXPECT_TRUE(storage::clustersOf(image, "F1.BIN").empty());
    EXPECT_EQ(storage::clustersOf(image, "F6.BIN").size(), 1u) << "a file of one cluster";
}

TEST_P(Fat32, FilesPlacedByMtoolsReadBackThroughTheFirmware) {
    const Layout l = GetParam();
    TempDir dir;
    std::string image = storage::makeImage(dir, "card.img", l);
    const size_t cluster = size_t(l.sectorsPerCluster) * 512;
    mcopyIn(dir, image, "A.BIN", storage::pattern(3 * cluster, 1));
    mcopyIn(dir, image, "HOLE.BIN", storage::pattern(2 * cluster, 2));
    mcopyIn(dir, image, "C.BIN", storage::pattern(cluster + 5, 3));
    ASSERT_EQ(storage::mtools(image, "mdel", "::HOLE.BIN"), 0);
    {  // mtools takes new clusters after FSInfo's hint: pointed back at the start, it fills the hole
        Bytes b = storage::readFile(image);
        const size_t fsinfo = (storage::kPartitionStart + size_t(b[2048 * 512 + 0x30])) * 512;
        for (int i = 0; i < 4; ++i) b[fsinfo + 492 + i] = i == 0 ? 2 : 0;
        storage::writeFile(image, b);
    }
    const Bytes frag = storage::pattern(5 * cluster - 17, 4);
    mcopyIn(dir, image, "FRAG.BIN", frag);
    std::vector<unsigned> cs = storage::clustersOf(image, "FRAG.BIN");
    bool fragmented = false;
    for (size_t i = 1; i < cs.size(); ++i) fragmented |= cs[i] != cs[i - 1] + 1;
    ASSERT_TRUE(fragmented) << "mtools placed FRAG.BIN in one piece";
    Rig rig(image);
    ASSERT_NE(mount(), nullptr) << int(FError);
    for (size_t piece : {size_t(1), size_t(333), size_t(4096)}) EXPECT_EQ(getFile("FRAG.BIN", piece), frag) << piece;
    EXPECT_EQ(getFile("A.BIN"), storage::pattern(3 * cluster, 1));
    EXPECT_EQ(getFile("C.BIN"), storage::pattern(cluster + 5, 3));
}

INSTANTIATE_TEST_SUITE_P(Volumes, Fat32, ::testing::Values(Layout{64, 1, 2, 0, 32}, Layout{300, 4, 1, 0, 32}),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                             return std::to_string(info.param.sectorsPerCluster) + "spc_" +
                                    std::to_string(info.param.fats) + "fat_" + std::to_string(info.param.megabytes) +
                                    "MB";
                         });

// The root directory is a chain of clusters: longer than one cluster when mtools filled it,
// and grown by the firmware a cluster at a time, each emptied first.
TEST(Fat32Root, ARootDirectoryOfManyClustersIsListedAndGrows) {
    TempDir dir;
    std::string image = storage::makeImage(dir, "card.img", Layout{64, 1, 2, 0, 32});  // 16 entries a cluster
    std::string files;
    for (int i = 0; i < 40; ++i) {
        std::string host = dir / ("M" + std::to_string(100 + i) + ".WAV");
        storage::writeFile(host, storage::pattern(size_t(100 + i), uint32_t(i)));
        files += " " + storage::quote(host);
    }
    std::string out;
    ASSERT_EQ(storage::mtools(image, "mcopy", files + " ::", &out), 0) << out;
    {
        Rig rig(image);
        ASSERT_NE(mount(), nullptr);
        std::vector<std::string> names = listed("WAV");
        ASSERT_EQ(names.size(), 40u);
        EXPECT_EQ(names[39], "M139    ");
        EXPECT_EQ(getFile("M139.WAV"), storage::pattern(139, 39));
        for (int i = 0; i < 30; ++i)
            putFile("F" + std::to_string(100 + i) + ".WAV", storage::pattern(size_t(i * 37), 7));
        EXPECT_EQ(listed("WAV").size(), 70u);
    }
    std::string report;
    EXPECT_TRUE(storage::fsckClean(image, &report)) << report;
    ASSERT_EQ(storage::mtools(image, "mdir", "-b ::", &out), 0);
    EXPECT_NE(out.find("F129.WAV"), std::string::npos) << out;
    EXPECT_EQ(mcopyOut(dir, image, "F129.WAV"), storage::pattern(29 * 37, 7));
}

// FSInfo's counts are hints, checked before use. Counts no volume can have mark a damaged
// card: read as before, but not written (no count written back could be right), with a
// named error and the image as it was. An unknown count is counted before it is written.
TEST(Fat32FsInfo, ImpossibleCountsAreRefusedForWritingAndAnUnknownCountIsCounted) {
    TempDir dir;
    std::string image = storage::makeImage(dir, "card.img", Layout{64, 1, 2, 0, 32});
    mcopyIn(dir, image, "OLD.WAV", storage::pattern(3000, 1));
    const Bytes clean = storage::readFile(image);
    const size_t fsinfo = (storage::kPartitionStart + size_t(clean[2048 * 512 + 0x30])) * 512;
    ASSERT_EQ(clean[fsinfo], 0x52);
    struct Case {
        const char* what;
        uint32_t free, next;
        char code;  // of the create; 0: it works and leaves fsck clean
    } cases[] = {
        {"more free clusters than the volume has", 0x40003039u, 3, FS_BAD_FSINFO},
        {"a next free cluster past the end", 100, 0x0FFFFFF0u, FS_BAD_FSINFO},
        {"both unknown", 0xFFFFFFFFu, 0xFFFFFFFFu, 0},
    };
    for (const Case& c : cases) {
        Bytes b = clean;
        for (int i = 0; i < 4; ++i)
            b[fsinfo + 488 + i] = uint8_t(c.free >> (8 * i)), b[fsinfo + 492 + i] = uint8_t(c.next >> (8 * i));
        storage::writeFile(image, b);
        {
            Rig rig(image);
            ASSERT_NE(mount(), nullptr) << c.what << ": FError " << int(FError);
            EXPECT_EQ(getFile("OLD.WAV"), storage::pattern(3000, 1)) << c.what;
            FError = 0;
            MFILE* fp = fopenM("NEW.WAV", "w");
            EXPECT_EQ(FError, c.code) << c.what;
            if (fp) {
                EXPECT_EQ(fwriteM((void*)"abc", 3, fp), 3u);
                EXPECT_EQ(fcloseM(fp), 1u);
            }
            EXPECT_EQ(fdeleteM("OLD.WAV") != 0, c.code == 0) << c.what;
        }
        if (c.code) {
            EXPECT_EQ(storage::readFile(image), b) << c.what << ": the image is as it was";
        } else {
            std::string report;
            EXPECT_TRUE(storage::fsckClean(image, &report)) << c.what << "\n" << report;
        }
    }
}

// A full FAT32 volume fails cleanly: the file holds what fitted, fsck.fat finds it clean.
TEST(Fat32Full, AFullVolumeFailsCleanly) {
    TempDir dir;
    std::string image = storage::makeImage(dir, "card.img", Layout{64, 1, 2, 0, 32});
    size_t clusters = 0;
    {
        Rig rig(image);
        ASSERT_NE(mount(), nullptr);
        clusters = D->maxcls;
    }
    mcopyIn(dir, image, "FILL.BIN", storage::pattern((clusters - 1 - 30) * 512, 1));  // the root has one
    const Bytes data = storage::pattern(60 * 512, 2);
    {
        Rig rig(image);
        ASSERT_NE(mount(), nullptr);
        MFILE* fp = fopenM("OVER.BIN", "w");
        ASSERT_NE(fp, nullptr);
        EXPECT_EQ(fwriteM(const_cast<uint8_t*>(data.data()), unsigned(data.size()), fp), 0u);
        EXPECT_EQ(FError, FS_NO_FREE_CLUSTER);
        EXPECT_EQ(fcloseM(fp), 1u) << "what was taken reached the card";
    }
    std::string report;
    EXPECT_TRUE(storage::fsckClean(image, &report)) << report;
    Bytes back = mcopyOut(dir, image, "OVER.BIN");
    EXPECT_EQ(back.size(), 30u * 512);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin()));
}

// FAT32 fields that cannot be right: refused by name, the image as it was.
TEST(Fat32Damaged, ImpossibleFieldsAreRefusedByNameAndNothingIsWritten) {
    TempDir dir;
    std::string good = storage::makeImage(dir, "good.img", Layout{64, 1, 2, 0, 32});
    std::string files;
    for (int i = 0; i < 32; ++i) {  // the root directory fills two clusters
        std::string host = dir / ("S" + std::to_string(10 + i) + ".WAV");
        storage::writeFile(host, storage::pattern(700, uint32_t(i)));
        files += " " + storage::quote(host);
    }
    ASSERT_EQ(storage::mtools(good, "mcopy", files + " ::"), 0);
    std::vector<unsigned> rootChain;
    const Bytes base = storage::readFile(good);
    const size_t part = size_t(storage::kPartitionStart) * 512;
    auto le32 = [](const Bytes& b, size_t at) {
        return uint32_t(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24);
    };
    auto put32 = [](Bytes& b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
    };
    const uint32_t reserved = base[part + 0x0E] | base[part + 0x0F] << 8, fatSize = le32(base, part + 0x24);
    const uint32_t rootCluster = le32(base, part + 0x2C);
    const size_t fat = part + size_t(reserved) * 512;
    const uint32_t clusters = (le32(base, part + 0x20) - reserved - 2 * fatSize) / 1;
    const uint32_t secondRoot = le32(base, fat + rootCluster * 4) & 0x0FFFFFFF;
    ASSERT_GE(secondRoot, 2u) << "the root directory has a second cluster";
    uint32_t lastRoot = rootCluster;  // the root's last cluster: its entries end inside it
    for (uint32_t next; (next = le32(base, fat + lastRoot * 4) & 0x0FFFFFFF) >= 2 && next < 0x0FFFFFF8;)
        lastRoot = next;
    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
        char code;
    } cases[] = {
        {"root cluster 0", [&](Bytes& b) { put32(b, part + 0x2C, 0); }, FS_BAD_ROOT},
        {"root cluster 1", [&](Bytes& b) { put32(b, part + 0x2C, 1); }, FS_BAD_ROOT},
        {"root cluster past the end", [&](Bytes& b) { put32(b, part + 0x2C, clusters + 2); }, FS_BAD_ROOT},
        {"a FAT size of 0", [&](Bytes& b) { put32(b, part + 0x24, 0); }, FS_FAT_TOO_SMALL},
        {"a root directory whose chain loops",
         [&](Bytes& b) {
             put32(b, fat + secondRoot * 4, rootCluster);
             put32(b, fat + size_t(fatSize) * 512 + secondRoot * 4, rootCluster);
         },
         FS_BAD_ROOT},
        {"a root directory chain into a free cluster",
         [&](Bytes& b) {
             put32(b, fat + rootCluster * 4, 0);
             put32(b, fat + size_t(fatSize) * 512 + rootCluster * 4, 0);
         },
         FS_BAD_ROOT},
        // No walk of the directory reads this link before its free entries, but a file
        // written would be given the directory's own cluster.
        {"the root directory's last cluster marked free",
         [&](Bytes& b) {
             put32(b, fat + lastRoot * 4, 0);
             put32(b, fat + size_t(fatSize) * 512 + lastRoot * 4, 0);
         },
         FS_BAD_ROOT},
        {"a FAT32 volume in a FAT16 partition", [&](Bytes& b) { b[0x1C2] = 0x06; }, FS_BAD_CLUSTER_COUNT},
        {"a FAT16 size field in a FAT32 partition", [&](Bytes& b) { b[part + 0x16] = 1; }, FS_BAD_PARTITION},
    };
    for (const Case& c : cases) {
        Bytes b = base;
        c.damage(b);
        std::string img = dir / "bad.img";
        storage::writeFile(img, b);
        {
            Rig rig(img);
            FError = 0;
            MEDIA* m = mount();
            if (m) {  // the root's chain is met by the walks
                char list[8];
                EXPECT_EQ(listTYPE(list, 1, "TXT"), 0u) << c.what;
                EXPECT_EQ(FError, c.code) << c.what;
                FError = 0;
                EXPECT_EQ(fopenM("NEW.WAV", "w"), nullptr) << c.what;
                EXPECT_EQ(FError, c.code) << c.what;
                EXPECT_EQ(rig.card->writeLog.size(), 0u) << c.what;
            } else {
                EXPECT_EQ(FError, c.code) << c.what;
            }
        }
        EXPECT_EQ(storage::readFile(img), b) << c.what << ": the image is as it was";
    }
}

}  // namespace
