/*
 * Builds the archiver's path map for a base backup and the helpers it uses. Paths are copied as
 * directory or link skeletons with the originals' owners and permissions. base_backup_file_map
 * walks the top level of the data directory and skips the excluded entries. It replaces the WAL
 * directory with an empty scratch copy of the data-directory chain and then adds the tablespaces.
 * Every failure surfaces as boost::filesystem::filesystem_error carrying errno, never as a return
 * value.
 */
#include "postgresql/engine_default/kv_backup_file_list.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <vector>

#include "logging/kv_log.h"

namespace fs = boost::filesystem;

namespace kv_backup_file_list {

namespace {

[[noreturn]] void throw_errno(std::string const& what, std::string const& path) {
    // errno must be read right after the failing call, before anything else can overwrite it.
    throw fs::filesystem_error(what, fs::path(path), boost::system::error_code(errno, boost::system::system_category()));
}

struct stat stat_of(std::string const& path, bool follow) {
    struct stat st {};
    // follow selects stat, which reads the object a link points to, or lstat, which reads the link
    // itself.
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) throw_errno("stat", path);
    return st;
}

}  // namespace

bool is_excluded_entry(std::string const& name) {
    static std::set<std::string> const excluded = {
        "postmaster.pid", "postmaster.opts", "pg_replslot", "pg_dynshmem",      "pg_notify",
        "pg_serial",      "pg_snapshots",    "pg_stat_tmp", "pg_internal.init", "pg_subtrans",
    };
    // Matches whole names only, so a longer name sharing a prefix, such as "pg_stat", is kept.
    return excluded.count(name) != 0;
}

std::string archive_name_of(std::string const& path) {
    // Only one leading slash is removed: "/var/lib/pg" gives "var/lib/pg", "//x" gives "/x", and
    // an empty or relative path is returned unchanged.
    return !path.empty() && path[0] == '/' ? path.substr(1) : path;
}

void copy_directory_attributes(std::string const& source, std::string const& target) {
    struct stat const st = stat_of(source, true);
    boost::system::error_code ec;
    // The error_code overload keeps a missing target from throwing, so the directory is created;
    // create_directory throws when the parent is missing.
    if (!fs::is_directory(target, ec)) fs::create_directory(target);
    if (::chown(target.c_str(), st.st_uid, st.st_gid) != 0) throw_errno("chown", target);
    // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
    // bits, which chmod does not take.
    if (::chmod(target.c_str(), st.st_mode & 07777) != 0) throw_errno("chmod", target);
    KvLogWrapper(KvLogLvl::Debug) << "copy dir from " << source << " to: " << target << " : done" << std::endl;
}

void copy_symlink_attributes(std::string const& source, std::string const& target) {
    fs::copy_symlink(source, target);
    struct stat const st = stat_of(source, false);
    // lchown changes the owner of the new link itself, not of whatever it points to, matching the
    // lstat of the source.
    if (::lchown(target.c_str(), st.st_uid, st.st_gid) != 0) throw_errno("lchown", target);
}

std::map<std::string, std::string> base_backup_file_map(std::string const& data_directory,
                                                        std::set<std::string> const& tablespaces,
                                                        std::string const& scratch_directory) {
    std::map<std::string, std::string> files;
    for (fs::directory_iterator it(data_directory), end; it != end; ++it) {
        std::string const name = it->path().filename().string();
        std::string const path = it->path().string();
        if (name == "pg_wal" || name == "pg_xlog") {
            KvLogWrapper(KvLogLvl::Debug) << "process pg_wal dir item..." << std::endl;
            // The chain of ancestors, top-most first, then the data directory.
            std::vector<fs::path> chain;
            // For "/var/lib/pg/data" the loop stops at "/" and the chain becomes /var, /var/lib,
            // /var/lib/pg, /var/lib/pg/data, top-most first, so each parent exists before its
            // child is created under scratch_directory.
            for (fs::path p = fs::path(data_directory); !p.empty() && p != p.root_path(); p = p.parent_path())
                chain.insert(chain.begin(), p);
            for (fs::path const& dir : chain) copy_directory_attributes(dir.string(), scratch_directory + dir.string());
            std::string const target = scratch_directory + path;
            if (fs::is_symlink(fs::symlink_status(path))) {
                KvLogWrapper(KvLogLvl::Debug) << "pg_wal symlink copying..." << std::endl;
                // A linked WAL directory is kept as a link, so the archive records where WAL lived
                // without its contents.
                copy_symlink_attributes(path, target);
            } else {
                copy_directory_attributes(path, target);
                KvLogWrapper(KvLogLvl::Debug) << "copy pg_wal dir to backup archive : done" << std::endl;
            }
            // The scratch copy of the data directory stands in under the data directory's own
            // archive name, so restore finds an empty WAL directory there.
            files.emplace(scratch_directory + data_directory, archive_name_of(data_directory));
            continue;
        }
        if (is_excluded_entry(name)) continue;
        // emplace never overwrites: a source path already present keeps its first archive name.
        files.emplace(path, archive_name_of(path));
    }
    // A tablespace path already in the map from the data directory keeps its earlier entry.
    for (std::string const& tablespace : tablespaces) files.emplace(tablespace, archive_name_of(tablespace));
    return files;
}

}  // namespace kv_backup_file_list
