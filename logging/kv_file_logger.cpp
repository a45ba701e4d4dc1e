#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <limits>
#include <system_error>

#include "logging/kv_destination.h"
#include "logging/kv_files_by_mask.h"

namespace fs = std::filesystem;

namespace KvDestination {

namespace {

constexpr uint64_t kMegabyte = 1024 * 1024;

// rw-r-----
constexpr mode_t kLogFileMode = 0640;

// Renames `from` to `to` unless `to` exists.  Returns 0, EEXIST when `to`
// exists, or another errno value.
int rename_no_replace(std::string const& from, std::string const& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    int const error = errno;
    if (error != EINVAL && error != ENOSYS) return error;
    // The file system cannot refuse replacement itself: check first.
    std::error_code ec;
    if (fs::exists(to, ec)) return EEXIST;
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// ".Y-M-D" "H" "h-m-s" of the current local time, numbers without padding.
std::string rotation_suffix() {
    std::time_t const now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[96];
    std::snprintf(text, sizeof text, ".%d-%d-%dH%d-%d-%d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

}  // namespace

std::atomic<uint64_t> FileLogger::max_size_{kMegabyte};
std::atomic<uint64_t> FileLogger::max_rotate_{10};

FileLogger::FileLogger(std::string path) : path_(std::move(path)) {}

void FileLogger::set_max_size(uint64_t megabytes) {
    uint64_t const limit = std::numeric_limits<uint64_t>::max() / kMegabyte;
    max_size_ = megabytes > limit ? std::numeric_limits<uint64_t>::max() : megabytes * kMegabyte;
}

void FileLogger::set_max_rotate(uint64_t count) {
    max_rotate_ = count;
}

bool FileLogger::is_file_max_size_reached() const {
    std::error_code ec;
    auto const size = fs::file_size(path_, ec);
    return !ec && size > max_size_;
}

int FileLogger::change_file_access_mod(int fd, bool is_new) {
    // The log names files, commands and settings of the host: owner and
    // group only (whatever the umask), also when the file was made wider by
    // someone else.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    mode_t const wanted = is_new ? kLogFileMode : st.st_mode & kLogFileMode;
    if ((st.st_mode & 07777) == wanted) return 0;
    return ::fchmod(fd, wanted) == 0 ? 0 : errno;
}

int FileLogger::log_rotate() {
    int const error = rename_no_replace(path_, path_ + rotation_suffix());
    // A rotated file of this second already exists: keep appending to the
    // current file rather than overwrite it; a later line rotates.
    if (error == EEXIST) return 0;
    // Another logger of the same file has just rotated it.
    if (error == ENOENT) return 0;
    if (error != 0) return error;

    try {
        fs::path const log_path(path_);
        boost::regex const mask(regex_escape(log_path.filename().string()) +
                                "\\.[0-9]+-[0-9]+-[0-9]+H[0-9]+-[0-9]+-[0-9]+");
        std::vector<std::string> const rotated =
            get_files_by_mask(log_path.parent_path().string(), mask);
        uint64_t const keep = max_rotate_;
        if (rotated.size() > keep) {
            std::size_t const excess = rotated.size() - static_cast<std::size_t>(keep);
            for (std::size_t i = 0; i < excess; ++i) {
                std::error_code ec;
                fs::remove(rotated[i], ec);
            }
        }
    } catch (...) {
        // The rotation itself is done; pruning is retried at the next one.
    }
    return 0;
}

int FileLogger::write_log_impl(std::string const& line) {
    std::error_code ec;
    bool is_new = !fs::exists(path_, ec);
    if (!is_new && is_file_max_size_reached()) {
        int const error = log_rotate();
        if (error != 0) return error;
        is_new = !fs::exists(path_, ec);
    }

    // A link at the log's name is not followed: the line is dropped.
    int const fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLogFileMode);
    if (fd < 0) return 1;
    int const mode_error = change_file_access_mod(fd, is_new);
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t const n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    bool const closed = ::close(fd) == 0;
    if (done < line.size() || !closed) return 1;
    return is_new ? mode_error : 0;
}

}  // namespace KvDestination
