// Helpers shared by the utility tests: reading log files written inside the
// test's private /opt/kelvara and capturing what a routine prints.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "logging/kv_log.h"

namespace kv_test {

inline constexpr char const* kModuleLog = "/opt/kelvara/log/util_test.log";

// Every test writes below /opt/kelvara, which must be the private tree that
// tests/support/isolated.sh mounts (run the tests through ctest).
inline void require_isolated() {
    ASSERT_NE(std::getenv("KV_TEST_ROOT"), nullptr)
        << "run through ctest: /opt/kelvara must be the private test tree";
}

// Whole file content; empty when the file does not exist.
inline std::string read_file(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The lines of a log file without their "[timestamp] " prefix and colour
// sequences, e.g. "Info: Execute OS command: true 2>&1".
inline std::vector<std::string> log_lines(std::string const& path) {
    static std::regex const colour("\033\\[[0-9;]*m");
    std::vector<std::string> lines;
    std::istringstream in(read_file(path));
    std::string line;
    while (std::getline(in, line)) {
        line = std::regex_replace(line, colour, "");
        if (!line.empty() && line.front() == '[') {
            auto end = line.find("] ");
            if (end != std::string::npos) line.erase(0, end + 2);
        }
        lines.push_back(line);
    }
    return lines;
}

// Sends every log statement of the test process to kModuleLog only.  The
// logging configuration is read first, so that its one-time notice on a
// fresh tree is not mistaken for output of the code under test.
inline void log_to_module_file() {
    KvLogStream::read_config_once();
    KvLogStream::set_default_loggers(KvDestination::File(kModuleLog));
}

}  // namespace kv_test
