// Log destinations: where a finished log line is written.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>

// The process's standard output and error streams as the logger uses them.
std::ostream& kv_unicout();
std::ostream& kv_unicerr();

namespace KvDestination {

// A destination.  write_log is thread-safe: each destination serialises its
// own writes with its own mutex; there is no lock across destinations.
class KvLogger {
public:
    KvLogger() = default;
    KvLogger(KvLogger const&) = delete;
    KvLogger& operator=(KvLogger const&) = delete;
    virtual ~KvLogger() = default;

    // Prefixes "[YYYY-MM-DD HH:MM:SS] " when the timestamp flag is set and
    // writes the line.  Returns 0, or a non-zero code when the line was lost.
    int write_log(std::string const& line);

    void set_timestamp(bool on) { timestamp_ = on; }

protected:
    virtual int write_log_impl(std::string const& line) = 0;

private:
    std::mutex mutex_;
    bool timestamp_ = true;
};

class StdoutLogger : public KvLogger {
protected:
    int write_log_impl(std::string const& line) override;
};

class StderrLogger : public KvLogger {
protected:
    int write_log_impl(std::string const& line) override;
};

// Appends to a file, rotating it when it has grown past max_size_ bytes and
// keeping at most max_rotate_ rotated copies.  A line that cannot be
// written is dropped (non-zero result); nothing throws.
class FileLogger : public KvLogger {
public:
    explicit FileLogger(std::string path);

    std::string const& path() const { return path_; }

    // Size limit in megabytes (stored as bytes) and number of rotated files
    // kept; shared by every file destination of the process.
    static void set_max_size(uint64_t megabytes);
    static void set_max_rotate(uint64_t count);
    static uint64_t max_size() { return max_size_; }
    static uint64_t max_rotate() { return max_rotate_; }

    // Renames the file to <path>.Y-M-D"H"h-m-s and deletes the oldest rotated
    // files beyond max_rotate_.  Returns 0 or the rename's error value.
    int log_rotate();

protected:
    int write_log_impl(std::string const& line) override;

private:
    bool is_file_max_size_reached() const;
    int change_file_access_mod();

    std::string path_;
    static uint64_t max_size_;
    static uint64_t max_rotate_;
};

std::unique_ptr<KvLogger> Stdout();
std::unique_ptr<KvLogger> Stderr();
std::unique_ptr<KvLogger> File(std::string const& path);

}  // namespace KvDestination
