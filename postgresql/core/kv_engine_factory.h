// Creates an engine from its type name.
#pragma once

#include <memory>
#include <string>

#include "postgresql/core/kv_engine_type.h"

class KvEngineBase;

class KvPostgresqlEngineFactory {
public:
    // "postgresql", "pg_probackup" or "superb"; null for any other name and
    // for an engine this build does not have.
    std::shared_ptr<KvEngineBase> CreateEngine(std::string const& type);

private:
    std::shared_ptr<KvEngineBase> CreateEnginePrivate(EngineType type);
};
