// The default engine's restore steps: after the archive is unpacked, after
// the last archive of a chain, and the deployment.

#include <filesystem>

#include "logging/kv_log.h"
#include "postgresql/core/kv_postgresql_universal.h"
#include "postgresql/engine_default/kv_engine_postgresql.h"
#include "postgresql/toolkit/copy_with_owner.h"
#include "postgresql/toolkit/deployment.h"
#include "postgresql/toolkit/post_restore.h"

namespace {

namespace fs = std::filesystem;

// The module parameter `name` when it is given and not empty.
bool module_parameter(KvPostgresqlUniversal* universal, char const* name, std::string& value) {
    return universal->common_find_special_param(name, value) && !value.empty();
}

// The hooks need the module object; it is set before any operation runs.
bool has_module(KvPostgresqlUniversal* universal, char const* routine) {
    if (universal != nullptr) return true;
    KvLogWrapper(KvLogLvl::Error) << routine << ": the engine is not attached to the module" << std::endl;
    return false;
}

}  // namespace

bool KvEnginePostgreSQL::after_restore() {
    if (!has_module(universal_, __PRETTY_FUNCTION__)) return false;
    try {
        std::string value;
        if (module_parameter(universal_, "data_directory", value)) data_directory_ = value;
        std::string const restored_data_directory =
            universal_->common_get_options().tmp_operation_directory + data_directory_;
        std::string const reference = universal_->common_reference_snapshot_directory_path();

        // The tablespace map saved with the backup, unless the copy has one.
        std::string const map = reference + "/tablespace_map";
        if (fs::exists(map)) {
            if (kv_postgresql_common::copy_file_with_uid_gid(map, restored_data_directory + "/tablespace_map",
                                                             fs::copy_options::skip_existing))
                KvLogWrapper(KvLogLvl::Info) << "File " << map << " copied to " << restored_data_directory
                                             << std::endl;
            else
                KvLogWrapper(KvLogLvl::Info) << "File " << map << " " << "is not copied :" << " already exists"
                                             << " in " << restored_data_directory << std::endl;
        }

        // The backup label written at the stop of the backup.
        std::string const label = reference + "/backup_label";
        if (fs::exists(label)) {
            if (!kv_postgresql_common::copy_file_with_uid_gid(label, restored_data_directory + "/backup_label",
                                                              fs::copy_options::overwrite_existing)) {
                KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": Can't copy " << label << " to "
                                              << restored_data_directory << std::endl;
                return false;
            }
            KvLogWrapper(KvLogLvl::Info) << __PRETTY_FUNCTION__ << ": Copied " << label << " to "
                                         << restored_data_directory << std::endl;
        }
        return true;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
    }
    return false;
}

bool KvEnginePostgreSQL::after_restore_last_file() {
    if (!has_module(universal_, __PRETTY_FUNCTION__)) return false;
    try {
        std::string value;
        if (module_parameter(universal_, "data_directory", value)) data_directory_ = value;
        if (module_parameter(universal_, "pg_version", value))
            version_ = kv_include_postgresql::split_pg_version(value);

        std::string const& restore_directory = universal_->common_get_options().tmp_operation_directory;
        if (!kv_postgresql_common::post_restore(conf_, version_, restore_directory + data_directory_))
            KvLogWrapper(KvLogLvl::Error) << "Can't execute post restore procedure" << std::endl;

        if (universal_->common_get_without_deployment_restore()) {
            KvLogWrapper(KvLogLvl::Info) << "The archive was restored without deployment: " << restore_directory
                                         << std::endl;
            KvLogWrapper(KvLogLvl::Info) << "Archive WALs: " << restore_directory << conf_.archive_catalog
                                         << std::endl;
        }
        return true;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
    }
    return false;
}

bool KvEnginePostgreSQL::deployment(bool const&) {
    if (!has_module(universal_, __PRETTY_FUNCTION__)) return false;
    try {
        if (patroni_.isPatroniMember(false)) {
            KvLogWrapper(KvLogLvl::Error) << "Deployment for patroni cluster is not available yet." << std::endl;
            return false;
        }
        std::string value;
        if (module_parameter(universal_, "config_file", value)) pg_conf_file_ = value;
        return kv_postgresql_common::deployment(conf_, version_, data_directory_, pg_conf_file_,
                                                universal_->common_get_options().tmp_operation_directory);
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
    }
    return false;
}
