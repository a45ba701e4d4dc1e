// WAL positions (LSNs in PostgreSQL's X/Y notation) and the names of the
// WAL segment files that hold them, as the server computes them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <pqxx/connection>

#include <optional>

#include "postgresql/toolkit/pg_version.h"

namespace kv_postgresql_common {

// "X/Y" with one to eight hexadecimal digits on each side and nothing
// else: X << 32 | Y.  Nothing for any other text.
std::optional<uint64_t> parse_wal_position(std::string const& text);

// "X/Y" read as two hexadecimal numbers: X << 32 | Y.  The empty text, a
// missing half, and text that is not such a position give 0 (the last one
// logged at Error).  Never throws.
uint64_t string_lsn_to_uint64_t(std::string const& lsn);

// Asks the server behind `connection` (in a fresh non-transaction) for the
// name of the WAL file that holds `lsn`: pg_xlogfile_name on major 9,
// pg_walfile_name otherwise, with `lsn` passed as a quoted literal.
// True with `name` set; false (Error logged, `name` unchanged) on an empty
// result, an empty handle or any error.  Never throws.
bool get_wal_file_name_by_lsn(std::shared_ptr<pqxx::connection> const& connection,
                              kv_include_postgresql::pg_version const& version, std::string const& lsn,
                              std::string& name);

// The same question asked of the primary over a connection of its own,
// separate from the engine's: `connection_string` is the module's
// connection string for `host` and `port` (which are only logged).  Fails
// when that server is in recovery ("DB server(<host>) is not primary."),
// when it cannot be reached, and on any error; each failure is logged at
// Error and gives false with `name` unchanged.  The connection is closed
// before returning.  Never throws.
bool get_stop_wal_file_from_server(std::string& name, std::string const& stop_lsn,
                                   kv_include_postgresql::pg_version const& version,
                                   std::string const& host, std::string const& port,
                                   std::string const& connection_string);

}  // namespace kv_postgresql_common
