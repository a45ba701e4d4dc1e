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
        KvModuleOptions& options = universal_->common_get_options();
        std::string const archive_dir = options.tmp_operation_directory + "/" + options.archive_name;
        if (!fs::is_directory(archive_dir)) fs::create_directories(archive_dir);

        kv_include_postgresql::get_pg_version(db_connection_, version_, true);
        if (!kv_include_postgresql::show_config_file(db_connection_, config_file_))
            KvLogWrapper(KvLogLvl::Error) << "Can't show_config_file" << std::endl;
        instance_name_ = instanceNameOf(config_file_);

        // The backup mode.
        if (options.backup_type == KV_BACKUP_FULL) {
            conf_.pg_pro_backup_mode = "FULL";
        } else if (options.backup_type == KV_BACKUP_INCREMENTAL) {
            if (kProbackupBackupModes.count(conf_.pg_pro_backup_mode) == 0) {
                KvLogWrapper(KvLogLvl::Error) << "Wrong backup_mode: " << conf_.pg_pro_backup_mode << std::endl;
                return false;
            }
        } else {
            KvLogWrapper(KvLogLvl::Error) << "Wrong backup type: " << options.backup_type << std::endl;
            return false;
        }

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
        // The client daemon records this as the size of the backup.
        int64_t const size = probackup.getArchiveSize(args, backup_id_);
        std::cout << "SET ARCHIVE SIZE:" << size << std::endl;
        return archiveChainWithFakeData();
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
    return false;
}

bool KvEnginePostgresPro::archiveChainWithFakeData() {
    KvModuleOptions& options = universal_->common_get_options();
    std::string const archive_dir = options.tmp_operation_directory + "/" + options.archive_name;
    options.resource_list_file = archive_dir + "." + "kvfd.list";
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

bool KvEnginePostgresPro::release_resource_after_backup() {
    try {
        std::string const path = get_pg_backup_file_name();
        std::ofstream history(path, std::ios::trunc);
        if (!history) {
            KvLogWrapper(KvLogLvl::Error) << "Can't create pg_backup_file file for archive WAL PostgreSQL backup: "
                                          << path << " error: " << std::strerror(errno) << std::endl;
            return false;
        }
        history << kv_postgresql_common::HISTORY_LABEL << universal_->common_get_options().archive_name << "\n"
                << "backup_id: " << backup_id_ << "\n"
                << KV_POSTGRESQL_HISTORY_ENGINE_TYPE << ENGINE_TYPE_PROBACKUP << "\n";
        history.close();
        if (!history) {
            KvLogWrapper(KvLogLvl::Error) << "Can't create pg_backup_file file for archive WAL PostgreSQL backup: "
                                          << path << " error: " << std::strerror(errno) << std::endl;
            return false;
        }
        KvLogWrapper(KvLogLvl::Debug) << __PRETTY_FUNCTION__ << ": New pg_backup_file file created" << std::endl;

        // Restores, verifications and deletions of this backup select this
        // engine with these settings.
        std::cout << "MODULE SETTING:" << KV_PG_SETTING_ENGINE << ":" << ENGINE_TYPE_PROBACKUP << std::endl;
        if (!kv_include_postgresql::show_config_file(connectToDb(false), config_file_)) {
            KvLogWrapper(KvLogLvl::Error) << "Can't show_config_file" << std::endl;
            return false;
        }
        std::cout << "MODULE SETTING:" << "config_file" << ":" << kelvara::line_safe(config_file_) << std::endl;
        std::cout << "MODULE SETTING:" << "pg_version" << ":" << version_.major << "." << version_.minor << std::endl;
        return true;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
    }
    return false;
}
