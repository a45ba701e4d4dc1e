/*
 * Turns the source specs of a command into a flat list of entries with their attributes.
 * scan_sources feeds each spec in order to one Scanner. source() makes the spec's path absolute,
 * applies exclusions and the duplicate-name check, lstats it and passes it to add(). add()
 * classifies the entry and, for a directory, calls walk(), which sends each child back through
 * add() in sorted order. The set of taken names is shared by all specs, so a name keeps the first
 * source that claimed it.
 */
#include "source_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <unordered_set>

#include "errors.h"
#include "output.h"

namespace kvfd {

// Every uid is cached, one without a name as an empty string, so a failed lookup is not repeated;
// the lock is also held across getpwuid_r.
std::string user_name(uid_t uid) {
    static std::mutex m;
    static std::map<uid_t, std::string> cache;
    std::lock_guard<std::mutex> lock(m);
    auto it = cache.find(uid);
    if (it != cache.end()) return it->second;
    struct passwd pw, *res = nullptr;
    char buf[4096];
    std::string name;
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &res) == 0 && res) name = res->pw_name;
    return cache[uid] = name;
}

std::string group_name(gid_t gid) {
    static std::mutex m;
    static std::map<gid_t, std::string> cache;
    std::lock_guard<std::mutex> lock(m);
    auto it = cache.find(gid);
    if (it != cache.end()) return it->second;
    struct group gr, *res = nullptr;
    char buf[4096];
    std::string name;
    if (getgrgid_r(gid, &gr, buf, sizeof buf, &res) == 0 && res) name = res->gr_name;
    return cache[gid] = name;
}

namespace {

// Keeps a lone "/" intact: "/a//" becomes "/a" and "/" stays "/".
std::string strip_trailing_slashes(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

std::string current_directory() {
    char buf[4096];
    if (!getcwd(buf, sizeof buf))
        throw KvfdError("cannot read the working directory: " + errno_text(errno));
    return buf;
}

class Scanner {
public:
    // Empty excludes are ignored. Absolute ones are compared with full source paths after their
    // trailing slashes go, so "/tmp/x/" excludes "/tmp/x". The rest are compared with archive
    // names.
    Scanner(ScanOptions const& options) : options_(options) {
        for (auto const& x : options.excludes) {
            if (x.empty()) continue;
            if (x[0] == '/')
                excluded_paths_.insert(strip_trailing_slashes(x));
            else
                excluded_names_.insert(normalize_name(x));
        }
    }

    void source(SourceSpec const& spec) {
        std::string name = normalize_name(spec.name);
        // An unsafe name skips only this spec and sets defect instead of throwing, so the other
        // sources are still scanned.
        if (!is_safe_name(name) || (name == "." && !is_directory(spec.path))) {
            print_diagnostic("unsafe archive name \"" + spec.name + "\" for \"" + spec.path +
                             "\"; source skipped");
            result_.defect = true;
            return;
        }
        std::string path = spec.path;
        // A relative path is joined to the working directory: with cwd "/home/u", "data/" becomes
        // "/home/u/data/" and then "/home/u/data".
        if (path == "." || path == "./")
            path = cwd();
        else if (path.empty() || path[0] != '/')
            path = cwd() + "/" + path;
        path = strip_trailing_slashes(path);
        // Checked before lstat, so an excluded or already-claimed source need not exist; the name
        // stays claimed even if lstat then fails with a read error.
        if (excluded(path, name) || !names_.insert(name).second) return;
        struct stat st;
        // lstat, not stat: a source that is a symbolic link is archived as the link itself.
        if (lstat(path.c_str(), &st) != 0) {
            int err = errno;
            // Only a missing source is fatal; any other lstat error skips the source through
            // report_unreadable.
            if (err == ENOENT || err == ENOTDIR)
                throw KvfdError("source \"" + path + "\" does not exist: " + errno_text(err));
            report_unreadable(path, err);
            return;
        }
        result_.roots.push_back(name);
        add(AT_FDCWD, path, path, name, st, true);
    }

    ScanResult take() { return std::move(result_); }

private:
    // "." stands for the restore directory: only a directory may have it.
    static bool is_directory(std::string const& path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }

    std::string const& cwd() {
        if (cwd_.empty()) cwd_ = current_directory();
        return cwd_;
    }

    bool excluded(std::string const& path, std::string const& name) const {
        return excluded_paths_.count(path) || excluded_names_.count(name);
    }

    void report_unreadable(std::string const& path, int err) {
        // A path that is gone counts as vanished and, unlike other errors, does not set defect.
        if (err == ENOENT || err == ENOTDIR) {
            print_diagnostic("\"" + path + "\" vanished; skipped");
        } else {
            print_diagnostic("cannot read \"" + path + "\": " + errno_text(err));
            result_.defect = true;
        }
    }

    Entry attributes(std::string const& name, struct stat const& st) const {
        Entry e;
        e.name = name;
        // Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits, which
        // kind carries instead.
        e.mode = st.st_mode & 07777;
        e.uid = st.st_uid;
        e.gid = st.st_gid;
        if (!options_.numeric_owner) {
            e.user = user_name(st.st_uid);
            e.group = group_name(st.st_gid);
        }
        e.mtime_sec = st.st_mtim.tv_sec;
        e.mtime_nsec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
        return e;
    }

    // `at` and `leaf` reach the entry without following links: the
    // directory read (or AT_FDCWD and the full path for a source).
    void add(int at, std::string const& leaf, std::string const& path, std::string const& name,
             struct stat const& st, bool top) {
        if (options_.skip_inodes.count({st.st_dev, st.st_ino})) return;
        Entry e = attributes(name, st);
        if (S_ISREG(st.st_mode)) {
            e.kind = EntryKind::File;
            e.size = static_cast<uint64_t>(st.st_size);
        } else if (S_ISDIR(st.st_mode)) {
            e.kind = EntryKind::Directory;
        } else if (S_ISLNK(st.st_mode)) {
            e.kind = EntryKind::Symlink;
            std::string target(4096, '\0');
            // readlinkat adds no terminator, so the buffer is cut to the n bytes it returned.
            ssize_t n = readlinkat(at, leaf.c_str(), target.data(), target.size());
            if (n < 0) {
                report_unreadable(path, errno);
                return;
            }
            target.resize(static_cast<size_t>(n));
            e.link_target = target;
        } else if (S_ISBLK(st.st_mode) && top) {
            // A device given as a source: its content is archived as a file.
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            // The st_size of a block device is not its content length, so the size is the offset
            // of its end; errno is saved before close can change it.
            off_t end = fd >= 0 ? lseek(fd, 0, SEEK_END) : -1;
            int err = errno;
            if (fd >= 0) close(fd);
            if (end < 0) {
                report_unreadable(path, err);
                return;
            }
            e.kind = EntryKind::File;
            e.size = static_cast<uint64_t>(end);
        } else {
            print_diagnostic("\"" + path + "\" is not a file, directory or symbolic link; skipped");
            return;
        }
        result_.total_bytes += e.size;
        bool dir = e.kind == EntryKind::Directory;
        // Pushed before walking, so a directory precedes its children and walk() receives its
        // index.
        result_.entries.push_back({std::move(e), path, top, st.st_dev, st.st_ino});
        if (dir) walk(path, name, st, result_.entries.size() - 1);
    }

    void walk(std::string const& dir_path, std::string const& dir_name, struct stat const& seen,
              size_t dir_index) {
        // The directory is read through a descriptor of the very directory
        // the scan saw, and its entries are examined relative to it, so a
        // directory swapped for a link meanwhile is never walked into.
        int fd = open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat now;
        // A directory whose device and inode differ from what lstat saw is treated as swapped by
        // setting ELOOP, the errno O_NOFOLLOW gives for a link.
        if (fd >= 0 &&
            (fstat(fd, &now) != 0 || now.st_dev != seen.st_dev || now.st_ino != seen.st_ino)) {
            close(fd);
            fd = -1;
            errno = ELOOP;
        }
        // On success fdopendir owns fd and closedir later closes it; on failure fd is still open
        // and is closed below.
        DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
        if (!dir) {
            int err = errno;
            if (fd >= 0) close(fd);
            // The directory's entry is still the last one pushed. It is dropped when the directory
            // vanished or was swapped, but kept, empty, on a permission error.
            if (err == ENOENT || err == ELOOP || err == ENOTDIR)
                result_.entries.erase(result_.entries.begin() + static_cast<long>(dir_index));
            // ENOENT goes to report_unreadable, which logs it as vanished without defect; errors
            // such as EACCES set defect there.
            if (err == ELOOP || err == ENOTDIR)
                report_swapped(dir_path);
            else
                report_unreadable(dir_path, err);
            return;
        }
        std::vector<std::string> children;
        errno = 0;
        // Names are collected first and sorted byte-wise, so "B" precedes "a" whatever order the
        // file system returns.
        while (struct dirent* d = readdir(dir)) {
            std::string n = d->d_name;
            if (n != "." && n != "..") children.push_back(n);
        }
        std::sort(children.begin(), children.end());
        for (auto const& child : children) {
            std::string path = dir_path == "/" ? "/" + child : dir_path + "/" + child;
            // Children of the restore directory "." get bare names: "etc", not "./etc".
            std::string name = dir_name == "." ? child : dir_name + "/" + child;
            // An excluded directory is skipped here and never walked, which is how its exclusion
            // covers everything below it.
            if (excluded(path, name) || !names_.insert(name).second) continue;
            struct stat st;
            // Relative to the opened directory and without following links, so the child examined
            // lies in the verified directory.
            if (fstatat(dirfd(dir), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                report_unreadable(path, errno);
                continue;
            }
            add(dirfd(dir), child, path, name, st, false);
        }
        closedir(dir);
    }

    void report_swapped(std::string const& path) {
        print_diagnostic("\"" + path + "\" was replaced while being scanned; skipped");
        result_.defect = true;
    }

    ScanOptions const& options_;
    std::unordered_set<std::string> excluded_paths_, excluded_names_, names_;
    std::string cwd_;
    ScanResult result_;
};

}  // namespace

ScanResult scan_sources(std::vector<SourceSpec> const& specs, ScanOptions const& options) {
    Scanner scanner(options);
    for (auto const& spec : specs) scanner.source(spec);
    return scanner.take();
}

}  // namespace kvfd
