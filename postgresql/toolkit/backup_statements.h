// The statements that start and stop a non-exclusive backup on the server,
// by major version.  The start statement takes the quoted backup label in
// place of %1%.
#pragma once

#include <string>

namespace kv_postgresql_common {

// 9-14: pg_start_backup(label, <fast>, false); 15 and later:
// pg_backup_start(label, <fast>).  `fast` asks for an immediate checkpoint
// instead of the server's spread one.
std::string pg_start_backup(int major, bool fast = false);

// 15 and later: pg_backup_stop(false); 10-14: pg_stop_backup(false, false).
// Both answer one composite column (stop LSN, backup label, tablespace map)
// as soon as the server has switched to a new WAL segment, without waiting
// for the archiving: the module waits for the stop segment in the archive
// directory itself, bounded by wal_wait_timeout (an archiving that is
// broken would make the server wait without end and without a word).
// 9.6 always waits inside the server.
// 9.6 answers those as three columns; its statement folds them into the
// same one-column record form so that one parser reads every version.
std::string pg_stop_backup(int major);

// Closes the current WAL segment and answers the name of the segment it
// closed: pg_xlogfile_name(pg_switch_xlog()) on 9, pg_walfile_name(pg_switch_wal())
// from 10 on.
std::string pg_switch_wal_file_name(int major);

}  // namespace kv_postgresql_common
