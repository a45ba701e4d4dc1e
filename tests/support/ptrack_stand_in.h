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

// Makes the stand-in's files appear in `extension_dir` for this test only:
// a copy of the directory with them added, made below the test's private
// root (KV_TEST_ROOT of tests/support/isolated.sh), is bound over it in the
// test's own mount namespace, so that the host's directory is never
// written.  Once per process.  Throws std::runtime_error when the copy or
// the mount cannot be made, or outside isolated.sh.
void install_ptrack_stand_in(std::string const& extension_dir = kPg15ExtensionDir);

}  // namespace kv_test
