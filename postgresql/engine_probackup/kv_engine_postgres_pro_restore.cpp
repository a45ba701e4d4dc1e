// The Postgres Pro engine's work on a kept backup: restore with deployment,
// verification and deletion, each for the backup identifier that the
// record's snapshot holds.

#include <boost/algorithm/string.hpp>
#include <boost/algorithm/string/trim_all.hpp>
#include <boost/filesystem.hpp>
#include <fstream>
#include <iostream>

#include "logging/kv_log.h"
#include "postgresql/core/kv_postgresql_universal.h"
#include "postgresql/engine_probackup/kv_engine_postgres_pro.h"

using namespace kv_module_postgresql;

// Reads the backup identifier from the snapshot's history file and runs pg_probackup restore,
// validate or delete for it, against the instance that config_file_ names. before_restore refuses
// a restore without deployment, resolves the instance and the cluster directory, then loads the
// identifier. deployment then stops the server, restores in place and starts the server again.
// Verification and deletion each reload the identifier and the instance themselves, so they need
// no earlier call. removeBackup is also what the backup side's discardNewBackup uses to drop a
// backup the backup system did not record. Here a missing file gives an empty map, and when
// several lines carry the key, the last one wins.
std::map<std::string, std::string> KvEnginePostgresPro::loadBackupSnapFile(std::string const& path) {
    static std::string const key = "backup_id: ";
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    if (!in) {
        KvLogWrapper(KvLogLvl::Error) << "Unable to open backup file: " << path << std::endl;
        return values;
    }
    for (std::string line; std::getline(in, line);) {
        // Tabs become spaces and trim_all trims the ends and collapses inner runs, so "
        // backup_id:\t\tX " becomes "backup_id: X" and matches the key.
        boost::replace_all(line, "\t", " ");
        boost::algorithm::trim_all(line);
        // Comment lines and lines without the exact prefix are skipped; compare with a length also
        // copes with lines shorter than the key.
        if (line.empty() || line[0] == '#' || line.compare(0, key.size(), key) != 0) continue;
        values["backup_id"] = line.substr(key.size());
        KvLogWrapper(KvLogLvl::Debug) << "Loading backup id:" << values["backup_id"] << std::endl;
    }
    return values;
}

bool KvEnginePostgresPro::setupBackupIdFromSnapshot() {
    std::string const path =
        universal_->common_reference_snapshot_directory_path() + "/" + PG_BACKUP_FILE_NAME + ".backup";
    // Unlike referenceBackupId, a missing file is an error here: restore, verification and
    // deletion have no backup to name without it.
    if (!boost::filesystem::exists(path)) {
        KvLogWrapper(KvLogLvl::Error) << path << " doesn't exist!!!" << std::endl;
        return false;
    }
    std::map<std::string, std::string> const values = loadBackupSnapFile(path);
    auto const found = values.find("backup_id");
    // Both a missing key and an empty value fail, so backup_id_ is only overwritten with a usable
    // identifier.
    if (found == values.end() || found->second.empty()) {
        KvLogWrapper(KvLogLvl::Error) << "The module failed to get backup_id from backup snap file" << std::endl;
        return false;
    }
    backup_id_ = found->second;
    return true;
}

bool KvEnginePostgresPro::before_restore() {
    // pg_probackup restores straight into the cluster's data directory, so a restore that leaves
    // the cluster undeployed is refused before anything changes.
    if (universal_->common_get_without_deployment_restore()) {
        KvLogWrapper(KvLogLvl::Warning)
            << "The module does not support restore without deployment of  the Postgres Pro cluster." << std::endl;
        return false;
    }
    instance_name_ = instanceNameOf(config_file_);
    // An empty instance or cluster directory stops the restore here, before the server is stopped.
    if (instance_name_.empty() || clusterDirectory().empty()) {
        KvLogWrapper(KvLogLvl::Warning) << "The module failed to get the path of the Postgres Pro cluster."
                                        << std::endl;
        return false;
    }
    return setupBackupIdFromSnapshot();
}

bool KvEnginePostgresPro::deployment(bool const&) {
    KvLogWrapper(KvLogLvl::Info) << "Backup " << universal_->common_reference_snapshot_directory_path()
                                 << " was unpacked" << std::endl;
    std::string const directory = clusterDirectory();
    // The server must be down before its data directory is rewritten; when stopping fails, nothing
    // has been touched yet.
    if (!stopPostgreSql(directory)) {
        KvLogWrapper(KvLogLvl::Error) << "The restore of backup " << backup_id_ << " did not begin: the server of "
                                      << directory << " could not be stopped; its data directory is unchanged. The restore can be run again."
                                      << std::endl;
        return false;
    }

    ProBackupArgs args = baseArgs();
    args.addArgument(ARG_BACKUP_ID, backup_id_);
    args.addArgument(ARG_INCREMENTAL_MODE, "CHECKSUM");
    // Validation is skipped during the restore; verify_in_client_defined_storage runs it
    // separately through validate.
    args.addArgument(ARG_NO_VALIDATE, "");
    args.addArgument(ARG_PROGRESS, "");
    args.addArgument(ARG_THREADS, std::to_string(conf_.pg_pro_threads));
    args.addArgument(ARG_RECOVERY_TARGET, conf_.restore_target);
    args.addArgument(ARG_RECOVERY_TARGET_ACTION, conf_.restore_target_action);
    if (conf_.pg_pro_stream) args.addArgument(ARG_STREAM, "");
    try {
        std::string const output = tool().restore(args);
        KvLogWrapper(KvLogLvl::Info) << output << std::endl;
    } catch (std::exception const& e) {
        // -I CHECKSUM rewrites the data directory in place: it may hold a
        // mix of the old cluster and the backup, which must not be started.
        KvLogWrapper(KvLogLvl::Error) << "The restore of backup " << backup_id_ << " into " << directory
                                      << " failed; the server is stopped and its data directory may be partly "
                                         "overwritten. The restore can be run again once the cause is removed. "
                                      << e.what() << std::endl;
        return false;
    }
    // The server is started only after the tool has succeeded, so a partly overwritten directory
    // is never started.
    if (!startPostgreSql(directory)) {
        KvLogWrapper(KvLogLvl::Error) << "Backup " << backup_id_ << " was restored into " << directory
                                      << " but the server does not start; see its log. The restore can be run again."
                                      << std::endl;
        return false;
    }
    return true;
}

int KvEnginePostgresPro::verify_in_client_defined_storage() {
    // When the identifier can't be read, 0 is returned and no VERIFICATION RESULT line is printed.
    if (!setupBackupIdFromSnapshot()) return 0;
    instance_name_ = instanceNameOf(config_file_);
    ProBackupArgs args = baseArgs();
    args.addArgument(ARG_BACKUP_ID, backup_id_);
    args.addArgument(ARG_PROGRESS, "");
    KvLogWrapper(KvLogLvl::Info) << "Local verify. Backup: " << backup_id_ << std::endl;
    try {
        // The tool runs before a log statement is begun: one cut short by
        // its error would leave an unfinished line on standard output.
        std::string const output = tool().validate(args);
        KvLogWrapper(KvLogLvl::Info) << output << std::endl;
        // Exactly one VERIFICATION RESULT line is printed for each run that reaches the tool:
        // "Verified" here, "Wrong status" when ProBackupException is thrown.
        std::cout << "VERIFICATION RESULT:" << "Verified" << std::endl;
        return 1;
    } catch (ProBackupException const& e) {
        std::cout << "VERIFICATION RESULT:" << "Wrong status" << std::endl;
        KvLogWrapper(KvLogLvl::Warning) << "Local verify error: " << e.what() << std::endl;
    }
    return 0;
}

int KvEnginePostgresPro::delete_from_client_defined_storage(std::vector<std::pair<int, std::string>>) {
    if (!setupBackupIdFromSnapshot()) return 0;
    instance_name_ = instanceNameOf(config_file_);
    KvLogWrapper(KvLogLvl::Debug) << "Local delete. Backup: " << backup_id_ << std::endl;
    // The result of removeBackup is mapped to 1 for deleted and 0 for not deleted.
    return removeBackup(backup_id_) ? 1 : 0;
}

bool KvEnginePostgresPro::removeBackup(std::string const& backup_id) {
    // An empty identifier is refused before any command is built.
    if (backup_id.empty()) {
        KvLogWrapper(KvLogLvl::Error) << "Didn't specify the backup_id of the copy being deleted" << std::endl;
        return false;
    }
    if (instance_name_.empty()) {
        // Without an instance pg_probackup would be asked for "--instance="
        // and delete nothing.
        KvLogWrapper(KvLogLvl::Error) << "The module failed to get the path of the Postgres Pro cluster: the module "
                                         "parameter config_file names no instance; backup "
                                      << backup_id << " is not deleted" << std::endl;
        return false;
    }
    KvLogWrapper(KvLogLvl::Info) << "Deleting " << backup_id << " from a storage folder" << std::endl;
    try {
        tool().remove(baseArgs(), backup_id);
        return true;
    } catch (ProBackupException const& e) {
        KvLogWrapper(KvLogLvl::Error) << "Deleting " << backup_id << " failed: " << e.what() << std::endl;
    }
    return false;
}
