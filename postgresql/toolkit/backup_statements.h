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

// 15 and later: pg_backup_stop(true); 10-14: pg_stop_backup(false, true).
// Both answer one composite column (stop LSN, backup label, tablespace map).
// 9.6 answers those as three columns; its statement folds them into the
// same one-column record form so that one parser reads every version.
std::string pg_stop_backup(int major);

// Closes the current WAL segment and answers the name of the segment it
// closed: pg_xlogfile_name(pg_switch_xlog()) on 9, pg_walfile_name(pg_switch_wal())
// from 10 on.
std::string pg_switch_wal_file_name(int major);

}  // namespace kv_postgresql_common
