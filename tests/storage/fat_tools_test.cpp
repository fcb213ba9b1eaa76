// The FAT16 module against volumes made by mkfs.fat and filled by mtools: what the firmware
// writes must satisfy fsck.fat and read back through mtools, and what mtools placed must
// read back through the firmware, in several layouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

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

std::string layoutName(const ::testing::TestParamInfo<Layout>& info) {
    const Layout& l = info.param;
    return std::to_string(l.sectorsPerCluster) + "spc_" + std::to_string(l.fats) + "fat_" +
           std::to_string(l.megabytes) + "MB";
}

class Layouts : public ::testing::TestWithParam<Layout> {};

TEST_P(Layouts, FilesWrittenByTheFirmwarePassFsckAndReadBackThroughMtools) {
    const Layout l = GetParam();
    TempDir dir;
    std::string image = storage::makeImage(dir, "card.img", l);
    const size_t cluster = size_t(l.sectorsPerCluster) * 512;
    struct File {
        std::string name;
        size_t size, piece;
    };
    const File files[] = {
        {"EMPTY.BIN", 0, 512},
        {"ONE.BIN", 1, 1},
        {"S511.BIN", 511, 100},
        {"S512.BIN", 512, 512},
        {"S513.BIN", 513, 7},
        {"S2048.BIN", 2048, 1000},
        {"S70000.BIN", 70000, 4096},
        {"CLUSTER.BIN", cluster, 512},
        {"CLUST2.BIN", 2 * cluster + 1, 65536},
    };
    {
        Rig rig(image);
        ASSERT_NE(mount(), nullptr) << int(FError);
        EXPECT_EQ(D->sxc, l.sectorsPerCluster);
        EXPECT_EQ(D->fatcopy, l.fats);
        uint32_t seed = 1;
        for (const File& f : files) putFile(f.name, storage::pattern(f.size, seed++), f.piece);
    }
    std::string report;
    EXPECT_TRUE(storage::fsckClean(image, &report)) << report;
    uint32_t seed = 1;
    for (const File& f : files) EXPECT_EQ(mcopyOut(dir, image, f.name), storage::pattern(f.size, seed++)) << f.name;
    // mtools takes the same chain lengths as the sizes need
    EXPECT_TRUE(storage::clustersOf(image, "EMPTY.BIN").empty());
    EXPECT_EQ(storage::clustersOf(image, "CLUSTER.BIN").size(), 1u);
    EXPECT_EQ(storage::clustersOf(image, "CLUST2.BIN").size(), 3u);
}

TEST_P(Layouts, FilesPlacedByMtoolsReadBackThroughTheFirmware) {
    const Layout l = GetParam();
    TempDir dir;
    std::string image = storage::makeImage(dir, "card.img", l);
    const size_t cluster = size_t(l.sectorsPerCluster) * 512;
    // A fragmented file: a hole left by a deleted file, then a file larger than the hole.
    mcopyIn(dir, image, "A.BIN", storage::pattern(3 * cluster, 1));
    mcopyIn(dir, image, "HOLE.BIN", storage::pattern(2 * cluster, 2));
    mcopyIn(dir, image, "C.BIN", storage::pattern(cluster + 5, 3));
    ASSERT_EQ(storage::mtools(image, "mdel", "::HOLE.BIN"), 0);
    const Bytes frag = storage::pattern(5 * cluster - 17, 4);
    mcopyIn(dir, image, "FRAG.BIN", frag);
    mcopyIn(dir, image, "SMALL.TXT", storage::pattern(100, 5));
    mcopyIn(dir, image, "S70000.BIN", storage::pattern(70000, 6));
    mcopyIn(dir, image, "EMPTY.TXT", {});
    std::vector<unsigned> cs = storage::clustersOf(image, "FRAG.BIN");
    ASSERT_EQ(cs.size(), 5u);
    bool fragmented = false;
    for (size_t i = 1; i < cs.size(); ++i) fragmented |= cs[i] != cs[i - 1] + 1;
    ASSERT_TRUE(fragmented) << "mtools placed FRAG.BIN in one piece";

    Rig rig(image);
    ASSERT_NE(mount(), nullptr) << int(FError);
    for (size_t piece : {size_t(1), size_t(333), size_t(512), size_t(4096)})
        EXPECT_EQ(getFile("FRAG.BIN", piece), frag) << "in pieces of " << piece;
    EXPECT_EQ(getFile("a.bin"), storage::pattern(3 * cluster, 1));
    EXPECT_EQ(getFile("C.BIN"), storage::pattern(cluster + 5, 3));
    EXPECT_EQ(getFile("small.txt", 7), storage::pattern(100, 5));
    EXPECT_EQ(getFile("S70000.BIN", 1000), storage::pattern(70000, 6));
    EXPECT_TRUE(getFile("EMPTY.TXT").empty());
    EXPECT_EQ(fopenM("HOLE.BIN", "r"), nullptr);
    EXPECT_EQ(FError, FS_NOT_FOUND);
}

INSTANTIATE_TEST_SUITE_P(Fat16, Layouts,
                         ::testing::Values(Layout{16, 1, 2, 512}, Layout{16, 1, 1, 512}, Layout{32, 4, 2, 512},
                                           Layout{32, 4, 1, 256}, Layout{160, 64, 2, 512}, Layout{160, 64, 1, 512}),
                         layoutName);

// Long names, a deleted entry, a hidden file, a subdirectory and a volume label, as mtools
// writes them: only the ordinary 8.3 entries are seen, in directory order.
TEST(MtoolsDirectory, OnlyOrdinaryShortNamesAreSeen) {
    TempDir dir;
    std::string image = storage::makeImage(dir, "card.img", Layout{});
    std::string out;
    ASSERT_EQ(storage::mtools(image, "mlabel", "::MYCARD", &out), 0) << out;
    mcopyIn(dir, image, "SONG1.WAV", storage::pattern(3000, 1));
    mcopyIn(dir, image, "A long song name.wav", storage::pattern(5000, 2));
    mcopyIn(dir, image, "GONE.WAV", storage::pattern(10, 3));
    mcopyIn(dir, image, "README.TXT", storage::pattern(20, 4));
    mcopyIn(dir, image, "HIDDEN.WAV", storage::pattern(30, 5));
    ASSERT_EQ(storage::mtools(image, "mattrib", "+h ::HIDDEN.WAV", &out), 0) << out;
    ASSERT_EQ(storage::mtools(image, "mmd", "::MUSIC.WAV", &out), 0) << out;  // a directory named like a song
    mcopyIn(dir, image, "MUSIC.WAV/INSIDE.WAV", storage::pattern(40, 6));
    mcopyIn(dir, image, "TRACK02.WAV", storage::pattern(700, 7));
    ASSERT_EQ(storage::mtools(image, "mdel", "::GONE.WAV", &out), 0) << out;

    Rig rig(image);
    ASSERT_NE(mount(), nullptr) << int(FError);
    char list[40 * 8];
    unsigned n = listTYPE(list, 40, "WAV");
    std::vector<std::string> names;
    for (unsigned i = 0; i < n; ++i) names.emplace_back(list + i * 8, 8);
    EXPECT_EQ(names, (std::vector<std::string>{"SONG1   ", "ALONGS~1", "TRACK02 "}));
    EXPECT_EQ(getFile("ALONGS~1.WAV"), storage::pattern(5000, 2)) << "a long-named file by its short name";
    EXPECT_EQ(getFile("TRACK02.WAV"), storage::pattern(700, 7));
    for (const char* hidden : {"HIDDEN.WAV", "MUSIC.WAV", "GONE.WAV", "INSIDE.WAV"}) {
        EXPECT_EQ(fopenM(hidden, "r"), nullptr) << hidden;
        EXPECT_EQ(FError, FS_NOT_FOUND) << hidden;
    }
    for (const char* taken : {"HIDDEN.WAV", "MUSIC.WAV", "SONG1.WAV"}) {
        EXPECT_EQ(fopenM(taken, "w"), nullptr) << taken << ": no second entry of that name";
        EXPECT_EQ(FError, FS_FILE_EXISTS) << taken;
    }
    putFile("NEW.WAV", storage::pattern(1500, 8), 512);  // into the deleted entry's place
    n = listTYPE(list, 40, "WAV");
    names.clear();
    for (unsigned i = 0; i < n; ++i) names.emplace_back(list + i * 8, 8);
    EXPECT_EQ(names, (std::vector<std::string>{"SONG1   ", "ALONGS~1", "NEW     ", "TRACK02 "}))
        << "the deleted GONE.WAV's entry is reused";
    std::string report;
    EXPECT_TRUE(storage::fsckClean(image, &report)) << report;
    EXPECT_EQ(mcopyOut(dir, image, "NEW.WAV"), storage::pattern(1500, 8));
    EXPECT_EQ(mcopyOut(dir, image, "A long song name.wav"), storage::pattern(5000, 2)) << "the long name survives";
}

// A root directory with all its entries in use.
TEST(MtoolsDirectory, AFullRootDirectory) {
    TempDir dir;
    std::string image = storage::makeImage(dir, "card.img", Layout{16, 4, 2, 512});
    std::string files;
    for (int i = 0; i < 512; ++i) {
        std::string host = dir / ("S" + std::to_string(1000 + i) + ".WAV");
        storage::writeFile(host, storage::pattern(size_t(i % 3), uint32_t(i)));
        files += " " + storage::quote(host);
    }
    std::string out;
    ASSERT_EQ(storage::mtools(image, "mcopy", files + " ::", &out), 0) << out;
    {
        Rig rig(image);
        ASSERT_NE(mount(), nullptr);
        std::vector<char> list(600 * 8);
        ASSERT_EQ(listTYPE(list.data(), 600, "WAV"), 512u);
        for (int i = 0; i < 512; ++i)
            ASSERT_EQ(std::string(list.data() + i * 8, 8), "S" + std::to_string(1000 + i) + "   ") << i;
        EXPECT_EQ(fopenM("ONE.MORE", "w"), nullptr);
        EXPECT_EQ(FError, FS_ROOT_FULL);
        EXPECT_EQ(getFile("S1511.WAV"), storage::pattern(511 % 3, 511));
    }
    std::string report;
    EXPECT_TRUE(storage::fsckClean(image, &report)) << "the cluster taken for the failed create went back\n" << report;
}

// Writes that fail at each stage leave a volume that fsck.fat finds clean, holding a file
// whose size is what reached the card: mtools reads back exactly that many bytes, the first
// ones of what was written.
TEST(FailedWrites, LeaveACleanVolumeAndAFileOfWhatReachedTheCard) {
    struct Case {
        const char* what;
        std::string fault;  // with {data}, {fat}, {fat2}, {root} for the first sectors of the areas
        size_t expect;      // bytes on the card afterwards
        char writeCode;     // of the failure of fwriteM (0: none)
        char closeCode;     // of the failure of fcloseM (0: it wrote what was due)
    };
    const size_t kWrite = 300 * 512 + 100;  // clusters 2 to 303: past FAT sector 0
    const Case cases[] = {
        {"a data sector that cannot be written", "write-error:sector={data}+40", 40 * 512, FS_DISK_ERROR,
         FS_DISK_ERROR},
        {"a data sector that fails once: the close writes it", "write-error:sector={data}+40,times=1", 41 * 512,
         FS_DISK_ERROR, 0},
        {"the last, partly filled sector", "write-fail:sector={data}+300", 300 * 512, 0, FS_DISK_ERROR},
        {"a FAT sector (entries 256 to 511)", "write-error:sector={fat}+1", 254 * 512, FS_DISK_ERROR, 0},
        {"the second FAT copy of that sector", "write-error:sector={fat2}+1", 254 * 512, FS_DISK_ERROR, 0},
        {"the directory sector, at the close", "write-error:sector={root}", 0, 0, FS_DISK_ERROR},
        {"a full volume", "", 100 * 512, FS_NO_FREE_CLUSTER, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string image = storage::makeImage(dir, "card.img", Layout{16, 1, 2, 512});
        const Bytes data = storage::pattern(kWrite, 7);
        const size_t expect = c.expect;
        if (c.fault.empty()) {  // mtools leaves 100 clusters free
            size_t clusters = 0;
            {
                Rig probe(image);
                ASSERT_NE(mount(), nullptr);
                clusters = D->maxcls;
            }
            mcopyIn(dir, image, "FILL.BIN", storage::pattern((clusters - 100) * 512, 1));
        }
        unsigned written = 0, closed = 0;
        char writeCode = 0, closeCode = 0;
        {
            Rig rig(image);
            ASSERT_NE(mount(), nullptr) << int(FError);
            std::string f = c.fault;
            auto subst = [&](const std::string& key, uint32_t v) {
                size_t at = f.find(key);
                if (at == std::string::npos) return;
                size_t plus = f.find_first_of(",", at);
                std::string rest =
                    f.substr(at + key.size(), plus == std::string::npos ? std::string::npos : plus - at - key.size());
                uint32_t add = rest.size() > 1 && rest[0] == '+' ? uint32_t(std::stoul(rest.substr(1))) : 0;
                f.replace(at, key.size() + rest.size(), std::to_string(v + add));
            };
            subst("{data}", D->data);
            subst("{fat2}", D->fat + D->fatsize);
            subst("{fat}", D->fat);
            subst("{root}", D->root);
            MFILE* fp = fopenM("OUT.BIN", "w");
            ASSERT_NE(fp, nullptr);
            if (!f.empty()) rig.card->faults.push_back(sim::parseCardFault(f));
            FError = 0;
            for (size_t at = 0; at < data.size(); at += 4096) {
                unsigned n = unsigned(std::min<size_t>(4096, data.size() - at));
                if (fwriteM(const_cast<uint8_t*>(data.data()) + at, n, fp) != n) break;
                written += n;
            }
            writeCode = FError;
            FError = 0;
            closed = fcloseM(fp);
            closeCode = FError;
            rig.card->faults.clear();
            fp = fopenM("OUT.BIN", "r");
            ASSERT_NE(fp, nullptr) << int(FError);
            EXPECT_EQ(size_t(fp->size), expect) << "the size the firmware reports";
            fcloseM(fp);
        }
        EXPECT_EQ(writeCode, c.writeCode);
        EXPECT_EQ(closeCode, c.closeCode);
        EXPECT_EQ(closed, c.closeCode ? 0u : 1u);
        std::string report;
        EXPECT_TRUE(storage::fsckClean(image, &report)) << report;
        Bytes back = mcopyOut(dir, image, "OUT.BIN");
        EXPECT_EQ(back.size(), expect);
        EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin())) << "the first bytes of what was written";
    }
}

// The last two clusters of the data area (numbers maxcls and maxcls + 1) hold data like any
// other: a file that fills the whole volume is written and read back as mtools reads it.
TEST(LastClusters, AFileThatFillsTheVolumeUsesThemAndReadsBackWhole) {
    TempDir dir;
    std::string image = storage::makeImage(dir, "card.img", Layout{4, 1, 2, 512});
    unsigned clusters = 0;
    {
        Rig rig(image);
        ASSERT_NE(mount(), nullptr);
        clusters = D->maxcls;
    }
    // mtools fills all but the last 20 clusters; the firmware's file takes those.
    mcopyIn(dir, image, "FILL.BIN", storage::pattern(size_t(clusters - 20) * 512, 1));
    const Bytes data = storage::pattern(20 * 512 - 300, 3);
    {
        Rig rig(image);
        ASSERT_NE(mount(), nullptr);
        putFile("END.BIN", data, 4096);
    }
    std::string report;
    EXPECT_TRUE(storage::fsckClean(image, &report)) << report;
    std::vector<unsigned> cs = storage::clustersOf(image, "END.BIN");
    ASSERT_EQ(cs.size(), 20u);
    EXPECT_EQ(cs.back(), clusters + 1) << "the last cluster number";
    EXPECT_EQ(mcopyOut(dir, image, "END.BIN"), data);
    // And what mtools puts there reads back whole.
    ASSERT_EQ(storage::mtools(image, "mdel", "::END.BIN"), 0);
    mcopyIn(dir, image, "MT.BIN", data);
    ASSERT_EQ(storage::clustersOf(image, "MT.BIN").back(), clusters + 1);
    Rig rig(image);
    ASSERT_NE(mount(), nullptr);
    EXPECT_EQ(getFile("MT.BIN", 4096), data);
}

// A name whose first byte is 0xE5 is stored with the escape 0x05, so that it is not taken for
// a deleted entry: fsck.fat keeps it and mtools reads it.
TEST(Names, AFirstByte0xE5IsStoredEscaped) {
    TempDir dir;
    std::string image = storage::makeImage(dir, "card.img", Layout{});
    const Bytes data = storage::pattern(3000, 5);
    {
        Rig rig(image);
        ASSERT_NE(mount(), nullptr);
        putFile("\xE5TUDE.WAV", data, 512);
        char list[8 * 4];
        ASSERT_EQ(listTYPE(list, 4, "WAV"), 1u);
        EXPECT_EQ(std::string(list, 8), "\xE5TUDE   ") << "listed as it is named";
        EXPECT_EQ(getFile(std::string(list, 8).erase(5) + ".WAV"), data) << "and opened by that name";
    }
    Bytes raw = storage::readFile(image);
    std::string report;
    EXPECT_TRUE(storage::fsckClean(image, &report)) << report;
    std::string out;
    ASSERT_EQ(storage::mtools(image, "mdir", "-b ::", &out), 0);
    EXPECT_NE(out.find("TUDE.WAV"), std::string::npos) << out;
    EXPECT_EQ(mcopyOut(dir, image, "?TUDE.WAV"), data);
}

}  // namespace
