// Text forms of the default engine's incremental backup subtype, as they
// are written to and read from backup history files.
#pragma once

#include <string>

// The enumeration itself lives with the configuration record; only its
// values are used here, nothing that needs linking.
#include "postgresql/core/kv_pg_conf.h"

namespace kv_postgresql_common {

// "full", "archive_wal", "page", "delta", "ptrack"; every other value,
// unknown included, gives "unknown".
std::string inc_mode_to_string(inc_mode mode);

// The inverse of inc_mode_to_string for its five known names (exact,
// case-sensitive); any other text gives inc_mode::unknown.  Logs the text
// at Debug.
inc_mode string_to_inc_mode(std::string const& text);

}  // namespace kv_postgresql_common
