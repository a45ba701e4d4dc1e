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

namespace kv_wal_test {

// While it lives, every log line of the process down to Debug is recorded
// instead of written, without timestamp and colour ("Warning: text\n").
class LogCapture {
public:
    LogCapture() : lines_(std::make_shared<Lines>()) {
        KvLogStream::reset_to_initial_state();
        KvLogStream::read_config_ = false;  // no configuration file is read
        KvLogStream::global_log_level_ = KvLogLvl::DebugMask;
        KvLogStream::set_default_loggers(std::make_unique<Recorder>(lines_));
    }
    ~LogCapture() { KvLogStream::reset_to_initial_state(); }
    LogCapture(LogCapture const&) = delete;
    LogCapture& operator=(LogCapture const&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(lines_->mutex);
        return lines_->lines;
    }
    std::string text() const {
        std::string all;
        for (auto const& line : lines()) all += line;
        return all;
    }
    // Lines that begin with `prefix` (e.g. "Warning: ") and contain `part`.
    std::size_t count(std::string const& prefix, std::string const& part) const {
        auto const all = lines();
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](std::string const& l) {
            return l.compare(0, prefix.size(), prefix) == 0 && l.find(part) != std::string::npos;
        }));
    }
    void clear() {
        std::lock_guard<std::mutex> lock(lines_->mutex);
        lines_->lines.clear();
    }

private:
    struct Lines {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    class Recorder : public KvDestination::KvLogger {
    public:
        explicit Recorder(std::shared_ptr<Lines> lines) : lines_(std::move(lines)) { set_timestamp(false); }

    protected:
        int write_log_impl(std::string const& line) override {
            static std::regex const colour("\033\\[[0-9;]*m");
            std::lock_guard<std::mutex> lock(lines_->mutex);
            lines_->lines.push_back(std::regex_replace(line, colour, ""));
            return 0;
        }

    private:
        std::shared_ptr<Lines> lines_;
    };

    std::shared_ptr<Lines> lines_;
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
