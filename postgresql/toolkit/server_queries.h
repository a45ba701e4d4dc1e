// Small stateless questions to a PostgreSQL server: settings, version,
// archiving set-up, primary or standby, tablespaces.
//
// Every routine that runs SQL opens a fresh pqxx::nontransaction (autocommit)
// on the given connection, so a failed statement never leaves a transaction
// open.  None of them throws (split_pg_version inside get_pg_version is the
// one documented exception): a database error or any other exception, and
// also an empty connection handle, is logged at Error as the routine's full
// signature, ": " and the error text, and the routine returns false.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include <pqxx/connection>

#include "postgresql/toolkit/pg_version.h"

namespace kv_include_postgresql {

// Runs `query`.  At least one row: the first column of the first row, as
// text (a NULL as the empty string), goes into `value`; true.  No row:
// false, `value` unchanged.  An SQL error is logged as the signature,
// " Database error: " and the server's message.
bool show(std::string const& query, std::shared_ptr<pqxx::connection> const& connection,
          std::string& value);

// show("SHOW data_directory", ...)
bool show_data_directory(std::shared_ptr<pqxx::connection> const& connection, std::string& value);

// show("SHOW config_file", ...)
bool show_config_file(std::shared_ptr<pqxx::connection> const& connection, std::string& value);

// show("SHOW server_version", ...).  On success prints the line
// "PostgreSQL version: <server_version>" to standard output when `print` is
// set (not to the log), stores split_pg_version(<server_version>) into
// `version` and returns true.  Otherwise returns false and leaves `version`
// unchanged.  A server_version that split_pg_version cannot read throws its
// conversion error to the caller (a real server never reports one).
bool get_pg_version(std::shared_ptr<pqxx::connection> const& connection, pg_version& version,
                    bool print);

}  // namespace kv_include_postgresql

namespace kv_postgresql_common {

// True when the settings allow a physical backup with WAL archiving,
// checked in this order, stopping at the first failure (each failure logs
// the signature and one of these Error messages):
//   wal_level    (trimmed) "replica" or "logical"  ": wal_level is not defined" /
//                                                  ": wal_level must be set to replica or logical"
//   archive_mode (trimmed) "on" or "always"        ": archive_mode is not defined" /
//                                                  ": archive_mode must be set to \"on\" or \"always\""
//   archive_command  not empty, unless an          ": archive_command is not defined" /
//                    archive_library is set        ": archive_command is empty: ..."
// Values are compared case-sensitively after trimming surrounding white
// space and folding inner runs of it.
bool check_archive_mode(std::shared_ptr<pqxx::connection> const& connection);

// From pg_stat_archiver: when the server's last archiving attempt failed
// after its last success, `failure` names that segment and time and the last
// success ("<wal> at <time> (last success: <wal> at <time>)"); otherwise it
// is left empty.  False (logged) when the view cannot be read.
bool last_archiving_failed(std::shared_ptr<pqxx::connection> const& connection, std::string& failure);

// pg_cancel_backend(pid): asks the server to cancel the statement that the
// backend `pid` runs.  True when the server accepted the request.  False
// (logged) when it failed.
bool cancel_backend(std::shared_ptr<pqxx::connection> const& connection, int pid);

// "SHOW restore_command": first column of the first row into `value`, true;
// no row: false, `value` unchanged.
bool show_restore_command(std::shared_ptr<pqxx::connection> const& connection, std::string& value);

// Inserts the location of every tablespace except pg_default and pg_global
// into `tablespaces` (which is not cleared first); true on success.
bool get_tablespaces(std::shared_ptr<pqxx::connection> const& connection,
                     std::set<std::string>& tablespaces);

// Puts the location of every tablespace except pg_default and pg_global
// into `locations` under its OID (decimal text); true on success.  An SQL
// error is logged as the signature, ": Database error: " and the message.
bool get_tablespace_oids(std::shared_ptr<pqxx::connection> const& connection,
                         std::map<std::string, std::string>& locations);

// True when the server is a primary (pg_is_in_recovery() is false); false
// on a standby, on an empty result and on any error.
bool db_is_ready_for_backup(std::shared_ptr<pqxx::connection> const& connection);

// Where a recovering (or just promoted) server stands: whether it is still
// in recovery, whether its replay is paused, and the last replayed WAL
// location and transaction time (empty when none was replayed).  Servers
// from 10 on.  False on an empty result; errors propagate.
struct RecoveryState {
    bool in_recovery = false;
    bool paused = false;
    std::string replay_lsn;
    std::string replay_time;
};
bool get_recovery_state(std::shared_ptr<pqxx::connection> const& connection, RecoveryState& state);

// The tablespace map file of a reference snapshot unpacked in `directory`:
// directory + "/tablespace_map.ref" when that file exists, otherwise
// directory + "/tablespace_map" (existing or not).
std::string find_ref_tablespaces(std::string const& directory);

// True when the server's tablespaces are exactly those of the reference
// snapshot in `reference_directory`, so that an incremental backup may
// follow it; false means a full backup is needed.  Reads the server's set
// with get_tablespaces (failure: Error "Unable to determine PostgreSQL
// tablespaces", false) and compares it with match_ref_tablespaces.
bool check_tablespaces(std::shared_ptr<pqxx::connection> const& connection,
                       std::string const& reference_directory);

// The comparison of check_tablespaces, without a server: true when the
// directories listed in the map file find_ref_tablespaces(reference_directory)
// are exactly `tablespaces`.  The map file holds one tablespace per non-empty
// line, "<oid> <directory>" separated by white space, as PostgreSQL writes
// its tablespace_map; only the second word is used, so a directory with a
// space in its name is cut at the space (and then does not match).
// Failures, each one Info entry and false:
//   the file cannot be read      "Can't open tablespace_map file from reference snapshot: <file>;
//                                 error: <system error>" and, on a second line,
//                                 "It seems new tablespaces added. FULL backup will be performed."
//   the counts differ, or the    "Changes in tablespaces detected. FULL backup will be performed."
//   file names a directory twice
//   a listed directory is not    "Can't find tablespace with path: <directory>; FULL backup will be
//   on the server (file order)    performed."
// An empty map file matches an empty set.
bool match_ref_tablespaces(std::set<std::string> const& tablespaces,
                           std::string const& reference_directory);

}  // namespace kv_postgresql_common
