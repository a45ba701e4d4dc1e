/*
 * Turns a restored tablespace_map into (copy, destination) pairs. tablespace_directory_of_line
 * extracts and unescapes the directory of one line. parse_tablespace_map_file reads the file and
 * checks, line by line, that each copy exists and is reached through real directories below the
 * restore directory. It appends the copies that lie outside the restored data directory.
 * Processing stops at the first bad line, with the earlier pairs already appended.
 */
#include "postgresql/toolkit/tablespace_map.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "logging/kv_log.h"
#include "postgresql/toolkit/no_follow.h"
#include "util/quoting.h"

namespace kv_postgresql_common {

namespace fs = std::filesystem;

namespace {

// These are the six characters isspace accepts in the C locale, tested directly so the current
// locale does not matter.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

using kelvara::quoted_path;

}  // namespace

std::string tablespace_directory_of_line(std::string const& line) {
    std::size_t begin = 0;
    while (begin < line.size() && is_blank(line[begin])) ++begin;
    if (begin == line.size() || line[begin] == '#') return "";
    std::size_t oid_end = begin;
    while (oid_end < line.size() && !is_blank(line[oid_end])) ++oid_end;
    std::size_t dir_begin = oid_end;
    while (dir_begin < line.size() && is_blank(line[dir_begin])) ++dir_begin;
    // A line holding only an OID ends with dir_begin equal to dir_end and yields "", so it is
    // skipped like a blank line.
    std::size_t dir_end = line.size();
    while (dir_end > dir_begin && is_blank(line[dir_end - 1])) --dir_end;

    std::string directory;
    for (std::size_t i = dir_begin; i < dir_end; ++i) {
        char const c = line[i];
        // A backslash before a backslash, newline or carriage return is dropped and the next
        // character kept, so `a\\b` becomes `a\b`; any other backslash, including one at the very
        // end, stays.
        if (c == '\\' && i + 1 < dir_end) {
            char const next = line[i + 1];
            if (next == '\\' || next == '\n' || next == '\r') {
                directory += next;
                ++i;
                continue;
            }
        }
        directory += c;
    }
    return directory;
}

bool parse_tablespace_map_file(std::string const& map_file, std::string const& restore_directory,
                               std::string const& restored_data_directory, restore_map& map) {
    try {
        // The map comes with the restored copy: it is read only when it is a
        // regular file, never through a link.
        std::string text;
        struct stat status {};
        std::string problem;
        if (!read_regular_file(map_file, text, status, problem)) {
            KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": Can't open: " << map_file
                                          << "; error: " << problem << std::endl;
            return false;
        }
        // The trailing slash keeps "/pgdata2/ts" from counting as inside "/pgdata".
        std::string const inside_data_directory = restored_data_directory + "/";
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            std::string const directory = tablespace_directory_of_line(line);
            if (directory.empty()) continue;
            std::string const copy = restore_directory + directory;
            std::error_code ec;
            // symlink_status does not follow a final link, so a dangling link still counts as
            // present here; an error while reading the status counts as missing.
            if (!fs::exists(fs::symlink_status(copy, ec))) {
                KvLogWrapper(KvLogLvl::Error) << "Tablespace catalog not found in archive: " << quoted_path(copy)
                                              << std::endl;
                return false;
            }
            // A tablespace is deployed at its own path: it must be absolute,
            // and its copy must lie below the restore directory.
            if (directory.front() != '/' ||
                !is_plain_directory_below(restore_directory, directory, problem)) {
                KvLogWrapper(KvLogLvl::Error) << "Tablespace catalog in restored archive is unusable: "
                                              << quoted_path(copy) << ": "
                                              << (directory.front() != '/' ? "not an absolute path" : problem)
                                              << std::endl;
                return false;
            }
            KvLogWrapper(KvLogLvl::Info) << "Found tablespace catalog in restored archive: " << quoted_path(copy)
                                         << std::endl;
            // A substring test: any copy whose path contains the data directory plus "/" is left
            // out, because it is restored together with that directory.
            if (copy.find(inside_data_directory) == std::string::npos) map.emplace_back(copy, directory);
        }
        return true;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
    }
    return false;
}

}  // namespace kv_postgresql_common
