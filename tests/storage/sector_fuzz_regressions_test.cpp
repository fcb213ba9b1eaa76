// The sector-level fuzz target's check, replayed on the seed corpus and on every input that
// ever made either target fail, in the normal and the sanitizer builds.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "card_input.h"
#include "sector_card.h"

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

std::vector<uint8_t> bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST(SectorFuzzInputs, SeedsPassAndTheGoodOnesGoAllTheWay) {
    const std::map<std::string, int> expected = {
        {"good.card", kWrittenAndReadBack},
        {"good-4-sectors-per-cluster.card", kWrittenAndReadBack},
        {"mtools.card", kWrittenAndReadBack},
        {"fat32.card", kWrittenAndReadBack},
        {"mbr-signature-missing.card", kRejected},
        {"fat12.card", kRejected},
        {"root-full.card", kMounted},
        {"write-protected.card", kMounted},
    };
    auto seeds = inputs("corpus");
    ASSERT_GE(seeds.size(), 10u);
    for (const fs::path& p : seeds) {
        std::vector<uint8_t> b = bytes(p);
        int stage = checkSectorCard(b.data(), b.size());
        auto it = expected.find(p.filename().string());
        if (it != expected.end()) {
            EXPECT_EQ(stage, it->second) << p.filename();
        }
    }
}

TEST(SectorFuzzInputs, SavedCrashInputsPass) {
    for (const char* dir : {"regressions", "regressions/sector"}) {
        if (!fs::exists(fs::path(QUORRELA_FUZZ_DIR) / dir)) continue;
        for (const fs::path& p : inputs(dir)) {
            std::vector<uint8_t> b = bytes(p);
            checkSectorCard(b.data(), b.size());  // aborts on a failure
            SUCCEED() << p.filename();
        }
    }
}

}  // namespace
