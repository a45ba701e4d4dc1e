// The last step of a restore before its deployment, shared by the engines
// whose archives hold a physical copy of the data directory: what the
// client daemon gives back about the backup is checked, then the unpacked
// copy is prepared for archive recovery.
#pragma once

#include <string>

#include "postgresql/core/kv_pg_conf.h"
#include "postgresql/toolkit/pg_version.h"

namespace kv_postgresql_common {

// What the client daemon gives back about a backup for its restore.
struct RestoreTarget {
    std::string pg_version;         // module parameter "pg_version", e.g. "15.4"; "" when not given
    std::string data_directory;     // module parameter "data_directory"; "" when not given
    std::string restore_directory;  // where the archives were unpacked
    bool deploy = true;             // false for a restore without deployment
    std::string recovery_settings;  // recovery target lines of a point-in-time restore; "" for none
};

// The version of a backup as the client daemon gives it back ("15.4"): a
// major the module can have backed up (9 and later), digits and dots only.
bool parse_restore_version(std::string const& text, kv_include_postgresql::pg_version& version);

// Whether the copy of `data_directory` below `restore_directory` is reached
// through real directories only (no link, no "." or ".."), so that nothing
// written into it lands outside the restore directory.  Logs Error
// ⟨routine⟩ ": the restored data directory is unusable: " ⟨problem⟩ when not.
bool restored_path_is_plain(std::string const& restore_directory, std::string const& data_directory,
                            char const* routine);

// Checks `target` and prepares the copy for archive recovery (post_restore):
// the version must be given and be a version, the data directory must be
// given for a deployment and be absolute when given, and the copy must be
// plain (restored_path_is_plain).  A copy without its recovery settings
// would not replay the archived WAL, so a failed post_restore fails too
// (Error "Can't execute post restore procedure").  For a restore without
// deployment, logs where the copy and its WAL are.  `version` receives the
// parsed version.  Every refusal is logged at Error; never throws.
bool finish_restored_copy(kv_pg_conf const& conf, RestoreTarget const& target,
                          kv_include_postgresql::pg_version& version, char const* routine);

}  // namespace kv_postgresql_common
