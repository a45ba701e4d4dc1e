// The PostgreSQL server version as the module uses it.
#pragma once

#include <cstdint>
#include <string>

namespace kv_include_postgresql {

// Major and minor number of the server's `server_version`.  Decisions that
// depend on the version compare `major` alone; `minor` is only printed.
struct pg_version {
    int32_t major = 0;  // 9 for every 9.x release, then 10, 11, ...
    int32_t minor = 0;  // 6 for 9.6.x, 23 for 10.23
};

// Takes a `server_version` text apart: it is split at every "." (empty
// pieces count); the first piece gives `major`, the second `minor`, each by
// std::stoi (leading white space and digits, trailing text ignored), further
// pieces are ignored and a missing piece leaves its field 0:
//   "9.6.24" -> 9, 6;  "10.23" -> 10, 23;  "14.5 (Debian 14.5-1)" -> 14, 5;
//   "16beta1" -> 16, 0.
// Throws std::invalid_argument when a present piece does not begin with a
// number (e.g. "beta", "10."), std::out_of_range when it does not fit.
pg_version split_pg_version(std::string const& text);

}  // namespace kv_include_postgresql
