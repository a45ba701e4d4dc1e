/*
 * Carries out the exchange that deployment_swap.h describes, using renames whose parent
 * directories are synced so that each step lasts through a crash. The journal is a header line
 * followed by one line per pair, with both paths hex-encoded so that any byte, a space or newline
 * included, comes back unchanged. write_deployment_journal writes the journal whole before swap_in
 * touches anything, and read_deployment_journal rebuilds the same map for a later run. swap_in,
 * undo_swaps and drop_set_aside each work out a pair's state from which of D, D.kv-set-aside,
 * D.kv-partial, D.kv-in-place and D/.kv-set-aside exist, so each can run again after a kill.
 */
#include "postgresql/toolkit/deployment_swap.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "logging/kv_log.h"
#include "postgresql/toolkit/deployment.h"
#include "postgresql/toolkit/hex_text.h"
#include "postgresql/toolkit/no_follow.h"
#include "util/execute_command.h"
#include "util/fd_write.h"
#include "util/quoting.h"

namespace kv_postgresql_common {

namespace fs = std::filesystem;

namespace {

// read_deployment_journal rejects any journal whose first line differs from this, so changing the
// text makes existing journals unreadable.
char const* const kJournalHeader = "kv-deployment 1";

using kelvara::quoted_path;

// A copy across file systems is built under this name and renamed to D only when complete; swap_in
// and undo_swaps remove a leftover one, and set_aside_obstacle refuses to begin while one exists.
std::string partial_path(std::string const& destination) { return destination + ".kv-partial"; }

using kelvara_common::shell_word;

// Writes two lowercase digits per byte, high nibble first; for example "/a" (bytes 0x2f 0x61)
// becomes "2f61". The output never holds a space or newline, which the journal's line format
// depends on.
std::string hex_of(std::string const& text) {
    static char const digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char const c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Reverses hex_of. An odd length, or a pair that read_hex rejects, throws, so a cut-off line is
// refused rather than read as a shorter path.
std::string text_of(std::string const& hex) {
    if (hex.size() % 2 != 0) throw std::runtime_error("the deployment journal is damaged");
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        uint32_t value = 0;
        if (!read_hex(hex, i, 2, value)) throw std::runtime_error("the deployment journal is damaged");
        out += static_cast<char>(value);
    }
    return out;
}

// symlink_status does not follow links, so a dangling link counts as present; a failed look-up
// gives false.
bool present(std::string const& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Makes a rename or a new entry in `path`'s directory last through a crash.
void sync_parent(std::string const& path) {
    std::string const parent = fs::path(path).parent_path().string();
    int const fd = ::open(parent.empty() ? "/" : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: a parent that cannot be opened is simply not synced, and no error is raised.
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// `flags` go straight to renameat2; with RENAME_NOREPLACE an existing target fails with EEXIST
// instead of being replaced. Both parents are synced afterwards, so the entry's removal from one
// directory and its arrival in the other both last.
void rename_or_throw(std::string const& from, std::string const& to, unsigned flags = 0) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) != 0)
        throw std::runtime_error("can't rename " + quoted_path(from) + " to " + quoted_path(to) + ": " +
                                 std::strerror(errno));
    sync_parent(from);
    sync_parent(to);
}

// Uses lstat, so a link at `path` reports its own device rather than its target's.
dev_t device_of(std::string const& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        throw std::runtime_error("can't examine " + quoted_path(path) + ": " + std::strerror(errno));
    return st.st_dev;
}

// The restored copy `source` becomes `destination` (missing): a rename on
// one file system, else a copy completed under another name first.
void move_restored_copy(std::string const& source, std::string const& destination) {
    std::string const parent = fs::path(destination).parent_path().string();
    // Creates the missing directories above D, for example the parent of a tablespace location.
    fs::create_directories(parent);
    // One file system may still be reached through two mounts, which a
    // rename can't cross (EXDEV): then the copy below.
    if (device_of(source) == device_of(parent)) {
        KvLogWrapper(KvLogLvl::Info) << "Move all files from: " << quoted_path(source) << " to "
                                     << quoted_path(destination) << std::endl;
        // D must be missing here; RENAME_NOREPLACE makes a present D fail instead of being
        // replaced.
        if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) {
            sync_parent(source);
            sync_parent(destination);
            return;
        }
        // Only EXDEV falls through to the copy; any other failure throws before anything is
        // copied.
        if (errno != EXDEV)
            throw std::runtime_error("can't rename " + quoted_path(source) + " to " + quoted_path(destination) +
                                     ": " + std::strerror(errno));
    }
    // The copy appears at D only through the final rename, after cp and sync have finished, so D
    // never holds part of a copy. A kill during the copy leaves only the partial directory, which
    // swap_in removes on the next run.
    std::string const partial = partial_path(destination);
    KvLogWrapper(KvLogLvl::Info) << "Copy all files from: " << quoted_path(source) << " to "
                                 << quoted_path(destination) << std::endl;
    std::string output;
    // --no-target-directory makes the partial directory a copy of source itself, never source
    // placed inside an existing directory; -a keeps owners, modes and links.
    if (kelvara_common::execute_command("cp -a --no-target-directory -- " + shell_word(source) + " " +
                                            shell_word(partial) + " && sync -f " + shell_word(partial),
                                        output) != 0)
        throw std::runtime_error("can't copy " + quoted_path(source) + " to " + quoted_path(partial));
    rename_or_throw(partial, destination, RENAME_NOREPLACE);
}

// A live directory that is a mount point can't be renamed.  Its entries are
// set aside inside it instead, in D/.kv-set-aside (same file system), and
// the restored copy is copied into D.  Two markers beside D tell the state:
//   no D.kv-set-aside       the setting aside may have begun: every old
//                           entry is either still in D or already inside;
//   D.kv-set-aside          every old entry is inside; D's other entries
//                           are (part of) the restored copy;
//   D.kv-in-place           the restored copy is complete in D.
bool is_mount_point(std::string const& destination) {
    struct stat st {};
    struct stat parent {};
    // A missing D, a non-directory or a link is never a mount point. Otherwise D counts as one
    // when its st_dev differs from its parent's; the parent of a bare name is "/".
    if (::lstat(destination.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    std::string const above = fs::path(destination).parent_path().string();
    return ::lstat(above.empty() ? "/" : above.c_str(), &parent) == 0 && parent.st_dev != st.st_dev;
}

char const* const kInnerAside = ".kv-set-aside";

// Lies inside D, so the set-aside entries stay on D's file system and move there by rename.
std::string inner_aside_path(std::string const& destination) { return destination + "/" + kInnerAside; }
std::string in_place_marker(std::string const& destination) { return destination + ".kv-in-place"; }

// The entries of `directory` but the inner set-aside directory.
std::vector<std::string> entries_but_aside(std::string const& directory) {
    std::vector<std::string> names;
    for (fs::directory_entry const& e : fs::directory_iterator(directory))
        if (e.path().filename() != kInnerAside) names.push_back(e.path().filename().string());
    return names;
}

void sync_directory(std::string const& directory) {
    // O_NOFOLLOW means a link at the name is not synced through. Like sync_parent, this is best
    // effort.
    int const fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

void make_marker_directory(std::string const& path) {
    // Accepting EEXIST lets a rerun that finds the marker already made carry on. The parent is
    // synced because later runs read the state from this marker.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("can't create " + quoted_path(path) + ": " + std::strerror(errno));
    sync_parent(path);
}

// Moves every entry of `from` into `to` (one file system, renames only).
void move_entries(std::string const& from, std::string const& to, std::vector<std::string> const& names) {
    // Uses renames only, so `from` and `to` must share a file system, and a name already in `to`
    // fails rather than being overwritten.
    for (std::string const& name : names)
        rename_or_throw(from + "/" + name, to + "/" + name, RENAME_NOREPLACE);
    sync_directory(from);
    sync_directory(to);
}

// The D.kv-set-aside marker is made only after every old entry is inside, so once it exists, every
// entry of D outside the inner directory is restored data.
void swap_in_mount_point(std::string const& source, std::string const& destination) {
    std::string const inner = inner_aside_path(destination);
    // Without the marker, the entries left in D are old ones; after a kill some may already be
    // inside. The move is therefore redone with the names listed now.
    if (!present(set_aside_path(destination))) {
        KvLogWrapper(KvLogLvl::Info) << "Set aside PostgreSQL path: " << quoted_path(destination) << " (a mount point) in "
                                     << quoted_path(inner) << std::endl;
        if (!present(inner)) {
            if (::mkdir(inner.c_str(), 0700) != 0)
                throw std::runtime_error("can't create " + quoted_path(inner) + ": " + std::strerror(errno));
        }
        move_entries(destination, inner, entries_but_aside(destination));
        make_marker_directory(set_aside_path(destination));
    } else {
        // A copy that a killed run began: only restored entries are there.
        for (std::string const& name : entries_but_aside(destination)) fs::remove_all(destination + "/" + name);
    }
    // symlink_status makes a link in place of the restored copy count as missing instead of being
    // copied through.
    if (!fs::is_directory(fs::symlink_status(source)))
        throw std::runtime_error("the restored copy " + quoted_path(source) + " of " + quoted_path(destination) +
                                 " is missing");
    KvLogWrapper(KvLogLvl::Info) << "Copy all files from: " << quoted_path(source) << " to "
                                 << quoted_path(destination) << std::endl;
    std::string output;
    // source + "/." copies S's entries, hidden ones included, into D rather than S itself; the
    // sync flushes D's file system before the marker is made.
    if (kelvara_common::execute_command("cp -a -- " + shell_word(source + "/.") + " " + shell_word(destination + "/") +
                                            " && sync -f " + shell_word(destination),
                                        output) != 0)
        throw std::runtime_error("can't copy " + quoted_path(source) + " to " + quoted_path(destination));
    // Made last: swap_in skips a mount point that has this marker. Without it, a rerun clears the
    // restored entries and copies them again.
    make_marker_directory(in_place_marker(destination));
}

// Puts a mount point's earlier entries back; true when it was begun.
void undo_mount_point(std::string const& destination) {
    std::string const inner = inner_aside_path(destination);
    if (present(set_aside_path(destination))) {
        // Every earlier entry is inside: what else is in D is restored.
        for (std::string const& name : entries_but_aside(destination)) fs::remove_all(destination + "/" + name);
    }
    // Moves every old entry back before removing the inner directory; fs::remove throws if
    // anything is still inside.
    if (present(inner)) {
        std::vector<std::string> names;
        for (fs::directory_entry const& e : fs::directory_iterator(inner)) names.push_back(e.path().filename().string());
        move_entries(inner, destination, names);
        fs::remove(inner);
    }
    // Once both markers and the inner directory are gone, mount_point_begun is false and a later
    // undo leaves D alone.
    fs::remove(in_place_marker(destination));
    fs::remove(set_aside_path(destination));
    sync_parent(destination);
}

// Any one of the three names means the mount point was touched, so undo_mount_point must run for
// it.
bool mount_point_begun(std::string const& destination) {
    return present(set_aside_path(destination)) || present(inner_aside_path(destination)) ||
           present(in_place_marker(destination));
}

}  // namespace

std::string set_aside_path(std::string const& destination) { return destination + ".kv-set-aside"; }

std::string deployment_journal_path(std::string const& restore_directory) { return restore_directory + ".deploy"; }

// Writes the header, then one line "hex(source) hex(destination)" per pair in map order; for
// example the pair ("/r", "/d") gives "2f72 2f64".
void write_deployment_journal(std::string const& restore_directory, restore_map const& map) {
    std::string content = std::string(kJournalHeader) + "\n";
    for (auto const& [source, destination] : map) content += hex_of(source) + " " + hex_of(destination) + "\n";
    std::string const path = deployment_journal_path(restore_directory);
    std::string const temporary = path + ".tmp";
    ::unlink(temporary.c_str());
    int const fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("can't create " + quoted_path(temporary) + ": " + std::strerror(errno));
    bool const written = kelvara::write_all(fd, content) && ::fsync(fd) == 0;
    // errno is saved before close can change it.
    int const error = errno;
    ::close(fd);
    if (!written) throw std::runtime_error("can't write " + quoted_path(temporary) + ": " + std::strerror(error));
    // The rename makes the journal appear complete or not at all; a kill before it leaves only the
    // temporary file.
    rename_or_throw(temporary, path);
}

bool read_deployment_journal(std::string const& restore_directory, restore_map& map) {
    std::string const path = deployment_journal_path(restore_directory);
    // With no journal the result is false, and the restore directory counts as a fresh deployment.
    if (!present(path)) return false;
    std::string content;
    struct stat status {};
    std::string problem;
    if (!read_regular_file(path, content, status, problem))
        throw std::runtime_error("can't read the deployment journal: " + problem);
    std::istringstream lines(content);
    std::string line;
    // A missing or different header throws rather than guessing at the pairs.
    if (!std::getline(lines, line) || line != kJournalHeader)
        throw std::runtime_error("the deployment journal " + quoted_path(path) + " is damaged");
    while (std::getline(lines, line)) {
        std::size_t const space = line.find(' ');
        if (space == std::string::npos)
            throw std::runtime_error("the deployment journal " + quoted_path(path) + " is damaged");
        // Pairs are appended in journal order, which is the order swap_in deploys them in.
        map.emplace_back(text_of(line.substr(0, space)), text_of(line.substr(space + 1)));
    }
    // A journal holding only the header gives false, the same as no journal.
    return !map.empty();
}

void remove_deployment_journal(std::string const& restore_directory) {
    std::string const path = deployment_journal_path(restore_directory);
    ::unlink((path + ".tmp").c_str());
    ::unlink(path.c_str());
    sync_parent(path);
}

std::string set_aside_obstacle(std::string const& destination) {
    // Any of these names without a journal cannot be tied to a known deployment state, so the
    // caller refuses to begin while one exists.
    for (std::string const& leftover : {set_aside_path(destination), partial_path(destination),
                                        in_place_marker(destination), inner_aside_path(destination)})
        if (present(leftover))
            return quoted_path(leftover) + " is left from an earlier deployment whose journal is gone";
    return {};
}

void swap_in(restore_map const& map) {
    // Pairs are handled in map order, and each pair's state is read from the names, so a run after
    // a kill resumes where the earlier run stopped.
    for (auto const& [source, destination] : map) {
        if (is_mount_point(destination)) {
            // A mount point that already has its in-place marker is complete and is skipped.
            if (!present(in_place_marker(destination))) swap_in_mount_point(source, destination);
            continue;
        }
        std::string const aside = set_aside_path(destination);
        bool const live = present(destination);
        if (present(aside) && live) continue;  // done by an earlier run
        // With no set-aside yet, a live D is renamed aside; a missing D gets an empty set-aside
        // directory so the pair still shows as begun.
        if (!present(aside)) {
            KvLogWrapper(KvLogLvl::Info) << "Set aside PostgreSQL path: " << quoted_path(destination) << " as "
                                         << quoted_path(aside) << std::endl;
            if (live) {
                rename_or_throw(destination, aside, RENAME_NOREPLACE);
            } else {
                // Mode 0700: what a new data directory gets (hand_over).
                fs::create_directories(fs::path(aside).parent_path());
                if (::mkdir(aside.c_str(), 0700) != 0 && errno != EEXIST)
                    throw std::runtime_error("can't create " + quoted_path(aside) + ": " + std::strerror(errno));
                ::chmod(aside.c_str(), 0700);
                sync_parent(aside);
            }
        }
        // Reached only when D is missing; a partial copy left by a killed run would block the new
        // copy.
        fs::remove_all(partial_path(destination));
        // D is missing here, so a missing S means the restored copy is nowhere and the pair cannot
        // be done.
        if (!fs::is_directory(fs::symlink_status(source)))
            throw std::runtime_error("the restored copy " + quoted_path(source) + " of " + quoted_path(destination) +
                                     " is missing");
        move_restored_copy(source, destination);
    }
}

void hand_over(restore_map const& map, std::pair<uid_t, gid_t> ids) {
    for (auto const& [source, destination] : map) {
        // The commands reach the destination through a descriptor held here,
        // so a link put at its name meanwhile is never followed.
        UniqueFd const held = open_directory_no_follow(destination);
        if (!held.valid())
            throw std::runtime_error("can't give " + quoted_path(destination) +
                                     " to the administrator: it is not a directory");
        struct stat aside {};
        // The mode comes from the mount point itself, or else from the set-aside directory,
        // falling back to 0700; for example an earlier D of mode 0750 gives the restored D mode
        // 0750. Each call works it out again, which is what makes a repeat harmless.
        mode_t mode = 0700;
        if (is_mount_point(destination)) {
            // Its own mode: the mount point itself was never replaced.
            if (::fstat(held.get(), &aside) == 0) mode = aside.st_mode & 07777;
        } else if (::lstat(set_aside_path(destination).c_str(), &aside) == 0 && S_ISDIR(aside.st_mode)) {
            mode = aside.st_mode & 07777;
        }
        std::string const through = held_path(held);
        std::string output;
        // "/." names the directory itself, not the /proc link to it.
        if (kelvara_common::execute_command(chown_command(ids.first, ids.second, through + "/."), output) != 0)
            throw std::runtime_error("Can't chown: " + quoted_path(destination));
        // The mode is set through the held descriptor after the chown, not through the name.
        if (::fchmod(held.get(), mode) != 0)
            throw std::runtime_error("can't set the mode of " + quoted_path(destination) + ": " +
                                     std::strerror(errno));
    }
}

bool undo_swaps(restore_map const& map) {
    bool all = true;
    // Goes in reverse map order. A failure is logged and the loop goes on, so false reports any
    // pair that was not put back.
    for (auto it = map.rbegin(); it != map.rend(); ++it) {
        auto const& [source, destination] = *it;
        std::string const aside = set_aside_path(destination);
        if (is_mount_point(destination)) {
            // An untouched mount point has nothing to undo.
            if (!mount_point_begun(destination)) continue;
            try {
                undo_mount_point(destination);
                KvLogWrapper(KvLogLvl::Info) << "Put back PostgreSQL path: " << quoted_path(destination) << std::endl;
            } catch (std::exception const& e) {
                KvLogWrapper(KvLogLvl::Error) << "Can't put back " << quoted_path(destination) << ": " << e.what()
                                              << std::endl;
                all = false;
            }
            continue;
        }
        if (!present(aside)) continue;  // never begun: the earlier copy is in place
        try {
            // Whatever is at D is restored data: it goes back to S by rename when S is free,
            // otherwise, or when that rename fails (for example after a copy across file systems),
            // it is deleted.
            if (present(destination)) {
                bool moved_back = false;
                if (!present(source)) {
                    fs::create_directories(fs::path(source).parent_path());
                    moved_back = ::renameat2(AT_FDCWD, destination.c_str(), AT_FDCWD, source.c_str(),
                                             RENAME_NOREPLACE) == 0;
                }
                if (!moved_back) fs::remove_all(destination);
            }
            // A partial copy left by a killed run is removed before the earlier copy is renamed
            // back.
            fs::remove_all(partial_path(destination));
            rename_or_throw(aside, destination, RENAME_NOREPLACE);
            KvLogWrapper(KvLogLvl::Info) << "Put back PostgreSQL path: " << quoted_path(destination) << std::endl;
        } catch (std::exception const& e) {
            KvLogWrapper(KvLogLvl::Error) << "Can't put back " << quoted_path(destination) << ": " << e.what()
                                          << std::endl;
            all = false;
        }
    }
    return all;
}

bool drop_set_aside(restore_map const& map) {
    bool all = true;
    for (auto const& [source, destination] : map) {
        std::string const aside = set_aside_path(destination);
        // The error_code overloads let a failure be logged while the loop goes on to the other
        // pairs.
        std::error_code ec;
        if (is_mount_point(destination)) {
            std::string const inner = inner_aside_path(destination);
            KvLogWrapper(KvLogLvl::Info) << "Remove PostgreSQL path: " << quoted_path(inner) << std::endl;
            fs::remove_all(inner, ec);
            // The markers are removed only after the inner directory went, so a failure leaves
            // them to show the mount point's state.
            if (!ec) fs::remove(in_place_marker(destination), ec);
            if (!ec) fs::remove(aside, ec);
            if (ec) {
                KvLogWrapper(KvLogLvl::Error) << "Can't remove " << quoted_path(inner) << ": " << ec.message()
                                              << std::endl;
                all = false;
            }
            continue;
        }
        // With no set-aside, this pair has nothing to drop.
        if (!present(aside)) continue;
        KvLogWrapper(KvLogLvl::Info) << "Remove PostgreSQL path: " << quoted_path(aside) << std::endl;
        fs::remove_all(aside, ec);
        if (ec) {
            KvLogWrapper(KvLogLvl::Error) << "Can't remove " << quoted_path(aside) << ": " << ec.message()
                                          << std::endl;
            all = false;
        }
    }
    return all;
}

}  // namespace kv_postgresql_common
