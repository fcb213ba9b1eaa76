// The socket options through the simulator's command line, with a small probe program as
// the firmware: it waits for a card, mounts it, lists it and tries to write.
#include "card_socket.h"

#include <gtest/gtest.h>

#include "Brevon.h"
#include "fileio.h"
#include "fixtures.h"

namespace {

// probeMain takes no arguments and returns only a status, so its findings leave through this
// global, which the tests read after run() returns. The defaults mean "not reached": mountedAt
// stays -1 when the mount fails.
struct Probe {
    bool sawEmpty = false;
    double mountedAt = -1;
    char mountError = 0, createError = 0;
    std::vector<std::string> names;
} probe;

int probeMain() {
    // Each run starts from the defaults, so a test that calls run() several times must check the
    // probe before the next call.
    probe = Probe{};
    initBrevon();
    initSD();
    // Sampled once before the wait loop, so it is true only if the card goes in after start-up.
    probe.sawEmpty = !getCD();
    while (!getCD()) Delayms(1);
    if (!mount()) {
        probe.mountError = FError;
        return 0;
    }
    probe.mountedAt = sim::secondsFromCycles(sim::now);
    // Room for eight names of eight bytes each, packed without terminators; name i starts at list
    // + i * 8, hence the explicit length below.
    char list[8 * 8];
    unsigned n = listTYPE(list, 8, "WAV");
    for (unsigned i = 0; i < n; ++i) probe.names.emplace_back(list + i * 8, 8);
    // Cleared so that createError can only come from the open or the close that follow.
    FError = 0;
    MFILE* fp = fopenM("PROBE.TXT", "w");
    if (fp) fcloseM(fp);
    probe.createError = FError;
    return 0;
}

struct Outcome {
    int status;
    std::string out;
};

// Runs the probe with the given options and returns its status with the captured output, stdout
// first and then stderr.
Outcome run(std::vector<std::string> args) {
    runner::CardSocket socket;
    runner::Program program{"probe", "storage probe", probeMain, {&socket}, ""};
    // The program name has to go in before argv is built: argv points into these strings, and a
    // later insert could move them.
    args.insert(args.begin(), "probe");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = runner::run(program, int(argv.size()), argv.data());
    std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    return {status, out};
}

class Socket : public ::testing::Test {
protected:
    storage::TempDir dir;
    std::string img;
    // Every test gets a fresh image holding one 100-byte file, so writes made by one test can't
    // reach another.
    void SetUp() override {
        img = storage::makeImage(dir, "card.img", storage::Layout{});
        storage::writeFile(dir / "SONG.WAV", storage::pattern(100, 1));
        ASSERT_EQ(storage::mtools(img, "mcopy", storage::quote(dir / "SONG.WAV") + " ::SONG.WAV"), 0);
    }
};

TEST_F(Socket, TheCardGoesInWhenToldAndIsMounted) {
    Outcome r = run({"--card", img, "--card-at", "0.25", "--until", "2", "--report"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(probe.sawEmpty);
    EXPECT_GE(probe.mountedAt, 0.25);
    // The card goes in at 0.25 s and the probe polls every millisecond, which leaves about 0.1 s
    // for the mount.
    EXPECT_LT(probe.mountedAt, 0.35);
    EXPECT_EQ(probe.names, std::vector<std::string>{"SONG    "});
    EXPECT_EQ(probe.createError, 0);
    EXPECT_NE(r.out.find("card sectors written: "), std::string::npos) << r.out;
    std::string out;
    ASSERT_EQ(storage::mtools(img, "mdir", "-b ::", &out), 0);
    EXPECT_NE(out.find("PROBE.TXT"), std::string::npos) << "written into the image in place\n" << out;
}

TEST_F(Socket, WriteProtectAndFaultsReachTheFirmware) {
    Outcome r = run({"--card", img, "--write-protect", "--until", "1"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(probe.names.size(), 1u);
    EXPECT_EQ(probe.createError, FS_WRITE_PROTECTED) << "told apart from a card fault";
    r = run({"--card", img, "--card-fault", "read-error:sector=0", "--until", "1"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(probe.mountError, FS_MBR_READ_FAILED);
    // mountError is set only once mount() has returned, so the time limit must outlast its
    // attempts to start the card.
    r = run({"--card", img, "--card-fault", "stuck-idle", "--until", "10"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(probe.mountError, FS_INIT_FAILED);
}

TEST_F(Socket, TheKindOfCardComesFromTheCommandLineOrTheImageSize) {
    for (const char* kind : {"sdhc", "sd2", "sd1", "mmc"}) {
        Outcome r = run({"--card", img, "--card-kind", kind, "--until", "1", "--report"});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(probe.names, std::vector<std::string>{"SONG    "}) << kind;
        EXPECT_NE(r.out.find(std::string("card kind: ") + kind + "\n"), std::string::npos) << r.out;
    }
    std::string big = dir / "big.img";
    // The file is all zeros with no volume in it; only its size matters here, 3 GiB being above
    // the 2 GiB that sd2 allows.
    ASSERT_EQ(storage::sh("truncate -s 3G " + storage::quote(big)), 0);
    Outcome r = run({"--card", big, "--until", "1", "--report"});
    EXPECT_NE(r.out.find("card kind: sdhc\n"), std::string::npos) << r.out;
    r = run({"--card", big, "--card-kind", "sd2", "--until", "1"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("at most 2 GiB"), std::string::npos) << r.out;
    EXPECT_EQ(run({"--card", img, "--card-kind", "sdxc"}).status, 2);
    EXPECT_NE(run({"--card-kind", "sd1"}).status, 0) << "needs --card";
}

TEST_F(Socket, BadOptionsAreRefused) {
    EXPECT_EQ(run({"--card", img, "--card-fault", "melt"}).status, 2);
    EXPECT_EQ(run({"--card", img, "--card-at"}).status, 2);
    EXPECT_NE(run({"--card-at", "1"}).status, 0);
    // Removal at 1 s would come before insertion at 2 s.
    EXPECT_NE(run({"--card", img, "--card-at", "2", "--card-out", "1"}).status, 0);
    EXPECT_NE(run({"--card", dir / "missing.img"}).status, 0);
}

}  // namespace
