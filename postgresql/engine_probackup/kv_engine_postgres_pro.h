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
    // (-I CHECKSUM) into it and starts it.  Errors of pg_probackup propagate.
    bool deployment(bool const& replica) override;
    // The whole pg_probackup backup, "SET ARCHIVE SIZE:<bytes>" and the
    // placeholder as the archiver's only entry.  False (Error) when the task
    // has no client-defined storage, the server is a standby, the backup
    // type or mode is wrong or pg_probackup fails.
    bool prepare_resource_before_backup(bool const& replica) override;
    // The backup history file with the backup identifier and the
    // "MODULE SETTING:" lines engine, config_file and pg_version.
    bool release_resource_after_backup() override;
    // Refuses a restore without deployment (before anything is read), then
    // reads the instance from the module parameter config_file and the
    // backup identifier from the unpacked snapshot.
    bool before_restore() override;
    bool after_restore() override;
    bool after_restore_last_file() override;
    // pg_pro_threads, pg_pro_backup_mode, pg_pro_stream, config_file; a
    // pg_pro_threads that is no number throws std::invalid_argument.
    void load_custom_module_parameters() override;
    // 0: no signature is ever needed.
    int need_esign_for_operation(KvModuleOperations operation) override;
    // pg_probackup delete of the snapshot's backup: 1, or 0 when the
    // snapshot gives no identifier.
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
    // pg_probackup delete; true in every case (a failure is logged at Debug).
    bool removeBackup(std::string const& backup_id);
    bool startPostgreSql(std::string const& directory);
    bool stopPostgreSql(std::string const& directory);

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
};
