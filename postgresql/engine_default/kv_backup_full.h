// The full backup: the data directory (with an empty pg_wal) and the
// tablespaces, copied between a non-exclusive start and stop of a backup on
// the server, plus the WAL from start to stop (unless store_wal is off).
#pragma once

#include <string>

#include "postgresql/core/kv_pg_conf.h"
#include "postgresql/engine_default/kv_backup_interface.h"

class KvBackupFull : public KvBackupInterface {
public:
    // Starts the server-side backup, writes the archiver's list file and
    // the list of relation files a following PTRACK backup compares with
    // (KvIncSubtypePtrack::recordRelationSizes) and starts the Patroni cluster and connection monitoring.  False (logged)
    // on any failure; a started server-side backup then ends with the
    // connection.
    bool prepareToBackup(KvEnginePostgreSQL* engine) override;
    // Stops the server-side backup.  After a successful archiver run also:
    // backup label and tablespace map into the snapshot, WAL from start to
    // stop appended to the archive and confirmed in it, history file, WAL removal
    // (auto_remove_wal), "MODULE SETTING:" lines.  After a failed run
    // nothing but the stop and the scratch clean-up happens (true).
    bool releaseAfterBackup(KvEnginePostgreSQL* engine) override;
    bool isSupported(KvEnginePostgreSQL*) override { return true; }

    // Whether store_wal off may be used with the run's subtype (only
    // archive_wal can collect the WAL a full backup leaves out).
    static bool storeWalAllowed(bool store_wal, inc_mode subtype);

protected:
    // How the release of a full and of a delta backup differ.
    struct ReleaseKind {
        char const* first_line;       // Info line that opens the release
        inc_mode mode;                // INC MODE of the history file
        bool copy_ref_tablespaces;    // keep the chain's tablespace map
        bool always_store_wal;        // carry WAL whatever store_wal says
    };
    bool release(KvEnginePostgreSQL* engine, ReleaseKind const& kind, std::string const& routine);

private:
    // The steps of release, in order.
    // The WAL of the backup into the engine's list and the extra files:
    // with `since_prev_stop` (delta) from the previous backup's stop when
    // the archive holds all of it on this backup's timeline, else from this
    // backup's start (unless store_wal is off).
    static bool collectWal(KvEnginePostgreSQL* engine, bool store_wal, bool since_prev_stop,
                           std::string const& routine);
    // The archived WAL after the reference backup's stop segment up to this
    // backup's stop; false (list unusable) when it cannot be had.
    static bool collectWalSincePrevStop(KvEnginePostgreSQL* engine);
};
