/*
 * Prepares and finishes full backups, and gives delta backups the same release. prepareToBackup
 * reads tablespaces and the server version, then starts the server-side backup. It hands the
 * archiver the base file map, records relation sizes for PTRACK and starts connection and cluster
 * monitoring. release stops that monitoring and the server backup, then writes the label and map.
 * It gathers and appends WAL through collectWal, confirms it in the archive, writes history and
 * removes WAL when the rules allow. ReleaseKind carries the per-mode differences: the first log
 * line, the mode, whether the reference tablespace map is copied, and whether WAL is always
 * stored.
 */
#include "postgresql/engine_default/kv_backup_full.h"

#include <boost/filesystem.hpp>
#include <map>
#include <optional>
#include <pqxx/pqxx>
#include <set>

#include "logging/kv_log.h"
#include "postgresql/core/kv_postgresql_universal.h"
#include "postgresql/engine_default/kv_backup_file_list.h"
#include "postgresql/engine_default/kv_backup_ptrack.h"
#include "postgresql/engine_default/kv_backup_steps.h"
#include "postgresql/engine_default/kv_engine_postgresql.h"
#include "postgresql/toolkit/backup_label.h"
#include "postgresql/toolkit/file_ownership.h"
#include "postgresql/toolkit/server_queries.h"
#include "postgresql/toolkit/wal_archive.h"
#include "postgresql/toolkit/wal_name.h"

namespace fs = boost::filesystem;

bool KvBackupFull::storeWalAllowed(bool store_wal, inc_mode subtype) {
    // For example, store_wal off with delta or page gives false and the backup stops; store_wal on
    // allows every subtype.
    return store_wal || subtype == inc_mode::full || subtype == inc_mode::archive_wal;
}

bool KvBackupFull::prepareToBackup(KvEnginePostgreSQL* engine) {
    std::string const routine = __PRETTY_FUNCTION__;
    std::string query;
    try {
        kv_pg_conf const& conf = engine->getConf();
        KvLogWrapper(KvLogLvl::Debug) << routine << " : " << "Prepare for base backup start" << std::endl;
        if (!storeWalAllowed(conf.store_wal, conf.incremental_subtype)) {
            KvLogWrapper(KvLogLvl::Error) << "Disabled store_wal could be only used with archive_wal incremental backup."
                                          << std::endl;
            return false;
        }
        KvLogWrapper(KvLogLvl::Debug) << routine << " : " << "DB data catalog:" << " " << engine->getDataDirectory()
                                      << std::endl;

        // Tablespaces and server version.
        auto const connection = engine->connectToDb(false);
        std::set<std::string> tablespaces;
        query = "SELECT pg_tablespace_location(oid) FROM pg_tablespace";
        if (!kv_postgresql_common::get_tablespaces(connection, tablespaces)) {
            KvLogWrapper(KvLogLvl::Error) << "Unable to determine PostgreSQL tablespaces" << std::endl;
            return false;
        }
        KvLogWrapper(KvLogLvl::Debug) << routine << " : " << "DB tablespaces defined." << std::endl;
        query = "SHOW server_version";
        if (!kv_include_postgresql::get_pg_version(connection, engine->getPgVersion(), true)) return false;

        // Server-side backup start.
        std::string const start_lsn = engine->pgStartBackup();
        // An empty LSN means the server-side backup did not start; nothing has been listed yet, so
        // there is nothing to undo.
        if (start_lsn.empty()) return false;
        engine->getWalInfo().SetStartLsn(start_lsn);

        // The archiver's list: data directory with an empty pg_wal, tablespaces.
        std::map<std::string, std::string> const files = kv_backup_file_list::base_backup_file_map(
            engine->getDataDirectory(), tablespaces, engine->getArchiveDirPath());
        if (!kv_backup_steps::write_list_file(engine, files)) return false;
        // Any full backup may head a PTRACK chain: its list of relation
        // files is the first the chain compares with.
        if (!KvIncSubtypePtrack::recordRelationSizes(engine)) return false;

        // Started only once everything above succeeded; release stops both monitors first.
        engine->getPatroni().clusterMonitoringStart();
        engine->connectionMonitoringStart();
        return true;
    } catch (fs::filesystem_error const& e) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": " << e.what() << std::endl;
    } catch (pqxx::sql_error const& e) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": " << e.what() << " query: " << e.query() << std::endl;
    } catch (pqxx::broken_connection const& e) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": can't connect to the database: " << e.what() << std::endl;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": " << e.what() << std::endl;
    }
    return false;
}

bool KvBackupFull::releaseAfterBackup(KvEnginePostgreSQL* engine) {
    // Full: no reference tablespace map, and WAL is stored only when store_wal is set.
    return release(engine, {"Release after: Full", inc_mode::full, false, false}, __PRETTY_FUNCTION__);
}

bool KvBackupFull::release(KvEnginePostgreSQL* engine, ReleaseKind const& kind, std::string const& routine) {
    try {
        kv_pg_conf const& conf = engine->getConf();
        KvPostgresqlUniversal* const universal = engine->getUniversal();
        KvLogWrapper(KvLogLvl::Info) << kind.first_line << std::endl;
        // Monitoring stops before the server backup is stopped, so the stop is not reported as a
        // loss of the server.
        engine->connectionMonitoringStop();
        engine->getPatroni().clusterMonitoringStop();

        std::string stop_result;
        // The server backup is stopped even when the archive failed, so the server is never left
        // in backup mode.
        if (!kv_backup_steps::stop_server_backup(engine, stop_result, routine)) return false;
        if (!universal->common_is_backup_successfull()) {
            // The archive is not usable: no history, no WAL removal.
            kv_backup_steps::remove_work_directory(engine, routine);
            // A failed archive still counts as a completed release: the server backup is stopped
            // and the scratch files are gone.
            return true;
        }

        if (!kv_backup_steps::write_label_and_map(engine, stop_result)) return false;
        if (kind.copy_ref_tablespaces && !kv_backup_steps::copy_ref_tablespace_map(engine, routine, true))
            return false;

        // WAL from start to stop, appended to the finished archive.
        universal->common_get_some_specials().clear();
        // The special map was cleared just above, so append_some_special carries only the WAL that
        // collectWal adds below.
        if (!engine->getStartStopWal()) {
            KvLogWrapper(KvLogLvl::Error) << "Unable to get wal files from start to stop" << std::endl;
            return false;
        }
        // Delta always stores WAL; a full backup follows store_wal.
        bool const store_wal = kind.always_store_wal || conf.store_wal;
        // Only delta tries to carry the WAL from the previous backup's stop.
        if (!collectWal(engine, store_wal, kind.mode == inc_mode::delta, routine)) return false;
        KvLogWrapper(KvLogLvl::Info) << "The main backup was completed successfully. Continue to backup Wal Files"
                                     << std::endl;
        // The WAL goes into the already finished archive as a second step.
        if (!universal->append_some_special()) return false;
        // Nothing is recorded or removed unless every WAL file made it.
        if (!kv_backup_steps::confirm_wal_in_archive(engine, engine->getBackupWalFilesList())) return false;

        if (!kv_backup_steps::write_history(engine, kind.mode, routine)) return false;

        // Delta removes WAL whenever auto_remove_wal is set. A full backup also needs store_wal,
        // since WAL not in the archive must stay, and a subtype other than page. For example, full
        // with auto_remove_wal on and store_wal off keeps the WAL.
        bool const remove_wal = kind.always_store_wal
                                    ? conf.auto_remove_wal
                                    : conf.auto_remove_wal && conf.store_wal && conf.incremental_subtype != inc_mode::page;
        if (remove_wal) engine->removeAllBackupWalFilesAfterClose();

        kv_backup_steps::print_wal_settings(engine);
        // Removed last, once nothing more is read from it.
        kv_backup_steps::remove_work_directory(engine, routine);
        return true;
    } catch (fs::filesystem_error const& e) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": boost::filesystem: " << e.what() << std::endl;
    } catch (pqxx::sql_error const& e) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": Database error: " << e.what() << " query: " << e.query()
                                      << std::endl;
    } catch (pqxx::broken_connection const& e) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": can't connect to the database: " << e.what() << std::endl;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": " << e.what() << std::endl;
    }
    return false;
}

bool KvBackupFull::collectWal(KvEnginePostgreSQL* engine, bool store_wal, bool since_prev_stop,
                              std::string const& routine) {
    std::vector<std::string>& wal_files = engine->getBackupWalFilesList();
    // Starts empty so confirm_wal_in_archive checks only this run's segments.
    wal_files.clear();
    // An incremental backup carries the WAL from the previous backup's stop,
    // so that every point between the two can be recovered to.
    if (since_prev_stop && collectWalSincePrevStop(engine)) {
        kv_backup_steps::add_wal_files(wal_files, engine->getUniversal()->common_get_some_specials());
        return true;
    }
    // Drops anything a failed attempt above may have left, before the list is filled afresh.
    wal_files.clear();
    if (store_wal) {
        if (kv_postgresql_common::get_wal_files_sequence(engine->getConf().archive_catalog,
                                                         engine->getStartWalFileName(), engine->getStopWalFileName(),
                                                         wal_files, false, false) != 0) {
            // A partial sequence is discarded so nothing incomplete is appended or confirmed.
            wal_files.clear();
            KvLogWrapper(KvLogLvl::Error) << routine << ": Unable to determine wal files sequence" << std::endl;
            return false;
        }
        kv_backup_steps::add_wal_files(wal_files, engine->getUniversal()->common_get_some_specials());
        return true;
    }
    // Without WAL the next archive-WAL backup must start before this one:
    // record the segment preceding the start as both start and stop.
    KvLogWrapper(KvLogLvl::Info) << "Skipping WAL files from " << engine->getStartWalFileName() << " to "
                                 << engine->getStopWalFileName() << std::endl;
    kv_postgresql_common::wal_name name = kv_postgresql_common::wal_name_from_string(engine->getStartWalFileName());
    // For example a start of 000000010000000000000005 makes both names 000000010000000000000004,
    // the segment before this backup began.
    --name;
    engine->getStartWalFileName() = name.to_string();
    engine->getStopWalFileName() = name.to_string();
    KvLogWrapper(KvLogLvl::Info) << "Start/Stop WAL files set to:" << name.to_string() << std::endl;
    return true;
}

bool KvBackupFull::collectWalSincePrevStop(KvEnginePostgreSQL* engine) {
    std::string prev_stop;
    // A reference without a readable stop silently falls back to the start-to-stop WAL.
    if (kv_postgresql_common::get_stop_wal_file(engine->getPgBackupFileFromRefSnapshot(), prev_stop) != 0)
        return false;
    // An unparsable name gives an empty optional, which the check below turns into false. A
    // previous stop on timeline 1 with a start on timeline 2, or a previous stop not before the
    // start, also gives false.
    std::optional<kv_postgresql_common::wal_name> const prev = kv_postgresql_common::parse_wal_name(prev_stop);
    std::optional<kv_postgresql_common::wal_name> const start =
        kv_postgresql_common::parse_wal_name(engine->getStartWalFileName());
    // Across a timeline switch (a restore was promoted meanwhile) the chain
    // of WAL starts anew with this backup.
    if (!prev || !start || prev->tli != start->tli || !(*prev < *start)) return false;
    // When the archive lacks part of that WAL, the warning is logged and the caller lists the
    // start-to-stop WAL instead; for delta that list is always stored.
    if (engine->collectWalSincePrevStop(prev_stop)) return true;
    KvLogWrapper(KvLogLvl::Warning) << "The WAL between the previous backup's stop (" << prev_stop
                                    << ") and this backup's start is not complete in the archive; only the WAL "
                                    << "from this backup's start is carried" << std::endl;
    return false;
}
