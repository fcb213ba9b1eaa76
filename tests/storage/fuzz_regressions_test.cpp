// The fuzz target's check, replayed on its seed corpus and on every input that ever made it
// fail (tests/fuzz/regressions), in the normal and the sanitizer builds.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "card_image.h"
#include "card_input.h"
#include "fixtures.h"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputs(const char* dir) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(fs::path(QUORRELA_FUZZ_DIR) / dir))
        if (e.is_regular_file() && e.path().extension() != ".md" && e.path().filename().string()[0] != '.')
            files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

TEST(FuzzInputs, SeedsPassAndTheGoodOnesGoAllTheWay) {
    const std::map<std::string, int> expected = {
        {"good.card", kWrittenAndReadBack},
        {"fat32.card", kWrittenAndReadBack},
        {"good-4-sectors-per-cluster.card", kWrittenAndReadBack},
        {"root-17-entries.card", kWrittenAndReadBack},
        {"chain-loops.card", kWrittenAndReadBack},
        {"mbr-signature-missing.card", kRejected},
        {"bpb-zero-sectors-per-cluster.card", kRejected},
        {"root-full.card", kMounted},
        {"fat-full.card", kMounted},
    };
    auto seeds = inputs("corpus");
    ASSERT_GE(seeds.size(), 10u);
    for (const fs::path& p : seeds) {
        storage::Bytes b = storage::readFile(p.string());
        int stage = checkCardImage(b.data(), b.size());
        auto it = expected.find(p.filename().string());
        if (it != expected.end()) {
            EXPECT_EQ(stage, it->second) << p.filename();
        }
    }
}

TEST(FuzzInputs, SavedCrashInputsPass) {
    for (const fs::path& p : inputs("regressions")) {
        storage::Bytes b = storage::readFile(p.string());
        checkCardImage(b.data(), b.size());  // aborts on a failure
        SUCCEED() << p.filename();
    }
}

}  // namespace
