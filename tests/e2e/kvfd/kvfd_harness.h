// Helpers of the kvfd end-to-end tests: running commands, building fixture
// trees and describing a tree so that two trees can be compared.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kvfd {
struct Index;
}

namespace kvfd_test {

struct CommandResult {
    int status = -1;        // exit status, or -1 when killed by a signal
    std::string output;     // standard output and error together
    long peak_rss_kib = 0;  // largest resident set of the command and its children
    std::vector<std::string> lines() const;
};

// Runs a shell command line and waits for it.
CommandResult run(std::string const& command);

// Crafts a hostile variant of an unencrypted archive: reads its index,
// lets `change` edit it and writes the archive back with the edited index
// (packs untouched, index frame and footer renewed, so it reads as intact).
void rewrite_index(std::string const& archive, std::function<void(kvfd::Index&)> const& change);

// Kind, mode, owner, mtime, size and content digest (or link target) of
// every path below `root`, keyed by the path relative to it.
std::map<std::string, std::string> describe_tree(std::string const& root);

void write_file(std::string const& path, std::string const& content);
std::string read_file(std::string const& path);
// Deterministic pseudo-random bytes (incompressible, distinct per seed).
std::string random_bytes(size_t n, uint32_t seed);
void set_mtime(std::string const& path, int64_t sec, long nsec);
bool exists(std::string const& path);
uint64_t file_size(std::string const& path);
// Files in `dir` whose names contain `part` (to find stray partial files).
std::vector<std::string> files_containing(std::string const& dir, std::string const& part);

// A fresh directory below /tmp, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    std::string const& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace kvfd_test
