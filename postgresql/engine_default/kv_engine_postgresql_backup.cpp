// The default engine's backup steps: prepare and release, and the WAL
// steps its strategies share.

#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "logging/kv_log.h"
#include "postgresql/core/kv_postgresql_universal.h"
#include "postgresql/engine_default/kv_backup_archive_wal.h"
#include "postgresql/engine_default/kv_backup_delta.h"
#include "postgresql/engine_default/kv_backup_full.h"
#include "postgresql/engine_default/kv_backup_page.h"
#include "postgresql/engine_default/kv_backup_ptrack.h"
#include "postgresql/engine_default/kv_engine_postgresql.h"
#include "postgresql/engine_default/kv_inc_subtypes.h"
#include "postgresql/toolkit/backup_label.h"
#include "postgresql/toolkit/file_ownership.h"
#include "postgresql/toolkit/server_queries.h"
#include "postgresql/toolkit/tablespace_location.h"
#include "postgresql/toolkit/wal_archive.h"
#include "postgresql/toolkit/wal_position.h"
#include "postgresql/toolkit/wal_wait.h"
#include "util/quoting.h"

namespace fs = boost::filesystem;
using namespace kv_module_postgresql;

// The steps run in an order that matters: the Patroni permission first, then the paths, then the
// connection that the primary check and the tablespace query use, and only then the subtype, since
// prepareStrategy reads the conf_.incremental_subtype set there. Any exception ends in false, and
// the bool argument is unused.
bool KvEnginePostgreSQL::prepare_resource_before_backup(bool const&) {
    try {
        // A Patroni member that does not permit a backup refuses it before anything is created; a
        // server outside Patroni skips the permission check.
        if (patroni_.isPatroniMember(false) && !patroni_.isBackupPermitted()) return false;

        // Paths of this run.
        KvModuleOptions& options = universal_->common_get_options();
        std::string const snapshot_directory = universal_->common_snapshot_directory_path();
        // For example, tmp_operation_directory "/tmp/op" and archive_name "a1" give "/tmp/op/a1"
        // here and "/tmp/op/a1.kvfd.list" as the resource list file below.
        archive_dir_path_ = options.tmp_operation_directory + "/" + options.archive_name;
        // The label and map paths point into this run's snapshot directory, while ref_backup_file_
        // points into the reference snapshot, which is read later for the previous start and stop
        // WAL.
        backup_label_path_ = snapshot_directory + "/backup_label";
        tablespace_map_path_ = snapshot_directory + "/tablespace_map";
        ref_backup_file_ =
            universal_->common_reference_snapshot_directory_path() + "/" + PG_BACKUP_FILE_NAME + ".backup";
        options.resource_list_file = archive_dir_path_ + "." + "kvfd.list";
        KvLogWrapper(KvLogLvl::Debug) << __PRETTY_FUNCTION__ << "Prepare start" << std::endl;

        // The server must be a primary.
        connectToDb(false);
        if (!kv_postgresql_common::db_is_ready_for_backup(db_connection_)) {
            KvLogWrapper(KvLogLvl::Error) << "The database is currently being restored! Make a backup later."
                                          << std::endl;
            return false;
        }
        // Creates the archive directory and any missing parents; an existing one is not an error.
        fs::create_directories(archive_dir_path_);
        if (!checkArchiveCatalogPermissions()) return false;
        if (!checkTablespaceLocations()) return false;
        setupDataDirectory();
        // Clears the WAL positions of any earlier run on this object before a strategy records new
        // ones.
        wal_info_.Reset();

        if (!KvIncSubtypes::setCurrentIncrementalSubtype(this)) return false;
        return prepareStrategy();
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
    }
    return false;
}

// Picks the strategy object and lets it prepare; whatever is left in backup_strategy_ is what
// release_resource_after_backup later releases. Any type other than full or incremental fails
// without making a strategy.
bool KvEnginePostgreSQL::prepareStrategy() {
    KvModuleOptions& options = universal_->common_get_options();
    if (options.backup_type == KV_BACKUP_FULL) {
        KvLogWrapper(KvLogLvl::Info) << "Prepare to : Full" << std::endl;
        backup_strategy_ = std::make_shared<KvBackupFull>();
        return backup_strategy_->prepareToBackup(this);
    }
    if (options.backup_type != KV_BACKUP_INCREMENTAL) {
        KvLogWrapper(KvLogLvl::Error) << "Wrong backup type: " << options.backup_type << std::endl;
        return false;
    }
    // An incremental backup continues the reference chain only with the
    // same subtype and the same tablespaces.
    if (!KvIncSubtypes::compareIncrementalSubtypeCurrentAndPrevious(this)) return forcePrepareToBaseBackup();
    // Both fallbacks turn the run into a full backup rather than failing it.
    if (!kv_postgresql_common::check_tablespaces(db_connection_,
                                                 universal_->common_reference_snapshot_directory_path()))
        return forcePrepareToBaseBackup();
    // The archiver stores only the blocks that the reference's meta file
    // does not hold (-S) for the subtypes that archive data files.
    universal_->common_set_special_incremental_way(
        !KvIncSubtypes::comparesWithReference(conf_.incremental_subtype));
    // Only archive_wal sets the special way above, since comparesWithReference is false for it;
    // delta, page and ptrack clear it. A subtype outside these four cases fails without any
    // strategy being made.
    switch (conf_.incremental_subtype) {
        case inc_mode::archive_wal:
            backup_strategy_ = std::make_shared<KvIncSubtypeArchiveWal>();
            KvLogWrapper(KvLogLvl::Info) << "Incremental mode prepare to : Archive WAL" << std::endl;
            break;
        case inc_mode::delta:
            KvLogWrapper(KvLogLvl::Info) << "Incremental mode prepare to : DELTA backup" << std::endl;
            backup_strategy_ = std::make_shared<KvIncSubtypeDelta>();
            break;
        case inc_mode::page:
            backup_strategy_ = std::make_shared<KvIncSubtypePage>();
            KvLogWrapper(KvLogLvl::Info) << "Incremental mode prepare to : PAGE backup" << std::endl;
            break;
        case inc_mode::ptrack:
            KvLogWrapper(KvLogLvl::Info) << "Incremental mode prepare to : PTRACK" << std::endl;
            backup_strategy_ = std::make_shared<KvIncSubtypePtrack>();
            break;
        default:
            KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": wrong subtype" << std::endl;
            return false;
    }
    return backup_strategy_->prepareToBackup(this);
}

// Switches to a full backup in the shared options too, so every later step sees KV_BACKUP_FULL,
// and prints the notice on standard output as well as to the log.
bool KvEnginePostgreSQL::forcePrepareToBaseBackup() {
    KvLogWrapper(KvLogLvl::Info) << "SET BACKUP TYPE TO FULL" << std::endl;
    std::cout << "SET BACKUP TYPE TO FULL" << std::endl;
    universal_->common_get_options().backup_type = KV_BACKUP_FULL;
    backup_strategy_ = std::make_shared<KvBackupFull>();
    return backup_strategy_->prepareToBackup(this);
}

bool KvEnginePostgreSQL::checkTablespaceLocations() {
    // The locations come from links the server's owner controls: root reads
    // none that is not the owner's own directory.
    std::set<std::string> tablespaces;
    if (!kv_postgresql_common::get_tablespaces(db_connection_, tablespaces)) {
        KvLogWrapper(KvLogLvl::Error) << "Unable to determine PostgreSQL tablespaces" << std::endl;
        return false;
    }
    // Only the uid of the configured admin user is used; the gid is dropped.
    uid_t const admin_uid = kv_postgresql_common::get_user_uid_gid(conf_.postgresql_admin).first;
    return kv_postgresql_common::check_tablespace_locations(tablespaces, admin_uid);
}

// Passes only when the archive catalog is owned by the PostgreSQL admin user. A stat failure, such
// as a missing directory, fails with errno's text, and since stat follows a link, the owner
// checked is that of the link's target.
bool KvEnginePostgreSQL::checkArchiveCatalogPermissions() {
    KvLogWrapper(KvLogLvl::Debug) << __PRETTY_FUNCTION__ << "Check work dir permissions (\"" << archive_dir_path_
                                  << "\")" << std::endl;
    uid_t const uid = kv_postgresql_common::get_user_uid_gid(conf_.postgresql_admin).first;
    struct stat st {};
    if (::stat(conf_.archive_catalog.c_str(), &st) != 0) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": can't get stat for the directory '"
                                      << conf_.archive_catalog << "'" << "; error: " << std::strerror(errno)
                                      << std::endl;
        return false;
    }
    if (st.st_uid == uid) return true;
    KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ":" << " wrong uid (" << st.st_uid
                                  << ") of the directory \"" << conf_.archive_catalog
                                  << "\". Postgres admin uid (" << uid << ") is expected" << std::endl;
    return false;
}

// Reads the start WAL name from this run's backup_label, where a nonzero return means failure,
// then takes the stop WAL and waits for its archiving.
bool KvEnginePostgreSQL::getStartStopWal() {
    if (kv_postgresql_common::get_start_wal_file(backup_label_path_, start_wal_file_name_) != 0) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": Unable to find start wal file" << std::endl;
        return false;
    }
    return getStopWalAndWait(__PRETTY_FUNCTION__);
}

// routine is the caller's name and only prefixes the log messages. Three steps run in order: the
// stop WAL name derived from the stop LSN, the wait until that file is in the archive catalog, and
// the wait for the backup history file. Both waits are given wal_wait_timeout and
// wal_check_period, and any failing step returns false.
bool KvEnginePostgreSQL::getStopWalAndWait(std::string const& routine) {
    if (!kv_postgresql_common::get_stop_wal_file_from_server(stop_wal_file_name_, wal_info_.GetStopLsn(), version_,
                                                             conf_.host, conf_.port,
                                                             conf_.getConnectionString())) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": Unable to get stop wal file name from server" << std::endl;
        return false;
    }
    if (kv_postgresql_common::wait_until_file_archiving_finished(conf_.archive_catalog, stop_wal_file_name_,
                                                                 data_directory_, conf_.wal_wait_timeout,
                                                                 conf_.wal_check_period) != 0) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": Last WAL file is absent in archive directory: "
                                      << stop_wal_file_name_
                                      << absentWalDetail() << std::endl;
        return false;
    }
    // The stop does not wait for the archiving either: the backup's history
    // file, which tells a restore where and when the backup ended, is waited
    // for too, so that it is among the WAL files listed next.
    std::string history;
    if (kv_postgresql_common::wait_for_backup_history_file(conf_.archive_catalog, backup_label_path_,
                                                           data_directory_, conf_.wal_wait_timeout,
                                                           conf_.wal_check_period, history) != 0) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": The backup history file is absent in archive directory"
                                      << absentWalDetail() << std::endl;
        return false;
    }
    return true;
}

// Builds the text appended to an absent-WAL error: the catalog detail, plus the server's last
// archiving failure when a connection exists and the failure text is not empty.
std::string KvEnginePostgreSQL::absentWalDetail() {
    std::string detail = kv_postgresql_common::absent_wal_detail(conf_.archive_catalog);
    std::string failure;
    if (db_connection_ && kv_postgresql_common::last_archiving_failed(db_connection_, failure) && !failure.empty())
        detail += "; pg_stat_archiver: the last archiving attempt failed: " + failure;
    return detail;
}

// The reference backup's stop WAL is the lower bound and this run's stop WAL, once archived, the
// upper bound of the WAL collected.
bool KvEnginePostgreSQL::getWalFromPrevStopToCurrentStop() {
    std::string prev_stop_wal;
    if (kv_postgresql_common::get_stop_wal_file(ref_backup_file_, prev_stop_wal) != 0) {
        KvLogWrapper(KvLogLvl::Error) << "Unable to find start wal file" << std::endl;
        return false;
    }
    if (!getStopWalAndWait(__PRETTY_FUNCTION__)) return false;
    return collectWalSincePrevStop(prev_stop_wal);
}

// Fills backup_wal_files_list_ with what get_wal_files_after returns for the catalog between the
// two names; a nonzero return fails.
bool KvEnginePostgreSQL::collectWalSincePrevStop(std::string const& prev_stop_wal) {
    if (kv_postgresql_common::get_wal_files_after(conf_.archive_catalog, prev_stop_wal, stop_wal_file_name_,
                                                  backup_wal_files_list_) != 0) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": Unable to determine wal files sequence"
                                      << std::endl;
        return false;
    }
    return true;
}

// On failure prev_start_wal_ is emptied, so no value from an earlier read survives.
bool KvEnginePostgreSQL::readPrevStartWal() {
    if (kv_postgresql_common::get_start_wal_file(ref_backup_file_, prev_start_wal_) != 0) {
        prev_start_wal_.clear();
        KvLogWrapper(KvLogLvl::Error) << "Unable to find start wal file" << std::endl;
        return false;
    }
    return true;
}

// Deletion errors are logged and the loop goes on, since the error_code overload of remove reports
// instead of throwing.
void KvEnginePostgreSQL::removeWalFiles(std::vector<std::string> const& list) {
    for (std::string const& path : list) {
        // Timeline history files stay: recovery to a later timeline needs them.
        if (fs::path(path).extension() == ".history") continue;
        KvLogWrapper(KvLogLvl::Info) << "Remove: " << kelvara::escape_line(path) << std::endl;
        boost::system::error_code ec;
        fs::remove(path, ec);
        if (ec)
            KvLogWrapper(KvLogLvl::Error) << "Can't delete " << kelvara::escape_line(path) << ": " << ec.message() << std::endl;
    }
}

// Deletion is deferred: the list moves to wal_to_remove_ and its files are removed only in
// after_backup_closed, once the backup is closed.
void KvEnginePostgreSQL::removeAllBackupWalFilesAfterClose() {
    wal_to_remove_ = backup_wal_files_list_;
    backup_wal_files_list_.clear();
}

// Always returns true, so a cleanup problem never fails a finished backup. The empty check also
// keeps front() below from being called on an empty vector.
bool KvEnginePostgreSQL::after_backup_closed() {
    try {
        if (wal_to_remove_.empty()) return true;
        KvLogWrapper(KvLogLvl::Info) << "Remove obsoleted WAL files:" << std::endl;
        removeWalFiles(wal_to_remove_);
        KvLogWrapper(KvLogLvl::Info) << "Remove obsoleted unused WAL files:" << std::endl;
        // The second pass removes the catalog's files that come before the first scheduled one,
        // wal_to_remove_.front().
        removeWalFiles(
            kv_postgresql_common::get_wal_files_before_current(conf_.archive_catalog, wal_to_remove_.front()));
        // Cleared only after both passes; if either throws, the list stays.
        wal_to_remove_.clear();
    } catch (std::exception const& e) {
        // The backup exists; WAL left behind is removed by a later one.
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
    }
    return true;
}

// An interrupted module returns true without releasing anything. Otherwise the strategy is
// released first, and only a successful backup goes on to print settings as MODULE
// SETTING:name:value lines on standard output.
bool KvEnginePostgreSQL::release_resource_after_backup() {
    if (universal_ != nullptr && universal_->common_is_module_interrupted()) return true;
    try {
        if (!backup_strategy_) {
            KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": no backup was prepared" << std::endl;
            return false;
        }
        if (!backup_strategy_->releaseAfterBackup(this)) return false;
        // A failed archive is released too (the server's backup is stopped),
        // but records nothing for the client daemon to keep.
        if (universal_ != nullptr && !universal_->common_is_backup_successfull()) return true;

        // Settings of the cluster, kept with the backup for its restore.
        if (!kv_include_postgresql::show_config_file(connectToDb(false), pg_conf_file_))
            KvLogWrapper(KvLogLvl::Error) << "Can't show_config_file" << std::endl;
        else
            std::cout << "MODULE SETTING:" << "config_file" << ":" << kelvara::line_safe(pg_conf_file_) << std::endl;
        // Each setting is printed only when it could be read: the config file above, the data
        // directory when setupDataDirectory succeeds, and the version in every case. A setting
        // that cannot be read does not fail the release.
        if (setupDataDirectory())
            std::cout << "MODULE SETTING:" << "data_directory" << ":" << kelvara::line_safe(data_directory_) << std::endl;
        std::cout << "MODULE SETTING:" << "pg_version" << ":" << version_.major << "." << version_.minor << std::endl;
        return true;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
    }
    return false;
}
