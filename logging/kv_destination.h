// Log destinations: where a finished log line is written.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>

// The process's standard output and error streams as the logger uses them
// (std::cout and std::cerr).
std::ostream& kv_unicout();
std::ostream& kv_unicerr();

namespace KvDestination {

// A destination.  write_log is thread-safe: each destination serialises its
// own writes with its own mutex; there is no lock across destinations.
// write_log never throws and never logs, so it cannot re-enter itself.
class KvLogger {
public:
    KvLogger() = default;
    KvLogger(KvLogger const&) = delete;
    KvLogger& operator=(KvLogger const&) = delete;
    virtual ~KvLogger() = default;

    // Prefixes "[" + local time as "%Y-%m-%d %X" + "] " when the timestamp
    // flag is set (the default) and writes the line.  Returns 0, or a
    // non-zero code when the line was lost.
    int write_log(std::string const& line);

    void set_timestamp(bool on) { timestamp_ = on; }

protected:
    virtual int write_log_impl(std::string const& line) = 0;

private:
    std::mutex mutex_;
    bool timestamp_ = true;
};

// Writes the line unchanged to kv_unicout() and flushes it.
class StdoutLogger : public KvLogger {
protected:
    int write_log_impl(std::string const& line) override;
};

// Writes the line unchanged to kv_unicerr().
class StderrLogger : public KvLogger {
protected:
    int write_log_impl(std::string const& line) override;
};

// Appends to a file, rotating it before a line when it has grown past
// max_size_ bytes (a file of exactly max_size_ bytes is not rotated) and
// keeping at most max_rotate_ rotated copies.  A line that cannot be
// written, or whose rotation failed, is dropped (non-zero result); nothing
// throws.  Several FileLoggers may write the same file: each appends whole
// lines, and a rotation done by one is noticed by the others.  The file is
// created with mode 0640 and narrowed to it when found wider; a symbolic
// link at its name is not followed (the line is dropped).
class FileLogger : public KvLogger {
public:
    explicit FileLogger(std::string path);

    std::string const& path() const { return path_; }

    // Size limit in megabytes (stored as bytes, 1 MiB by default; a value too
    // large for 64 bits is clamped) and number of rotated files kept (10 by
    // default; 0 deletes every rotated file, even the one just made); shared
    // by every file destination of the process.
    static void set_max_size(uint64_t megabytes);
    static void set_max_rotate(uint64_t count);
    static uint64_t max_size() { return max_size_; }
    static uint64_t max_rotate() { return max_rotate_; }

    // Renames the file to <path>.Y-M-D"H"h-m-s (local time, no leading
    // zeros) and deletes the least recently modified rotated files beyond
    // max_rotate_ (deletion errors are ignored).  Returns 0 or the rename's
    // errno value.  Never overwrites a rotated file: if one of that name
    // already exists (a second rotation within one second), the file stays
    // in place, 0 is returned and rotation happens at a later line.  If the
    // file has vanished (another logger rotated it), 0 is returned.
    // Called with the destination's mutex held by write_log.
    int log_rotate();

protected:
    int write_log_impl(std::string const& line) override;

private:
    bool is_file_max_size_reached() const;
    // Gives the open log file mode 0640 when it is new, and narrows it to
    // 0640 when it has wider bits; 0 or the errno value.
    int change_file_access_mod(int fd, bool is_new);

    std::string path_;
    static std::atomic<uint64_t> max_size_;
    static std::atomic<uint64_t> max_rotate_;
};

std::unique_ptr<KvLogger> Stdout();
std::unique_ptr<KvLogger> Stderr();
std::unique_ptr<KvLogger> File(std::string const& path);

}  // namespace KvDestination
