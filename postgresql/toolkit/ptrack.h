// Questions to the server's `ptrack` extension, which keeps a map of the
// data pages the server has written: whether it is installed and in which
// schema and version, whether tracking is on (ptrack.map_size), the WAL
// position tracking started from, and the relation files changed since a
// position.
//
// Every routine that runs SQL opens a fresh pqxx::nontransaction on the
// given connection.  None of them throws: a database error, any other
// exception and an empty connection handle are logged at Error as the
// routine's full signature, ": sql_error: " (database errors) or ": ", and
// the error text, and the routine returns false.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <pqxx/connection>

namespace kv_postgresql_common::ptrack {

// Changed relation files: path relative to the data directory, as the
// extension reports it, -> the extension's page map of that file as text.
using PageMapSet = std::map<std::string, std::string>;

// Reads the extension's schema and version from pg_extension.  True with
// `schema` set to the schema as the server prints a regnamespace (an SQL
// identifier, quoted by the server when it needs quotes) and `major` and
// `minor` to the first two dot-separated numbers of the version.  No such
// extension: Error "No ptrack extention installed"; no schema: Error
// "Unable to obtain schema name of ptrack extension"; false.  A version that
// is not two numbers is logged as an error too.  Outputs are unchanged on
// failure.
bool is_ptrack_extension_installed(std::shared_ptr<pqxx::connection> const& connection, int& major, int& minor,
                                   std::string& schema);

// Info "PTRACK version: <major>.<minor>"; true for 2.1 and every later 2.x.
// Otherwise Error "Unsupported PTRACK minor version" (2.0 and below) or
// "Unsupported PTRACK major version" (any other major); false.
bool check_supporter_version(int major, int minor);

// Whether a ptrack.map_size value as SHOW prints it turns tracking on: a
// value longer than 2 characters loses its last 2 (the unit, "64MB" ->
// "64"), the rest is read as an integer (std::stoi: leading digits, sign);
// true when it is not 0.  Throws std::invalid_argument or
// std::out_of_range when there is no integer to read.
bool map_size_enabled(std::string const& value);

// "SHOW ptrack.map_size" (Debug "ptrack.map_size : <value>") and
// map_size_enabled.  No row: Error "Can't get ptrack.map_size value"; NULL:
// Error "ptrack.map_size is null"; an unknown setting (the extension's
// library not loaded) is a database error; all false.
bool enabled(std::shared_ptr<pqxx::connection> const& connection);

// <schema>.ptrack_init_lsn(): the WAL position the extension's map starts
// from, into `lsn` (text "X/Y").  No row: Error "<signature>: can't select
// ptrack_init_lsn()"; false, `lsn` unchanged.
bool get_last_ptrack_lsn(std::shared_ptr<pqxx::connection> const& connection, std::string const& schema,
                         std::string& lsn);

// "SELECT path, pagemap FROM <schema>.ptrack_get_pagemapset('<lsn>')": every
// relation file with a page written after `lsn`, inserted into `files`
// (not cleared).  True when the query ran, with no row too (nothing
// written since `lsn`); false only when it failed.  `lsn` is passed as a
// quoted literal.
bool get_ptrack_pagemapset(std::shared_ptr<pqxx::connection> const& connection, std::string const& schema,
                           std::string const& lsn, PageMapSet& files);

// The main file of the relation a relation file belongs to: `path` without
// a segment number (".1") and a fork name ("_fsm", "_vm", "_init") at the
// end of its file name, so "base/5/16384_fsm.1" -> "base/5/16384".  Any
// other path is returned unchanged.
std::string relation_main_file(std::string const& path);

}  // namespace kv_postgresql_common::ptrack
