// The SuperB engine: a full backup reads the cluster from read-only mounted
// block-device snapshots of the data directory and of every tablespace
// outside it, taken while the server is in backup mode (only as long as the
// snapshots take to make); an incremental backup stores the WAL archived
// since the previous backup.  Restores use the common deployment.
//
// Snapshots are recorded by the module's snapshot service and removed at
// release, also by the shutdown path (release_resource_after_backup).
#pragma once

#include <set>
#include <string>
#include <vector>

#include "postgresql/core/kv_engine_base.h"

class KvEngineSuperB : public KvEngineBase {
public:
    explicit KvEngineSuperB(std::string const& engine_type);
    ~KvEngineSuperB() override = default;

    void usage_custom() override;
    // 0 when the host can be backed up with snapshots; 2 otherwise (Warning).
    int check_client(bool const& verbose) override;
    bool resource_exists() override;
    bool deployment(bool const& replica) override;
    void autonomous_options() override;
    void make_archiving() override;
    bool prepare_resource_before_backup(bool const& replica) override;
    // Removes the snapshots and the temporary files first, then records the
    // backup (history file, settings) when the archive was made.
    bool release_resource_after_backup() override;
    // Removes the backup's WAL (auto_remove_wal) once the backup is closed:
    // a run that fails or is killed before its snapshot file exists removes
    // none.
    bool after_backup_closed() override;
    bool before_restore() override;
    bool after_restore() override;
    bool after_restore_last_file() override;
    void load_custom_module_parameters() override;

    bool checkArchiveCatalogPermissions();
    std::string getPgBackupFileName() const { return get_pg_backup_file_name(); }
    // <tmp_operation_directory>/<archive_name>.restriction.list
    std::string restrictionFilePath() const;

    std::vector<std::string> const& excludedFiles() const { return excluded_files_; }
    std::vector<std::string> const& walFiles() const { return wal_files_; }

private:
    bool createPgDataDirSnapshot(std::string& view);
    bool createTablespacesSnapshots(std::set<std::string> const& tablespaces, std::vector<std::string>& views);
    bool processStopBackupResult(std::string const& result);
    bool prepareBackupWalFilesInfo();
    bool prepareToBaseBackup();
    bool forcePrepareToBaseBackup();
    bool prepareToArchiveWalBackup();
    bool releaseAfterBaseBackup();
    bool releaseAfterArchiveWalBackup();
    bool writeHistoryAndSettings(std::string const& what, bool truncate, std::string const& text);
    void removeSnapshortsAndTmpFiles();
    void removeAllBackupWalFilesList();
    void addCowFiles(std::string const& mount_path, std::string const& mountpoint);
    // `path` (data directory or tablespace) as seen through the mounted
    // snapshot of its file system, found from its real path: the snapshot
    // is made and mounted for the first path on its device and shared by
    // the later ones.  `mountpoint`: where the origin file system is
    // mounted; `snapshot_mount`, when given: where that snapshot is mounted.
    bool viewThroughSnapshot(std::string const& path, std::string& view, std::string& mountpoint,
                             std::string* snapshot_mount = nullptr);

    std::string start_wal_file_;
    std::string stop_wal_file_;
    std::vector<std::string> wal_files_;
    bool remove_wal_after_close_ = false;
    std::vector<std::string> excluded_files_;
    std::vector<std::string> cow_files_;
    std::string work_dir_;
    std::string data_dir_mountpoint_;
    std::string backup_label_path_;
    std::string tablespace_map_path_;
};
