/*
 * Wraps POSIX calls so that a restored copy is examined and changed without following symbolic
 * links. UniqueFd owns each descriptor. Directory descriptors from open_directory_no_follow anchor
 * the *at calls. Every routine reports failure through a `problem` text built from quoted_name,
 * kind_of and strerror. read_regular_file checks the type of the descriptor it actually opened,
 * and copy_regular_file reads through it before writing its target. No state is kept between
 * calls.
 */
#include "postgresql/toolkit/no_follow.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "util/fd_write.h"
#include "util/quoting.h"

namespace kv_postgresql_common {

namespace {

// A name in double quotes, kept on one line of a message.
std::string quoted_name(std::string const& path) {
    std::string quoted = kelvara::as_quoted(path);
    // Each raw newline left in the quoted text becomes the two characters backslash and n. The
    // search resumes at at + 2, just past the inserted pair, so that pair is never examined again.
    for (std::size_t at = quoted.find('\n'); at != std::string::npos; at = quoted.find('\n', at + 2))
        quoted.replace(at, 1, "\\n");
    return quoted;
}

std::string error_text(int error) { return std::strerror(error); }

// "a regular file", "a directory", ... for messages.
std::string kind_of(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a pipe";
    if (S_ISSOCK(mode)) return "a socket";
    // Anything not matched above, such as a character or block device, is called a device.
    return "a device";
}

}  // namespace

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // The self-move check keeps a descriptor from being closed and then handed back to the same
    // object.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

int UniqueFd::release() {
    int const fd = fd_;
    fd_ = -1;
    return fd;
}

std::string held_path(UniqueFd const& held) {
    // Built from this process's own pid, so the path leads to the file only while `held` stays
    // open.
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(held.get());
}

UniqueFd open_directory_no_follow(std::string const& path) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Uses lstat on each prefix, so a link anywhere on the way is reported as "a symbolic link, not a
// directory" instead of being passed through.
bool is_plain_directory_below(std::string const& root, std::string const& path, std::string& problem) {
    std::string current = root;
    struct stat st {};
    auto examine = [&]() {
        if (::lstat(current.c_str(), &st) != 0) {
            problem = quoted_name(current) + ": " + error_text(errno);
            return false;
        }
        if (!S_ISDIR(st.st_mode)) {
            problem = quoted_name(current) + " is " + kind_of(st.st_mode) + ", not a directory";
            return false;
        }
        return true;
    };
    if (!examine()) return false;
    // relative_path drops the leading "/". For example, root "/mnt/r" and path "/var/lib/pg"
    // examine /mnt/r, /mnt/r/var, /mnt/r/var/lib and /mnt/r/var/lib/pg in that order.
    for (auto const& component : std::filesystem::path(path).relative_path()) {
        std::string const name = component.string();
        if (name.empty()) continue;  // a trailing "/"
        // A ".." would climb out of `root` and a "." would hide it, so both are refused before any
        // lstat.
        if (name == "." || name == "..") {
            problem = quoted_name(path) + " holds a \"" + name + "\" component";
            return false;
        }
        current += "/" + name;
        if (!examine()) return false;
    }
    return true;
}

UniqueFd replace_with_new_file(int dir_fd, std::string const& name, mode_t mode, std::string& problem) {
    struct stat st {};
    // With AT_SYMLINK_NOFOLLOW a link at `name` is seen as the link itself, so the check below
    // removes the link and never its target.
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
            problem = quoted_name(name) + " is " + kind_of(st.st_mode) + "; it is left as it is";
            return UniqueFd();
        }
        // ENOENT here means the entry vanished after fstatat, which leaves the name free all the
        // same.
        if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
            problem = "can't remove " + quoted_name(name) + ": " + error_text(errno);
            return UniqueFd();
        }
    } else if (errno != ENOENT) {
        problem = quoted_name(name) + ": " + error_text(errno);
        return UniqueFd();
    }
    // O_EXCL makes the call fail with EEXIST if something appeared at the name after the removal,
    // instead of opening it.
    UniqueFd fd(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid()) {
        problem = "can't create " + quoted_name(name) + ": " + error_text(errno);
        return fd;
    }
    // The umask has reduced the mode given to openat.
    if (::fchmod(fd.get(), mode) != 0) {
        problem = "can't set the mode of " + quoted_name(name) + ": " + error_text(errno);
        // Returning an empty UniqueFd lets `fd` close the new file on the way out; the created
        // file stays in the directory.
        return UniqueFd();
    }
    return fd;
}

bool read_regular_file(std::string const& path, std::string& content, struct stat& status, std::string& problem) {
    // O_NONBLOCK: opening a pipe must not wait for a writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        int const error = errno;
        struct stat st {};
        // O_NOFOLLOW reports a link at the last component as ELOOP. lstat confirms that case so
        // the message names the link instead of the bare error.
        if (error == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            problem = quoted_name(path) + " is a symbolic link, not a regular file";
        else
            problem = "can't open " + quoted_name(path) + ": " + error_text(error);
        return false;
    }
    // fstat on the open descriptor tests the very file that will be read, not whatever the name
    // points to by then.
    if (::fstat(fd.get(), &status) != 0) {
        problem = "can't examine " + quoted_name(path) + ": " + error_text(errno);
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        problem = quoted_name(path) + " is " + kind_of(status.st_mode) + ", not a regular file";
        return false;
    }
    content.clear();
    char buffer[65536];
    for (;;) {
        ssize_t const n = ::read(fd.get(), buffer, sizeof buffer);
        // A read of 0 bytes is end of file. EINTR is retried; any other error discards what was
        // read.
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            problem = "can't read " + quoted_name(path) + ": " + error_text(errno);
            return false;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

bool copy_regular_file(std::string const& source, std::string const& target, std::string& problem) {
    std::string content;
    struct stat status {};
    if (!read_regular_file(source, content, status, problem)) return false;
    // 0600 applies only when the file is created; an existing regular file keeps its mode and is
    // truncated.
    UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    // The close result is checked as well, and release hands the descriptor to close so the
    // destructor does not close it again. errno is read right after the failing step.
    if (!fd.valid() || !kelvara::write_all(fd.get(), content) || ::close(fd.release()) != 0) {
        problem = "can't write " + quoted_name(target) + ": " + error_text(errno);
        return false;
    }
    return true;
}

bool own_directory_at(int dir_fd, std::string const& name, uid_t uid, gid_t gid, mode_t mode, std::string& problem) {
    // O_DIRECTORY with O_NOFOLLOW makes the open fail when `name` is a link or not a directory, so
    // fchown and fchmod reach only the directory itself.
    UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        problem = "can't open directory " + quoted_name(name) + ": " + error_text(errno);
        return false;
    }
    if (::fchown(fd.get(), uid, gid) != 0 || ::fchmod(fd.get(), mode) != 0) {
        // Only the error text is set here; the caller adds the directory name.
        problem = error_text(errno);
        return false;
    }
    return true;
}

}  // namespace kv_postgresql_common
