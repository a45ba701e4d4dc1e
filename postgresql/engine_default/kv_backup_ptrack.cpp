/*
 * Carries out the PTRACK incremental backup, which relies on the server's ptrack extension.
 * isSupported checks that the extension is installed, that its version is accepted and that
 * tracking is enabled. prepareToBackup starts the server-side backup and then runs a chain of
 * checks: the archived WAL from the previous backup's stop up to this start must have no gaps, the
 * extension's tracking must reach back to the previous backup's start, and the previous snapshot
 * must hold a relation-size list. If any of these checks fails, the code stops the server-side
 * backup and falls back to a full backup. A failed extension query fails the backup instead. Each
 * backup records a new relation-size list in its own snapshot, and the next PTRACK backup compares
 * against that list.
 */
#include "postgresql/engine_default/kv_backup_ptrack.h"

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <pqxx/pqxx>
#include <set>

#include "logging/kv_log.h"
#include "postgresql/core/kv_postgresql_constants.h"
#include "postgresql/core/kv_postgresql_universal.h"
#include "postgresql/engine_default/kv_backup_file_list.h"
#include "postgresql/engine_default/kv_backup_steps.h"
#include "postgresql/engine_default/kv_engine_postgresql.h"
#include "postgresql/engine_default/kv_page_common.h"
#include "postgresql/toolkit/backup_label.h"
#include "postgresql/toolkit/backup_statements.h"
#include "postgresql/toolkit/no_follow.h"
#include "postgresql/toolkit/server_queries.h"
#include "postgresql/toolkit/wal_archive.h"
#include "postgresql/toolkit/wal_position.h"
#include "postgresql/toolkit/wal_wait.h"

namespace fs = boost::filesystem;
namespace ptrack = kv_postgresql_common::ptrack;
using namespace kv_module_postgresql;

bool KvIncSubtypePtrack::isSupported(KvEnginePostgreSQL* engine) {
    // This connection is separate from the one prepareToBackup opens later.
    auto const connection = engine->connectToDb(false);
    int major = 0;
    int minor = 0;
    // This fills major and minor with the extension's version, looked up in ptrack_schema.
    if (!ptrack::is_ptrack_extension_installed(connection, major, minor, ptrack_schema)) {
        KvLogWrapper(KvLogLvl::Error) << "PTRACK extension is not installed" << std::endl;
        return false;
    }
    if (!ptrack::check_supporter_version(major, minor)) return false;
    // The extension can be installed yet still not be tracking; enabled checks that tracking is
    // actually on.
    if (!ptrack::enabled(connection)) {
        KvLogWrapper(KvLogLvl::Error) << "PTRACK is disabled. Set ptrack.map_size to real value" << std::endl;
        return false;
    }
    KvLogWrapper(KvLogLvl::Info) << "PTRACK mode is supported on this client!" << std::endl;
    return true;
}

bool KvIncSubtypePtrack::isWalFilesChainConsistent(KvEnginePostgreSQL* engine, std::string const& start_lsn) {
    std::string const routine = __PRETTY_FUNCTION__;
    kv_pg_conf const& conf = engine->getConf();
    std::string prev_stop_wal;
    // The previous backup's stop segment is read from the backup file in the reference snapshot.
    // Every false from this method makes prepareToBackup fall back to a full backup rather than
    // fail.
    if (kv_postgresql_common::get_stop_wal_file(engine->getPgBackupFileFromRefSnapshot(), prev_stop_wal) != 0) {
        KvLogWrapper(KvLogLvl::Warning) << routine << ": Unable to find prev stop wal file" << std::endl;
        return false;
    }
    std::string start_wal;
    // The start LSN is turned into its segment name, which becomes the end of the chain to check.
    if (!kv_postgresql_common::get_wal_file_name_by_lsn(engine->connectToDb(false), engine->getPgVersion(), start_lsn,
                                                        start_wal))
        return false;

    // Close the start segment so that the server archives it.
    std::string const query = kv_postgresql_common::pg_switch_wal_file_name(engine->getPgVersion().major);
    pqxx::result result;
    // A failed switch also returns false, so it too leads to the fallback rather than a hard
    // error.
    if (engine->executeSqlCommandSingleNontransaction(query, result) == KV_DB_COMMAND_FAILED || result.empty()) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": execute sql: " << query << " returns empty result" << std::endl;
        return false;
    }
    // Waiting makes sure the start segment is in the archive before the chain is walked up to it.
    if (kv_postgresql_common::wait_until_file_archiving_finished(conf.archive_catalog, start_wal,
                                                                 engine->getDataDirectory(), conf.wal_wait_timeout,
                                                                 conf.wal_check_period) != 0) {
        KvLogWrapper(KvLogLvl::Warning) << routine << ": Current start WAL file is absent in archive directory: "
                                        << start_wal << engine->absentWalDetail() << std::endl;
        return false;
    }
    // chain collects the archived segments from the previous stop to this start.
    // check_sequence_integrity then requires them to run contiguously between those two ends.
    std::vector<std::string> chain;
    // A gap is a reason to fall back, not an error: the skipped segments are
    // named as Warnings.
    if (kv_postgresql_common::get_wal_files_sequence(conf.archive_catalog, prev_stop_wal, start_wal, chain, true,
                                                     true) != 0 ||
        !kv_postgresql_common::check_sequence_integrity(chain, prev_stop_wal, start_wal)) {
        KvLogWrapper(KvLogLvl::Warning) << routine << ": Unable to determine wal files sequence" << std::endl;
        return false;
    }
    KvLogWrapper(KvLogLvl::Debug) << "WAL files chain is consistent!" << std::endl;
    return true;
}

bool KvIncSubtypePtrack::fallBackToFull(KvEnginePostgreSQL* engine, std::string const& routine) {
    // The server-side backup is stopped first. An empty stop answer aborts the fallback and fails
    // the backup, leaving the stop to be done by hand.
    if (engine->pgStopBackup().empty()) {
        KvLogWrapper(KvLogLvl::Error) << routine << "pg_stop_backup result is empty! Can't force prepare to base backup!"
                                      << std::endl;
        return false;
    }
    return engine->forcePrepareToBaseBackup();
}

// This always returns false, so an extension query failure fails the backup outright, unlike the
// checks that use fallBackToFull.
bool KvIncSubtypePtrack::failQuery(std::string const& function) {
    KvLogWrapper(KvLogLvl::Error) << "The query of the ptrack extension's " << function
                                  << " failed: no PTRACK backup can be taken without its answer" << std::endl;
    return false;
}

std::string KvIncSubtypePtrack::relationSizesPath(std::string const& snapshot_directory) {
    // The same name serves two purposes: it is read from the reference snapshot and written into
    // the current snapshot, which links each backup to the next.
    return snapshot_directory + "/" + kRelationSizesFile;
}

bool KvIncSubtypePtrack::readPreviousRelationSizes(KvEnginePostgreSQL* engine,
                                                   kv_postgresql_common::page::RelationSizes& sizes) {
    std::string const path = relationSizesPath(engine->getUniversal()->common_reference_snapshot_directory_path());
    boost::system::error_code ec;
    // symlink_status does not follow links, so a symlink at this path counts as absent. Any status
    // error is caught in ec and is also treated as absent, which leads to the fallback.
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) {
        KvLogWrapper(KvLogLvl::Warning) << "The previous backup holds no list of relation files; "
                                           "PTRACK continues only a chain that lists them"
                                        << std::endl;
        return false;
    }
    // An unreadable list also returns false, and the caller falls back to a full backup.
    return kv_postgresql_common::page::read_relation_sizes(path, sizes);
}

bool KvIncSubtypePtrack::recordRelationSizes(KvEnginePostgreSQL* engine,
                                             kv_postgresql_common::page::RelationSizes const& sizes) {
    // The list goes into the current snapshot, where the next PTRACK backup will read it as its
    // reference.
    return kv_postgresql_common::page::write_relation_sizes(
        relationSizesPath(engine->getUniversal()->common_snapshot_directory_path()), sizes);
}

bool KvIncSubtypePtrack::recordRelationSizes(KvEnginePostgreSQL* engine) {
    // This overload measures the data directory itself. It serves callers that have no size list
    // of their own, such as the full backup's prepare.
    return recordRelationSizes(engine, kv_postgresql_common::page::relation_file_sizes(engine->getDataDirectory()));
}

std::map<std::string, std::string> KvIncSubtypePtrack::filesToArchive(std::string const& data_directory,
                                                                      ptrack::PageMapSet const& changed,
                                                                      std::vector<std::string> const& xlog_dirs) {
    namespace page = kv_postgresql_common::page;
    // Every file of a changed relation: recovery from this backup's start
    // never rewrites a segment or fork the extension did not name.
    std::set<std::string> relation_files;
    for (auto const& [path, pagemap] : changed) {
        KvLogWrapper(KvLogLvl::Debug) << "Path: " << path << " Pagemap: " << pagemap << std::endl;
        // The extension reports relation paths relative to the data directory, so each one is made
        // absolute here.
        std::string full_path = data_directory + "/" + ptrack::relation_main_file(path);
        // For a tablespace, the part before "/PG_" is made canonical, so the pg_tblspc link
        // resolves to where the tablespace really lives. For example,
        // data/pg_tblspc/16385/PG_15_x/5/16384 becomes /mnt/ts/PG_15_x/5/16384 when the link
        // points to /mnt/ts. canonical throws if the link is missing, and prepareToBackup catches
        // that.
        if (full_path.find("/pg_tblspc/") != std::string::npos) {
            std::string::size_type const version_dir = full_path.find("/PG_");
            if (version_dir != std::string::npos)
                full_path = fs::canonical(full_path.substr(0, version_dir)).string() + full_path.substr(version_dir);
        }
        // All segments and forks of the relation are added, not just the changed pages; the set
        // drops duplicates when several entries map to the same relation.
        page::add_relation_files(full_path, relation_files);
    }
    std::map<std::string, std::string> files;
    auto add = [&files](std::string const& path) { files.emplace(path, kv_backup_file_list::archive_name_of(path)); };
    for (std::string const& path : relation_files) add(path);
    for (std::string const& path : xlog_dirs) {
        KvLogWrapper(KvLogLvl::Debug) << "Transaction path: " << path << std::endl;
        add(path);
    }
    // The cluster state files are always listed, even when no relation changed.
    for (std::string const& path : page::cluster_state_paths(data_directory)) add(path);
    std::vector<std::string> found;
    if (!page::get_pg_filenode_map_files(data_directory, found))
        KvLogWrapper(KvLogLvl::Warning) << "Can't get pg_filenode.map files" << std::endl;
    for (std::string const& path : found) {
        KvLogWrapper(KvLogLvl::Debug) << "Filenode path: " << path << std::endl;
        add(path);
    }
    // The vector is cleared between uses, so the PG_VERSION loop sees only PG_VERSION files.
    found.clear();
    if (!page::get_pg_version_files(data_directory, found))
        KvLogWrapper(KvLogLvl::Warning) << "Can't get PG_VERSION files" << std::endl;
    for (std::string const& path : found) {
        KvLogWrapper(KvLogLvl::Debug) << "PG_VERSION path: " << path << std::endl;
        add(path);
    }
    return files;
}

bool KvIncSubtypePtrack::prepareToBackup(KvEnginePostgreSQL* engine) {
    std::string const routine = __PRETTY_FUNCTION__;
    try {
        KvLogWrapper(KvLogLvl::Info) << "Start PostgreSQL incremental backup: PTRACK mode" << std::endl;
        // isSupported opens its own connection and logs its own reason; this extra error only
        // marks the mode as refused.
        if (!isSupported(engine)) {
            KvLogWrapper(KvLogLvl::Error) << "PTRACK mode is not supported on this client!" << std::endl;
            return false;
        }
        KvLogWrapper(KvLogLvl::Debug) << routine << " : " << "DB data catalog: " << engine->getDataDirectory()
                                      << std::endl;
        auto const connection = engine->connectToDb(false);
        // This fills the engine's version, which the segment name lookup and the switch query in
        // isWalFilesChainConsistent depend on.
        if (!kv_include_postgresql::get_pg_version(connection, engine->getPgVersion(), true)) return false;

        // Server-side backup start; the archived WAL since the previous
        // backup's stop must be complete for this backup to continue it.
        std::string const start_lsn = engine->pgStartBackup();
        // An empty LSN means the server-side backup did not start, so there is nothing to stop.
        if (start_lsn.empty()) return false;
        engine->getWalInfo().SetStartLsn(start_lsn);
        // A gap in the archived WAL since the previous stop cannot be filled by this backup, so
        // the backup becomes a full one.
        if (!isWalFilesChainConsistent(engine, start_lsn)) return fallBackToFull(engine, routine);

        // The extension's map must cover everything since the previous start.
        std::string tracking_start;
        // This is the LSN from which the extension's current map is valid. A failed query fails
        // the backup.
        if (!ptrack::get_last_ptrack_lsn(connection, ptrack_schema, tracking_start))
            return failQuery("ptrack_init_lsn()");
        KvLogWrapper(KvLogLvl::Debug) << "Last LSN of PTRACK control: " << tracking_start << std::endl;
        std::string prev_start;
        // The previous backup's start LSN is read from the reference snapshot's backup file. If it
        // is missing, the backup falls back to a full one.
        if (kv_postgresql_common::get_start_lsn(engine->getPgBackupFileFromRefSnapshot(), prev_start) != 0)
            return fallBackToFull(engine, routine);
        KvLogWrapper(KvLogLvl::Debug) << "Start LSN of previous backup: " << prev_start << std::endl;
        uint64_t const tracking = kv_postgresql_common::string_lsn_to_uint64_t(tracking_start);
        uint64_t const previous = kv_postgresql_common::string_lsn_to_uint64_t(prev_start);
        // If tracking began after the previous start, changes in between are not in the map. For
        // example, a tracking LSN of 0/5000000 is above a previous start of 0/3000028, so this
        // backup falls back to a full one.
        if (previous < tracking) {
            KvLogWrapper(KvLogLvl::Warning) << "LSN from ptrack_control " << tracking_start << " uint64_t: " << tracking
                                            << " is greater than Start LSN of previous backup " << prev_start
                                            << " uint64_t: " << previous << std::endl;
            return fallBackToFull(engine, routine);
        }

        // The files the extension never names: those created (empty ones
        // included) or cut since the previous backup listed the relation
        // files.
        kv_postgresql_common::page::RelationSizes previous_sizes;
        // Without the previous size list, files that were created or truncated could be missed, so
        // the backup falls back to a full one.
        if (!readPreviousRelationSizes(engine, previous_sizes)) return fallBackToFull(engine, routine);

        // The changed relation files; none at all is a valid answer.
        ptrack::PageMapSet changed;
        // The map holds every page changed since the previous backup's start LSN.
        if (!ptrack::get_ptrack_pagemapset(connection, ptrack_schema, prev_start, changed))
            return failQuery("ptrack_get_pagemapset()");
        kv_postgresql_common::page::RelationSizes const sizes =
            kv_postgresql_common::page::relation_file_sizes(engine->getDataDirectory());
        // Files whose size changed or that are new are added with an empty pagemap. filesToArchive
        // ignores the pagemap and takes every file of the relation, so these are copied in full.
        for (std::string const& path : kv_postgresql_common::page::resized_relation_files(previous_sizes, sizes))
            changed.emplace(path, "");
        // The new list is recorded before the archive list is written. If recording fails, the
        // backup fails, because the next PTRACK backup could not continue the chain without it.
        if (!recordRelationSizes(engine, sizes)) return false;
        std::map<std::string, std::string> const files =
            filesToArchive(engine->getDataDirectory(), changed, engine->getTransactionLogDirs());
        // The debug line names the list-file helper; the error itself is expected to be logged by
        // write_list_file.
        if (!kv_backup_steps::write_list_file(engine, files)) {
            KvLogWrapper(KvLogLvl::Debug) << "add_to_kvfd_list_file returned false" << std::endl;
            return false;
        }

        // Monitoring starts only once everything the archiver needs is in place.
        engine->connectionMonitoringStart();
        return true;
    } catch (fs::filesystem_error const& e) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": filesystem_error: " << e.what() << std::endl;
    } catch (pqxx::sql_error const& e) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": sql_error: " << e.what() << " query: " << e.query() << std::endl;
    } catch (pqxx::broken_connection const& e) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": can't connect to the database: " << e.what() << std::endl;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": " << e.what() << std::endl;
    }
    return false;
}

bool KvIncSubtypePtrack::writeHistory(KvEnginePostgreSQL* engine, std::string const& routine) {
    std::string source;
    // This waits, with the configured timeout and poll period, for the archived backup history
    // file that matches this backup's label, and returns its path in source.
    if (kv_postgresql_common::wait_for_backup_history_file(
            engine->getConf().archive_catalog, engine->getBackupLabelFilePath(), engine->getDataDirectory(),
            engine->getConf().wal_wait_timeout, engine->getConf().wal_check_period, source) != 0) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": Unable to find latest backup file for PostgreSQL" << std::endl;
        return false;
    }
    std::string const target = engine->getPgBackupFileName();
    // Read only as a regular file: the archive directory is the server owner's.
    std::string problem;
    // The copy overwrites or creates the history file in the snapshot. A failure is reported with
    // the helper's own error text.
    if (!kv_postgresql_common::copy_regular_file(source, target, problem)) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": Unable to copy backup_file " << source << " to " << target
                                      << " error: " << problem << std::endl;
        return false;
    }
    // The file is opened in append mode, so the server's history content stays in place and the
    // two mode lines follow it.
    std::ofstream out(target, std::ios::app);
    if (!out) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": can't open " << target << " : " << std::strerror(errno)
                                      << std::endl;
        return false;
    }
    out << "INC MODE: " << "ptrack" << "\n" << "ENGINE TYPE: " << ENGINE_TYPE_POSTGRESQL << "\n";
    out.close();
    // The stream is checked again after close, because a write or flush error only shows up then.
    if (!out) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": can't write " << target << " : " << std::strerror(errno)
                                      << std::endl;
        return false;
    }
    return true;
}

bool KvIncSubtypePtrack::releaseAfterBackup(KvEnginePostgreSQL* engine) {
    std::string const routine = __PRETTY_FUNCTION__;
    try {
        KvPostgresqlUniversal* const universal = engine->getUniversal();
        KvLogWrapper(KvLogLvl::Info) << "Incremental mode release after: PTRACK" << std::endl;
        engine->connectionMonitoringStop();
        engine->getPatroni().clusterMonitoringStop();

        std::string stop_result;
        // A failed or empty stop fails the release before any snapshot file is written.
        if (!kv_backup_steps::stop_server_backup(engine, stop_result, routine)) return false;
        if (universal->common_is_backup_successfull()) {
            if (!kv_backup_steps::write_label_and_map(engine, stop_result)) {
                KvLogWrapper(KvLogLvl::Error)
                    << routine << ": create_file_with_content with backup_label_file_path return false" << std::endl;
                return false;
            }
            // A copy that reports nothing copied is logged and the release goes on.
            kv_backup_steps::copy_ref_tablespace_map(engine, routine, false);

            // The WAL after the previous stop, appended to the finished
            // archive; nothing is recorded or removed unless all of it made it.
            if (!kv_backup_steps::append_wal_since_prev_stop(engine, routine)) return false;
            // The history uses this class's own writer, which stamps "INC MODE: ptrack".
            if (!writeHistory(engine, routine)) return false;
            // Unlike the PAGE release, no WAL sequence is built here; the removal uses whatever
            // the engine's backup WAL list holds when it closes.
            if (engine->getConf().auto_remove_wal) engine->removeAllBackupWalFilesAfterClose();
        }

        // The work directory is removed after both a successful and a failed archiver run, but not
        // when an earlier step has already returned false.
        kv_backup_steps::remove_work_directory(engine, routine);
        return true;
    } catch (fs::filesystem_error const& e) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": boost::filesystem: " << e.what() << std::endl;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": " << e.what() << std::endl;
    }
    return false;
}
