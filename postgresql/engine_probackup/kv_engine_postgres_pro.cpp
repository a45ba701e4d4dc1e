/*
 * Implements the pg_probackup engine's client check, parameter loading and server start and stop
 * on top of KvEngineBase. Every pg_probackup call is built from tool(), which pairs the configured
 * program with the postgresql_admin account, and baseArgs(), which names the instance, the fixed
 * catalog and optionally S3. load_custom_module_parameters fills conf_ and config_file_ from the
 * module's special parameters, and instanceNameOf derives an instance name from such a file.
 * check_client stores the server version in version_ as it validates it.
 */
#include "postgresql/engine_probackup/kv_engine_postgres_pro.h"

#include <boost/filesystem.hpp>
#include <chrono>
#include <iostream>
#include <thread>

#include "logging/kv_log.h"
#include "postgresql/core/kv_pg_conf_validity.h"
#include "postgresql/core/kv_postgresql_universal.h"
#include "postgresql/toolkit/pg_ctl.h"
#include "postgresql/toolkit/server_queries.h"
#include "util/quoting.h"

using namespace kv_module_postgresql;

std::set<std::string> const KvEnginePostgresPro::kProbackupBackupModes = {"DELTA", "PAGE", "PTRACK"};

KvEnginePostgresPro::KvEnginePostgresPro(std::string const& engine_type) : KvEngineBase(engine_type) {}

void KvEnginePostgresPro::usage_custom() {}

bool KvEnginePostgresPro::isPgConfValid() { return kv_postgresql_common::is_pg_probackup_engine_conf_valid(conf_); }

PgProbackup KvEnginePostgresPro::tool() const { return PgProbackup(conf_.pg_probackup, conf_.postgresql_admin); }

ProBackupArgs KvEnginePostgresPro::baseArgs() const {
    ProBackupArgs args;
    // Every call carries the instance and the fixed catalog directory; S3 is added only when
    // s3_interface is configured.
    args.addArgument(ARG_INSTANCE, instance_name_);
    args.addArgument(ARG_BACKUP_DIR, CATALOG_DIRECTORY);
    if (!conf_.s3_interface.empty()) args.addArgument(ARG_S3, conf_.s3_interface);
    return args;
}

std::string KvEnginePostgresPro::instanceNameOf(std::string const& config_file) {
    // Example: "/etc/postgresql/main/postgresql.conf" gives parent "/etc/postgresql/main" and then
    // "main". stem drops a final extension, so a directory "v15.2" yields "v15".
    return boost::filesystem::path(config_file).parent_path().stem().string();
}

std::string KvEnginePostgresPro::clusterDirectory() const {
    return boost::filesystem::path(config_file_).parent_path().string();
}

int KvEnginePostgresPro::check_client(bool const& verbose) {
    try {
        // A connection of its own: the engine's shared one is not touched.
        std::shared_ptr<pqxx::connection> const connection = openConnectionWithRetries(KvLogLvl::Warning);
        if (!connection) return 2;
        if (verbose) KvLogWrapper(KvLogLvl::Info) << "Module version: " << get_full_module_version() << std::endl;
        // Stores the server's version in version_ as a side effect, even when the checks below
        // then fail.
        if (!kv_include_postgresql::get_pg_version(connection, version_, verbose)) return 2;
        if (version_.major < 10) {
            KvLogWrapper(KvLogLvl::Warning) << "pg_probackup supports PostgreSQL versions 10 and later. Current version: "
                                            << version_.major << "." << version_.minor << std::endl;
            return 2;
        }
        ProBackupVersion const tool_version = tool().getVersion();
        // Enterprise and newer than 2.5: 2.6 and 3.0 pass, while 2.5 and any non-enterprise build
        // fail.
        bool const s3_capable = tool_version.enterprise &&
                                (tool_version.major > 2 || (tool_version.major == 2 && tool_version.minor > 5));
        if (!conf_.s3_interface.empty() && !s3_capable) {
            KvLogWrapper(KvLogLvl::Warning)
                << "S3 cloud protocol support has been enabled only since version Enterprise 2.6. Current version: "
                << tool_version.major << "." << tool_version.minor << std::endl;
            return 2;
        }
        return 0;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Warning) << __PRETTY_FUNCTION__ << ": Unexpected error: " << e.what() << std::endl;
    }
    return 2;
}

bool KvEnginePostgresPro::resource_exists() {
    if (patroni_.isPatroniMember(false)) {
        KvLogWrapper(KvLogLvl::Error) << "The patroni_node_type_for_backup parameter is set. This module doesn't "
                                         "support working with the Patroni cluster."
                                      << std::endl;
        return false;
    }
    return true;
}

namespace {

// A whole number of threads from 1 up, in decimal digits only.
uint32_t threadCountOf(std::string const& value) {
    uint64_t count = 0;
    // At most nine digits keeps the value below 10^9, so stoull cannot throw and the cast to
    // uint32_t cannot truncate. Signs, spaces and "0" are refused.
    bool digits_only = !value.empty() && value.size() <= 9;
    for (char c : value) digits_only = digits_only && c >= '0' && c <= '9';
    if (digits_only) count = std::stoull(value);
    if (!digits_only || count == 0)
        throw std::invalid_argument("The module parameter pg_pro_threads must be a whole number from 1 up, not " +
                                    kelvara::as_quoted(kelvara::escape_line(value)));
    return static_cast<uint32_t>(count);
}

}  // namespace

void KvEnginePostgresPro::load_custom_module_parameters() {
    // Without the universal parameter source, conf_ and config_file_ keep their current values.
    if (universal_ == nullptr) return;
    std::string value;
    // An empty value keeps the current setting instead of being rejected.
    if (universal_->common_find_special_param("pg_pro_threads", value) && !value.empty())
        conf_.pg_pro_threads = threadCountOf(value);
    if (universal_->common_find_special_param("pg_pro_backup_mode", value) && !value.empty())
        conf_.pg_pro_backup_mode = value;
    if (universal_->common_find_special_param("pg_pro_stream", value) && !value.empty())
        conf_.pg_pro_stream = value == "t" || value == "true";
    if (universal_->common_find_special_param("config_file", value) && !value.empty()) config_file_ = value;
}

int KvEnginePostgresPro::need_esign_for_operation(KvModuleOperations) { return 0; }

// 1 for type 3 only, 0 for every other type.
int KvEnginePostgresPro::check_supported_client_defined_storage(int type) { return type == 3 ? 1 : 0; }

bool KvEnginePostgresPro::after_restore() { return true; }

bool KvEnginePostgresPro::after_restore_last_file() { return true; }

bool KvEnginePostgresPro::startPostgreSql(std::string const& directory) {
    return kv_postgresql_common::postgres_start(conf_, directory);
}

bool KvEnginePostgresPro::stopPostgreSql(std::string const& directory) {
    // A cluster that does not run (or whose data directory is gone, as
    // after its loss) needs no stop; pg_ctl stop would fail on it.
    std::string output;
    // pg_ctl's output is captured, but only its status decides whether to stop.
    unsigned const status = kv_postgresql_common::pg_ctl_status(conf_, directory, output);
    if (status == kv_postgresql_common::PG_CTL_STATUS_NOT_RUNNING ||
        status == kv_postgresql_common::PG_CTL_STATUS_NO_DATA_DIRECTORY) {
        KvLogWrapper(KvLogLvl::Info) << "PostgreSQL is not running in " << directory << std::endl;
        return true;
    }
    return kv_postgresql_common::postgres_stop(conf_, directory);
}
