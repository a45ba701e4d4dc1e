#include "postgresql/engine_default/kv_page_common.h"

#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <cerrno>

#include "logging/kv_log.h"

namespace fs = boost::filesystem;

namespace {

// An error of an entry that the running server removed meanwhile.
bool vanished(boost::system::error_code const& ec) {
    return ec == boost::system::errc::no_such_file_or_directory || ec == boost::system::errc::not_a_directory;
}

// Appends the regular files named `file_name` below `directory` (not
// following links).  Throws fs::filesystem_error on an error other than an
// entry that vanished.
void walk(fs::path const& directory, std::string const& file_name, std::vector<std::string>& files) {
    boost::system::error_code ec;
    fs::directory_iterator it(directory, ec);
    if (ec) {
        if (vanished(ec)) return;
        throw fs::filesystem_error("cannot list directory", directory, ec);
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        fs::path const& path = it->path();
        fs::file_status const status = fs::symlink_status(path, ec);
        if (ec) {
            if (vanished(ec)) {
                ec.clear();
                continue;
            }
            throw fs::filesystem_error("cannot read entry", path, ec);
        }
        if (fs::is_directory(status))
            walk(path, file_name, files);
        else if (fs::is_regular_file(status) && path.filename().string() == file_name)
            files.push_back(path.string());
    }
    if (ec && !vanished(ec)) throw fs::filesystem_error("cannot list directory", directory, ec);
}

enum class EntryKind { missing, regular, directory, other };

EntryKind kind_of(std::string const& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return EntryKind::missing;
    if (S_ISREG(st.st_mode)) return EntryKind::regular;
    if (S_ISDIR(st.st_mode)) return EntryKind::directory;
    return EntryKind::other;
}

// Inserts `first` and its segments "<first>.1", "<first>.2", ... up to the
// first one that is missing.  A segment that is not a regular file is left
// out but does not end the run.
void add_fork_files(std::string const& first, std::set<std::string>& files) {
    EntryKind kind = kind_of(first);
    if (kind == EntryKind::missing) return;
    if (kind == EntryKind::regular) files.insert(first);
    for (unsigned segment = 1;; ++segment) {
        std::string const path = first + "." + std::to_string(segment);
        kind = kind_of(path);
        if (kind == EntryKind::missing) return;
        if (kind == EntryKind::regular) files.insert(path);
    }
}

}  // namespace

namespace kv_postgresql_common::page {

bool get_files_by_pattern(std::string const& directory, std::vector<std::string>& files,
                          std::string const& file_name) {
    std::size_t const before = files.size();
    try {
        boost::system::error_code ec;
        if (!fs::is_directory(fs::status(directory, ec)))
            throw fs::filesystem_error("not a directory", directory,
                                       ec ? ec : make_error_code(boost::system::errc::not_a_directory));
        walk(directory, file_name, files);
    } catch (fs::filesystem_error const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << ": directory: " << directory
                                      << std::endl;
        return false;
    }
    return files.size() > before;
}

bool get_pg_filenode_map_files(std::string const& data_directory, std::vector<std::string>& files) {
    return get_files_by_pattern(data_directory, files, "pg_filenode.map");
}

bool get_pg_version_files(std::string const& data_directory, std::vector<std::string>& files) {
    return get_files_by_pattern(data_directory, files, "PG_VERSION");
}

void add_relation_files(std::string const& main_file, std::set<std::string>& files) {
    // The main fork may be gone while another fork is still there (a
    // relation being dropped): each fork is probed on its own.
    for (char const* fork : {"", "_fsm", "_vm", "_init"}) add_fork_files(main_file + fork, files);
}

std::set<std::string> files_of_changed_paths(std::set<std::string> const& changed_paths) {
    std::set<std::string> files;
    for (std::string const& path : changed_paths) {
        if (kind_of(path) == EntryKind::directory)
            files.insert(path);
        else
            add_relation_files(path, files);
    }
    return files;
}

std::vector<std::string> cluster_state_paths(std::string const& data_directory) {
    std::vector<std::string> paths;
    for (char const* dir : {"/pg_twophase", "/pg_commit_ts"})
        if (kind_of(data_directory + dir) == EntryKind::directory) paths.push_back(data_directory + dir);
    std::string const settings = data_directory + "/postgresql.auto.conf";
    if (kind_of(settings) == EntryKind::regular) paths.push_back(settings);
    return paths;
}

}  // namespace kv_postgresql_common::page
