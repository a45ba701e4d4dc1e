// The WAL archive directory: listing it, picking the run of WAL files that
// belongs to a backup, checking that none of that run is missing, and the
// helpers that trim such a run.
//
// A WAL sequence is an ordered list of paths, each the archive directory, a
// slash and the name of one of its entries.  Listings are sorted by path in
// byte order, so a segment's backup history file ("<segment>.<offset>.backup")
// and partial file ("<segment>.partial") follow the segment and precede the
// next one, and the history file of timeline T ("<T>.history") precedes the
// segments of timeline T.
//
// Integer results are 0 for success and 6 for failure.  Every failure is
// logged at Error; nothing throws.
#pragma once

#include <string>
#include <vector>

namespace kv_postgresql_common {

// How many missing WAL files check_sequence_integrity reports at Warning
// level before it moves to Debug level.
constexpr int LOG_MAXIMUM_COUNTER = 100;

// Every entry of `directory` (files, directories, links; entries that
// cannot be read for lack of permission are skipped) as directory + "/" +
// name, sorted.  Replaces `list` on success; on failure (`directory`
// missing, not a directory, not readable) leaves it unchanged.
int get_wal_files_list(std::string const& directory, std::vector<std::string>& list);

// What follows "Last WAL file is absent in archive directory: <name>" when a
// wait for a segment ended without it: the directory waited on and the
// likely cause (the server's archive_command does not put segments there).
std::string absent_wal_detail(std::string const& archive_catalog);

// Appends to `sequence` (not cleared) the archive entries from the start
// entry to the stop entry, both included, and then every ".history" entry
// of the archive (a history file inside the range thus appears twice).
//   start entry: the first entry whose file name contains `start_file_name`.
//     When there is none and `insert_missing_start` is set, the path
//     directory + "/" + start_file_name is put into the listing as if it
//     existed (the previous backup's last segment may already be gone) and
//     becomes the start entry; otherwise the call fails.
//   stop entry: the last entry whose file name contains `stop_file_name`.
// Fails, leaving `sequence` unchanged, when either name is not a WAL file
// name, the archive cannot be listed or is empty, an entry is not found, or
// the stop entry sorts before the start entry; and, unless `skip_check` is
// set, when check_sequence_integrity rejects the result (`sequence` then
// holds it anyway).
int get_wal_files_sequence(std::string const& directory, std::string const& start_file_name,
                           std::string const& stop_file_name, std::vector<std::string>& sequence,
                           bool insert_missing_start, bool skip_check);

// True when `sequence` holds every WAL segment from `start_file_name` to
// `stop_file_name` (same timeline, start not after stop).  Only segment
// entries count: a name of 24 hex digits, optionally followed by one
// extension such as ".gz"; backup history files, ".partial" files and
// ".history" files never stand in for a missing segment.  Entries before
// the start segment or repeated are ignored; the first entry after the stop
// segment ends the walk.  Each missing segment is reported: the first
// LOG_MAXIMUM_COUNTER at Warning, then one Warning announcing the rest,
// and the rest at Debug.  Never throws.
bool check_sequence_integrity(std::vector<std::string> const& sequence,
                              std::string const& start_file_name, std::string const& stop_file_name);

// Removes from `sequence` the first entry that contains `path` and, when
// the entry right after it has the extension ".backup", that entry too.
// Nothing happens when no entry contains `path`.
void remove_wal_file_from_sequence(std::string const& path, std::vector<std::string>& sequence);

// The last entry of the sorted listing of `directory` whose file name
// contains ".backup" (PostgreSQL's history file of the most recent backup)
// into `path`.  On failure `path` is unchanged.
int get_latest_backup_file(std::string const& directory, std::string& path);

// The entries of `directory` whose file name begins with a WAL segment name
// that orders at or before (wal_name's <=) the one `current_path`'s file
// name begins with: older segments, their backup history and partial files.
// Entries whose names do not begin with a WAL segment name (".history"
// files, anything foreign) are never returned, since callers delete what
// they get.  An empty, missing or unreadable directory, or a `current_path`
// that names no WAL segment, gives an empty list.
std::vector<std::string> get_wal_files_before_current(std::string const& directory,
                                                      std::string const& current_path);

// The WAL a backup needs after the previous one: the sequence of the
// archive from `prev_stop_file_name` (the previous backup's last segment,
// inserted when it is no longer in the archive) to `stop_file_name`, with
// the integrity check, then without the previous last segment and the
// backup history file right after it, which belong to the previous backup.
// `list` is replaced; on failure it is left empty.  0 or 6.
int get_wal_files_after(std::string const& directory, std::string const& prev_stop_file_name,
                        std::string const& stop_file_name, std::vector<std::string>& list);

// True when `directory` holds nothing but timeline history files
// ("<timeline>.history", 8 hex digits): the archive of a server with no
// WAL left to store.  History files are kept for good (a recovery across a
// timeline switch needs them), so they do not make an archive "not empty".
// Throws std::filesystem::filesystem_error when the directory cannot be read.
bool holds_only_timeline_history(std::string const& directory);

// The paths of `wal_files` whose archive name (the path without its leading
// "/") is not a line of `listing`, the archiver's listing of names (kvfd -l
// META -v 0).  A listed name may be written escaped (util/quoting.h).  In
// the order of `wal_files`.
std::vector<std::string> wal_files_missing_from_listing(std::vector<std::string> const& wal_files,
                                                        std::string const& listing);

}  // namespace kv_postgresql_common
