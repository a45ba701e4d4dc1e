// Replays every input that once made a fuzz target fail
// (tests/fuzz/regressions/<target>/), and the seed corpus, through the
// targets' entry functions.  A target aborts on a broken promise; the
// sanitizer build stops at the first undefined behaviour (see below).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fuzz/targets.h"

// In the sanitizer build, undefined behaviour fails the test instead of
// being reported and passed over.
extern "C" char const* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputs_in(fs::path const& dir) {
    std::vector<fs::path> files;
    if (fs::is_directory(dir))
        for (auto const& entry : fs::directory_iterator(dir))
            if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<uint8_t> read_input(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class FuzzInputs : public ::testing::TestWithParam<kv_fuzz::Target> {};

TEST_P(FuzzInputs, RegressionsAndSeedsPass) {
    kv_fuzz::Target const& target = GetParam();
    fs::path const root = KV_FUZZ_DIR;
    auto const seeds = inputs_in(root / "seeds" / target.name);
    EXPECT_FALSE(seeds.empty()) << "no seed corpus for " << target.name;
    auto inputs = inputs_in(root / "regressions" / target.name);
    inputs.insert(inputs.end(), seeds.begin(), seeds.end());
    for (auto const& path : inputs) {
        SCOPED_TRACE(path.string());
        std::vector<uint8_t> const data = read_input(path);
        EXPECT_EQ(target.run(data.data(), data.size()), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzInputs, ::testing::ValuesIn(kv_fuzz::kTargets),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
