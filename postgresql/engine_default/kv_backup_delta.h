// The delta incremental backup: prepared exactly like a full backup; the
// archiver compares the files with the reference snapshot and stores only
// the changed blocks.  Its WAL from start to stop is always carried.
#pragma once

#include "postgresql/engine_default/kv_backup_full.h"

class KvIncSubtypeDelta : public KvBackupFull {
public:
    // As the full release, with INC MODE delta, the reference chain's
    // tablespace map kept as tablespace_map.ref, WAL always carried and
    // removed whenever auto_remove_wal is set.
    bool releaseAfterBackup(KvEnginePostgreSQL* engine) override;
};
