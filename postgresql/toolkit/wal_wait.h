// Waiting until the server has archived a WAL file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kv_postgresql_common {

// True when the server has marked `file_name` as archived: the file
// <data_directory>/pg_wal/archive_status/<file_name>.done exists (pg_xlog
// instead of pg_wal for a 9.6 data directory, which has no pg_wal).
bool is_wal_archiving_done(std::string const& data_directory, std::string const& file_name);

// True when the server has archived `file_name` (is_wal_archiving_done) and
// `archive_directory` holds no copy of it: it was removed from the archive
// afterwards, and waiting for it would be in vain.  False when the archive
// directory cannot be read.
bool is_wal_gone_from_archive(std::string const& archive_directory, std::string const& file_name,
                              std::string const& data_directory);

// Sleeps the given number of seconds; replaceable in tests.
using ArchiveWaitSleep = std::function<void(uint32_t seconds)>;

// Waits until `file_name` is archived: `archive_directory` holds an entry
// whose name without its last extension is `file_name` (so a compressed
// copy such as "<name>.gz" counts) and is_wal_archiving_done is true.
// Checks wait_timeout / check_period times (a check_period of 0 counts as
// 1; at least one check is always made), sleeping check_period seconds
// after each failed check.  Returns 0 once archived, 6 when every check
// failed (no Error: the caller says what is missing).  A sleep ends early
// once the file is archived: the archive directory and the WAL directory's
// archive_status are watched, and the check_period stays the longest time
// between two looks.  Throws
// std::filesystem::filesystem_error when `archive_directory` cannot be
// read.
int wait_until_file_archiving_finished(std::string const& archive_directory,
                                       std::string const& file_name,
                                       std::string const& data_directory, uint32_t wait_timeout,
                                       uint32_t check_period);

// The same with `sleep` in place of the real, watching sleep.
int wait_until_file_archiving_finished(std::string const& archive_directory,
                                       std::string const& file_name,
                                       std::string const& data_directory, uint32_t wait_timeout,
                                       uint32_t check_period, ArchiveWaitSleep const& sleep);

// The backup history file ("<start segment>.<offset>.backup") of the backup
// whose label is the file `backup_label_file`, waited for in
// `archive_directory` as wait_until_file_archiving_finished waits: the
// server's stop of a backup does not wait for its archiving.  Every later
// backup starts in a later segment, so the start segment names this
// backup's history file alone; it counts once the server has marked it
// archived (complete).  0 with `path` set to the archived file; 6
// when it did not appear in time; 1 when the label names no start file.
int wait_for_backup_history_file(std::string const& archive_directory, std::string const& backup_label_file,
                                 std::string const& data_directory, uint32_t wait_timeout, uint32_t check_period,
                                 std::string& path);

}  // namespace kv_postgresql_common
