// The default engine's backup steps: prepare and release.

#include "logging/kv_log.h"
#include "postgresql/core/kv_postgresql_universal.h"
#include "postgresql/engine_default/kv_engine_postgresql.h"

bool KvEnginePostgreSQL::prepare_resource_before_backup(bool const&) {
    KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": not available in this build of the module" << std::endl;
    return false;
}

bool KvEnginePostgreSQL::release_resource_after_backup() {
    if (universal_ != nullptr && universal_->common_is_module_interrupted()) return true;
    KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": not available in this build of the module" << std::endl;
    return false;
}
