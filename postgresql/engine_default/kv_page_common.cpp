/*
 * Finds the files an incremental backup must copy and tracks relation file sizes between runs.
 * Listings go through boost::filesystem directory iterators, while single entries are classified
 * with lstat, so a link is never taken for what it points to; only a tablespace link in pg_tblspc
 * is resolved, once, with canonical. The listing helpers share the vanished test, so an entry the
 * running server deletes during a walk is skipped instead of failing the run. relation_file_sizes
 * builds a map that write_relation_sizes stores as text and read_relation_sizes parses back, and
 * resized_relation_files compares a stored map with a fresh one.
 */
#include "postgresql/engine_default/kv_page_common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstring>
#include <regex>
#include <sstream>

#include "logging/kv_log.h"
#include "util/fd_write.h"

namespace fs = boost::filesystem;

namespace {

// An error of an entry that the running server removed meanwhile.
bool vanished(boost::system::error_code const& ec) {
    // Both codes count: a path component that disappears leaves either no entry or a parent that
    // is no longer a directory.
    return ec == boost::system::errc::no_such_file_or_directory || ec == boost::system::errc::not_a_directory;
}

// Appends the regular files named `file_name` below `directory` (not
// following links).  Throws fs::filesystem_error on an error other than an
// entry that vanished.
void walk(fs::path const& directory, std::string const& file_name, std::vector<std::string>& files) {
    boost::system::error_code ec;
    // A directory that vanishes before it is listed yields nothing instead of an error.
    fs::directory_iterator it(directory, ec);
    if (ec) {
        if (vanished(ec)) return;
        throw fs::filesystem_error("cannot list directory", directory, ec);
    }
    // An increment error ends the loop; it is judged after the loop, where a vanished entry still
    // counts as a normal end.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        fs::path const& path = it->path();
        // symlink_status, not status: a link to a directory is neither recursed into nor matched,
        // even when its name equals file_name.
        fs::file_status const status = fs::symlink_status(path, ec);
        if (ec) {
            if (vanished(ec)) {
                // The code is cleared so that the loop's increment and the final check below do
                // not see this skipped error.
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

// A link reports other, and any lstat failure, not only a missing entry, reports missing.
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
    // Example with first "16384": "16384.1" and "16384.2" are inserted and the run ends when
    // "16384.3" is missing. A first entry that exists but is not a regular file still has its
    // segments probed.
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
    // The count before the walk lets the result tell whether this call added anything, even when
    // `files` already held entries.
    std::size_t const before = files.size();
    try {
        boost::system::error_code ec;
        // fs::status follows a link, so `directory` may be a link to a directory. When it is
        // missing, status sets ec and that error is reported; when it exists but is something
        // else, ec is empty and not_a_directory is reported.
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

std::vector<std::string> tablespace_version_dirs(std::string const& data_directory) {
    std::vector<std::string> dirs;
    std::string const links = data_directory + "/pg_tblspc";
    if (kind_of(links) != EntryKind::directory) return dirs;
    boost::system::error_code ec;
    // Any listing error ends the scan quietly with what was collected, which is why this never
    // throws.
    for (fs::directory_iterator it(links, ec), end; !ec && it != end; it.increment(ec)) {
        std::string const name = it->path().filename().string();
        // Only entries with numeric names are taken as tablespace links.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // The link's target, resolved once; below it nothing is followed.
        boost::system::error_code target_ec;
        fs::path const location = fs::canonical(it->path(), target_ec);
        if (target_ec || kind_of(location.string()) != EntryKind::directory) continue;
        boost::system::error_code list_ec;
        for (fs::directory_iterator v(location, list_ec), v_end; !list_ec && v != v_end; v.increment(list_ec)) {
            std::string const version = v->path().filename().string();
            // Version entries are checked with lstat, so a link named "PG_..." below the location
            // is not taken.
            if (version.rfind("PG_", 0) == 0 && kind_of(v->path().string()) == EntryKind::directory)
                dirs.push_back(v->path().string());
        }
    }
    return dirs;
}

namespace {

// get_files_by_pattern over the data directory, then over every tablespace
// version directory; true when any of them held such a file.
bool find_in_data_and_tablespaces(std::string const& data_directory, std::vector<std::string>& files,
                                  std::string const& file_name) {
    bool found = get_files_by_pattern(data_directory, files, file_name);
    for (std::string const& dir : tablespace_version_dirs(data_directory))
        found = get_files_by_pattern(dir, files, file_name) || found;
    return found;
}

}  // namespace

bool get_pg_filenode_map_files(std::string const& data_directory, std::vector<std::string>& files) {
    return find_in_data_and_tablespaces(data_directory, files, "pg_filenode.map");
}

bool get_pg_version_files(std::string const& data_directory, std::vector<std::string>& files) {
    return find_in_data_and_tablespaces(data_directory, files, "PG_VERSION");
}

void add_relation_files(std::string const& main_file, std::set<std::string>& files) {
    // The main fork may be gone while another fork is still there (a
    // relation being dropped): each fork is probed on its own.
    for (char const* fork : {"", "_fsm", "_vm", "_init"}) add_fork_files(main_file + fork, files);
}

std::set<std::string> files_of_changed_paths(std::set<std::string> const& changed_paths) {
    std::set<std::string> files;
    for (std::string const& path : changed_paths) {
        // A changed directory is kept whole; any other path, a missing one included, goes through
        // add_relation_files, which inserts nothing for a relation that no longer exists.
        if (kind_of(path) == EntryKind::directory)
            files.insert(path);
        else
            add_relation_files(path, files);
    }
    return files;
}

std::vector<std::string> cluster_state_paths(std::string const& data_directory) {
    std::vector<std::string> paths;
    // Each entry is checked with lstat, so a link in place of any of them is left out, as is
    // anything missing.
    for (char const* dir : {"/pg_twophase", "/pg_commit_ts"})
        if (kind_of(data_directory + dir) == EntryKind::directory) paths.push_back(data_directory + dir);
    for (char const* file : {"/postgresql.auto.conf", "/postgresql.conf", "/pg_hba.conf", "/pg_ident.conf"})
        if (kind_of(data_directory + file) == EntryKind::regular) paths.push_back(data_directory + file);
    return paths;
}

}  // namespace kv_postgresql_common::page

namespace {

bool is_number(std::string const& name) {
    return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

bool is_relation_file_name(std::string const& name) {
    // Matches for example "16384", "16384.1", "16384_fsm" and "16384_vm.2"; not "16384_init_fsm"
    // or "pg_internal.init".
    static std::regex const pattern("[0-9]+(_(fsm|vm|init))?(\\.[0-9]+)?");
    return std::regex_match(name, pattern);
}

bool is_version_directory_name(std::string const& name) {
    // Example: "PG_16_202307071" matches; "PG_" alone does not, since at least one character must
    // follow.
    static std::regex const pattern("PG_[A-Za-z0-9_.]+");
    return std::regex_match(name, pattern);
}

// The names in `directory`, or none when it vanished.  Throws
// fs::filesystem_error on another error.
std::vector<std::string> names_in(fs::path const& directory) {
    std::vector<std::string> names;
    boost::system::error_code ec;
    fs::directory_iterator it(directory, ec);
    // An error ends the loop; when the directory vanished, whatever was listed before is returned.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
    if (ec && !vanished(ec)) throw fs::filesystem_error("cannot list directory", directory, ec);
    return names;
}

// Adds the relation files of `directory` under the key prefix `prefix`.
void add_sizes(fs::path const& directory, std::string const& prefix, kv_postgresql_common::page::RelationSizes& sizes) {
    for (std::string const& name : names_in(directory)) {
        if (!is_relation_file_name(name)) continue;
        struct stat st;
        // lstat keeps links and other non-regular entries out; a file that vanished since the
        // listing fails lstat and is skipped.
        if (::lstat((directory / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // Example: directory ".../base/5", prefix "base/5/" and name "16384.1" give the key
        // "base/5/16384.1".
        sizes[prefix + name] = static_cast<std::uintmax_t>(st.st_size);
    }
}

// Adds the relation files of every database directory (a number) in
// `directory` under "<prefix><database>/".
void add_database_sizes(fs::path const& directory, std::string const& prefix,
                        kv_postgresql_common::page::RelationSizes& sizes) {
    for (std::string const& db : names_in(directory))
        if (is_number(db) && kind_of((directory / db).string()) == EntryKind::directory)
            add_sizes(directory / db, prefix + db + "/", sizes);
}

}  // namespace

namespace kv_postgresql_common::page {

RelationSizes relation_file_sizes(std::string const& data_directory) {
    RelationSizes sizes;
    fs::path const data(data_directory);
    // global holds relation files directly, while base and each tablespace version directory hold
    // one numbered directory per database.
    add_sizes(data / "global", "global/", sizes);
    add_database_sizes(data / "base", "base/", sizes);
    // A missing pg_tblspc lists nothing; any other listing error propagates out of this function
    // as filesystem_error.
    for (std::string const& oid : names_in(data / "pg_tblspc")) {
        if (!is_number(oid)) continue;
        // A tablespace's location, the link resolved once.
        boost::system::error_code ec;
        fs::path const location = fs::canonical(data / "pg_tblspc" / oid, ec);
        if (ec || kind_of(location.string()) != EntryKind::directory) continue;
        for (std::string const& version : names_in(location))
            if (is_version_directory_name(version) && kind_of((location / version).string()) == EntryKind::directory)
                add_database_sizes(location / version, "pg_tblspc/" + oid + "/" + version + "/", sizes);
    }
    return sizes;
}

std::vector<std::string> resized_relation_files(RelationSizes const& previous, RelationSizes const& current) {
    std::vector<std::string> files;
    for (auto const& [path, size] : current) {
        auto const before = previous.find(path);
        // A key only in `previous` (a file removed since) is not reported. Example: previous
        // {"base/5/1": 8192} and current {"base/5/1": 16384, "base/5/2": 0} give both current
        // keys.
        if (before == previous.end() || before->second != size) files.push_back(path);
    }
    return files;
}

bool write_relation_sizes(std::string const& path, RelationSizes const& sizes) {
    std::string text;
    // One line per entry in key order, e.g. "8192 base/5/16384"; an empty map writes an empty
    // file.
    for (auto const& [file, size] : sizes) text += std::to_string(size) + " " + file + "\n";
    // O_TRUNC empties an existing file before writing, O_NOFOLLOW makes open fail on a link, and
    // 0600 applies only when the file is created.
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool const written = fd >= 0 && kelvara::write_all(fd, text);
    // errno is saved before close can overwrite it; when open failed it holds open's error.
    int const error = errno;
    // A close failure is reported on its own only when the write succeeded; otherwise the write
    // error below is the one logged.
    if (fd >= 0 && ::close(fd) != 0 && written) {
        KvLogWrapper(KvLogLvl::Error) << "Cannot write the relation file list " << path << ": " << std::strerror(errno)
                                      << std::endl;
        return false;
    }
    if (!written)
        KvLogWrapper(KvLogLvl::Error) << "Cannot write the relation file list " << path << ": " << std::strerror(error)
                                      << std::endl;
    return written;
}

bool read_relation_sizes(std::string const& path, RelationSizes& sizes) {
    sizes.clear();
    int const fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        KvLogWrapper(KvLogLvl::Error) << "Cannot read the relation file list " << path << ": " << std::strerror(errno)
                                      << std::endl;
        return false;
    }
    std::string text;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    int const error = errno;
    ::close(fd);
    if (n < 0) {
        KvLogWrapper(KvLogLvl::Error) << "Cannot read the relation file list " << path << ": " << std::strerror(error)
                                      << std::endl;
        return false;
    }
    // A size of at most 19 digits always fits stoull's result; the key (group 2) must have one of
    // the three forms relation_file_sizes produces, so no other path ever enters the map.
    static std::regex const line_pattern(
        "([0-9]{1,19}) ((global|base/[0-9]+|pg_tblspc/[0-9]+/PG_[A-Za-z0-9_.]+/[0-9]+)/"
        "[0-9]+(_(fsm|vm|init))?(\\.[0-9]+)?)");
    std::istringstream lines(text);
    std::string line;
    for (unsigned number = 1; std::getline(lines, line); ++number) {
        std::smatch match;
        if (!std::regex_match(line, match, line_pattern)) {
            KvLogWrapper(KvLogLvl::Error)
                << "The relation file list " << path << " has a wrong line " << number << std::endl;
            // Any bad line empties the map, so a caller never works from half a file.
            sizes.clear();
            return false;
        }
        // A repeated key keeps the last line's size; an empty file gives an empty map and true.
        sizes[match[2].str()] = std::stoull(match[1].str());
    }
    return true;
}

}  // namespace kv_postgresql_common::page
