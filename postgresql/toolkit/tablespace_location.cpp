/*
 * Walks a tablespace location one component at a time through O_PATH descriptors, examining each
 * name with fstatat relative to the directory already opened instead of resolving the whole path
 * again. components_of splits the path, and is_safe_tablespace_location keeps a queue of pending
 * names; a followed link's target is spliced into the front of that queue.
 * check_tablespace_locations runs the check over a set and logs each refusal. One latch,
 * inside_admins, is set once an administrator-owned directory is entered; from then on links, ".."
 * and foreign owners are refused.
 */
#include "postgresql/toolkit/tablespace_location.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "logging/kv_log.h"
#include "postgresql/toolkit/no_follow.h"
#include "util/quoting.h"

namespace kv_postgresql_common {

namespace {

// The kernel's own bound on the links of one path.
constexpr int kMaxLinks = 40;

// Splits on '/' and drops empty and "." names but keeps "..", which the walk handles itself:
// "/a//b/./../c/" gives a, b, .., c. Because the loop runs while start <= size, a trailing slash
// yields one final empty name, which is dropped.
std::deque<std::string> components_of(std::string const& path) {
    std::deque<std::string> names;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t const end = path.find('/', start);
        std::string const name = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!name.empty() && name != ".") names.push_back(name);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return names;
}

std::string shown(std::string const& path) { return "\"" + kelvara::escape_line(path) + "\""; }

}  // namespace

bool is_safe_tablespace_location(std::string const& location, uid_t admin_uid, std::string& problem) {
    if (location.empty() || location.front() != '/') {
        problem = "it is not an absolute path";
        return false;
    }
    UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!dir.valid() || ::fstat(dir.get(), &st) != 0) {
        problem = std::string("can't open \"/\": ") + std::strerror(errno);
        return false;
    }
    bool inside_admins = st.st_uid == admin_uid;
    std::string reached;  // the path walked so far, links resolved
    std::deque<std::string> pending = components_of(location);
    int links = 0;
    while (!pending.empty()) {
        std::string const name = pending.front();
        pending.pop_front();
        std::string const entry = reached + "/" + name;
        if (name == "..") {
            // Only a root-owned link's target above the administrator's
            // directories may climb.
            if (inside_admins) {
                problem = shown(entry) + " climbs out of a directory of the PostgreSQL administrator";
                return false;
            }
            UniqueFd parent(::openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!parent.valid()) {
                problem = "can't open " + shown(entry) + ": " + std::strerror(errno);
                return false;
            }
            dir = std::move(parent);
            // `reached` only feeds messages; cutting at the last slash turns "/a/b" into "/a" and
            // "/a" into "".
            reached = reached.substr(0, reached.rfind('/'));
            continue;
        }
        // AT_SYMLINK_NOFOLLOW reports a link as itself, so its owner is checked before anything is
        // followed.
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            problem = "can't examine " + shown(entry) + ": " + std::strerror(errno);
            return false;
        }
        if (S_ISLNK(st.st_mode)) {
            if (inside_admins) {
                problem = shown(entry) + " is a symbolic link inside a directory of the PostgreSQL administrator";
                return false;
            }
            if (st.st_uid != 0) {
                problem = shown(entry) + " is a symbolic link not owned by root";
                return false;
            }
            // Counts every link followed during the whole walk, so a cycle of root-owned links
            // stops with ELOOP at the 41st.
            if (++links > kMaxLinks) {
                problem = shown(location) + ": " + std::strerror(ELOOP);
                return false;
            }
            // The buffer is one byte larger than lstat reported, so a result that fills it means
            // the link changed between the two calls; that is reported as EAGAIN.
            std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
            ssize_t const n = ::readlinkat(dir.get(), name.c_str(), target.data(), target.size());
            if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
                problem = "can't read the link " + shown(entry) + ": " + std::strerror(n < 0 ? errno : EAGAIN);
                return false;
            }
            target.resize(static_cast<std::size_t>(n));
            std::deque<std::string> const more = components_of(target);
            // For "/srv/ts/x" with ts pointing to "/data", the queue becomes data, x; an absolute
            // target restarts from "/", and a relative one continues from the link's own
            // directory.
            pending.insert(pending.begin(), more.begin(), more.end());
            if (!target.empty() && target.front() == '/') {
                dir = UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                reached.clear();
            }
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            problem = shown(entry) + " is not a directory";
            return false;
        }
        // O_NOFOLLOW, followed by fstat on the opened descriptor, takes ownership from what was
        // actually opened rather than from the earlier fstatat.
        UniqueFd next(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid() || ::fstat(next.get(), &st) != 0) {
            problem = "can't open " + shown(entry) + ": " + std::strerror(errno);
            return false;
        }
        // Below the first administrator-owned directory, root-owned directories are still accepted
        // and do not clear the latch.
        if (inside_admins && st.st_uid != admin_uid && st.st_uid != 0) {
            problem = shown(entry) + " is owned by another user than the PostgreSQL administrator";
            return false;
        }
        inside_admins = inside_admins || st.st_uid == admin_uid;
        dir = std::move(next);
        reached = entry;
    }
    // The last directory reached must be the administrator's; for the location "/" this tests the
    // root directory itself.
    if (::fstat(dir.get(), &st) != 0 || st.st_uid != admin_uid) {
        problem = "the directory is not owned by the PostgreSQL administrator";
        return false;
    }
    return true;
}

// Keeps checking after a refusal so every bad location is logged; an empty set gives true.
bool check_tablespace_locations(std::set<std::string> const& locations, uid_t admin_uid) {
    bool all = true;
    for (std::string const& location : locations) {
        std::string problem;
        if (is_safe_tablespace_location(location, admin_uid, problem)) continue;
        KvLogWrapper(KvLogLvl::Error) << "Tablespace location " << shown(location)
                                      << " can't be backed up: " << problem << std::endl;
        all = false;
    }
    return all;
}

}  // namespace kv_postgresql_common
