// Replaying fuzz inputs in the test builds: the seed corpus (each seed reaching the stage it
// was made for) and every input that ever made a target fail.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace fuzz {

namespace fs = std::filesystem;

// The inputs in `dir` under the fuzz folder, in name order (notes and hidden files left
// out; none if the folder does not exist).
inline std::vector<fs::path> inputs(const char* dir) {
    std::vector<fs::path> files;
    const fs::path at = fs::path(QUORRELA_FUZZ_DIR) / dir;
    if (!fs::exists(at)) return files;
    for (const auto& e : fs::directory_iterator(at))
        if (e.is_regular_file() && e.path().extension() != ".md" && e.path().filename().string()[0] != '.')
            files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

inline std::vector<uint8_t> bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// `check(data, size)` returns the stage an input reached; the seeds named in `expected`
// must reach theirs, and every seed must pass the check (it aborts on a failure).
template <class Check>
void expectSeedStages(const std::map<std::string, int>& expected, Check check) {
    auto seeds = inputs("corpus");
    ASSERT_GE(seeds.size(), 10u);
    for (const fs::path& p : seeds) {
        std::vector<uint8_t> b = bytes(p);
        int stage = check(b.data(), b.size());
        auto it = expected.find(p.filename().string());
        if (it != expected.end()) {
            EXPECT_EQ(stage, it->second) << p.filename();
        }
    }
}

// Every input saved in the folders given passes the check.
template <class Check>
void replaySaved(std::initializer_list<const char*> dirs, Check check) {
    for (const char* dir : dirs)
        for (const fs::path& p : inputs(dir)) {
            std::vector<uint8_t> b = bytes(p);
            check(b.data(), b.size());  // aborts on a failure
            SUCCEED() << p.filename();
        }
}

}  // namespace fuzz
