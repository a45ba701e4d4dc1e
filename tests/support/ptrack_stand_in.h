// The test stand-in of the `ptrack` extension (tests/ptrack/): its control
// file and SQL scripts installed into the extension directory of the
// Debian PostgreSQL 15 server, so that a test server can
// CREATE EXTENSION ptrack (version 2.4; VERSION '2.0', '1.7' or '3.0'
// through the update scripts).  Tracking also needs the custom setting
// ptrack.map_size in postgresql.conf (PgCluster::set).
#pragma once

#include <string>

namespace kv_test {

// The extension directory of the Debian PostgreSQL 15 packages.
inline constexpr char const* kPg15ExtensionDir = "/usr/share/postgresql/15/extension";

// Copies every file of the stand-in into `extension_dir`.  Idempotent and
// safe for tests running side by side: a file that already holds the same
// bytes is left alone, any other is written to a temporary file and renamed
// into place (mode 0644).  Throws std::runtime_error when a file cannot be
// read or written.
void install_ptrack_stand_in(std::string const& extension_dir = kPg15ExtensionDir);

}  // namespace kv_test
