// Shared helpers of the framework tests.
#pragma once

#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "logging/kv_log.h"

namespace kv_test {

// A mutable argv for a command line; argv[0] is the program path.
class Argv {
public:
    Argv(std::initializer_list<std::string> args) : Argv(std::vector<std::string>(args)) {}
    explicit Argv(std::vector<std::string> args) : storage_(std::move(args)) {
        for (auto& s : storage_) pointers_.push_back(s.data());
        pointers_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(storage_.size()); }
    char** argv() { return pointers_.data(); }

private:
    std::vector<std::string> storage_;
    std::vector<char*> pointers_;
};

inline std::string read_file(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(std::string const& path, std::string const& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Sends every log statement (Debug and above) to one file that a test can
// read.  Each test case runs in its own process with its own /opt/kelvara.
inline std::string const kLogFile = "/opt/kelvara/log/test.log";

inline void log_everything_to_file() {
    write_file(KvLogStream::config_path,
               "log_level Debug\nlog_file_max_size 100\nlog_file_max_rotate 1\n");
    KvLogStream::set_default_loggers(KvDestination::File(kLogFile));
    KvLogStream::set_log_level_logger(KvLogLvl::Error, KvDestination::File(kLogFile));
}

inline std::string logged() { return read_file(kLogFile); }

inline std::string from_hex(std::string const& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

}  // namespace kv_test
