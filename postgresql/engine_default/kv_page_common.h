// File listings that the incremental strategies which copy whole relation
// files share: every file of a changed relation, and the small files of the
// data directory and its tablespaces that such a backup always carries
// ("pg_filenode.map", "PG_VERSION", the configuration).
//
// A relation is stored as a main file "<node>" and the segments "<node>.1",
// "<node>.2", ... of its main fork past each gigabyte, beside its free-space
// map "<node>_fsm", visibility map "<node>_vm" and init fork "<node>_init",
// each of which may have segments of its own.  A backup that copies a
// changed relation must copy all of them: the restored chain would otherwise
// keep the previous backup's pages of a segment or fork that recovery from
// the new backup's start never rewrites.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kv_postgresql_common::page {

// Walks `directory` (which may itself be a link to a directory)
// recursively, without following the links inside it, and appends to
// `files` the full path of every regular file named `file_name` (an entry
// that is a link is never taken).  Entries that vanish during the walk (the
// server removes temporary files) are skipped.  True when at least one file
// was found; false when none was, or with an Error "<routine>: <message>:
// directory: <directory>" on a file-system error, a missing `directory`
// included (`files` then holds what was found before it).
bool get_files_by_pattern(std::string const& directory, std::vector<std::string>& files, std::string const& file_name);

// The directories of the tablespaces outside the data directory that hold
// database directories: for every link "pg_tblspc/<number>" of
// `data_directory`, each directory "PG_..." right below the directory the
// link resolves to.  The link is resolved once (a dangling one, or one to
// something other than a directory, is skipped); nothing below is followed.
// A tablespace made in place (a directory in pg_tblspc) is part of the data
// directory's own walk.  Never throws.
std::vector<std::string> tablespace_version_dirs(std::string const& data_directory);

// get_files_by_pattern(..., "pg_filenode.map") over `data_directory` and
// then over each of its tablespace_version_dirs: the relation maps of every
// database, those stored in tablespaces included.  True when any was found.
bool get_pg_filenode_map_files(std::string const& data_directory, std::vector<std::string>& files);

// The same for "PG_VERSION".
bool get_pg_version_files(std::string const& data_directory, std::vector<std::string>& files);

// Inserts into `files` every file of the relation whose main file is
// `main_file` (absolute), as they exist now: the main file and its
// segments, then each of the forks "_fsm", "_vm" and "_init" with its
// segments.  Segments are taken in order up to the first that is missing.
// Only regular files are taken (a link in their place is left out).  A
// relation that no longer exists inserts nothing.  Never throws.
void add_relation_files(std::string const& main_file, std::set<std::string>& files);

// The files to copy for a set of changed paths: a path that is a directory
// (a database created since the previous backup) stays as it is; every
// other path is a relation's main file and brings add_relation_files.  A
// path of which nothing exists any more (a relation or database dropped
// since) brings nothing, since the archiver refuses a named source that is
// missing.  Never throws.
std::set<std::string> files_of_changed_paths(std::set<std::string> const& changed_paths);

// The cluster state outside the relations and the transaction-status
// directories that a restored chain takes from its last backup, those of
// them present in `data_directory`: the state files of prepared
// transactions ("pg_twophase"), which a checkpoint writes and recovery from
// a later start never rebuilds; the commit timestamps ("pg_commit_ts"); the
// settings ALTER SYSTEM writes ("postgresql.auto.conf") and the
// configuration files kept in the data directory ("postgresql.conf",
// "pg_hba.conf", "pg_ident.conf"), each a regular file only.  Never throws.
std::vector<std::string> cluster_state_paths(std::string const& data_directory);

}  // namespace kv_postgresql_common::page

namespace kv_postgresql_common::page {

// The cluster's relation files and their sizes in bytes, keyed by the path
// relative to the data directory in the form the server names them:
// "global/<file>", "base/<db>/<file>" and
// "pg_tblspc/<tablespace>/<version directory>/<db>/<file>", where <file> is
// "<node>", optionally "_fsm", "_vm" or "_init", optionally ".<segment>".
using RelationSizes = std::map<std::string, std::uintmax_t>;

// Lists the relation files of `data_directory` and of its tablespaces (each
// link in pg_tblspc resolved once, as tablespace_version_dirs does).  Only
// regular files with such names are taken, in directories whose names are
// numbers (a version directory: "PG_" and letters, digits, '_' or '.'), so
// no key holds a line break.  Files that vanish meanwhile are left out.
// Throws boost::filesystem::filesystem_error when a directory of the data
// directory itself cannot be listed.
RelationSizes relation_file_sizes(std::string const& data_directory);

// The keys of `current` that `previous` lacks or holds with another size: a
// relation file created, extended or cut since `previous` was taken.
std::vector<std::string> resized_relation_files(RelationSizes const& previous, RelationSizes const& current);

// Writes `sizes` to `path` as lines "<size> <key>", replacing a regular file
// there (a link in its place is refused).  False with an Error naming the
// file when it cannot be written.
bool write_relation_sizes(std::string const& path, RelationSizes const& sizes);

// Reads a file written by write_relation_sizes into `sizes`.  False (Error
// naming the file and the line) when it cannot be read or a line is not of
// that form; `sizes` is then empty.
bool read_relation_sizes(std::string const& path, RelationSizes& sizes);

}  // namespace kv_postgresql_common::page
