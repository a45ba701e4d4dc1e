// A backup strategy of the default engine: prepares the backup before the
// archiver runs (server-side start, list file) and completes it afterwards
// (server-side stop, WAL, history file, module settings).  The engine makes
// one strategy per backup and calls prepare and release on the same object.
// Strategies keep no state of their own: everything lives in the engine.
#pragma once

class KvEnginePostgreSQL;

class KvBackupInterface {
public:
    virtual ~KvBackupInterface() = default;
    // False (logged) fails the backup after the archive was made.
    virtual bool releaseAfterBackup(KvEnginePostgreSQL* engine) = 0;
    // False (logged) fails the backup before the archiver runs.
    virtual bool prepareToBackup(KvEnginePostgreSQL* engine) = 0;
    virtual bool isSupported(KvEnginePostgreSQL* engine) = 0;
};
