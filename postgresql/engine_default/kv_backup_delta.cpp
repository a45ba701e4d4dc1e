/*
 * A delta backup finishes through the shared full release, with delta mode, the reference
 * tablespace map copied and WAL always stored.
 */
#include "postgresql/engine_default/kv_backup_delta.h"

bool KvIncSubtypeDelta::releaseAfterBackup(KvEnginePostgreSQL* engine) {
    return release(engine, {"Incremental mode release after: DELTA backup", inc_mode::delta, true, true},
                   __PRETTY_FUNCTION__);
}
