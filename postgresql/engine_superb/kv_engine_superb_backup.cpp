// The SuperB engine's backups: full from snapshots, incremental from the
// archived WAL, and the release.

#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <algorithm>
#include <boost/format.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>

#include "postgresql/core/kv_postgresql_universal.h"
#include "postgresql/engine_superb/kv_engine_superb.h"
#include "postgresql/engine_superb/kv_superb_paths.h"
#include "postgresql/toolkit/backup_label.h"
#include "postgresql/toolkit/file_ownership.h"
#include "postgresql/toolkit/no_follow.h"
#include "postgresql/toolkit/server_queries.h"
#include "postgresql/toolkit/tablespace_location.h"
#include "postgresql/toolkit/wal_archive.h"
#include "postgresql/toolkit/wal_name.h"
#include "postgresql/toolkit/wal_position.h"
#include "postgresql/toolkit/wal_wait.h"
#include "util/quoting.h"

using namespace kv_module_postgresql;
namespace fs = boost::filesystem;

namespace {

std::string without_leading_slash(std::string const& path) {
    // Archive names are relative: "/var/lib/pgsql/data" becomes "var/lib/pgsql/data". Only one
    // leading slash is removed.
    return !path.empty() && path.front() == '/' ? path.substr(1) : path;
}

// Leading "/" of `path` is `prefix` + "/": `path` lies inside `prefix`.
bool lies_inside(std::string const& path, std::string const& prefix) {
    // Because the compare includes the "/", "/mnt/data2" does not count as inside "/mnt/data", and
    // a path equal to the prefix is not inside it either.
    return path.compare(0, prefix.size() + 1, prefix + "/") == 0;
}

}  // namespace

std::string KvEngineSuperB::restrictionFilePath() const {
    KvModuleOptions const& o = universal_->common_get_options();
    // With tmp_operation_directory "/tmp/op" and archive_name "A1", the result is
    // "/tmp/op/A1.restriction.list". removeSnapshortsAndTmpFiles deletes this same path.
    return o.tmp_operation_directory + "/" + o.archive_name + ".restriction.list";
}

bool KvEngineSuperB::checkArchiveCatalogPermissions() {
    std::string const& directory = conf_.archive_catalog;
    KvLogWrapper(KvLogLvl::Debug) << __PRETTY_FUNCTION__ << "Check wal arvhive dir permissions (" << directory << ")"
                                  << std::endl;
    // Only the owner's uid is compared, through a stat that follows links; the mode bits are not
    // looked at.
    uid_t const admin_uid = kv_postgresql_common::get_user_uid_gid(conf_.postgresql_admin).first;
    struct stat st {};
    if (::stat(directory.c_str(), &st) != 0) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": can't get stat for the directory: " << directory
                                      << std::endl;
        return false;
    }
    if (st.st_uid == admin_uid) return true;
    KvLogWrapper(KvLogLvl::Error)
        << __PRETTY_FUNCTION__ << ":"
        << (boost::format(" wrong uid (%1%) of the directory \"%2%\". Postgres admin uid (%3%) is expected") %
            st.st_uid % directory % admin_uid)
               .str()
        << std::endl;
    return false;
}

bool KvEngineSuperB::prepare_resource_before_backup(bool const&) {
    KvLogWrapper(KvLogLvl::Debug) << __PRETTY_FUNCTION__ << "Prepare resource started" << std::endl;
    try {
        // The order of the checks matters: the server must not be restoring, the archive catalog
        // must belong to the admin, and data_directory_ must be set before the work paths are
        // built from the archive name.
        connectToDb(false);
        if (!kv_postgresql_common::db_is_ready_for_backup(db_connection_)) {
            KvLogWrapper(KvLogLvl::Error) << "The database is currently being restored! Make a backup later."
                                          << std::endl;
            return false;
        }
        if (!checkArchiveCatalogPermissions()) return false;
        if (!setupDataDirectory()) return false;

        KvModuleOptions& o = universal_->common_get_options();
        // The work directory "<tmp>/<archive>" holds the snapshot mounts and the backup_label and
        // tablespace_map copies. The file list "<tmp>/<archive>.kvfd.list" is what each
        // preparation fills. create_directories throws on failure, and that path is caught below.
        work_dir_ = o.tmp_operation_directory + "/" + o.archive_name;
        o.resource_list_file = o.tmp_operation_directory + "/" + o.archive_name + "." + "kvfd.list";
        fs::create_directories(work_dir_);
        backup_label_path_ = work_dir_ + "/backup_label";
        tablespace_map_path_ = work_dir_ + "/tablespace_map";

        bool prepared = false;
        // Any other backup type is only logged, so prepared stays false and the cleanup runs.
        switch (o.backup_type) {
            case KV_BACKUP_FULL:
                prepared = prepareToBaseBackup();
                break;
            case KV_BACKUP_INCREMENTAL:
                prepared = prepareToArchiveWalBackup();
                break;
            default:
                KvLogWrapper(KvLogLvl::Error) << "Wrong backup type: " << o.backup_type << std::endl;
        }
        // A failed preparation is not released by the framework: whatever
        // it made (snapshots, their mounts, the work directory) goes now.
        if (!prepared) removeSnapshortsAndTmpFiles();
        return prepared;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
    }
    // An exception from any step also removes whatever was already made.
    removeSnapshortsAndTmpFiles();
    return false;
}

// The steps run in this order: list and check the tablespaces, read the version, start backup
// mode, take the snapshots, stop backup mode, write the label files once the stop WAL is archived,
// then list the files, the WAL and the restriction list for the archiver.
bool KvEngineSuperB::prepareToBaseBackup() {
    KvLogWrapper(KvLogLvl::Info) << "Prepare to base backup started" << std::endl;
    try {
        std::set<std::string> tablespaces;
        if (!kv_postgresql_common::get_tablespaces(db_connection_, tablespaces)) {
            KvLogWrapper(KvLogLvl::Error) << "Unable to determine PostgreSQL tablespaces" << std::endl;
            return false;
        }
        // The locations come from links the server's owner controls: nothing
        // is mounted for, or read from, one that is not the owner's own.
        uid_t const admin_uid = kv_postgresql_common::get_user_uid_gid(conf_.postgresql_admin).first;
        // The locations are checked before backup mode starts, so a refused location leaves
        // nothing to undo.
        if (!kv_postgresql_common::check_tablespace_locations(tablespaces, admin_uid)) return false;
        if (!kv_include_postgresql::get_pg_version(db_connection_, version_, false)) return false;

        // Backup mode lasts only while the snapshots are made and mounted.
        if (pgStartBackup().empty()) return false;
        std::string data_view;
        if (!createPgDataDirSnapshot(data_view)) {
            // Backup mode is ended before returning. Any snapshots already made are removed by the
            // caller's cleanup.
            pgStopBackup();
            return false;
        }
        std::vector<std::string> tablespace_views;
        if (!createTablespacesSnapshots(tablespaces, tablespace_views)) {
            pgStopBackup();
            return false;
        }
        std::string const stop_result = pgStopBackup();
        if (stop_result.empty()) {
            KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": pgStopBackup result is empty!" << std::endl;
            // Unlike the failures above, this path does not call pgStopBackup again, because it
            // was the stop itself that returned nothing.
            return false;
        }
        KvLogWrapper(KvLogLvl::Debug) << "pgStopBackup result: " << stop_result << std::endl;
        if (!processStopBackupResult(stop_result)) return false;

        // The archive holds the cluster under its own paths.
        std::map<std::string, std::string> files;
        // The key is where the file is read from and the value is the name stored. With
        // data_directory_ "/srv/pg/data", the view below the work directory is stored as
        // "srv/pg/data", and the work directory's backup_label is stored as
        // "srv/pg/data/backup_label".
        files[data_view] = without_leading_slash(data_directory_);
        files[backup_label_path_] = without_leading_slash(data_directory_ + "/backup_label");
        files[tablespace_map_path_] = without_leading_slash(data_directory_ + "/tablespace_map");
        // A tablespace seen inside the data directory's view is already in
        // it.
        std::size_t i = 0;
        for (std::string const& t : tablespaces) {
            // Both this loop and createTablespacesSnapshots walk the same std::set in order, and
            // that call succeeded only after pushing one view per tablespace. So index i pairs
            // each tablespace with its own view.
            std::string const& view = tablespace_views[i++];
            if (!lies_inside(view, data_view)) files[view] = without_leading_slash(t);
        }
        if (!prepareBackupWalFilesInfo()) return false;
        // WAL files keep their own archive paths, minus the leading slash.
        for (std::string const& wal : wal_files_) files[wal] = without_leading_slash(wal);
        if (!universal_->add_to_kvfd_list_file(universal_->common_get_options().resource_list_file, files, false))
            return false;

        // The files a restored server must not find reach the archiver
        // with every backup, local restrictions or not.
        std::string const restriction = restrictionFilePath();
        // excluded_files_ was filled by createPgDataDirSnapshot and, for dattobd, by addCowFiles.
        if (!create_restriction_file(restriction, excluded_files_)) return false;
        universal_->common_set_archiver_restriction_list(restriction);
        return true;
    } catch (pqxx::broken_connection const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": can't connect to the database: " << e.what()
                                      << std::endl;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
    }
    return false;
}

void KvEngineSuperB::addCowFiles(std::string const& mount_path, std::string const& mountpoint) {
    std::string const name = "/.kelvara_dattobd_" + universal_->common_get_options().task_id;
    // The copy-on-write file sits at the root of the origin file system. With task_id T,
    // mountpoint "/" gives "/.kelvara_dattobd_T" and "/data" gives "/data/.kelvara_dattobd_T".
    std::string const cow_file = (mountpoint == "/" ? "" : mountpoint) + name;
    // One copy-on-write file per snapshot, however many paths it serves.
    if (std::find(cow_files_.begin(), cow_files_.end(), cow_file) != cow_files_.end()) return;
    // The snapshot's copy of that file is excluded from the archive. The origin path is kept so
    // that cleanup can delete the file.
    excluded_files_.push_back(mount_path + name);
    cow_files_.push_back(cow_file);
}

bool KvEngineSuperB::viewThroughSnapshot(std::string const& path, std::string& view, std::string& mountpoint,
                                         std::string* snapshot_mount) {
    // The device is found from the real path: through a link, the link's
    // own file system would be snapshotted.
    std::string real;
    if (!real_location(path, real)) return false;
    // A path on a device snapshotted before is read below that snapshot's
    // mount, which the service gives back.
    std::string mount_path = work_dir_ + real;
    std::string device;
    if (!universal_->common_create_OS_snapshot(real, device, true, mount_path, mountpoint)) return false;
    view = get_snapshot_tablespace_path(real, mountpoint, mount_path);
    if (snapshot_mount != nullptr) *snapshot_mount = mount_path;
    if (universal_->common_get_OS_snapshot_type() == "dattobd") addCowFiles(mount_path, mountpoint);
    return true;
}

bool KvEngineSuperB::createPgDataDirSnapshot(std::string& view) {
    // The data directory's mountpoint is kept in data_dir_mountpoint_, while each tablespace's
    // mountpoint is discarded.
    if (!viewThroughSnapshot(data_directory_, view, data_dir_mountpoint_)) return false;
    add_some_pg_files_to_excluded_files_list(view, excluded_files_);
    return true;
}

bool KvEngineSuperB::createTablespacesSnapshots(std::set<std::string> const& tablespaces,
                                                std::vector<std::string>& views) {
    for (std::string const& t : tablespaces) {
        std::string view, mountpoint, mount_path;
        if (!viewThroughSnapshot(t, view, mountpoint, &mount_path)) return false;
        views.push_back(view);
        // The location was checked before the snapshot was taken; what the
        // snapshot holds there must still be that directory.
        std::string problem;
        // The view is taken to start with the snapshot mount, and the rest is checked as a plain
        // directory below it. For example, mount "<work>/srv" and view "<work>/srv/ts1" give
        // "/ts1".
        if (!kv_postgresql_common::is_plain_directory_below(mount_path, view.substr(mount_path.size()), problem)) {
            KvLogWrapper(KvLogLvl::Error) << "Tablespace location \"" << kelvara::escape_line(t)
                                          << "\" can't be backed up: in its snapshot, " << problem << std::endl;
            return false;
        }
    }
    return true;
}

bool KvEngineSuperB::processStopBackupResult(std::string const& result) {
    std::string stop_lsn, label, map;
    // The stop result holds the stop LSN and the texts of backup_label and tablespace_map.
    if (!kv_postgresql_common::get_content_from_stop_backup_result(result, stop_lsn, label, map)) return false;
    if (!kv_postgresql_common::get_wal_file_name_by_lsn(db_connection_, version_, stop_lsn, stop_wal_file_))
        return false;
    // A non-zero result means the stop WAL file did not reach the archive within wal_wait_timeout.
    // The backup is refused then, because the archive would lack the WAL needed to make it
    // consistent.
    if (kv_postgresql_common::wait_until_file_archiving_finished(conf_.archive_catalog, stop_wal_file_,
                                                                 data_directory_, conf_.wal_wait_timeout,
                                                                 conf_.wal_check_period) != 0) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__
                                      << ": Last WAL file is absent in archive directory: " << stop_wal_file_
                                      << kv_postgresql_common::absent_wal_detail(conf_.archive_catalog) << std::endl;
        return false;
    }
    // These are the two files the archive stores under the data directory. The chown's outcome is
    // not checked.
    for (auto const& [path, content] : {std::pair{backup_label_path_, label}, std::pair{tablespace_map_path_, map}}) {
        if (!kv_postgresql_common::create_file_with_content(path, content)) return false;
        kv_postgresql_common::chown_file_with_postgres_admin_user_group(conf_.postgresql_admin, path);
    }
    return true;
}

bool KvEngineSuperB::prepareBackupWalFilesInfo() {
    std::string latest;
    if (kv_postgresql_common::wait_for_backup_history_file(conf_.archive_catalog, backup_label_path_,
                                                           data_directory_, conf_.wal_wait_timeout,
                                                           conf_.wal_check_period, latest) != 0) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": Unable to find backup file in "
                                      << conf_.archive_catalog << std::endl;
        return false;
    }
    // The archive directory belongs to the server's owner: what lies there
    // is read only as a regular file, never through a link.
    std::string const history = getPgBackupFileName();
    std::string problem;
    if (!kv_postgresql_common::copy_regular_file(latest, history, problem)) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": Unable to copy the backup file: " << problem
                                      << std::endl;
        return false;
    }
    KvLogWrapper(KvLogLvl::Debug) << "Latest backup file saved to: " << history << std::endl;
    // The history file's start and stop WAL bound the list below, replacing the stop file named
    // from the LSN.
    if (kv_postgresql_common::get_start_wal_file(history, start_wal_file_) != 0) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": Unable to find start wal file" << std::endl;
        return false;
    }
    if (kv_postgresql_common::get_stop_wal_file(history, stop_wal_file_) != 0) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": Unable to find stop wal file" << std::endl;
        return false;
    }
    wal_files_.clear();
    if (kv_postgresql_common::get_wal_files_sequence(conf_.archive_catalog, start_wal_file_, stop_wal_file_,
                                                     wal_files_, false, false) != 0) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": Unable to determine wal files sequence"
                                      << std::endl;
        return false;
    }
    return true;
}

bool KvEngineSuperB::forcePrepareToBaseBackup() {
    KvLogWrapper(KvLogLvl::Info) << "SET BACKUP TYPE TO FULL" << std::endl;
    std::cout << "SET BACKUP TYPE TO FULL" << std::endl;
    // The option itself is changed, so release_resource_after_backup records this run as a full
    // backup. The stdout line reports the switch.
    universal_->common_get_options().backup_type = KV_BACKUP_FULL;
    return prepareToBaseBackup();
}

bool KvEngineSuperB::prepareToArchiveWalBackup() {
    KvLogWrapper(KvLogLvl::Info) << "Start PostgreSQL incremental backup" << std::endl;
    try {
        if (!kv_include_postgresql::get_pg_version(db_connection_, version_, false)) return false;
        // On 9.x the functions carry the xlog names. The query forces a switch and gives the name
        // of the WAL file that the switch closes, which becomes this backup's stop file.
        std::string const query = version_.major == 9 ? "SELECT pg_xlogfile_name(pg_switch_xlog())"
                                                      : "SELECT pg_walfile_name(pg_switch_wal())";
        pqxx::result rows;
        executeSqlCommandSingleNontransaction(query, rows);
        if (rows.empty()) {
            KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": execute sql: " << query
                                          << " returns empty result" << std::endl;
            return false;
        }
        stop_wal_file_ = rows[0][0].c_str();
        // The previous backup's record lies in the reference snapshot directory, and its STOP WAL
        // file becomes this backup's start.
        std::string const previous = universal_->common_reference_snapshot_directory_path() + "/" +
                                     PG_BACKUP_FILE_NAME + ".backup";
        if (kv_postgresql_common::get_stop_wal_file(previous, start_wal_file_) != 0) {
            KvLogWrapper(KvLogLvl::Error) << "Unable to find start wal file" << std::endl;
            return false;
        }
        KvLogWrapper(KvLogLvl::Debug) << "start_wal_file_name: " << start_wal_file_ << std::endl;
        KvLogWrapper(KvLogLvl::Debug) << "stop_wal_file_name: " << stop_wal_file_ << std::endl;

        // When the timeline of the start file differs from that of the stop file, the run becomes
        // a full backup instead.
        if (kv_postgresql_common::get_timeline_id_of_wal_file(start_wal_file_) !=
            kv_postgresql_common::get_timeline_id_of_wal_file(stop_wal_file_))
            return forcePrepareToBaseBackup();

        std::map<std::string, std::string> files;
        wal_files_.clear();
        // Equal names mean no new WAL since the last backup. The archive may then hold only
        // timeline history files, and the catalog directory itself is listed.
        if (start_wal_file_ == stop_wal_file_) {
            KvLogWrapper(KvLogLvl::Warning) << "DB activity is very low, there are no new WAL files for backup."
                                            << std::endl;
            // Timeline history files are kept for good and do not count.
            if (!kv_postgresql_common::holds_only_timeline_history(conf_.archive_catalog)) {
                KvLogWrapper(KvLogLvl::Error)
                    << "There are no new WAL files for backup, but archive directory is not empty!!!" << std::endl;
                return false;
            }
            files[conf_.archive_catalog] = without_leading_slash(conf_.archive_catalog);
        } else {
            if (kv_postgresql_common::wait_until_file_archiving_finished(conf_.archive_catalog, stop_wal_file_,
                                                                         data_directory_, conf_.wal_wait_timeout,
                                                                         conf_.wal_check_period) != 0) {
                KvLogWrapper(KvLogLvl::Error) << "Last WAL file is absent in archive directory: " << stop_wal_file_
                                              << kv_postgresql_common::absent_wal_detail(conf_.archive_catalog)
                                              << std::endl;
                return false;
            }
            if (kv_postgresql_common::get_wal_files_sequence(conf_.archive_catalog, start_wal_file_, stop_wal_file_,
                                                             wal_files_, true, false) != 0) {
                KvLogWrapper(KvLogLvl::Error) << "Unable to determine wal files sequence" << std::endl;
                return false;
            }
            // The start file was already the previous backup's stop file, so it is dropped from
            // this sequence.
            kv_postgresql_common::remove_wal_file_from_sequence(conf_.archive_catalog + "/" + start_wal_file_,
                                                                wal_files_);
            for (std::string const& wal : wal_files_) files[wal] = without_leading_slash(wal);
        }
        return universal_->add_to_kvfd_list_file(universal_->common_get_options().resource_list_file, files, false);
    } catch (pqxx::broken_connection const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": can't connect to the database: " << e.what()
                                      << std::endl;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
    }
    return false;
}

bool KvEngineSuperB::release_resource_after_backup() {
    // Cleanup comes first and happens on every path, including interrupted and failed runs.
    removeSnapshortsAndTmpFiles();
    // An interrupted run returns true with nothing recorded and no WAL armed for removal.
    if (universal_->common_is_module_interrupted()) return true;
    // An archive that was not made is not recorded, and its WAL stays.
    if (!universal_->common_is_backup_successfull()) return true;
    int const type = universal_->common_get_options().backup_type;
    bool ok = false;
    if (type == KV_BACKUP_FULL) {
        ok = releaseAfterBaseBackup();
    } else if (type == KV_BACKUP_INCREMENTAL) {
        ok = releaseAfterArchiveWalBackup();
    } else {
        KvLogWrapper(KvLogLvl::Error) << "Wrong backup type: " << type << std::endl;
    }
    if (!ok) return false;

    try {
        // The settings printed here are the keys that after_restore_last_file and deployment read
        // back. pg_version comes from version_, which was read during preparation.
        connectToDb(true);
        std::string value;
        if (kv_include_postgresql::show_config_file(db_connection_, value))
            std::cout << "MODULE SETTING:" << "config_file" << ":" << kelvara::line_safe(value) << std::endl;
        else
            KvLogWrapper(KvLogLvl::Error) << "Can't show_config_file" << std::endl;
        if (kv_include_postgresql::show_data_directory(db_connection_, value))
            std::cout << "MODULE SETTING:" << "data_directory" << ":" << kelvara::line_safe(value) << std::endl;
        else
            KvLogWrapper(KvLogLvl::Error) << "Can't show_data_directory" << std::endl;
        std::cout << "MODULE SETTING:" << "pg_version" << ":" << version_.major << "." << version_.minor << std::endl;
        return true;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
    }
    return false;
}

bool KvEngineSuperB::writeHistoryAndSettings(std::string const& what, bool truncate, std::string const& text) {
    std::string const path = getPgBackupFileName();
    try {
        // A full backup appends to the copied history file, while an incremental one replaces it
        // with the record built by releaseAfterArchiveWalBackup.
        std::ofstream out(path, truncate ? std::ios::trunc : std::ios::app);
        if (!out.is_open()) {
            KvLogWrapper(KvLogLvl::Error) << "Can't create pg_backup_file file for " << what << ": " << path << ": "
                                          << std::strerror(errno) << std::endl;
            return false;
        }
        out << text;
        out.close();
        KvLogWrapper(KvLogLvl::Debug) << __PRETTY_FUNCTION__ << ": " << "New pg_backup_file file created: " << path
                                      << std::endl;
        std::cout << "MODULE SETTING:" << "start_wal_location" << ":" << start_wal_file_ << std::endl;
        std::cout << "MODULE SETTING:" << "stop_wal_location" << ":" << stop_wal_file_ << std::endl;
        // Removed once the backup is closed (after_backup_closed).
        remove_wal_after_close_ = conf_.auto_remove_wal;
        return true;
    } catch (fs::filesystem_error const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": boost::filesystem: " << e.what() << std::endl;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
    }
    return false;
}

bool KvEngineSuperB::releaseAfterBaseBackup() {
    return writeHistoryAndSettings("base Superb backup", false,
                                   std::string("ENGINE TYPE: ") + ENGINE_TYPE_SUPERB + "\n");
}

bool KvEngineSuperB::releaseAfterArchiveWalBackup() {
    std::string const text = "LABEL: " + universal_->common_get_options().archive_name + "\n" +
                             "START WAL LOCATION: 0 (file " + start_wal_file_ + ")\n" +
                             "STOP WAL LOCATION: 0 (file " + stop_wal_file_ + ")\n" + "ENGINE TYPE: " +
                             ENGINE_TYPE_SUPERB + "\n";
    return writeHistoryAndSettings("archive WAL Superb backup", true, text);
}

bool KvEngineSuperB::after_backup_closed() {
    // The flag is cleared, so a second call removes nothing.
    if (remove_wal_after_close_) removeAllBackupWalFilesList();
    remove_wal_after_close_ = false;
    return true;
}

void KvEngineSuperB::removeAllBackupWalFilesList() {
    KvLogWrapper(KvLogLvl::Info) << "Remove obsoleted WAL files:" << std::endl;
    for (std::string const& path : wal_files_) {
        // Timeline history files stay: a recovery across a switch needs them.
        if (fs::path(path).extension() == ".history") continue;
        KvLogWrapper(KvLogLvl::Info) << "Remove: " << path << std::endl;
        boost::system::error_code ec;
        // Each file is removed on its own; a failure is logged and the loop goes on.
        fs::remove(path, ec);
        if (ec) KvLogWrapper(KvLogLvl::Error) << "Can't delete " << path << ": " << ec.message() << std::endl;
    }
}

void KvEngineSuperB::removeSnapshortsAndTmpFiles() {
    // The restriction file comes first, then the copy-on-write files. A file that does not exist
    // is skipped without a log line.
    bool const released = universal_->common_remove_all_OS_snapshots();
    std::vector<std::string> files = cow_files_;
    files.insert(files.begin(), restrictionFilePath());
    for (std::string const& path : files) {
        boost::system::error_code ec;
        if (fs::remove(path, ec)) KvLogWrapper(KvLogLvl::Info) << path << " file was removed" << std::endl;
    }
    // The work directory holds the snapshots' mount points and the copies
    // of backup_label and tablespace_map.  It goes once nothing is mounted
    // below it any more; otherwise it stays for whoever unmounts by hand.
    if (released && !work_dir_.empty()) {
        boost::system::error_code ec;
        if (fs::remove_all(work_dir_, ec) > 0)
            KvLogWrapper(KvLogLvl::Info) << work_dir_ << " directory was removed" << std::endl;
        if (ec)
            KvLogWrapper(KvLogLvl::Warning) << "Can't remove " << work_dir_ << ": " << ec.message() << std::endl;
    }
}
