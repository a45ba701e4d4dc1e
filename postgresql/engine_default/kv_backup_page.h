// The page incremental backup: only the relation files that the WAL since
// the previous backup's start names (every file of each such relation), the
// databases created since, every "pg_filenode.map" and "PG_VERSION" file and
// the transaction-status directories, copied between a start and stop of a
// backup on the server; then the WAL since the previous backup's stop.
//
// The WAL analysed runs from the previous backup's start segment to this
// backup's start segment, decoded by pg_waldump (configuration key
// pg_waldump) from the archive directory.  This backup's start segment stays
// in the archive when old WAL is removed: it is the next analysis's start.
#pragma once

#include "postgresql/engine_default/kv_backup_interface.h"

class KvIncSubtypePage : public KvBackupInterface {
public:
    // Checks pg_waldump before anything is started on the server, starts
    // the server-side backup, switches WAL and waits until the start segment
    // is archived, analyses the WAL and writes the archiver's list file,
    // then starts the connection monitoring.  Falls back to a full backup
    // (forcePrepareToBaseBackup) after stopping the server-side backup when
    // the previous and the new start segment lie on different timelines or
    // when the analysis fails (pg_waldump failing, a tablespace OID the
    // server does not know, a tablespace location that cannot be listed).
    // False (logged) on any other failure.
    bool prepareToBackup(KvEnginePostgreSQL* engine) override;
    // Stops the server-side backup.  After a successful archiver run also:
    // backup label and tablespace map into the snapshot with the chain's
    // tablespace map, the WAL after the previous stop appended to the
    // archive and confirmed in it, the history file (INC MODE page), the
    // removal of WAL before this backup's start segment (auto_remove_wal)
    // and the "MODULE SETTING:" lines.  After a failed run only the stop
    // (true).
    bool releaseAfterBackup(KvEnginePostgreSQL* engine) override;
    bool isSupported(KvEnginePostgreSQL*) override { return true; }
};
