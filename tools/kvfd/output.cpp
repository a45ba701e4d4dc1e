/*
 * Writes kvfd's protocol and diagnostic lines to descriptors 1 and 2 directly. Each line is built
 * whole first and then written under one process-wide mutex. Progress reports are throttled by
 * time. Progress keeps its running byte count in an atomic, so add() never waits; printing goes
 * through its own mutex, taken only when it is free.
 */
#include "output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "util/quoting.h"

namespace kvfd {

namespace {
std::mutex& output_mutex() {
    // Shared by both print functions, so a diagnostic cannot land inside a protocol line when both
    // streams reach one reader.
    static std::mutex m;
    return m;
}
void write_all(int fd, std::string const& text) {
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        // Retries writes interrupted by a signal and continues after partial writes.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nobody reads us any more; nothing sensible to do
        off += static_cast<size_t>(n);
    }
}
}  // namespace

void print_protocol_line(std::string const& line) {
    std::lock_guard<std::mutex> lock(output_mutex());
    write_all(STDOUT_FILENO, line + "\n");
}

void print_diagnostic(std::string const& line) {
    std::string text = "kvfd: " + kelvara::escape_line(line) + "\n";
    std::lock_guard<std::mutex> lock(output_mutex());
    write_all(STDERR_FILENO, text);
}

void print_pid_line() {
    print_protocol_line("KVFD PID: " + std::to_string(::getpid()));
}

Progress::Progress(std::string prefix, uint64_t total)
    : prefix_(std::move(prefix)), total_(total) {}

void Progress::add(uint64_t bytes) {
    uint64_t done = done_ += bytes;
    auto now = std::chrono::steady_clock::now();
    // A thread that finds another one printing skips this report instead of waiting; its bytes are
    // already counted in done_.
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    // The first call always prints, since last_percent_ starts at -1; later calls print at most
    // every 500 ms.
    if (last_percent_ >= 0 && now - last_ < std::chrono::milliseconds(500)) return;
    last_ = now;
    print(done);
}

void Progress::finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t total = total_;
    // Raises done_ to the total so the last line reads 100%, and skips printing when the last line
    // already said 100% for these numbers.
    if (done_ < total) done_ = total;
    if (last_percent_ == 100 && done_ == total_) return;  // already reported complete
    print(done_);
}

void Progress::print(uint64_t done) {
    uint64_t total = total_;
    // More done than expected raises the shown total: done 150 against a total of 100 prints "100%
    // 150 of 150". A total of 0 prints 100%.
    if (done > total) total = done;
    int percent = total ? static_cast<int>(done * 100 / total) : 100;
    last_percent_ = percent;
    print_protocol_line(prefix_ + std::to_string(percent) + "% " + std::to_string(done) + " of " +
                        std::to_string(total) + " bytes");
}

}  // namespace kvfd
