// Helpers shared by the logging tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "logging/kv_log.h"

namespace kv_log_test {

namespace fs = std::filesystem;

// Everything written to the recorders of one test, in order, as
// (recorder name, line).
struct Journal {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> writes;

    std::vector<std::string> names() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        for (auto const& w : writes) out.push_back(w.first);
        return out;
    }
};

// A destination that records its lines instead of writing them.
class Recorder : public KvDestination::KvLogger {
public:
    Recorder(std::shared_ptr<Journal> journal, std::string name)
        : journal_(std::move(journal)), name_(std::move(name)) {
        set_timestamp(false);
    }

protected:
    int write_log_impl(std::string const& line) override {
        std::lock_guard<std::mutex> lock(journal_->mutex);
        journal_->writes.emplace_back(name_, line);
        return 0;
    }

private:
    std::shared_ptr<Journal> journal_;
    std::string name_;
};

inline std::string read_file(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(fs::path const& path, std::string const& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Removes the "[YYYY-MM-DD HH:MM:SS] " prefix of every line.
inline std::string strip_timestamps(std::string const& text) {
    std::string out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() >= 22 && line[0] == '[' && line[20] == ']' && line[21] == ' ') {
            line.erase(0, 22);
        }
        out += line + "\n";
    }
    return out;
}

// Fresh logging state for every test, the configuration file marked as
// read (tests of the configuration file clear that mark themselves), and
// a private temporary directory.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        KvLogStream::reset_to_initial_state();
        KvLogStream::read_config_ = false;
        std::string pattern = (fs::temp_directory_path() / "kv-log-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        journal_ = std::make_shared<Journal>();
    }
    void TearDown() override {
        KvLogStream::reset_to_initial_state();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    KvLoggerPtr recorder(std::string const& name) {
        return std::make_unique<Recorder>(journal_, name);
    }

    fs::path dir_;
    std::shared_ptr<Journal> journal_;
};

}  // namespace kv_log_test
