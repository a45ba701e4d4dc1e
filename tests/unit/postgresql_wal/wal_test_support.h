// Helpers for the WAL toolkit tests: recorded log lines and a scratch WAL
// archive directory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "logging/kv_log.h"
#include "tests/support/log_capture.h"

namespace kv_wal_test {

// Records every log line of the process down to Debug while it lives.
struct LogCapture : kv_test::LogCapture {
    LogCapture() : kv_test::LogCapture(KvLogLvl::DebugMask) {}
};

// A fresh directory in the test's private /opt/kelvara, removed afterwards.
class ScratchDir : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("KV_TEST_ROOT"), nullptr) << "run through ctest";
        std::string pattern = "/opt/kelvara/var/tasks/wal-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Creates dir_/name (parents included) holding `text`; returns its path.
    std::string write(std::string const& name, std::string const& text = "") const {
        std::string const path = dir_ + "/" + name;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string read(std::string const& name) const {
        std::ifstream in(dir_ + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string dir_;
};

// Segment `seg` of log identifier `log` on timeline `tli`, as a file name.
inline std::string segment(unsigned tli, unsigned log, unsigned seg) {
    char name[25];
    std::snprintf(name, sizeof name, "%08X%08X%08X", tli, log, seg);
    return name;
}

}  // namespace kv_wal_test
