// The Postgres Pro engine: backups made and restored by pg_probackup
// (pg_probackup.h) in its own catalog, /opt/kelvara/mnt/pg_probackup.
//
// The engine backs up only into a client-defined storage of type 3 (the
// module's default storage).  The archive the archiver makes holds only the
// placeholder "tmp/probackup"; the record's snapshot holds the backup history
// file with "backup_id: <id>", which restore, verify and delete read back to
// call pg_probackup for that backup.  The catalog must exist and be usable
// by the postgresql_admin account, with an instance named after the
// directory of the server's configuration file.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "postgresql/core/kv_engine_base.h"
#include "postgresql/engine_probackup/pg_probackup.h"

class KvEnginePostgresPro : public KvEngineBase {
public:
    static constexpr char const* CATALOG_DIRECTORY = "/opt/kelvara/mnt/pg_probackup";
    // Name of the placeholder file in the archive.
    static constexpr char const* PLACEHOLDER_NAME = "tmp/probackup";
    // Modes of an incremental backup; a full one is "FULL".
    static std::set<std::string> const kProbackupBackupModes;

    explicit KvEnginePostgresPro(std::string const& engine_type);

    // Prints nothing.
    void usage_custom() override;
    // 0 when the server answers (60 attempts, one second apart, on a
    // connection of its own), its major is 10 or later and pg_probackup
    // answers its version, which with s3_interface set must be the
    // enterprise edition from 2.6 on.  2 otherwise, with a Warning.
    int check_client(bool const& verbose) override;
    // False (Error) on a Patroni member.
    bool resource_exists() override;
    // Stops the cluster when it runs, restores backup_id_ with pg_probackup
    // (-I CHECKSUM) into it and starts it.  False (Error) when the stop, the
    // restore or the start fails; the Error says in what state the data
    // directory is left and that the restore can be run again.
    bool deployment(bool const& replica) override;
    // The whole pg_probackup backup and the placeholder as the archiver's
    // only entry.  An incremental request whose reference snapshot does not
    // name the catalog's newest valid backup becomes a full backup ("SET
    // BACKUP TYPE TO FULL").  False (Error) when the task has no
    // client-defined storage, the server is a standby, the backup type or
    // mode is wrong or a step fails; a backup that pg_probackup made before
    // the failure is deleted from the catalog again, and nothing of the
    // run's stays in the work directory.
    bool prepare_resource_before_backup(bool const& replica) override;
    // When the archiver succeeded: the backup history file with the backup
    // identifier, then the "MODULE SETTING:" lines engine, config_file and
    // pg_version and "SET ARCHIVE SIZE:<bytes>"; the placeholder is
    // removed.  False (Error) when the archiver or a step here failed: the
    // backup is deleted from the catalog and no line is printed.
    bool release_resource_after_backup() override;
    // Refuses a restore without deployment (before anything is read), then
    // reads the instance from the module parameter config_file and the
    // backup identifier from the unpacked snapshot.
    bool before_restore() override;
    bool after_restore() override;
    bool after_restore_last_file() override;
    // pg_pro_threads, pg_pro_backup_mode, pg_pro_stream, config_file; a
    // pg_pro_threads that is not a whole number from 1 up throws
    // std::invalid_argument naming the key (the run ends with 14).
    void load_custom_module_parameters() override;
    // 0: no signature is ever needed.
    int need_esign_for_operation(KvModuleOperations operation) override;
    // pg_probackup delete of the snapshot's backup: 1, or 0 (Error) when the
    // snapshot gives no identifier, config_file names no instance or
    // pg_probackup fails.
    int delete_from_client_defined_storage(std::vector<std::pair<int, std::string>> list) override;
    // pg_probackup validate of the snapshot's backup: "VERIFICATION RESULT:"
    // "Verified" and 1, or "Wrong status" and 0; 0 without the line when the
    // snapshot gives no identifier.
    int verify_in_client_defined_storage() override;
    // Only type 3.
    int check_supported_client_defined_storage(int type) override;
    bool isPgConfValid() override;

    // ---- steps ---------------------------------------------------------------
    // backup_id_ from <reference snapshot>/pg_backup_file.backup; false
    // (Error) when the file or the identifier is missing.
    bool setupBackupIdFromSnapshot();
    // "backup_id" -> value of a history file; empty (Error) when unreadable.
    static std::map<std::string, std::string> loadBackupSnapFile(std::string const& path);
    // The placeholder file, created afresh in the run's archive directory,
    // as the archiver list file's single entry "tmp/probackup".
    bool archiveChainWithFakeData();
    // pg_probackup delete; false (Error with the tool's output) when the
    // identifier or the instance is empty or the tool fails.
    bool removeBackup(std::string const& backup_id);
    bool startPostgreSql(std::string const& directory);
    bool stopPostgreSql(std::string const& directory);

    // The incremental mode of the run (FULL for a full backup), see
    // prepare_resource_before_backup; false (Error) for a wrong type or mode.
    bool chooseBackupMode();
    // The backup_id of the reference snapshot's history file; "" without.
    std::string referenceBackupId() const;
    // <tmp_operation_directory>/<archive_name>, which holds the placeholder.
    std::string archiveDirectory() const;
    // The archiver's list file: <archiveDirectory()>.kvfd.list.
    std::string listFile() const;
    void removePlaceholder();
    // After a failed backup: the placeholder, its directory and the
    // archiver's list file go, and the new backup (if any) is deleted from
    // the catalog.
    void discardNewBackup();
    // The history file and the result lines of release.
    bool recordBackup();

    // The instance of a server configuration file: the name of the
    // directory that holds it ("" for "" or a file without directory).
    static std::string instanceNameOf(std::string const& config_file);

    std::string const& getBackupId() const { return backup_id_; }
    std::string const& getInstanceName() const { return instance_name_; }
    std::string const& getConfigFile() const { return config_file_; }

private:
    PgProbackup tool() const;
    // ARG_INSTANCE, ARG_BACKUP_DIR and, when set, ARG_S3.
    ProBackupArgs baseArgs() const;
    // The directory holding config_file_.
    std::string clusterDirectory() const;

    std::string config_file_;
    std::string instance_name_;
    std::string backup_id_;
    // data-bytes + wal-bytes of the new backup.
    int64_t archive_size_ = 0;
};
