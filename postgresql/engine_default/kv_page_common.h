// File listings that the incremental strategies which copy whole relation
// files share: every file of a changed relation, and the small files of the
// data directory that such a backup always carries ("pg_filenode.map",
// "PG_VERSION").
//
// A relation is stored as a main file "<node>" and the segments "<node>.1",
// "<node>.2", ... of its main fork past each gigabyte, beside its free-space
// map "<node>_fsm", visibility map "<node>_vm" and init fork "<node>_init",
// each of which may have segments of its own.  A backup that copies a
// changed relation must copy all of them: the restored chain would otherwise
// keep the previous backup's pages of a segment or fork that recovery from
// the new backup's start never rewrites.
#pragma once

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

// get_files_by_pattern(data_directory, files, "pg_filenode.map").
bool get_pg_filenode_map_files(std::string const& data_directory, std::vector<std::string>& files);

// get_files_by_pattern(data_directory, files, "PG_VERSION").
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
// settings ALTER SYSTEM writes ("postgresql.auto.conf", a regular file
// only).  Never throws.
std::vector<std::string> cluster_state_paths(std::string const& data_directory);

}  // namespace kv_postgresql_common::page
