#include "postgresql/engine_default/kv_backup_steps.h"

#include <boost/filesystem.hpp>
#include <iostream>

#include "logging/kv_log.h"
#include "postgresql/core/kv_backup_history.h"
#include "postgresql/core/kv_postgresql_constants.h"
#include "postgresql/core/kv_postgresql_universal.h"
#include "postgresql/engine_default/kv_backup_file_list.h"
#include "postgresql/engine_default/kv_engine_postgresql.h"
#include "postgresql/toolkit/server_queries.h"

namespace fs = boost::filesystem;

namespace kv_backup_steps {

bool copy_ref_tablespace_map(KvEnginePostgreSQL* engine, std::string const& routine, bool file_word) {
    KvPostgresqlUniversal* const universal = engine->getUniversal();
    std::string const source =
        kv_postgresql_common::find_ref_tablespaces(universal->common_reference_snapshot_directory_path());
    std::string const snapshot_directory = universal->common_snapshot_directory_path();
    if (!fs::copy_file(source, snapshot_directory + "/tablespace_map.ref", fs::copy_options::none)) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": Can't copy " << source << (file_word ? " file to " : " to ")
                                      << snapshot_directory << std::endl;
        return false;
    }
    return true;
}

bool write_history(KvEnginePostgreSQL* engine, inc_mode mode, std::string const& routine) {
    kv_postgresql_common::BackupHistoryRecord record;
    record.label = engine->getUniversal()->common_get_options().archive_name;
    record.start_lsn = engine->getWalInfo().GetStartLsn();
    record.stop_lsn = engine->getWalInfo().GetStopLsn();
    record.start_wal = engine->getStartWalFileName();
    record.stop_wal = engine->getStopWalFileName();
    record.mode = mode;
    record.engine_type = kv_module_postgresql::ENGINE_TYPE_POSTGRESQL;
    std::string const path = engine->getPgBackupFileName();
    std::string error;
    if (!kv_postgresql_common::write_backup_history(path, record, error)) {
        KvLogWrapper(KvLogLvl::Error) << "Can't create pg_backup_file file for archive WAL PostgreSQL backup: " << path
                                      << " : " << error << std::endl;
        return false;
    }
    KvLogWrapper(KvLogLvl::Debug) << routine << ": New pg_backup_file file created" << std::endl;
    return true;
}

void print_wal_settings(KvEnginePostgreSQL* engine) {
    std::cout << "MODULE SETTING:" << "start_wal_location" << ":" << engine->getStartWalFileName() << std::endl;
    std::cout << "MODULE SETTING:" << "stop_wal_location" << ":" << engine->getStopWalFileName() << std::endl;
}

void add_wal_files(std::vector<std::string> const& wal_files, std::map<std::string, std::string>& files) {
    for (std::string const& path : wal_files) files.emplace(path, kv_backup_file_list::archive_name_of(path));
}

bool write_list_file(KvEnginePostgreSQL* engine, std::map<std::string, std::string> const& files) {
    KvPostgresqlUniversal* const universal = engine->getUniversal();
    return universal->add_to_kvfd_list_file(universal->common_get_options().resource_list_file, files, false);
}

}  // namespace kv_backup_steps
