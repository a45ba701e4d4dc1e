/*
 * Builds the archive-WAL incremental backup and finishes it after the archiver. prepareToBackup
 * switches WAL to get this backup's stop segment and reads the previous backup's stop from the
 * reference snapshot as the start. It then lists the archived segments between the two for the
 * archiver, or hands over to forcePrepareToBaseBackup when the chain cannot be continued. The
 * engine holds the start and stop names and the WAL list. releaseAfterBackup reads that list again
 * to confirm the archive, write history and optionally remove the WAL, so it must run after
 * prepareToBackup on the same engine.
 */
#include "postgresql/engine_default/kv_backup_archive_wal.h"

#include <boost/filesystem.hpp>
#include <map>
#include <pqxx/pqxx>

#include "logging/kv_log.h"
#include "postgresql/core/kv_postgresql_constants.h"
#include "postgresql/core/kv_postgresql_universal.h"
#include "postgresql/engine_default/kv_backup_file_list.h"
#include "postgresql/engine_default/kv_backup_steps.h"
#include "postgresql/engine_default/kv_engine_postgresql.h"
#include "postgresql/toolkit/backup_label.h"
#include "postgresql/toolkit/backup_statements.h"
#include "postgresql/toolkit/server_queries.h"
#include "postgresql/toolkit/wal_archive.h"
#include "postgresql/toolkit/wal_name.h"
#include "postgresql/toolkit/wal_wait.h"

namespace fs = boost::filesystem;
using namespace kv_module_postgresql;

bool KvIncSubtypeArchiveWal::prepareToBackup(KvEnginePostgreSQL* engine) {
    std::string const routine = __PRETTY_FUNCTION__;
    std::string query;
    try {
        kv_pg_conf const& conf = engine->getConf();
        KvLogWrapper(KvLogLvl::Info) << "Start PostgreSQL incremental backup" << std::endl;
        query = "SHOW server_version";
        // The version must be known first: the WAL switch query below is chosen from its major
        // number.
        if (!kv_include_postgresql::get_pg_version(engine->connectToDb(false), engine->getPgVersion(), true))
            return false;

        // Close the current segment: it is the stop of this backup.
        query = kv_postgresql_common::pg_switch_wal_file_name(engine->getPgVersion().major);
        pqxx::result result;
        // A failed command, an empty result and a null first cell all end the backup; the first
        // column of the first row is the name of the segment just closed.
        if (engine->executeSqlCommandSingleNontransaction(query, result) == KV_DB_COMMAND_FAILED || result.empty() ||
            result[0][0].is_null()) {
            KvLogWrapper(KvLogLvl::Error) << routine << ": execute sql: " << query << " returns empty result"
                                          << std::endl;
            return false;
        }
        // stop is a reference into the engine, so the assignment keeps the name for
        // releaseAfterBackup and the history file.
        std::string& stop = engine->getStopWalFileName();
        stop = result[0][0].c_str();
        KvLogWrapper(KvLogLvl::Debug) << routine << ": stop_" << "wal_file_name: " << stop << std::endl;

        // The previous backup's stop segment starts this one.
        std::string& start = engine->getStartWalFileName();
        // A nonzero result is a failure; on success the start name is written straight into the
        // engine through the reference.
        if (kv_postgresql_common::get_stop_wal_file(engine->getPgBackupFileFromRefSnapshot(), start) != 0) {
            KvLogWrapper(KvLogLvl::Error) << "Unable to find start wal file" << std::endl;
            return false;
        }
        KvLogWrapper(KvLogLvl::Debug) << routine << ": start_wal_file_name: " << start
                                      << "; stop_wal_file_name: " << stop << std::endl;

        // Segments on different timelines cannot be chained, so the backup is redone as a full
        // one, and that call's result becomes this one's.
        if (!kv_postgresql_common::is_wal_files_timeline_equal(start, stop)) {
            KvLogWrapper(KvLogLvl::Warning) << "The previous backup ended on another timeline (" << start
                                            << ") than this one (" << stop << ")" << std::endl;
            return engine->forcePrepareToBaseBackup();
        }

        std::map<std::string, std::string> files;
        std::vector<std::string>& wal_files = engine->getBackupWalFilesList();
        // Cleared here so that a list left from an earlier use of the engine is neither archived
        // nor confirmed in release.
        wal_files.clear();
        // Equal names mean the switch produced no segment beyond the previous stop, so there is no
        // WAL to list.
        if (start == stop) {
            KvLogWrapper(KvLogLvl::Warning) << "DB activity is very low, there are no new WAL files for backup."
                                            << std::endl;
            // Timeline history files stay in the archive for good.
            if (!kv_postgresql_common::holds_only_timeline_history(conf.archive_catalog)) {
                KvLogWrapper(KvLogLvl::Error)
                    << "There are no new WAL files for backup, but archive directory is not empty!!!" << std::endl;
                return false;
            }
            // The whole archive directory becomes the single entry, e.g. "/srv/arch" is stored as
            // "srv/arch", so the backup is not empty and restore gets the history files.
            files.emplace(conf.archive_catalog, kv_backup_file_list::archive_name_of(conf.archive_catalog));
            return kv_backup_steps::write_list_file(engine, files);
        }

        // On an idle server the switch names a segment archived long ago; one
        // removed from the archive since (with the reference's last WAL)
        // never comes back: the chain is broken.
        if (kv_postgresql_common::is_wal_gone_from_archive(conf.archive_catalog, stop, engine->getDataDirectory())) {
            KvLogWrapper(KvLogLvl::Warning) << "Last WAL file is absent in archive directory: " << stop
                                            << "; it was archived and removed since" << std::endl;
            // Unlike the timeout below, a segment already removed cannot arrive later, so waiting
            // is useless and a full backup is taken instead.
            return engine->forcePrepareToBaseBackup();
        }
        // A nonzero result means the stop segment did not reach the archive within
        // wal_wait_timeout, checked every wal_check_period; this fails the backup rather than
        // falling back.
        if (kv_postgresql_common::wait_until_file_archiving_finished(conf.archive_catalog, stop,
                                                                     engine->getDataDirectory(), conf.wal_wait_timeout,
                                                                     conf.wal_check_period) != 0) {
            KvLogWrapper(KvLogLvl::Error) << "Last WAL file is absent in archive directory: " << stop
                                          << engine->absentWalDetail() << std::endl;
            return false;
        }
        // The segments after the previous backup's last one.
        if (kv_postgresql_common::get_wal_files_after(conf.archive_catalog, start, stop, wal_files) != 0) {
            KvLogWrapper(KvLogLvl::Warning) << "Unable to determine wal files sequence" << std::endl;
            // Without a complete sequence the increment would have a gap, so a full backup is
            // taken instead.
            return engine->forcePrepareToBaseBackup();
        }
        // Adds the listed segments to the archiver's map, next to the entries already there.
        kv_backup_steps::add_wal_files(wal_files, files);
        return kv_backup_steps::write_list_file(engine, files);
    } catch (fs::filesystem_error const& e) {
        // Each handler only logs and falls through to the false at the end; the specific types
        // come before std::exception, which they derive from, or they could never be chosen.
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

bool KvIncSubtypeArchiveWal::releaseAfterBackup(KvEnginePostgreSQL* engine) {
    std::string const routine = __PRETTY_FUNCTION__;
    try {
        KvLogWrapper(KvLogLvl::Info) << "Incremental mode release after: Archive Wal" << std::endl;
        // Stopped first, on every path, including the early return after a failed archive.
        engine->getPatroni().clusterMonitoringStop();
        // A failed archive holds none of the WAL: keep it all in the
        // archive directory and leave no history behind.
        if (!engine->getUniversal()->common_is_backup_successfull()) return true;
        // A segment that vanished before the archiver read it breaks the
        // chain: no history, and the WAL stays in the archive directory.
        if (!kv_backup_steps::confirm_wal_in_archive(engine, engine->getBackupWalFilesList())) return false;
        // Copied before the history is written, so a history file exists only with the chain's
        // tablespace map beside it.
        if (!kv_backup_steps::copy_ref_tablespace_map(engine, routine, false)) return false;
        // Written only after every segment is confirmed in the archive, so history never names an
        // increment whose WAL is incomplete.
        if (!kv_backup_steps::write_history(engine, inc_mode::archive_wal, routine)) return false;
        kv_backup_steps::print_wal_settings(engine);
        // Removal comes after the history, so no segment leaves the archive directory before the
        // backup that holds it is recorded.
        if (engine->getConf().auto_remove_wal) engine->removeAllBackupWalFilesAfterClose();
        // The work directory is removed last, once nothing more is read from it.
        kv_backup_steps::remove_work_directory(engine, routine);
        return true;
    } catch (fs::filesystem_error const& e) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": boost::filesystem: " << e.what() << std::endl;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": " << e.what() << std::endl;
    }
    return false;
}
