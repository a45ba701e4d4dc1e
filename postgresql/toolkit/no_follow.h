// File operations for a restored copy that never follow a symbolic link.
//
// A restored copy holds whatever the backed-up data directory (or a crafted
// archive or snapshot) carried: a name where the restore writes may be a
// link to any file of the host.  The module runs as root, so writing,
// truncating or giving away through such a link would hand that file to the
// cluster's owner.  These routines examine and change the entry itself.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace kv_postgresql_common {

// An open file descriptor, closed when the object goes away.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(UniqueFd const&) = delete;
    UniqueFd& operator=(UniqueFd const&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();

private:
    int fd_;
};

// The path by which a command run by this process reaches what `held` is
// open on, whatever is at its name now: /proc/<pid>/fd/<fd>.
std::string held_path(UniqueFd const& held);

// Opens the directory `path` for the *at calls.  Its last component must be
// a directory itself, not a link to one.  Invalid (errno set) otherwise.
UniqueFd open_directory_no_follow(std::string const& path);

// Whether `path` (absolute, as a data directory or tablespace path is) names,
// below the directory `root`, a chain of real directories: `root` itself and
// every component of `path` below it is a directory reached without a
// symbolic link, and no component is "." or "..", so the result cannot lie
// outside `root`.  False with `problem` saying which entry is wrong and why.
bool is_plain_directory_below(std::string const& root, std::string const& path, std::string& problem);

// Creates the regular file `name` in the directory `dir_fd`, open for
// writing, with `mode` (not reduced by the umask).  What sits at that name
// before is removed first when it is a regular file or a symbolic link (the
// link itself, never what it points to); any other entry (a directory, a
// device, a pipe) is refused and left alone.  The new file is created with
// O_EXCL and O_NOFOLLOW, so nothing put there meanwhile is followed.
// Invalid with `problem` set on failure.
UniqueFd replace_with_new_file(int dir_fd, std::string const& name, mode_t mode, std::string& problem);

// Reads the regular file `path` into `content` and its status into `status`.
// A link at the last component, or an entry that is not a regular file (a
// directory, a pipe, a device), is refused without being read: false with
// `problem` set.
bool read_regular_file(std::string const& path, std::string& content, struct stat& status, std::string& problem);

// Copies the regular file `source` (read as read_regular_file does: a link,
// a pipe or a device there is refused unread) to `target`, created with
// mode 0600 or truncated, never through a link at its last component.
// False with `problem` set.
bool copy_regular_file(std::string const& source, std::string const& target, std::string& problem);

// Gives the directory `name` in `dir_fd` (not a link) to `uid`:`gid` and
// sets its mode, through a descriptor of the directory itself.  False with
// `problem` set.
bool own_directory_at(int dir_fd, std::string const& name, uid_t uid, gid_t gid, mode_t mode, std::string& problem);

}  // namespace kv_postgresql_common
