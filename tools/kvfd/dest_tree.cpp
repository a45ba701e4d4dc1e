/*
 * Opens the restore directory once and reaches everything below it through directory descriptors.
 * parent_of duplicates the root descriptor and opens each directory component with openat and
 * O_NOFOLLOW, creating missing ones on request, so a link or a non-directory in the way stops the
 * walk with an error naming it. remove_at deletes an entry, and for a directory everything below
 * it depth-first, through the same descriptor-relative calls; children lists a directory.
 * open_existing or create_and_open must succeed before parent_of is called, since every walk
 * starts from root_, and shown() turns archive names back into paths for messages.
 */
#include "dest_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "errors.h"

namespace kvfd {

namespace {

// O_DIRECTORY makes the open fail with ENOTDIR on a non-directory and O_NOFOLLOW makes it fail
// with ELOOP on a symbolic link, which is how parent_of and remove_at detect either.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Names of the entries of the directory `dirfd` (without "." and "..").
std::vector<std::string> list_directory(int dirfd, std::string const& shown) {
    // fdopendir takes ownership of the descriptor it is given and closedir closes it, so it gets a
    // duplicate and the caller's `dirfd` stays open.
    int fd = dup(dirfd);
    DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!dir) {
        int err = errno;
        if (fd >= 0) close(fd);
        throw KvfdError("cannot read directory \"" + shown + "\": " + errno_text(err));
    }
    // The duplicate shares its read position with `dirfd`, so an earlier listing may have moved
    // it; rewinding starts from the first entry.
    rewinddir(dir);
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure, so only an errno still nonzero after
    // the loop marks a failure.
    errno = 0;
    while (struct dirent* d = readdir(dir)) {
        std::string n = d->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    int err = errno;
    closedir(dir);
    if (err) throw KvfdError("cannot read directory \"" + shown + "\": " + errno_text(err));
    return names;
}

}  // namespace

// Closes any descriptor held before taking the new one; reset() with no argument only closes.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
}

// Trailing slashes are dropped but a lone "/" is kept: "out//" becomes "out", so shown("a") gives
// "out/a".
DestTree::DestTree(std::string path) : path_(std::move(path)) {
    while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
}

bool DestTree::open_existing() {
    // The restore directory itself is the operator's choice, so a link in
    // the path given to -d is followed; everything below it is not.
    int fd = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Only a missing directory yields false, which create_and_open takes as the cue to create it;
    // any other failure throws.
    if (fd < 0 && errno == ENOENT) return false;
    if (fd < 0)
        throw KvfdError("cannot open restore directory \"" + path_ + "\": " + errno_text(errno));
    root_.reset(fd);
    return true;
}

void DestTree::create_and_open() {
    if (open_existing()) return;
    std::error_code ec;
    std::filesystem::create_directories(path_, ec);
    // The directory is opened again after creation, so a path that create_directories reports as
    // made but that still cannot be opened also throws.
    if (ec || !open_existing())
        throw KvfdError("cannot create restore directory \"" + path_ + "\"" +
                        (ec ? ": " + ec.message() : std::string()));
}

std::string DestTree::shown(std::string const& name) const {
    // "." stands for the restore directory itself, so its messages show the bare path rather than
    // a path ending in "/.".
    return name == "." ? path_ : path_ + "/" + name;
}

std::string DestTree::leaf(std::string const& name) {
    // "a/b/c" gives "c"; a name without a slash is returned whole.
    size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

UniqueFd DestTree::parent_of(std::string const& name, bool create) const {
    // The walk starts from a duplicate so the returned UniqueFd owns its own descriptor and root_
    // stays open; for a name without a slash the loop does not run and this duplicate of the root
    // is returned.
    UniqueFd dir(dup(root_.get()));
    if (!dir.valid()) throw KvfdError("cannot duplicate a descriptor: " + errno_text(errno));
    size_t start = 0;
    // Only components before the last slash are opened: for "a/b/c" the walk opens "a", then "b",
    // and returns the descriptor of "b"; "c" itself is never opened here.
    for (size_t slash = name.find('/'); slash != std::string::npos;
         start = slash + 1, slash = name.find('/', start)) {
        std::string part = name.substr(start, slash - start);
        std::string prefix = name.substr(0, slash);
        // Names were checked when the index was read; this walk never relies
        // on that alone.
        if (part.empty() || part == "." || part == "..")
            throw KvfdError("refusing the unsafe name \"" + name + "\"");
        int fd = openat(dir.get(), part.c_str(), kDirFlags);
        if (fd < 0 && errno == ENOENT) {
            // Without `create`, a missing directory yields an invalid descriptor instead of an
            // error.
            if (!create) return UniqueFd();
            // EEXIST is accepted because the directory may appear between the failed openat and
            // mkdirat; it is then opened with the same flags, so a link made in that gap still
            // fails.
            if (mkdirat(dir.get(), part.c_str(), 0700) != 0 && errno != EEXIST)
                throw KvfdError("cannot create directory \"" + shown(prefix) +
                                "\": " + errno_text(errno));
            fd = openat(dir.get(), part.c_str(), kDirFlags);
        }
        if (fd < 0) {
            // errno is saved because fstatat below may overwrite it.
            int err = errno;
            struct stat st;
            // A failure with ELOOP or ENOTDIR is checked with fstatat without following links, to
            // tell a symbolic link from another non-directory in the message; if that check fails,
            // the generic message with the original error is used.
            if ((err == ELOOP || err == ENOTDIR) &&
                fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                throw KvfdError("cannot restore below \"" + shown(prefix) + "\": it is " +
                                (S_ISLNK(st.st_mode) ? "a symbolic link" : "not a directory"));
            throw KvfdError("cannot open directory \"" + shown(prefix) + "\": " + errno_text(err));
        }
        // reset closes the parent level's descriptor, so only the current level stays open as the
        // walk goes down.
        dir.reset(fd);
    }
    return dir;
}

void DestTree::remove_at(int dirfd, std::string const& leaf, std::string const& shown) {
    struct stat st;
    // AT_SYMLINK_NOFOLLOW makes a symbolic link count as a link to unlink, never as the directory
    // it points to.
    if (fstatat(dirfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;
        throw KvfdError("cannot remove \"" + shown + "\": " + errno_text(errno));
    }
    if (S_ISDIR(st.st_mode)) {
        UniqueFd sub(openat(dirfd, leaf.c_str(), kDirFlags));
        if (!sub.valid()) throw KvfdError("cannot remove \"" + shown + "\": " + errno_text(errno));
        // The whole listing is read before any child is removed, so deletions do not disturb the
        // directory read; each child gets its own path for messages.
        for (auto const& child : list_directory(sub.get(), shown))
            remove_at(sub.get(), child, shown + "/" + child);
    }
    // A directory is removed with AT_REMOVEDIR only after its contents; ENOENT is accepted in case
    // the entry vanished meanwhile.
    if (unlinkat(dirfd, leaf.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 &&
        errno != ENOENT)
        throw KvfdError("cannot remove \"" + shown + "\": " + errno_text(errno));
}

std::vector<std::string> DestTree::children(int dirfd, std::string const& shown) {
    return list_directory(dirfd, shown);
}

}  // namespace kvfd
