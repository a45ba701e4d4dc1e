/*
 * Turns an engine type name into a new engine object of the matching class, constructed with that
 * same name. CreateEngine compares the name with three known constants and passes the matching
 * enum to CreateEnginePrivate, which builds the engine. Any other name yields null.
 */
#include "postgresql/core/kv_engine_factory.h"

#include "logging/kv_log.h"
#include "postgresql/core/kv_postgresql_constants.h"
#include "postgresql/engine_default/kv_engine_postgresql.h"
#include "postgresql/engine_probackup/kv_engine_postgres_pro.h"
#include "postgresql/engine_superb/kv_engine_superb.h"

using namespace kv_module_postgresql;

std::shared_ptr<KvEngineBase> KvPostgresqlEngineFactory::CreateEngine(std::string const& type) {
    if (type == ENGINE_TYPE_POSTGRESQL) return CreateEnginePrivate(ENGINE_POSTGRESQL);
    if (type == ENGINE_TYPE_PROBACKUP) return CreateEnginePrivate(ENGINE_PROBACKUP);
    if (type == ENGINE_TYPE_SUPERB) return CreateEnginePrivate(ENGINE_SUPERB);
    // The default type name, which string_to_engine_type accepts, is not matched here, so it also
    // gives null.
    return nullptr;
}

std::shared_ptr<KvEngineBase> KvPostgresqlEngineFactory::CreateEnginePrivate(EngineType type) {
    switch (type) {
        case ENGINE_POSTGRESQL:
            return std::make_shared<KvEnginePostgreSQL>(ENGINE_TYPE_POSTGRESQL);
        case ENGINE_PROBACKUP:
            return std::make_shared<KvEnginePostgresPro>(ENGINE_TYPE_PROBACKUP);
        case ENGINE_SUPERB:
            return std::make_shared<KvEngineSuperB>(ENGINE_TYPE_SUPERB);
        // ENGINE_DEFAULT and ENGINE_UNKNOWN land here and give null.
        default:
            return nullptr;
    }
}
