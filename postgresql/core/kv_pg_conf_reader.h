// Reader of the PostgreSQL module's configuration file.
//
// The file is plain text, one setting per line: a key, white space, a value.
// Lines that are empty or hold a "#" anywhere are skipped (a "#" inside a
// value discards the whole line).  Only the first two words count, so values
// cannot contain white space.  Keys are case-sensitive; the last occurrence
// of a key wins.  See docs/configuration.md for the keys.
#pragma once

#include <string>

#include "postgresql/core/kv_pg_conf.h"

namespace kv_postgresql_common {

// Directory of the module configuration files.
inline constexpr char const* KV_PG_CONFIG_DIR = "/opt/kelvara/etc/";

// "/opt/kelvara/etc/" + the file name of `program_path` (argv[0] without its
// directories) + ".conf"; /opt/kelvara/modules/kv_module_postgresql gives
// /opt/kelvara/etc/kv_module_postgresql.conf.
std::string kv_pg_config_path(std::string const& program_path);

// Reads the file at `path` into `conf`, over whatever `conf` holds (normally
// the defaults); keys absent from the file leave their fields unchanged.
//
// Returns false, after an Error line, only when the file cannot be opened or
// a read fails (then `conf` may hold part of the file).  Unknown keys and bad
// numbers are logged as Warnings and never fail the load:
//  - string keys store the value as is, also when empty; `host` and
//    `postgresql_admin` ignore an empty value;
//  - flags are true for exactly "yes" or "true", false for anything else;
//  - patroni_switchover_timeout, wal_wait_timeout and wal_check_period take
//    the leading unsigned decimal number (a leading "+" is allowed, trailing
//    text ignored: "30s" is 30).  Without digits the field keeps its value
//    ("incompatible value" Warning); a number that does not fit 32 bits, a
//    negative number, and 0 for wal_check_period keep it as well
//    ("out of range" Warning).
// An unknown key is logged by its name only, never with its value (it may be
// a misspelt password key).  A `password` line holding "#" draws a Warning
// that the value was cut at "#" (the line is skipped; the value is not
// shown).  Not thread-safe for one `conf`.
bool load_kv_pg_config(std::string const& path, kv_pg_conf& conf);

}  // namespace kv_postgresql_common
