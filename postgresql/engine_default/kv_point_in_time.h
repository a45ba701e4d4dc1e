// The steps a point-in-time restore adds to the default engine's restore:
// reading the target from the module parameters, restoring only the WAL of
// an archive, refusing a target the restored copy cannot reach, and waiting
// for the recovery to stop at the target.
#pragma once

#include <string>

#include "postgresql/core/kv_pg_conf.h"
#include "postgresql/toolkit/recovery_target.h"

class KvPostgresqlUniversal;
class KvEnginePostgreSQL;

namespace kv_point_in_time {

// The recovery parameters of this run: the target (none when not named)
// and whether only the WAL of the archive is to be restored
// ("wal_only:true").  A value that is refused is logged at Error
// ("Can't restore: " ⟨reason⟩) and gives false; nothing has been changed
// then.
bool read_parameters(KvPostgresqlUniversal* universal, kv_postgresql_common::RecoveryTarget& target,
                     bool& wal_only);

// Makes the archiver restore only the WAL archive's entries of this run's
// archive: writes the name list (archive_catalog without its leading "/")
// into the reference snapshot directory and hands it over as the granular
// list.  False (Error) when the list cannot be written.
bool restore_only_wal(KvPostgresqlUniversal* universal, kv_pg_conf const& conf);

// Refuses (Error, false) a target that the copy restored below
// `restore_directory` cannot reach (read_reachable_range of its data
// directory and WAL archive, target_within_range).  Logs the reachable
// range at Info.
bool check_reachable(kv_postgresql_common::RecoveryTarget const& target, kv_pg_conf const& conf,
                     std::string const& restore_directory, std::string const& data_directory);

// After the deployed server was started: waits (one check a second, as long
// as the server runs) until the recovery has stopped at the target, as the
// action says (promoted, paused or shut down), then logs Info "Recovery
// stopped at the recovery target: LSN " ⟨lsn⟩ ", time " ⟨time⟩ (for
// shutdown only that the server shut down there).  After a promotion the
// target settings in the live postgresql.auto.conf are commented out (12+).
// False (Error) when the server stops without reaching the target.
bool wait_for_target(KvEnginePostgreSQL* engine, kv_postgresql_common::RecoveryTarget const& target);

}  // namespace kv_point_in_time
