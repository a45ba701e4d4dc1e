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
constexpr size_t kBufferSize = 4u << 20;

struct Registration {
    std::string path;
    bool truncate = false;  // false: unlink; true: cut to `size`
    uint64_t size = 0;
};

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
    for (auto it = r.begin(); it != r.end();) it = it->path == path ? r.erase(it) : it + 1;
}

void write_fd(int fd, uint8_t const* p, size_t len, std::string const& path) {
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw KvfdError("cannot write \"" + path + "\": " + errno_text(errno));
        p += n;
        len -= static_cast<size_t>(n);
    }
}

void sync_directory_of(std::string const& path) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}
}  // namespace

// Caller holds the registry mutex.
static void undo_locked() {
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
    std::thread([set] {
        int sig = 0;
        while (sigwait(&set, &sig) != 0) {
        }
        // The registry stays locked until the process ends, so no other
        // thread can create and register a new partial file after the undo.
        registry_mutex().lock();
        undo_locked();
        static char const msg[] = "kvfd: interrupted by a signal; partial output removed\n";
        (void)!::write(STDERR_FILENO, msg, sizeof msg - 1);
        _exit(EXIT_ERROR);
    }).detach();
}

OutputFile::OutputFile(std::string final_path) : final_path_(std::move(final_path)) {
    temp_path_ = final_path_ + ".kvfd-partial." + std::to_string(getpid());
    // Registered before it exists, so that a signal between the two steps
    // cannot leave it behind.
    register_path({temp_path_});
    fd_ = open(temp_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        unregister_path(temp_path_);
        throw KvfdError("cannot create \"" + temp_path_ + "\": " + errno_text(errno));
    }
    struct stat st;
    if (fstat(fd_, &st) == 0) {
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
    buffer_.reserve(kBufferSize);
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) close(fd_);
    if (!committed_) {
        unlink(temp_path_.c_str());
        unregister_path(temp_path_);
    }
}

void OutputFile::write(void const* data, size_t len) {
    auto const* p = static_cast<uint8_t const*>(data);
    offset_ += len;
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
    if (close(fd_) != 0) {
        fd_ = -1;
        throw KvfdError("cannot close \"" + temp_path_ + "\": " + errno_text(errno));
    }
    fd_ = -1;
    std::lock_guard<std::mutex> lock(registry_mutex());
    if (rename(temp_path_.c_str(), final_path_.c_str()) != 0)
        throw KvfdError("cannot rename \"" + temp_path_ + "\" to \"" + final_path_ +
                        "\": " + errno_text(errno));
    for (auto& reg : registry())
        if (reg.path == temp_path_) reg.path = final_path_;
    committed_ = true;
    sync_directory_of(final_path_);
}

AppendFile::AppendFile(std::string path) : path_(std::move(path)) {
    fd_ = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0)
        throw KvfdError("cannot open archive \"" + path_ + "\" for adding: " + errno_text(errno));
    off_t end = lseek(fd_, 0, SEEK_END);
    if (end < 0) throw KvfdError("cannot seek in \"" + path_ + "\": " + errno_text(errno));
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
    OutputFile out(path);
    out.write(data.data(), data.size());
    out.commit();
}

}  // namespace kvfd
