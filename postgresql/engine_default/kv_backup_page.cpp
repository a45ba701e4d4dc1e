/*
 * Carries out the PAGE incremental backup. prepareToBackup starts the server-side backup and
 * checks that the previous backup's start segment is on the same timeline. It then forces this
 * backup's start segment into the archive, has pg_waldump find the relations changed between the
 * two start segments and writes the archiver's list file. releaseAfterBackup stops the server-side
 * backup; only after a successful archiver run does it go on to write the label, append the WAL
 * and record the history. All state passes through the engine: the start LSN, the start segment
 * name and the previous start segment are set during prepare and read again in release, so both
 * calls must use the same engine.
 */
#include "postgresql/engine_default/kv_backup_page.h"

#include <boost/filesystem.hpp>
#include <filesystem>
#include <map>
#include <pqxx/pqxx>
#include <set>
#include <vector>

#include "logging/kv_log.h"
#include "postgresql/core/kv_postgresql_constants.h"
#include "postgresql/core/kv_postgresql_universal.h"
#include "postgresql/engine_default/kv_backup_file_list.h"
#include "postgresql/engine_default/kv_backup_steps.h"
#include "postgresql/engine_default/kv_engine_postgresql.h"
#include "postgresql/engine_default/kv_page_common.h"
#include "postgresql/engine_default/kv_waldump_analysis.h"
#include "postgresql/toolkit/server_queries.h"
#include "postgresql/toolkit/wal_archive.h"
#include "postgresql/toolkit/wal_name.h"
#include "postgresql/toolkit/wal_position.h"
#include "postgresql/toolkit/wal_wait.h"

namespace fs = boost::filesystem;
namespace page = kv_postgresql_common::page;
using namespace kv_module_postgresql;

namespace {

// Stops the server-side backup before a fallback; false (and the server's
// backup left to be stopped by hand) when the stop answers nothing.
bool stop_before_fallback(KvEnginePostgreSQL* engine, char const* message) {
    // An empty answer is the only failure this checks. Any non-empty stop result counts as a
    // completed stop, and its content is dropped because the fallback writes no label from it.
    if (!engine->pgStopBackup().empty()) return true;
    KvLogWrapper(KvLogLvl::Error) << message << std::endl;
    return false;
}

// Closes the current WAL segment, so that the start segment gets archived.
bool switch_wal(KvEnginePostgreSQL* engine, std::string const& routine) {
    // Only major version 9 gets the xlog-named function; every other major version gets
    // pg_switch_wal.
    std::string const query = engine->getPgVersion().major == 9 ? "SELECT pg_switch_xlog()" : "SELECT pg_switch_wal()";
    pqxx::result result;
    // A failed command and an empty result are handled the same way. The switch position the
    // server returns is never read; all that matters is that a row came back.
    if (engine->executeSqlCommandSingleNontransaction(query, result) == KV_DB_COMMAND_FAILED || result.empty()) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": execute sql: " << query << " returns empty result"
                                      << std::endl;
        return false;
    }
    return true;
}

// What the archiver copies: every file of the changed relations and the
// created databases, the pg_filenode.map and PG_VERSION files, the
// transaction-status directories and the cluster state beside them.
std::map<std::string, std::string> page_file_map(KvEnginePostgreSQL* engine,
                                                 std::set<std::string> const& changed) {
    std::string const& data_directory = engine->getDataDirectory();
    std::vector<std::string> filenode_maps;
    // Failing to list these files only produces a warning. The list goes on with whatever the
    // vector holds, so the backup is not failed for it.
    if (!page::get_pg_filenode_map_files(data_directory, filenode_maps))
        KvLogWrapper(KvLogLvl::Warning) << "Can't get pg_filenode.map files" << std::endl;
    std::vector<std::string> version_files;
    if (!page::get_pg_version_files(data_directory, version_files))
        KvLogWrapper(KvLogLvl::Warning) << "Can't get PG_VERSION files" << std::endl;

    std::map<std::string, std::string> files;
    // emplace leaves an existing key alone, so a path reached from two sources is listed once and
    // keeps its first archive name. The map also keeps the paths sorted.
    auto add = [&files](std::string const& path) { files.emplace(path, kv_backup_file_list::archive_name_of(path)); };
    // The changed set holds relation paths, and each is expanded to every file of that relation.
    for (std::string const& path : page::files_of_changed_paths(changed)) add(path);
    for (std::string const& path : filenode_maps) add(path);
    for (std::string const& path : version_files) {
        KvLogWrapper(KvLogLvl::Debug) << "PG_VERSION path: " << path << std::endl;
        add(path);
    }
    // The transaction-status directories come from the engine, not from the data-directory scans
    // above.
    for (std::string const& path : engine->getTransactionLogDirs()) add(path);
    for (std::string const& path : page::cluster_state_paths(data_directory)) add(path);
    return files;
}

}  // namespace

bool KvIncSubtypePage::prepareToBackup(KvEnginePostgreSQL* engine) {
    std::string const routine = __PRETTY_FUNCTION__;
    try {
        kv_pg_conf const& conf = engine->getConf();
        KvLogWrapper(KvLogLvl::Info) << "Start PostgreSQL incremental backup: PAGE mode" << std::endl;
        KvLogWrapper(KvLogLvl::Debug) << routine << " : " << "DB data catalog: " << engine->getDataDirectory()
                                      << std::endl;
        // One connection serves the version query, the lookup of the WAL segment name and the WAL
        // analysis.
        auto const connection = engine->connectToDb(false);
        // This fills engine->getPgVersion(), which the segment name lookup, switch_wal and the
        // analysis parameters all read, so it must run first.
        if (!kv_include_postgresql::get_pg_version(connection, engine->getPgVersion(), true)) return false;
        // pg_waldump is checked before anything starts on the server, so failing here leaves no
        // server-side backup to stop.
        if (!page::is_waldump_util_awailable(conf.pg_waldump)) return false;

        // Server-side backup start and its WAL segment.
        std::string const start_lsn = engine->pgStartBackup();
        // An empty LSN is how pgStartBackup reports failure.
        if (start_lsn.empty()) return false;
        // The start segment name is written through a reference into the engine.
        // releaseAfterBackup later reads it as the end of the WAL removal range.
        engine->getWalInfo().SetStartLsn(start_lsn);
        std::string& start = engine->getStartWalFileName();
        if (!kv_postgresql_common::get_wal_file_name_by_lsn(connection, engine->getPgVersion(), start_lsn, start))
            return false;

        // The analysis starts at the previous backup's start segment, on the
        // same timeline.
        if (!engine->readPrevStartWal()) return false;
        // The timeline is the first eight hex digits of a segment name. For example,
        // 000000010000000A00000003 and 000000020000000A00000007 differ there, so this branch is
        // taken.
        std::string const& prev_start = engine->getPrevStartWal();
        if (!kv_postgresql_common::is_wal_files_timeline_equal(prev_start, start)) {
            KvLogWrapper(KvLogLvl::Warning) << "The previous backup started on another timeline (" << prev_start
                                            << ") than this one (" << start << ")" << std::endl;
            // The server-side backup must be stopped before the fallback. If the stop fails, no
            // fallback is tried and the user is asked to stop it by hand.
            if (!stop_before_fallback(engine, "Stop backup command returned empty result.")) {
                KvLogWrapper(KvLogLvl::Error) << "Please try to run stop backup command manually (e.g. run "
                                                 "pg_backup_stop(...) command in PostgreSQL console)."
                                              << std::endl;
                return false;
            }
            // Whatever forcePrepareToBaseBackup returns becomes the result of this prepare.
            return engine->forcePrepareToBaseBackup();
        }
        KvLogWrapper(KvLogLvl::Debug) << routine << ": prev_start_wal: " << prev_start
                                      << "; start_wal_file_name: " << start << std::endl;

        // The start segment must be in the archive for pg_waldump.
        if (!switch_wal(engine, routine)) return false;
        // A nonzero return means the segment did not appear in archive_catalog within
        // wal_wait_timeout, checked every wal_check_period. pg_waldump reads only from the
        // archive, so the analysis cannot go on without it.
        if (kv_postgresql_common::wait_until_file_archiving_finished(conf.archive_catalog, start,
                                                                     engine->getDataDirectory(), conf.wal_wait_timeout,
                                                                     conf.wal_check_period) != 0) {
            KvLogWrapper(KvLogLvl::Error) << "Start WAL file is absent in archive directory: " << start << std::endl;
            return false;
        }

        // What changed from the previous start to this one.
        page::waldump_params const params{conf.pg_waldump, conf.archive_catalog, prev_start, start,
                                          engine->getPgVersion()};
        std::set<std::string> changed;
        // On success, changed holds the paths of relations and created databases found in the
        // decoded WAL.
        if (!page::get_changed_pages(connection, params, engine->getDataDirectory(), changed)) {
            // A failed analysis is not an error: after a successful stop, the backup becomes a
            // full one.
            if (!stop_before_fallback(engine,
                                      "Stop backup command returned empty result. Try to run stop backup command "
                                      "manually (e.g. run pg_backup_stop(...) command in PostgreSQL console)."))
                return false;
            KvLogWrapper(KvLogLvl::Warning) << "Some problems with getting changed pages. "
                                            << "A forced switch to a full backup will be performed." << std::endl;
            return engine->forcePrepareToBaseBackup();
        }

        // The list file must be written before the connection monitoring starts. A failed write
        // returns false with the server-side backup still started.
        if (!kv_backup_steps::write_list_file(engine, page_file_map(engine, changed))) return false;
        engine->connectionMonitoringStart();
        return true;
    } catch (fs::filesystem_error const& e) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": filesystem_error: " << e.what() << std::endl;
    } catch (std::filesystem::filesystem_error const& e) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": filesystem_error: " << e.what() << std::endl;
    } catch (pqxx::sql_error const& e) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": sql_error: " << e.what() << std::endl;
    } catch (pqxx::broken_connection const& e) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": can't connect to the database: " << e.what() << std::endl;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": " << e.what() << std::endl;
    }
    return false;
}

bool KvIncSubtypePage::releaseAfterBackup(KvEnginePostgreSQL* engine) {
    std::string const routine = __PRETTY_FUNCTION__;
    try {
        kv_pg_conf const& conf = engine->getConf();
        KvPostgresqlUniversal* const universal = engine->getUniversal();
        KvLogWrapper(KvLogLvl::Info) << "Incremental mode release after: PAGE backup" << std::endl;
        // Monitoring is stopped before pgStopBackup, so the stop's own connection activity is not
        // seen as a problem.
        engine->connectionMonitoringStop();
        engine->getPatroni().clusterMonitoringStop();

        // The non-empty stop result holds the label and tablespace map content that
        // write_label_and_map stores in the snapshot.
        std::string const stop_result = engine->pgStopBackup();
        if (stop_result.empty()) {
            KvLogWrapper(KvLogLvl::Error) << "Stop backup command returned empty result." << std::endl;
            return false;
        }
        // A failed archive is not usable: no history, no WAL removal.
        if (!universal->common_is_backup_successfull()) return true;

        // These steps run only when the archiver succeeded; after a failed archive the release
        // already returned true right after the stop.
        if (!kv_backup_steps::write_label_and_map(engine, stop_result)) {
            KvLogWrapper(KvLogLvl::Error) << routine
                                          << ": create_file_with_content with backup_label_file_path return false"
                                          << std::endl;
            return false;
        }
        // A copy that reports nothing copied is logged and the release goes on.
        kv_backup_steps::copy_ref_tablespace_map(engine, routine, false);

        // The WAL after the previous stop, appended to the finished archive;
        // nothing is recorded or removed unless every WAL file made it.
        if (!kv_backup_steps::append_wal_since_prev_stop(engine, routine)) return false;
        // The history file is written only after every WAL file since the previous stop has been
        // confirmed in the archive.
        if (!kv_backup_steps::write_history(engine, inc_mode::page, routine)) return false;

        if (conf.auto_remove_wal) {
            // Everything before this backup's start segment; that segment
            // starts the next analysis.
            std::vector<std::string>& wal_files = engine->getBackupWalFilesList();
            // The list is cleared before filling, so nothing left from earlier steps is removed
            // along with these files.
            wal_files.clear();
            // The sequence runs from the previous start segment to this start segment. If it
            // cannot be built, the list is cleared again so that nothing is removed, and the
            // release fails.
            if (kv_postgresql_common::get_wal_files_sequence(conf.archive_catalog, engine->getPrevStartWal(),
                                                             engine->getStartWalFileName(), wal_files, false,
                                                             false) != 0) {
                wal_files.clear();
                KvLogWrapper(KvLogLvl::Error) << routine << ": Unable to determine wal files sequence" << std::endl;
                return false;
            }
            // The start segment is taken out of the list by its path in the archive directory, so
            // it survives the removal. The next PAGE backup begins its analysis there.
            kv_postgresql_common::remove_wal_file_from_sequence(
                conf.archive_catalog + "/" + engine->getStartWalFileName(), wal_files);
            // The files are only marked here; they are deleted when the engine closes, not at this
            // point.
            engine->removeAllBackupWalFilesAfterClose();
        }
        // The "MODULE SETTING:" lines are printed only on the successful path.
        kv_backup_steps::print_wal_settings(engine);
        return true;
    } catch (fs::filesystem_error const& e) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": boost::filesystem: " << e.what() << std::endl;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": " << e.what() << std::endl;
    }
    return false;
}
