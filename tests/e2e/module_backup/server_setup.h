// Recovery settings of a test server, in the form its major accepts.
//
// From 12 on restore_command is a server setting in postgresql.conf (read at
// start before 14, reloadable from 14 on) and recovery is asked for with
// recovery.signal; before 12 restore_command is no server setting at all
// (a postgresql.conf holding it makes the server refuse to start) and lives
// in recovery.conf, whose presence asks for recovery.
#pragma once

#include <string>

#include "tests/support/pg_cluster.h"

namespace kv_test {

// The major of the cluster's data directory (its PG_VERSION file).
int pg_major(PgCluster const& pg);

// Makes `pg` a server the module backs up: from 12 on restore_command copies
// from the cluster's archive directory (a running server restarts before 14
// and reloads from 14 on, so the setting is in effect on return); before 12
// nothing is needed.
void set_restore_command(PgCluster& pg);

// Asks for an archive recovery of the data directory `data` of major
// `major` with `restore_command` at its next start: recovery.signal plus
// the setting appended to postgresql.auto.conf from 12 on, recovery.conf
// before.
void write_recovery_settings(int major, std::string const& data, std::string const& restore_command);

}  // namespace kv_test
