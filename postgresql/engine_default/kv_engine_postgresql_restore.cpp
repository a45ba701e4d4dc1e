// The default engine's restore steps: after the archive is unpacked, after
// the last archive of a chain, and the deployment.

#include "logging/kv_log.h"
#include "postgresql/core/kv_postgresql_universal.h"
#include "postgresql/engine_default/kv_engine_postgresql.h"

namespace {

bool not_available(char const* routine) {
    KvLogWrapper(KvLogLvl::Error) << routine << ": not available in this build of the module" << std::endl;
    return false;
}

}  // namespace

bool KvEnginePostgreSQL::after_restore() { return not_available(__PRETTY_FUNCTION__); }
bool KvEnginePostgreSQL::after_restore_last_file() { return not_available(__PRETTY_FUNCTION__); }
bool KvEnginePostgreSQL::deployment(bool const&) { return not_available(__PRETTY_FUNCTION__); }
