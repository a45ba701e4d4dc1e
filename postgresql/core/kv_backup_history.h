// The backup history file that every backup of the module leaves in its
// snapshot (<snapshot directory>/pg_backup_file.backup): which engine made
// the backup, its incremental mode and where its WAL starts and stops.  The
// next backup reads it from the reference snapshot to decide whether it may
// continue the chain and where its WAL begins.
//
// Layout (PostgreSQL's own backup history file style), one line per key,
// each ending with a single line feed, no blank lines:
//     LABEL: <archive name>
//     START WAL LOCATION: <lsn> (file <segment>)
//     STOP WAL LOCATION: <lsn> (file <segment>)
//     INC MODE: <full|archive_wal|delta|page|ptrack>
//     ENGINE TYPE: <postgresql|pg_probackup|superb>
// The start and stop position lines are read back with get_start_wal_file
// and get_stop_wal_file (postgresql/toolkit/backup_label.h) and the engine
// type with get_history_engine_type (kv_engine_type.h).
#pragma once

#include <string>

#include "postgresql/core/kv_pg_conf.h"

namespace kv_postgresql_common {

// Keys of the history file, each followed by its value.
inline constexpr char const* HISTORY_LABEL = "LABEL: ";
inline constexpr char const* HISTORY_START_WAL = "START WAL LOCATION: ";
inline constexpr char const* HISTORY_STOP_WAL = "STOP WAL LOCATION: ";
inline constexpr char const* HISTORY_INC_MODE = "INC MODE: ";

// What a default-engine strategy records about its backup.  LSNs are in
// X/Y notation, or "None" when no server-side backup was taken.
struct BackupHistoryRecord {
    std::string label;
    std::string start_lsn;
    std::string start_wal;
    std::string stop_lsn;
    std::string stop_wal;
    inc_mode mode = inc_mode::full;
    std::string engine_type;
};

// The text of the history file for `record`, every line ended by "\n".
std::string backup_history_text(BackupHistoryRecord const& record);

// Creates or truncates `path` and writes backup_history_text(record).
// True when all of it reached the file.  Otherwise false with `error` set
// to the system's error text; nothing is logged (the caller names the
// backup in its message), and a partly written file is removed.
bool write_backup_history(std::string const& path, BackupHistoryRecord const& record, std::string& error);

// The incremental mode recorded in the history file `path`: the first line
// that contains "INC MODE: " (searched before cleaning, so a TAB after the
// colon is not recognised), cleaned (TABs become spaces, white space trimmed
// and inner runs folded), read from its 11th character on.  inc_mode::unknown
// when the file cannot be opened (Error "Unable to open backup file: <path> :
// <system error>"), has no such line, or the line has no value (Error).
// Later INC MODE lines are not read.
inc_mode read_history_inc_mode(std::string const& path);

}  // namespace kv_postgresql_common
