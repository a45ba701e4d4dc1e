/*
 * Implements the steps that the backup strategies share: ending the server-side backup, writing
 * the label, tablespace map and history record, gathering the WAL that links an incremental backup
 * to its predecessor, and cleaning up. The functions keep no state of their own and work through
 * the engine and its universal object, so their order matters. stop_server_backup has to come
 * before write_label_and_map, which stores the stop LSN in the engine's WalInfo that write_history
 * and the WAL collection read later. append_wal_since_prev_stop checks the archive only after the
 * archiver has appended to it.
 */
#include "postgresql/engine_default/kv_backup_steps.h"

#include <boost/filesystem.hpp>
#include <iostream>

#include "logging/kv_log.h"
#include "postgresql/core/kv_backup_history.h"
#include "postgresql/core/kv_postgresql_constants.h"
#include "postgresql/core/kv_postgresql_universal.h"
#include "postgresql/engine_default/kv_backup_file_list.h"
#include "postgresql/engine_default/kv_engine_postgresql.h"
#include "postgresql/toolkit/backup_label.h"
#include "postgresql/toolkit/file_ownership.h"
#include "postgresql/toolkit/server_queries.h"
#include "postgresql/toolkit/wal_archive.h"
#include "util/execute_command.h"
#include "util/quoting.h"

namespace fs = boost::filesystem;

namespace kv_backup_steps {

bool copy_ref_tablespace_map(KvEnginePostgreSQL* engine, std::string const& routine, bool file_word) {
    KvPostgresqlUniversal* const universal = engine->getUniversal();
    std::string const source =
        kv_postgresql_common::find_ref_tablespaces(universal->common_reference_snapshot_directory_path());
    std::string const snapshot_directory = universal->common_snapshot_directory_path();
    // With copy_options::none an existing tablespace_map.ref in the snapshot directory is never
    // replaced, so each snapshot keeps the first map copied into it.
    if (!fs::copy_file(source, snapshot_directory + "/tablespace_map.ref", fs::copy_options::none)) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": Can't copy " << source << (file_word ? " file to " : " to ")
                                      << snapshot_directory << std::endl;
        return false;
    }
    return true;
}

// Every field is read from engine state. The start values are set during prepare, and the stop
// values only after write_label_and_map and the stop WAL lookup, so calling this earlier records
// empty or stale stop locations.
bool write_history(KvEnginePostgreSQL* engine, inc_mode mode, std::string const& routine) {
    kv_postgresql_common::BackupHistoryRecord record;
    record.label = engine->getUniversal()->common_get_options().archive_name;
    record.start_lsn = engine->getWalInfo().GetStartLsn();
    record.stop_lsn = engine->getWalInfo().GetStopLsn();
    record.start_wal = engine->getStartWalFileName();
    record.stop_wal = engine->getStopWalFileName();
    record.mode = mode;
    record.engine_type = kv_module_postgresql::ENGINE_TYPE_POSTGRESQL;
    std::string const path = engine->getPgBackupFileName();
    std::string error;
    if (!kv_postgresql_common::write_backup_history(path, record, error)) {
        KvLogWrapper(KvLogLvl::Error) << "Can't create pg_backup_file file for archive WAL PostgreSQL backup: " << path
                                      << " : " << error << std::endl;
        return false;
    }
    KvLogWrapper(KvLogLvl::Debug) << routine << ": New pg_backup_file file created" << std::endl;
    return true;
}

void print_wal_settings(KvEnginePostgreSQL* engine) {
    // Prints whatever names the engine holds at the time of the call, empty strings included, with
    // no separator added between the key and an empty value.
    std::cout << "MODULE SETTING:" << "start_wal_location" << ":" << engine->getStartWalFileName() << std::endl;
    std::cout << "MODULE SETTING:" << "stop_wal_location" << ":" << engine->getStopWalFileName() << std::endl;
}

void add_wal_files(std::vector<std::string> const& wal_files, std::map<std::string, std::string>& files) {
    // emplace never overwrites: a path already present in `files` keeps its earlier archive name,
    // and a path listed twice in `wal_files` yields one entry.
    for (std::string const& path : wal_files) files.emplace(path, kv_backup_file_list::archive_name_of(path));
}

bool write_list_file(KvEnginePostgreSQL* engine, std::map<std::string, std::string> const& files) {
    KvPostgresqlUniversal* const universal = engine->getUniversal();
    return universal->add_to_kvfd_list_file(universal->common_get_options().resource_list_file, files, false);
}

bool stop_server_backup(KvEnginePostgreSQL* engine, std::string& stop_result, std::string const& routine) {
    stop_result = engine->pgStopBackup();
    if (stop_result.empty()) {
        KvLogWrapper(KvLogLvl::Error) << routine << "pg_stop_backup result is empty!" << std::endl;
        return false;
    }
    return true;
}

bool write_label_and_map(KvEnginePostgreSQL* engine, std::string const& stop_result) {
    // The stop LSN is parsed straight into the engine's WalInfo by reference. When the result
    // cannot be split, nothing is written to disk and the WalInfo may hold only part of the
    // result.
    if (!kv_postgresql_common::get_content_from_stop_backup_result(stop_result, engine->getWalInfo().GetStopLsnRef(),
                                                                   engine->getBackupLabelContent(),
                                                                   engine->getTablespaceMapContent()))
        return false;
    std::string const& admin = engine->getConf().postgresql_admin;
    if (!kv_postgresql_common::create_file_with_content(engine->getBackupLabelFilePath(),
                                                        engine->getBackupLabelContent()))
        return false;
    // The step continues whatever the ownership change reports; only a failure to create a file
    // ends it.
    kv_postgresql_common::chown_file_with_postgres_admin_user_group(admin, engine->getBackupLabelFilePath());
    // If the map cannot be written, the backup label written just before stays in the snapshot
    // directory.
    if (!kv_postgresql_common::create_file_with_content(engine->getTablespaceMapFilePath(),
                                                        engine->getTablespaceMapContent()))
        return false;
    kv_postgresql_common::chown_file_with_postgres_admin_user_group(admin, engine->getTablespaceMapFilePath());
    return true;
}

bool confirm_wal_in_archive(KvEnginePostgreSQL* engine, std::vector<std::string> const& wal_files) {
    if (wal_files.empty()) return true;
    KvPostgresqlUniversal* const universal = engine->getUniversal();
    std::string meta = universal->meta_filename();
    // The meta file name is spliced into a shell command line, so it is shielded before it is
    // concatenated.
    kelvara_common::shield_string_for_command(meta);
    std::string const command = "/opt/kelvara/bin/kvfd -l " + meta + " -v 0";
    std::string listing;
    // A nonzero exit status counts as a failed listing; the captured output is escaped and logged
    // so that it fits on one log line.
    if (kv_utils_common::execute_command(command, listing) != 0) {
        KvLogWrapper(KvLogLvl::Error) << "Could not list the archive to confirm its WAL files: " << command << ": "
                                      << kelvara::escape_line(listing) << std::endl;
        return false;
    }
    std::vector<std::string> const missing = kv_postgresql_common::wal_files_missing_from_listing(wal_files, listing);
    // Every missing file is reported before returning, not only the first one, so one run shows
    // all the gaps in the archive.
    for (std::string const& path : missing)
        KvLogWrapper(KvLogLvl::Error) << "WAL file missing from the archive: \"" << kelvara::escape_line(path)
                                      << "\". The backup could not be recovered without it; no WAL file is removed."
                                      << std::endl;
    return missing.empty();
}

bool append_wal_since_prev_stop(KvEnginePostgreSQL* engine, std::string const& routine) {
    KvPostgresqlUniversal* const universal = engine->getUniversal();
    // The additional-files map is emptied first so that append_some_special sends only this WAL
    // and nothing left over from an earlier step of the run.
    universal->common_get_some_specials().clear();
    if (!engine->getWalFromPrevStopToCurrentStop()) {
        KvLogWrapper(KvLogLvl::Error) << "Unable to get wal files from start to stop" << std::endl;
        return false;
    }
    add_wal_files(engine->getBackupWalFilesList(), universal->common_get_some_specials());
    KvLogWrapper(KvLogLvl::Info) << "The main backup was completed successfully. Continue to backup Wal Files"
                                 << std::endl;
    // The append must finish before the confirmation, because the confirmation lists the archive
    // as written by this append.
    if (!universal->append_some_special()) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": Unable to append some special " << std::endl;
        return false;
    }
    return confirm_wal_in_archive(engine, engine->getBackupWalFilesList());
}

void remove_work_directory(KvEnginePostgreSQL* engine, std::string const& routine) {
    boost::system::error_code ec;
    // The error_code overload turns a failure into a logged warning instead of an exception; files
    // that could not be removed are left in place.
    fs::remove_all(engine->getArchiveDirPath(), ec);
    if (ec)
        KvLogWrapper(KvLogLvl::Warning) << routine << "can't remove all in archive dir " << ec.message() << std::endl;
}

}  // namespace kv_backup_steps
