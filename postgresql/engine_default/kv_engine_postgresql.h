// The default engine: physical backups taken between a non-exclusive start
// and stop of a backup on the server, with the WAL the server archives.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "postgresql/core/kv_engine_base.h"
#include "postgresql/toolkit/recovery_target.h"
#include "postgresql/toolkit/wal_info.h"

class KvBackupInterface;

class KvEnginePostgreSQL : public KvEngineBase {
public:
    explicit KvEnginePostgreSQL(std::string const& engine_type);
    // Stops the connection monitoring and the Patroni cluster monitoring
    // if they run.
    ~KvEnginePostgreSQL() override;

    void usage_custom() override;
    // 0 when the host can be backed up: the server answers (a server that is
    // starting or unreachable is tried 60 times one second apart, a refused
    // login not again), archive_catalog is configured, archiving is set up
    // with a command, the version is supported (9.6, 10-16), restore_command
    // is set (12+), the data directory and the tablespaces are readable.  2
    // otherwise, with an Error.  A last archiving attempt that failed after
    // the last success is a Warning.
    int check_client(bool const& verbose) override;
    bool resourceListable() override;
    bool resource_exists() override;
    bool deployment(bool const& replica) override;
    bool prepare_resource_before_backup(bool const& replica) override;
    bool release_resource_after_backup() override;
    bool before_restore() override;
    bool after_restore() override;
    bool after_restore_last_file() override;
    void load_custom_module_parameters() override;
    bool isPgConfValid() override;

    // ---- steps shared by the backup strategies ------------------------------
    // Announces "SET BACKUP TYPE TO FULL" (log and standard output), makes
    // the run a full backup and returns the full strategy's prepare.
    bool forcePrepareToBaseBackup();
    // True when archive_catalog is owned by the postgresql_admin account
    // (the server writes into it); false with an Error otherwise.
    bool checkArchiveCatalogPermissions();
    // True when every tablespace location passes check_tablespace_locations
    // for the postgresql_admin account; false with an Error per refused one.
    bool checkTablespaceLocations();
    // Start WAL from the backup label written at stop, stop WAL from the
    // primary, then waits until the stop WAL is archived.  False (Error)
    // when any of them fails; the names are stored in the engine.
    bool getStartStopWal();
    // The WAL since the previous backup (page and PTRACK strategies): the
    // previous stop WAL from the reference history file, this backup's stop
    // WAL from the primary (stop LSN of getWalInfo()) and its archiving
    // awaited, then collectWalSincePrevStop.  False (Error) when a step
    // fails; the stop WAL name is stored in the engine.
    bool getWalFromPrevStopToCurrentStop();
    // getBackupWalFilesList() := the archived WAL after `prev_stop_wal` up to
    // getStopWalFileName(), chain checked (get_wal_files_after).  False
    // (Error "... Unable to determine wal files sequence", list empty) when
    // the chain cannot be built.  Needs no server.
    bool collectWalSincePrevStop(std::string const& prev_stop_wal);
    // getPrevStartWal() := the start WAL of the previous backup, read from
    // the reference snapshot's history file.  False (Error "Unable to find
    // start wal file", value cleared) when it cannot be read.
    bool readPrevStartWal();
    // Marks this backup's WAL files (getBackupWalFilesList) and every older
    // segment for removal from archive_catalog once the backup is closed
    // (after_backup_closed), then clears the list.  Until then the archive
    // directory keeps them all: a run that fails or is killed before its
    // snapshot file exists removes no WAL.
    void removeAllBackupWalFilesAfterClose();
    // The removal marked above, if any.  Timeline history files are never
    // deleted: recovery across a timeline switch needs them.  Errors are
    // logged and skipped.
    bool after_backup_closed() override;
    // Deletes each path (timeline history files excepted); errors logged.
    void removeWalFiles(std::vector<std::string> const& list);

    // Connection monitoring while the archiver runs: a "SELECT 1" on the
    // engine's connection every three seconds; a failure (or a reconnect,
    // which loses the server-side backup) ends the run with SIGTERM.
    // Start does nothing unless conf_.connection_monitoring is set or when
    // the thread runs; Stop joins the thread.  Called from the main thread.
    void connectionMonitoringStart();
    void connectionMonitoringStop();
    bool isConnectionMonitoringRunning() const { return monitoring_thread_.joinable(); }

    // ---- state of the running backup, for the strategies ------------------
    std::string const& getPrevStartWal() const { return prev_start_wal_; }
    std::string& getStartWalFileName() { return start_wal_file_name_; }
    std::string& getStopWalFileName() { return stop_wal_file_name_; }
    std::string const& getTablespaceMapFilePath() const { return tablespace_map_path_; }
    std::string& getTablespaceMapContent() { return tablespace_map_content_; }
    std::string const& getBackupLabelFilePath() const { return backup_label_path_; }
    std::string& getBackupLabelContent() { return backup_label_content_; }
    std::string const& getArchiveDirPath() const { return archive_dir_path_; }
    kv_module_postgresql::WalInfo& getWalInfo() { return wal_info_; }
    std::vector<std::string>& getBackupWalFilesList() { return backup_wal_files_list_; }
    std::string getPgBackupFileName() const { return get_pg_backup_file_name(); }
    std::vector<std::string> getTransactionLogDirs() const {
        return {data_directory_ + "/pg_xact", data_directory_ + "/pg_multixact"};
    }
    std::shared_ptr<KvBackupInterface> const& getBackupStrategy() const { return backup_strategy_; }

    // What follows "Last WAL file is absent in archive directory: <name>":
    // archive_catalog and the likely cause, and the server's last archiving
    // failure when pg_stat_archiver shows one after its last success.
    std::string absentWalDetail();

private:
    // Stop WAL name from the primary, then the wait until it is archived;
    // messages name `routine`.
    bool getStopWalAndWait(std::string const& routine);
    // Thread body of the connection monitoring.
    void connectionMonitoring();
    // Chooses the strategy for the run's backup type and subtype and runs
    // its prepare.
    bool prepareStrategy();

    // Connects with the attempts of the readiness check; false after the last.

    std::string prev_start_wal_;
    std::string start_wal_file_name_;
    std::string stop_wal_file_name_;
    std::string tablespace_map_path_;
    std::string tablespace_map_content_;
    std::string backup_label_path_;
    std::string backup_label_content_;
    std::string archive_dir_path_;
    std::vector<std::string> backup_wal_files_list_;
    // The WAL marked for removal after the close (see above).
    std::vector<std::string> wal_to_remove_;
    std::shared_ptr<std::promise<void>> monitoring_stop_ = std::make_shared<std::promise<void>>();
    std::thread monitoring_thread_;
    kv_module_postgresql::WalInfo wal_info_;
    std::shared_ptr<KvBackupInterface> backup_strategy_;
    // A restore's point in time (module parameters, read before the archive
    // is unpacked) and whether this run restores only the archive's WAL.
    kv_postgresql_common::RecoveryTarget recovery_target_;
    bool wal_only_ = false;
};
