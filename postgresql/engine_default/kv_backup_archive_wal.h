// The archive-WAL incremental backup: only the WAL segments the server has
// archived since the previous backup's stop.  No server-side backup is
// taken; the previous stop segment comes from the reference snapshot's
// history file and the current one from a WAL switch.
#pragma once

#include "postgresql/engine_default/kv_backup_interface.h"

class KvIncSubtypeArchiveWal : public KvBackupInterface {
public:
    // Switches WAL, waits until the closed segment is archived and lists
    // the segments after the previous stop up to it.  Falls back to a full
    // backup (forcePrepareToBaseBackup) on a timeline change or a broken
    // chain.  With no new WAL the archive directory itself is archived,
    // empty or holding only timeline history files; any other file there
    // fails the backup.
    bool prepareToBackup(KvEnginePostgreSQL* engine) override;
    // Confirms that every listed WAL file is in the archive (false, nothing
    // removed, when one is not), keeps the chain's tablespace map, writes
    // the history file (positions
    // "None"), prints the "MODULE SETTING:" lines and, with
    // auto_remove_wal, removes the archived WAL.  After a failed archiver
    // run it does nothing (true): the WAL is still needed.
    bool releaseAfterBackup(KvEnginePostgreSQL* engine) override;
    bool isSupported(KvEnginePostgreSQL*) override { return true; }
};
