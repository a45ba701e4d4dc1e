// Preparing a restored copy of a data directory for archive recovery, and
// the per-version facts about a data directory's layout that a restore
// needs.
#pragma once

#include <string>
#include <vector>

#include "postgresql/core/kv_pg_conf.h"
#include "postgresql/toolkit/pg_version.h"

namespace kv_postgresql_common {

// True for the majors that read their recovery settings from recovery.conf
// (9, 10, 11); later ones (and any below 9) take a recovery.signal file and
// the settings of postgresql.conf.
bool uses_recovery_conf(int major);

// The WAL directory of a data directory: "pg_xlog" below 10, "pg_wal" from 10.
std::string wal_directory_name(int major);

// The text of recovery.conf for a WAL archive in `archive_catalog`:
//     restore_command = 'cp <archive>/%f %p'
//     archive_cleanup_command = '/usr/bin/pg_archivecleanup <archive>/ %r'
// each line ended by a newline.  <archive> is escaped for the shell (and
// "%" doubled, which the server turns back into one before running the
// command), and the whole value is written as a configuration-file string
// (quote and backslash doubled), so an archive path of plain characters
// appears unchanged.
std::string recovery_conf_text(std::string const& archive_catalog);

// The directories the server expects in a data directory but a backup does
// not carry, in the order post_restore creates them.
std::vector<std::string> const& run_time_directories();

// Prepares `restored_data_directory` for archive recovery:
//   1. removes an old "recovery.done" (a failure is logged, work goes on);
//   2. writes recovery.conf (uses_recovery_conf) or an empty recovery.signal
//      as a new file, owned by conf.postgresql_admin with mode 0644 (an
//      ownership failure is logged at Error, work goes on).  A regular file
//      or symbolic link at that name is removed first (the link, never what
//      it points to); any other entry there fails the routine;
//   3. creates each missing run-time directory (mode 0700, owned by the
//      administrator); an existing entry of that name is left as it is.
// Nothing is followed when it is a link: the restored data directory itself
// must not be one, and every entry is reached through it.
// With `recovery_settings` (the recovery target lines of a point-in-time
// restore) they go after the two lines of recovery.conf, or, from 12 on,
// into the copy's postgresql.auto.conf (rewrite_auto_conf with
// with_recovery_target), owned by the administrator.
// True when the recovery file was written.  False, with an Error
// ⟨routine⟩ ": " ⟨reason⟩, when the administrator account is unknown or a
// file or directory cannot be created.  Never throws.
bool post_restore(kv_pg_conf const& conf, kv_include_postgresql::pg_version const& version,
                  std::string const& restored_data_directory, std::string const& recovery_settings = "");

}  // namespace kv_postgresql_common
