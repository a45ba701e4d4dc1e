// Partial output handling: nothing appears under a final name unless the
// run completed. Output is written to a temporary name beside the final one
// and renamed at the end; every partial file is registered here and removed
// (or, for an archive being appended to, cut back to its old length) when
// the run fails or is ended by SIGINT, SIGTERM or SIGHUP.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kvfd {

// Destination of archive bytes.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(void const* data, size_t len) = 0;
    virtual uint64_t offset() const = 0;
};

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and the threads it
// starts later) and starts a thread that waits for them, undoes the
// registered partial output and ends the process with status 1. Also
// ignores SIGPIPE. Call once, early in main, before any other thread starts.
void install_termination_handler();

// Undoes every registered partial output; idempotent, thread-safe.
void undo_partial_output();
// Forgets the registrations: the run succeeded.
void keep_output();

// A file written under a temporary name and renamed into place by commit().
// The temporary file is created new (O_EXCL, O_NOFOLLOW) in the directory
// of the final name and is mode 0600 whatever the umask, so the final file
// is readable by root only. Writes are buffered; any write failure throws
// KvfdError. If the object is destroyed without commit(), the temporary
// file is removed.
class OutputFile : public Sink {
public:
    explicit OutputFile(std::string final_path);
    ~OutputFile();
    OutputFile(OutputFile const&) = delete;
    OutputFile& operator=(OutputFile const&) = delete;

    void write(void const* data, size_t len) override;
    uint64_t offset() const override { return offset_; }
    std::string const& temp_path() const { return temp_path_; }
    std::string const& final_path() const { return final_path_; }
    dev_t device() const { return dev_; }
    ino_t inode() const { return ino_; }
    // Writes out the buffer and syncs the data to disk (before signing it).
    void flush_and_sync();
    // Renames to the final name and syncs the directory. The final file stays
    // registered for removal until keep_output(), so a later failure of the
    // same run still removes it.
    void commit();

private:
    void flush();
    std::string final_path_, temp_path_;
    std::string final_leaf_, temp_leaf_;  // names inside the directory dir_fd_
    int dir_fd_ = -1;
    int fd_ = -1;
    std::vector<uint8_t> buffer_;
    uint64_t offset_ = 0;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    bool committed_ = false;
};

// An existing archive opened for appending. The original length is
// registered, so a failed run cuts the file back to it.
class AppendFile : public Sink {
public:
    explicit AppendFile(std::string path);
    ~AppendFile();
    AppendFile(AppendFile const&) = delete;
    AppendFile& operator=(AppendFile const&) = delete;
    void write(void const* data, size_t len) override;
    uint64_t offset() const override { return offset_; }
    uint64_t original_size() const { return original_; }
    void flush_and_sync();

private:
    void flush();
    std::string path_;
    int fd_ = -1;
    std::vector<uint8_t> buffer_;
    uint64_t original_ = 0, offset_ = 0;
};

// Writes `data` to `path` through a temporary name (for small files: the
// meta file and the signature).
void write_file_atomically(std::string const& path, std::vector<uint8_t> const& data);

}  // namespace kvfd
