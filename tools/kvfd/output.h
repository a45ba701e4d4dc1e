// kvfd's output protocol. Standard output carries the lines the module
// reads: "KVFD PID: " + pid first, then progress lines ("Packed: ",
// "Unpacked: ", "Transferred: " + percentage and byte amounts). Everything
// else is a diagnostic line on standard error. Each line is written whole
// under one lock, so lines of different threads never interleave.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace kvfd {

void print_pid_line();
void print_protocol_line(std::string const& line);
// Writes "kvfd: " + line to standard error with its control characters
// escaped (kelvara::escape_line), so that no name inside it can start a line of
// its own: the module reads standard error merged into standard output.
void print_diagnostic(std::string const& line);

// Progress of one operation, printed as
//   PREFIX + "<percent>% <done> of <total> bytes"
// at most twice a second, and once more at 100% by finish(). Thread-safe.
class Progress {
public:
    Progress(std::string prefix, uint64_t total);
    void set_total(uint64_t total) { total_ = total; }
    void add(uint64_t bytes);
    void finish();
    uint64_t done() const { return done_; }

private:
    void print(uint64_t done);
    std::string prefix_;
    std::atomic<uint64_t> total_;
    std::atomic<uint64_t> done_{0};
    std::mutex mutex_;
    std::chrono::steady_clock::time_point last_;
    int last_percent_ = -1;
};

}  // namespace kvfd
