// Steps that several backup strategies of the default engine share.  Each
// logs its own failure, naming `routine` (the calling strategy's
// signature), and returns false; none throws except where stated.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "postgresql/core/kv_pg_conf.h"

class KvEnginePostgreSQL;

namespace kv_backup_steps {

// Copies the reference snapshot's tablespace map ("tablespace_map.ref" when
// present, else "tablespace_map") to <snapshot directory>/tablespace_map.ref,
// so the next incremental backup compares with the chain's tablespaces.
// Never overwrites.  `file_word` is inserted in the failure message
// ("Can't copy <source>[ file] to <snapshot directory>").  A missing source
// or an existing target throws boost::filesystem::filesystem_error.
bool copy_ref_tablespace_map(KvEnginePostgreSQL* engine, std::string const& routine, bool file_word);

// Writes the run's history file (LABEL, START/STOP WAL LOCATION from the
// engine's WalInfo and WAL names, INC MODE `mode`, ENGINE TYPE postgresql).
// Error "Can't create pg_backup_file file for archive WAL PostgreSQL backup:
// <path> : <system error>" and false when it cannot be written.
bool write_history(KvEnginePostgreSQL* engine, inc_mode mode, std::string const& routine);

// "MODULE SETTING:start_wal_location:<start>" and
// "MODULE SETTING:stop_wal_location:<stop>" on standard output.
void print_wal_settings(KvEnginePostgreSQL* engine);

// Puts every path of `wal_files` into `files` as source -> archive name.
void add_wal_files(std::vector<std::string> const& wal_files, std::map<std::string, std::string>& files);

// Writes `files` into the run's archiver list file (created afresh).
bool write_list_file(KvEnginePostgreSQL* engine, std::map<std::string, std::string> const& files);

// Stops the server-side backup into `stop_result` (the stop statement's
// first column).  An empty result: Error "<routine>pg_stop_backup result is
// empty!" and false.  Database errors propagate (pqxx exceptions).
bool stop_server_backup(KvEnginePostgreSQL* engine, std::string& stop_result, std::string const& routine);

// Splits `stop_result` into the stop LSN (into the engine's WalInfo), the
// backup label and the tablespace map, writes both into the snapshot
// directory and gives them to postgresql_admin.  False when the result
// cannot be split or a file cannot be written (logged by the toolkit).
bool write_label_and_map(KvEnginePostgreSQL* engine, std::string const& stop_result);

// Confirms, after the archiver has run, that every file of `wal_files` is in
// the archive just written (the archiver's listing of the run's meta file),
// whatever the archiver reported: a WAL file that vanished between the
// listing of the archive directory and the archiver's read would leave a
// backup that cannot be recovered.  An empty list needs no listing.  False
// with an Error per missing file (or for a listing that fails).
bool confirm_wal_in_archive(KvEnginePostgreSQL* engine, std::vector<std::string> const& wal_files);

// The WAL of a backup that continues the previous one (page and PTRACK):
// the archived WAL after the previous backup's stop up to this backup's
// stop (getWalFromPrevStopToCurrentStop, into getBackupWalFilesList)
// replaces the run's additional files, is appended to the finished archive
// and confirmed in it.  Errors "Unable to get wal files from start to stop"
// and "<routine>: Unable to append some special " or those of
// confirm_wal_in_archive; false.
bool append_wal_since_prev_stop(KvEnginePostgreSQL* engine, std::string const& routine);

// Removes the run's work directory (getArchiveDirPath) with everything in
// it; a failure is only logged: Warning "<routine>can't remove all in
// archive dir <error>".
void remove_work_directory(KvEnginePostgreSQL* engine, std::string const& routine);

}  // namespace kv_backup_steps
