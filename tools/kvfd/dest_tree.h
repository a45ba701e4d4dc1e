// The restore directory, reached only through directory descriptors.
//
// Every name of an archive is resolved one component at a time from the
// descriptor of the restore directory, each component opened with
// O_NOFOLLOW. A symbolic link in the way (one the archive being restored
// made, one an earlier archive of its chain left, or one somebody else
// put there) is therefore never followed: the walk stops with an error
// naming it. Nothing below the restore directory is ever reached by a path
// string, so ".." or an absolute name cannot escape it either.
#pragma once

#include <string>
#include <vector>

namespace kvfd {

// An owned file descriptor, closed by the destructor. Move-only.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(UniqueFd const&) = delete;
    UniqueFd& operator=(UniqueFd const&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_;
};

class DestTree {
public:
    // `path` is the restore directory as given (-d); it is trusted as the
    // operator wrote it. Nothing is opened yet.
    explicit DestTree(std::string path);

    // Opens the restore directory; false when it does not exist. Throws
    // KvfdError when it exists but is no directory or cannot be opened.
    bool open_existing();
    // Creates the restore directory (and its parents) when missing and
    // opens it. Throws KvfdError on failure.
    void create_and_open();
    bool is_open() const { return root_.valid(); }

    int root() const { return root_.get(); }
    // The path of an archive name below the restore directory, for messages.
    std::string shown(std::string const& name) const;

    // Descriptor of the directory holding `name` (a safe relative name, not
    // "."), walked from the root with O_NOFOLLOW. With `create`, missing
    // directories are made (mode 0700; the archive's attributes come later).
    // Without it, a missing component gives an invalid descriptor. Throws
    // KvfdError naming the component when one is not a directory (a
    // symbolic link included) or cannot be opened or made. Thread-safe.
    UniqueFd parent_of(std::string const& name, bool create) const;
    // Last component of `name`.
    static std::string leaf(std::string const& name);

    // Removes `leaf` from the directory `dirfd` and, for a directory,
    // everything below it, without following any link. A missing `leaf` is
    // not an error. Throws KvfdError naming `shown` otherwise.
    static void remove_at(int dirfd, std::string const& leaf, std::string const& shown);
    // Names in the directory `dirfd` (without "." and ".."). Throws
    // KvfdError naming `shown` when it cannot be read.
    static std::vector<std::string> children(int dirfd, std::string const& shown);

private:
    std::string path_;
    UniqueFd root_;
};

}  // namespace kvfd
