/*
 * Builds the SQL text that starts a backup, stops it and switches WAL, choosing each function name
 * and argument list by the server's major version.
 */
#include "postgresql/toolkit/backup_statements.h"

namespace kv_postgresql_common {

std::string pg_start_backup(int major, bool fast) {
    std::string const checkpoint = fast ? "true" : "false";
    // The trailing false asks the 9-14 function for a non-exclusive backup; from 15 on, that
    // argument no longer exists.
    if (major >= 9 && major <= 14) return "SELECT pg_start_backup( %1%, " + checkpoint + ", false)";
    return "SELECT pg_backup_start( %1%, " + checkpoint + ")";
}

std::string pg_stop_backup(int major) {
    if (major == 9) return "SELECT ROW(lsn, labelfile, spcmapfile)::text FROM pg_stop_backup(false)";
    if (major >= 15) return "SELECT pg_backup_stop(false)";
    return "SELECT pg_stop_backup(false, false)";
}

std::string pg_switch_wal_file_name(int major) {
    if (major == 9) return "SELECT pg_xlogfile_name(pg_switch_xlog())";
    return "SELECT pg_walfile_name(pg_switch_wal())";
}

}  // namespace kv_postgresql_common
