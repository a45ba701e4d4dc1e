// Choosing the incremental subtype of a run and deciding whether an
// incremental backup may continue the chain of the reference snapshot.
#pragma once

#include <string>

#include "postgresql/core/kv_pg_conf.h"

class KvEngineBase;

class KvIncSubtypes {
public:
    // The subtype named by `text`, tested for containing "archive_wal",
    // "delta", "page", "ptrack", "unknown" in that order (so "my_delta_mode"
    // is delta).  False when the text names none of them.
    static bool subtypeFromText(std::string const& text, inc_mode& mode);

    // Sets the engine's conf_.incremental_subtype from the module's requested
    // subtype text (default "archive_wal", module parameter
    // incremental_subtype).  False with an Error when the text names no
    // subtype or `base` is null.
    static bool setCurrentIncrementalSubtype(KvEngineBase* base);

    // Whether an incremental backup of subtype `current` may follow a backup
    // of subtype `previous`: any subtype may follow a full one, otherwise the
    // two must be equal and known.  Logs the reason at Debug or Error.
    static bool mayContinue(inc_mode previous, inc_mode current);

    // Whether an incremental backup of subtype `mode` gives the archiver the
    // reference snapshot's meta file (-S), so that the archive stores only
    // the blocks of its files that the reference archive does not hold with
    // the same content: delta, page and ptrack, whose archives hold data
    // files.  An archive-WAL incremental holds only WAL segments, which never
    // repeat; it is restored as a whole archive, which with a base would
    // remove from the restored WAL directory every segment it does not hold.
    static bool comparesWithReference(inc_mode mode);

    // mayContinue(previous mode of the reference snapshot's history file,
    // the engine's current subtype).  False means a full backup.
    static bool compareIncrementalSubtypeCurrentAndPrevious(KvEngineBase* base);

    // The INC MODE recorded in the history file `path` (unknown when missing).
    static inc_mode getPrevIncrementalSubtypeFromBackup(std::string const& path);
};
