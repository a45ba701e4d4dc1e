// The Postgres Pro engine's backup: pg_probackup makes the whole backup in
// prepare; the archiver only stores a placeholder, and release records the
// backup identifier in the snapshot's history file.

#include <fcntl.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

#include "logging/kv_log.h"
#include "postgresql/core/kv_backup_history.h"
#include "postgresql/core/kv_postgresql_universal.h"
#include "postgresql/engine_probackup/kv_engine_postgres_pro.h"
#include "postgresql/toolkit/server_queries.h"
#include "util/quoting.h"

namespace fs = boost::filesystem;
using namespace kv_module_postgresql;

bool KvEnginePostgresPro::prepare_resource_before_backup(bool const&) {
    backup_id_.clear();
    archive_size_ = 0;
    try {
        // The backup lives in pg_probackup's catalog: only the module's
        // default storage of the backup system can stand for it.
        if (universal_->common_client_defined_storages().empty()) {
            KvLogWrapper(KvLogLvl::Error) << "The module doesn't support this type of storage, use client defined"
                                          << std::endl;
            return false;
        }
        connectToDb(false);
        if (!kv_postgresql_common::db_is_ready_for_backup(db_connection_)) {
            KvLogWrapper(KvLogLvl::Error) << "The database is currently being restored! Make a backup later."
                                          << std::endl;
            return false;
        }
        std::string const archive_dir = archiveDirectory();
        if (!fs::is_directory(archive_dir)) fs::create_directories(archive_dir);

        kv_include_postgresql::get_pg_version(db_connection_, version_, true);
        if (!kv_include_postgresql::show_config_file(db_connection_, config_file_))
            KvLogWrapper(KvLogLvl::Error) << "Can't show_config_file" << std::endl;
        instance_name_ = instanceNameOf(config_file_);
        if (!chooseBackupMode()) return false;

        KvLogWrapper(KvLogLvl::Info) << "The pg_probackup utility has started performing a backup into: "
                                     << CATALOG_DIRECTORY << std::endl;
        ProBackupArgs args = baseArgs();
        args.addArgument(ARG_BACKUP_MODE, conf_.pg_pro_backup_mode);
        args.addArgument(ARG_THREADS, std::to_string(conf_.pg_pro_threads));
        args.addArgument(ARG_DBUSER, conf_.username);
        args.addArgument(ARG_DBNAME, conf_.dbname);
        args.addArgument(ARG_NO_VALIDATE, "");
        args.addArgument(ARG_NO_PASSWORD, "");
        args.addArgument(ARG_PROGRESS, "");
        if (conf_.pg_pro_stream) args.addArgument(ARG_STREAM, "");

        PgProbackup probackup = tool();
        std::string const output = probackup.backup(args, backup_id_);
        KvLogWrapper(KvLogLvl::Info) << "The pg_probackup utility has completed the backup." << "Operation log:" << " "
                                     << output << std::endl;
        // From here on the new backup is in the catalog: a failure removes
        // it again, or the next incremental backup would take it, unknown
        // to the backup system, as its parent.  The size is announced once
        // the backup is recorded (release).
        archive_size_ = probackup.getArchiveSize(args, backup_id_);
        if (archiveChainWithFakeData()) return true;
    } catch (ProBackupException const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
    } catch (fs::filesystem_error const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": filesystem error: " << e.what() << std::endl;
    } catch (pqxx::broken_connection const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": can't connect to the database: " << e.what()
                                      << std::endl;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
    }
    discardNewBackup();
    return false;
}

bool KvEnginePostgresPro::chooseBackupMode() {
    KvModuleOptions& options = universal_->common_get_options();
    if (options.backup_type == KV_BACKUP_FULL) {
        conf_.pg_pro_backup_mode = "FULL";
        return true;
    }
    if (options.backup_type != KV_BACKUP_INCREMENTAL) {
        KvLogWrapper(KvLogLvl::Error) << "Wrong backup type: " << options.backup_type << std::endl;
        return false;
    }
    if (kProbackupBackupModes.count(conf_.pg_pro_backup_mode) == 0) {
        KvLogWrapper(KvLogLvl::Error) << "Wrong backup_mode: " << conf_.pg_pro_backup_mode << std::endl;
        return false;
    }
    // pg_probackup builds on the newest valid backup of its catalog; the
    // backup system's chain ends at the reference snapshot's backup.  When
    // the two differ, an incremental backup would depend on a backup the
    // backup system does not know (or miss one it does): a full one is
    // made instead.
    std::string const reference = referenceBackupId();
    std::string const latest = tool().getLatestValidBackupId(baseArgs());
    if (!reference.empty() && reference == latest) return true;
    KvLogWrapper(KvLogLvl::Warning) << "The newest valid backup of the pg_probackup catalog ("
                                    << (latest.empty() ? "none" : latest) << ") is not the backup of the reference "
                                    << "snapshot (" << (reference.empty() ? "none" : reference)
                                    << "): a full backup is made" << std::endl;
    KvLogWrapper(KvLogLvl::Info) << "SET BACKUP TYPE TO FULL" << std::endl;
    std::cout << "SET BACKUP TYPE TO FULL" << std::endl;
    options.backup_type = KV_BACKUP_FULL;
    conf_.pg_pro_backup_mode = "FULL";
    return true;
}

std::string KvEnginePostgresPro::referenceBackupId() const {
    std::string const directory = universal_->common_reference_snapshot_directory_path();
    if (directory.empty()) return "";
    std::string const path = directory + "/" + PG_BACKUP_FILE_NAME + ".backup";
    if (!fs::exists(path)) return "";
    std::map<std::string, std::string> const values = loadBackupSnapFile(path);
    auto const found = values.find("backup_id");
    return found == values.end() ? "" : found->second;
}

std::string KvEnginePostgresPro::archiveDirectory() const {
    KvModuleOptions const& options = universal_->common_get_options();
    return options.tmp_operation_directory + "/" + options.archive_name;
}

std::string KvEnginePostgresPro::listFile() const { return archiveDirectory() + "." + "kvfd.list"; }

bool KvEnginePostgresPro::archiveChainWithFakeData() {
    KvModuleOptions& options = universal_->common_get_options();
    std::string const archive_dir = archiveDirectory();
    options.resource_list_file = listFile();
    KvLogWrapper(KvLogLvl::Info) << "Setting  resource_list_file: " << options.resource_list_file << std::endl;
    // The placeholder is made afresh in the run's own directory, never
    // through a link someone else may have put at its name.
    std::string const placeholder = archive_dir + "/probackup";
    ::unlink(placeholder.c_str());
    int const fd = ::open(placeholder.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": can't create " << kelvara::as_quoted(placeholder)
                                      << ": " << std::strerror(errno) << std::endl;
        return false;
    }
    ::close(fd);
    return universal_->add_to_kvfd_list_file(options.resource_list_file, {{placeholder, PLACEHOLDER_NAME}}, false);
}

void KvEnginePostgresPro::removePlaceholder() {
    // Names, never followed: the directory is the run's, made in prepare.
    std::string const archive_dir = archiveDirectory();
    boost::system::error_code ignored;
    fs::remove(archive_dir + "/probackup", ignored);
    fs::remove(archive_dir, ignored);  // only when empty
}

void KvEnginePostgresPro::discardNewBackup() {
    removePlaceholder();
    // The archiver's list file, when it is the one archiveChainWithFakeData
    // made.
    boost::system::error_code ignored;
    if (universal_->common_get_options().resource_list_file == listFile()) fs::remove(listFile(), ignored);
    if (backup_id_.empty()) return;
    KvLogWrapper(KvLogLvl::Warning) << "The backup " << backup_id_
                                    << " is not recorded by the backup system: it is deleted from the pg_probackup "
                                       "catalog"
                                    << std::endl;
    if (!removeBackup(backup_id_))
        KvLogWrapper(KvLogLvl::Error) << "The backup " << backup_id_ << " stays in the pg_probackup catalog "
                                      << CATALOG_DIRECTORY << "; delete it with pg_probackup delete" << std::endl;
    backup_id_.clear();
}

bool KvEnginePostgresPro::release_resource_after_backup() {
    bool const recorded = recordBackup();
    if (recorded) {
        removePlaceholder();
        return true;
    }
    discardNewBackup();
    return false;
}

bool KvEnginePostgresPro::recordBackup() {
    std::string const path = get_pg_backup_file_name();
    try {
        if (!universal_->common_is_backup_successfull()) {
            KvLogWrapper(KvLogLvl::Error) << "The archiver failed: the backup " << backup_id_ << " is not recorded"
                                          << std::endl;
            return false;
        }
        std::ofstream history(path, std::ios::trunc);
        if (history) {
            history << kv_postgresql_common::HISTORY_LABEL << universal_->common_get_options().archive_name << "\n"
                    << "backup_id: " << backup_id_ << "\n"
                    << KV_POSTGRESQL_HISTORY_ENGINE_TYPE << ENGINE_TYPE_PROBACKUP << "\n";
            history.close();
        }
        if (!history) {
            KvLogWrapper(KvLogLvl::Error) << "Can't create pg_backup_file file for archive WAL PostgreSQL backup: "
                                          << path << " error: " << std::strerror(errno) << std::endl;
            return false;
        }
        KvLogWrapper(KvLogLvl::Debug) << __PRETTY_FUNCTION__ << ": New pg_backup_file file created" << std::endl;
        if (!kv_include_postgresql::show_config_file(connectToDb(false), config_file_)) {
            KvLogWrapper(KvLogLvl::Error) << "Can't show_config_file" << std::endl;
            fs::remove(path);
            return false;
        }
        // Nothing can fail any more: the lines the client daemon records.
        // Restores, verifications and deletions of this backup select this
        // engine with these settings.
        std::cout << "MODULE SETTING:" << KV_PG_SETTING_ENGINE << ":" << ENGINE_TYPE_PROBACKUP << std::endl;
        std::cout << "MODULE SETTING:" << "config_file" << ":" << kelvara::line_safe(config_file_) << std::endl;
        std::cout << "MODULE SETTING:" << "pg_version" << ":" << version_.major << "." << version_.minor << std::endl;
        std::cout << "SET ARCHIVE SIZE:" << archive_size_ << std::endl;
        return true;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
    }
    boost::system::error_code ignored;
    fs::remove(path, ignored);
    return false;
}
