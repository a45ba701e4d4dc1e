/*
 * Tracks, for the whole process, which output files a failed or interrupted run must undo, and
 * provides the two file writers that register them. OutputFile registers a temporary name, creates
 * the file beside the final name, buffers writes and on commit renames it into place, then points
 * its registration at the final name. AppendFile records an existing archive's length so that an
 * undo truncates the archive back to it. undo_partial_output or the signal thread walks the
 * registry under its mutex, and keep_output empties it after success. install_termination_handler
 * must run before other threads start so that they inherit the blocked signal mask.
 */
#include "cleanup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "errors.h"

namespace kvfd {

namespace {
// Buffer capacity of 4 MiB; a single write of at least this size skips the buffer.
constexpr size_t kBufferSize = 4u << 20;

struct Registration {
    std::string path;
    bool truncate = false;  // false: unlink; true: cut to `size`
    uint64_t size = 0;
};

// Function-local statics, built on first call, so the signal thread, the constructors and
// destructors all share one mutex and one list.
std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}
std::vector<Registration>& registry() {
    static std::vector<Registration> r;
    return r;
}

void register_path(Registration reg) {
    std::lock_guard<std::mutex> lock(registry_mutex());
    registry().push_back(std::move(reg));
}
void unregister_path(std::string const& path) {
    std::lock_guard<std::mutex> lock(registry_mutex());
    auto& r = registry();
    // Erases every entry with this path, duplicates included, and advances only past entries it
    // keeps.
    for (auto it = r.begin(); it != r.end();) it = it->path == path ? r.erase(it) : it + 1;
}

void write_fd(int fd, uint8_t const* p, size_t len, std::string const& path) {
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        // Retries writes interrupted by a signal; a short write advances the pointer, e.g. 10 of
        // 30 bytes written leaves 20 to go.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw KvfdError("cannot write \"" + path + "\": " + errno_text(errno));
        p += n;
        len -= static_cast<size_t>(n);
    }
}

}  // namespace

// Caller holds the registry mutex.
static void undo_locked() {
    // Results are not checked: a failing entry does not stop the others from being undone.
    for (auto const& reg : registry()) {
        if (reg.truncate)
            (void)truncate(reg.path.c_str(), static_cast<off_t>(reg.size));
        else
            unlink(reg.path.c_str());
    }
    registry().clear();
}

void undo_partial_output() {
    std::lock_guard<std::mutex> lock(registry_mutex());
    undo_locked();
}

void keep_output() {
    std::lock_guard<std::mutex> lock(registry_mutex());
    registry().clear();
}

void install_termination_handler() {
    signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // sigwait only receives these signals reliably when every thread has them blocked, hence the
    // mask is set before this thread and any later ones start.
    std::thread([set] {
        int sig = 0;
        // A nonzero return is an error, not a signal, so it waits again.
        while (sigwait(&set, &sig) != 0) {
        }
        // The registry stays locked until the process ends, so no other
        // thread can create and register a new partial file after the undo.
        registry_mutex().lock();
        undo_locked();
        static char const msg[] = "kvfd: interrupted by a signal; partial output removed\n";
        (void)!::write(STDERR_FILENO, msg, sizeof msg - 1);
        // _exit runs no destructors or atexit handlers; an OutputFile destructor would otherwise
        // block forever on the mutex this thread keeps locked.
        _exit(EXIT_ERROR);
    }).detach();
}

OutputFile::OutputFile(std::string final_path) : final_path_(std::move(final_path)) {
    // Examples: "out/a" gives dir "out", leaf "a", prefix "out/"; "/a" gives dir "/", prefix "/";
    // "a" gives dir "." and an empty prefix.
    size_t slash = final_path_.rfind('/');
    std::string dir =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : final_path_.substr(0, slash));
    final_leaf_ = slash == std::string::npos ? final_path_ : final_path_.substr(slash + 1);
    std::string prefix = slash == std::string::npos ? "" : final_path_.substr(0, slash + 1);
    dir_fd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0)
        throw KvfdError("cannot open the directory of \"" + final_path_ +
                        "\": " + errno_text(errno));
    // A new file of our own, beside the final one: never an existing file
    // nor a link somebody left under the temporary name. A leftover of a
    // killed run with the same process id gets a numbered name instead.
    std::string base = final_leaf_ + ".kvfd-partial." + std::to_string(getpid());
    for (int attempt = 0;; ++attempt) {
        temp_leaf_ = attempt == 0 ? base : base + "." + std::to_string(attempt);
        temp_path_ = prefix + temp_leaf_;
        // Registered before it exists, so that a signal between the two
        // steps cannot leave it behind.
        register_path({temp_path_});
        fd_ = openat(dir_fd_, temp_leaf_.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ >= 0) break;
        int err = errno;
        unregister_path(temp_path_);
        // Only a name clash tries again, for at most 100 names (attempt 0 to 99); other errors
        // fail at once.
        if (err != EEXIST || attempt == 99) {
            close(dir_fd_);
            throw KvfdError("cannot create \"" + temp_path_ + "\": " + errno_text(err));
        }
    }
    // Readable by root only, whatever the umask.
    struct stat st;
    if (fchmod(fd_, 0600) != 0 || fstat(fd_, &st) != 0) {
        int err = errno;
        close(fd_);
        unlinkat(dir_fd_, temp_leaf_.c_str(), 0);
        close(dir_fd_);
        unregister_path(temp_path_);
        throw KvfdError("cannot set the mode of \"" + temp_path_ + "\": " + errno_text(err));
    }
    // Device and inode identify the file itself, so a source scan can skip the archive being
    // written.
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    buffer_.reserve(kBufferSize);
}

// After commit the final file stays registered; only keep_output or an undo releases it.
OutputFile::~OutputFile() {
    if (fd_ >= 0) close(fd_);
    if (!committed_) {
        unlinkat(dir_fd_, temp_leaf_.c_str(), 0);
        unregister_path(temp_path_);
    }
    close(dir_fd_);
}

void OutputFile::write(void const* data, size_t len) {
    auto const* p = static_cast<uint8_t const*>(data);
    // Counts bytes accepted, including those still buffered, so it is the archive offset of the
    // next byte.
    offset_ += len;
    // Flushing first keeps byte order: with 3 MiB buffered, a 2 MiB write flushes the 3 MiB, then
    // buffers the 2 MiB.
    if (buffer_.size() + len > kBufferSize) flush();
    if (len >= kBufferSize) {
        write_fd(fd_, p, len, temp_path_);
        return;
    }
    buffer_.insert(buffer_.end(), p, p + len);
}

void OutputFile::flush() {
    write_fd(fd_, buffer_.data(), buffer_.size(), temp_path_);
    buffer_.clear();
}

void OutputFile::flush_and_sync() {
    flush();
    if (fsync(fd_) != 0)
        throw KvfdError("cannot sync \"" + temp_path_ + "\": " + errno_text(errno));
}

void OutputFile::commit() {
    flush_and_sync();
    // fd_ becomes -1 on either outcome so the destructor never closes it a second time.
    if (close(fd_) != 0) {
        fd_ = -1;
        throw KvfdError("cannot close \"" + temp_path_ + "\": " + errno_text(errno));
    }
    fd_ = -1;
    // The lock spans the rename and the path update, so the signal thread never undoes a stale
    // temporary name while the final file escapes.
    std::lock_guard<std::mutex> lock(registry_mutex());
    if (renameat(dir_fd_, temp_leaf_.c_str(), dir_fd_, final_leaf_.c_str()) != 0)
        throw KvfdError("cannot rename \"" + temp_path_ + "\" to \"" + final_path_ +
                        "\": " + errno_text(errno));
    for (auto& reg : registry())
        if (reg.path == temp_path_) reg.path = final_path_;
    committed_ = true;
    fsync(dir_fd_);
}

AppendFile::AppendFile(std::string path) : path_(std::move(path)) {
    fd_ = open(path_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0)
        throw KvfdError("cannot open archive \"" + path_ + "\" for adding: " + errno_text(errno));
    struct stat st;
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd_);
        throw KvfdError("archive \"" + path_ + "\" is not a regular file");
    }
    off_t end = lseek(fd_, 0, SEEK_END);
    if (end < 0) throw KvfdError("cannot seek in \"" + path_ + "\": " + errno_text(errno));
    // The data length at opening is both the undo target and the first write offset.
    original_ = offset_ = static_cast<uint64_t>(end);
    register_path({path_, true, original_});
    buffer_.reserve(kBufferSize);
}

AppendFile::~AppendFile() {
    if (fd_ >= 0) close(fd_);
}

void AppendFile::write(void const* data, size_t len) {
    auto const* p = static_cast<uint8_t const*>(data);
    offset_ += len;
    if (buffer_.size() + len > kBufferSize) flush();
    if (len >= kBufferSize) {
        write_fd(fd_, p, len, path_);
        return;
    }
    buffer_.insert(buffer_.end(), p, p + len);
}

void AppendFile::flush() {
    write_fd(fd_, buffer_.data(), buffer_.size(), path_);
    buffer_.clear();
}

void AppendFile::flush_and_sync() {
    flush();
    if (fsync(fd_) != 0) throw KvfdError("cannot sync \"" + path_ + "\": " + errno_text(errno));
}

void write_file_atomically(std::string const& path, std::vector<uint8_t> const& data) {
    // If writing or committing throws, the destructor removes the temporary file.
    OutputFile out(path);
    out.write(data.data(), data.size());
    out.commit();
}

}  // namespace kvfd
