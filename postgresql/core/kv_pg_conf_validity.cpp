/*
 * Checks that a kv_pg_conf is usable by the engine it is meant for. is_pg_conf_valid picks the
 * check by engine type name. Each engine-specific check runs its own tests first and then ends in
 * the shared pg_ctl check, so only the first failure is logged. Existence is tested with the
 * non-throwing filesystem call, so a path that cannot be examined counts as missing instead of
 * raising an exception.
 */
#include "postgresql/core/kv_pg_conf_validity.h"

#include <filesystem>
#include <system_error>

#include "logging/kv_log.h"

namespace kv_postgresql_common {

namespace {

bool path_exists(std::string const& path) {
    // With the error_code overload, a permission or I/O error makes exists return false and set ec
    // rather than throw; ec is then dropped, so such a path reads as "doesn't exist".
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

}  // namespace

bool is_engine_base_conf_valid(kv_pg_conf const& conf) {
    if (conf.pg_ctl.empty()) {
        KvLogWrapper(KvLogLvl::Error) << "Please define " << "pg_ctl" << std::endl;
        return false;
    }
    if (!path_exists(conf.pg_ctl)) {
        KvLogWrapper(KvLogLvl::Error) << "Wrong value " << "pg_ctl" << std::endl;
        KvLogWrapper(KvLogLvl::Error) << conf.pg_ctl << " doesn't exist" << std::endl;
        return false;
    }
    return true;
}

bool is_postgresql_engine_conf_valid(kv_pg_conf const& conf) {
    std::string const& node_type = conf.patroni_node_type_for_backup;
    // An empty value passes. The comparison is case-sensitive, so "Leader" or "sync " fails and
    // stops before the pg_ctl check.
    if (!node_type.empty() && node_type != "leader" && node_type != "async" && node_type != "sync") {
        KvLogWrapper(KvLogLvl::Warning)
            << "Configuration file error: \"patroni_node_type_for_backup\" parameter has incompatible value: "
            << node_type << ". Acceptable values: leader/async/sync." << std::endl;
        return false;
    }
    return is_engine_base_conf_valid(conf);
}

bool is_pg_probackup_engine_conf_valid(kv_pg_conf const& conf) {
    if (conf.pg_probackup.empty()) {
        KvLogWrapper(KvLogLvl::Warning) << "Please define " << "pg_probackup" << std::endl;
        return false;
    }
    if (!path_exists(conf.pg_probackup)) {
        KvLogWrapper(KvLogLvl::Warning) << "Wrong value " << "pg_probackup" << " in the conf file" << std::endl;
        KvLogWrapper(KvLogLvl::Warning) << conf.pg_probackup << " doesn't exist" << std::endl;
        return false;
    }
    return is_engine_base_conf_valid(conf);
}

bool is_pg_conf_valid(kv_pg_conf const& conf, std::string const& engine_type) {
    // "default" shares the "postgresql" check. Every other name, including "superb" and any
    // misspelling, gets only the base pg_ctl check and so can still pass.
    if (engine_type == "postgresql" || engine_type == "default") return is_postgresql_engine_conf_valid(conf);
    if (engine_type == "pg_probackup") return is_pg_probackup_engine_conf_valid(conf);
    return is_engine_base_conf_valid(conf);
}

}  // namespace kv_postgresql_common
