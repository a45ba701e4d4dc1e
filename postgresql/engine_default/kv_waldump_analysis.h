// The page incremental's WAL analysis: which relation files and database
// directories the WAL records between two backups name, read from the text
// that pg_waldump prints for them.
//
// The records read are
//   - block references "rel <tablespace>/<database>/<node>" of every record
//     that changes a page (the relation's files);
//   - storage records "CREATE <path>" and "TRUNCATE <path> to <n> blocks"
//     (a relation file created, or shortened by VACUUM or an unlogged
//     relation's TRUNCATE: its files must be copied again, or the restored
//     chain keeps the old, longer ones);
//   - database records that create a database directory, in the form of the
//     server's major version (the whole directory is copied).
// Paths are absolute: the tablespace directory map (TablespaceDirs) turns a
// tablespace OID into the directory that holds its database directories.
//
// pg_waldump prints one line per WAL record, which over the interval between
// two backups can be tens of gigabytes: its output is read as a stream and
// every line is analysed as it arrives, so memory grows with the number of
// distinct paths found, never with the WAL volume.  No pattern matches
// across a line break, so line by line gives the paths that the whole text
// would give.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include <pqxx/connection>

#include "postgresql/toolkit/pg_version.h"

namespace kv_postgresql_common::page {

// What one pg_waldump run needs.
struct waldump_params {
    std::string waldump_path;       // the program (configuration key pg_waldump)
    std::string archive_directory;  // where the WAL segments are read
    std::string start_wal_file;     // the first segment decoded
    std::string end_wal_file;       // the last segment decoded
    kv_include_postgresql::pg_version version;
};

// Tablespace OID (decimal text) -> directory holding its database
// directories, ending in "/": "1663" -> <data>/base/, "1664" -> <data>/global/,
// any other -> <location>/<version directory>/.
using TablespaceDirs = std::unordered_map<std::string, std::string>;

// False when `path` is empty (Error "pg_waldump parameter seems to be not
// configured" with the hint to configure it) or when "<path> --version"
// does not run with status 0 (Error naming the command).
bool is_waldump_util_awailable(std::string const& path);

// The tablespace directory map of the server: the two built-in tablespaces
// below `data_directory`, then every other tablespace's location with the
// version directory of `version` below it (version_directory_of).  True on
// success; false with an Error "<routine>: Database error: <message>" or
// "<routine>: <message>" (a location that cannot be listed included).
bool get_tablespaces_dirs(std::shared_ptr<pqxx::connection> const& connection, std::string const& data_directory,
                          kv_include_postgresql::pg_version const& version, TablespaceDirs& dirs);

// The entry of the tablespace location `location` that holds the server's
// files: the directory named "PG_<major>_<catalog version>" for the major of
// `version` ("PG_9.6_..." for 9.6) when there is one, else the first
// directory whose name contains "PG_", else nothing (empty).  A location
// upgraded in place keeps the old version's directory beside the new one,
// hence the preference.  Throws boost::filesystem::filesystem_error when
// the location cannot be listed.
std::string version_directory_of(std::string const& location, kv_include_postgresql::pg_version const& version);

// The extractors.  Each reads `text` (one or more lines of pg_waldump
// output), inserts the absolute paths it finds into `changed`, and returns
// false with an Error naming the OID at the first tablespace OID that
// `dirs` does not hold (the paths found before it stay inserted).
//
// Block references: "rel 1663/5/16385" -> <data>/base/5/16385,
// "rel 1664/0/1262" -> <data>/global/1262 (the relation's main file; the
// fork and block are not read).
bool get_pages_paths_from_rel_logs(std::string const& text, TablespaceDirs const& dirs,
                                   std::set<std::string>& changed);
// Storage records creating a file: "CREATE base/5/16385",
// "CREATE global/16390", "CREATE pg_tblspc/16400/PG_15_202209061/5/16420".
bool get_pages_paths_from_create_logs(std::string const& text, TablespaceDirs const& dirs,
                                      std::set<std::string>& changed);
// Storage records shortening a relation: "TRUNCATE base/5/16385 to 3 blocks"
// (the same three path forms as CREATE).
bool get_pages_paths_from_truncate_logs(std::string const& text, TablespaceDirs const& dirs,
                                        std::set<std::string>& changed);
// Database records creating a database directory -> that directory:
//   9-14: "CREATE copy dir <a>/<b> to <c>/<d>" (9-11: source database,
//         source tablespace, database, tablespace; 12-14: tablespace and
//         database in the other order);
//   15+:  "CREATE_FILE_COPY copy dir <src ts>/<src db> to <ts>/<db>" and
//         "CREATE_WAL_LOG create dir <ts>/<db>".
bool get_pages_paths_from_new_databases_logs(std::string const& text, kv_include_postgresql::pg_version const& version,
                                             TablespaceDirs const& dirs, std::set<std::string>& changed);

// Applies every extractor to each line fed, skipping the ones whose key
// word the line lacks.  After the first failing line it ignores the rest.
class WaldumpLineAnalyser {
public:
    WaldumpLineAnalyser(kv_include_postgresql::pg_version const& version, TablespaceDirs dirs);
    // False once an extractor has failed (on this line or an earlier one).
    bool add_line(std::string const& line);
    bool failed() const { return failed_; }
    std::set<std::string> const& changed_paths() const { return changed_; }

private:
    kv_include_postgresql::pg_version version_;
    TablespaceDirs dirs_;
    std::set<std::string> changed_;
    bool failed_ = false;
};

// Runs "<waldump_path> -p <archive_directory> <start_wal_file>
// <end_wal_file>" (each word quoted for the shell) and feeds its output,
// standard error included, to a WaldumpLineAnalyser over `dirs`; the
// changed paths go into `changed`.  False when an extractor fails, or when
// pg_waldump ends with a non-zero status (Error "Command <command> failed"
// and the last lines it printed); `changed` is then untouched.  The output
// is never logged whole.
bool analyse_waldump_output(waldump_params const& params, TablespaceDirs dirs, std::set<std::string>& changed);

// Info "Starting analysing archive WAL files content", the server's
// tablespace directory map (get_tablespaces_dirs), then
// analyse_waldump_output.  False when either fails.
bool get_changed_pages(std::shared_ptr<pqxx::connection> const& connection, waldump_params const& params,
                       std::string const& data_directory, std::set<std::string>& changed);

}  // namespace kv_postgresql_common::page
