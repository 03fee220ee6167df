// Every seed of the corpus and every regression case, replayed through the fuzzer's entry point
// without libFuzzer: each must hold to the oracle (defined answers, no hang, a clean unload, no
// leak). One test per folder; VSM_FUZZ_TRACE=1 prints each program's steps and answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/control_program.h"
#include "host/testing.h"

namespace vsm::fuzz {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::string> folders() {
    std::vector<std::string> names;
    const fs::path root = VSM_FUZZ_DIR;
    for (const char* top : {"corpus", "regressions"}) {
        if (!fs::is_directory(root / top)) continue;
        for (const auto& e : fs::directory_iterator(root / top))
            if (e.is_directory()) names.push_back(std::string(top) + "/" + e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class Replay : public ::testing::TestWithParam<std::string> {};

TEST_P(Replay, EveryFileHoldsToTheOracle) {
    const auto files = files_in(fs::path(VSM_FUZZ_DIR) / GetParam());
    ASSERT_FALSE(files.empty()) << GetParam() << " holds no input";
    for (const fs::path& f : files) {
        std::ifstream in(f, std::ios::binary);
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
        const outcome out = run_program(bytes.data(), bytes.size());
        std::string trace;
        for (const std::string& l : out.trace) trace += "  " + l + "\n";
        if (std::getenv("VSM_FUZZ_TRACE"))
            std::printf("%s: %d commands\n%s", f.filename().c_str(), out.commands, trace.c_str());
        EXPECT_TRUE(out.ok) << f.filename() << ": " << out.failure << "\n" << trace;
        EXPECT_GT(out.commands, 1) << f.filename() << " issued no command of its own";
    }
}

std::string test_name(const ::testing::TestParamInfo<std::string>& info) {
    std::string n = info.param;
    std::replace_if(n.begin(), n.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return n;
}

INSTANTIATE_TEST_SUITE_P(Fuzz, Replay, ::testing::ValuesIn(folders()), test_name);

}  // namespace
}  // namespace vsm::fuzz
