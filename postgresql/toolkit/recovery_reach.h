// Which points a restored copy can recover to: from the end of the backup
// whose data files it holds to the end of the WAL its archive carries.
#pragma once

#include <cstdint>
#include <string>

#include "postgresql/toolkit/recovery_target.h"

namespace kv_postgresql_common {

// Each bound is known only when its `has_` flag is set.
struct ReachableRange {
    bool has_earliest_lsn = false;
    std::uint64_t earliest_lsn = 0;    // the backup's stop location
    bool has_earliest_time = false;
    std::int64_t earliest_time = 0;    // a second after its stop time (the server records whole seconds)
    bool has_latest_lsn = false;
    std::uint64_t latest_lsn = 0;      // the end of the newest segment of the backup's timeline
    std::uint32_t timeline = 0;        // the backup's timeline (0 when unknown)
};

// Reads the bounds of a restored copy:
//   the backup label in `restored_data_directory` gives the backup's start
//   location and timeline; the server's backup history file of that backup
//   ("<segment>.<offset>.backup") in `restored_archive` gives its stop
//   location and stop time;
//   the newest segment of that timeline in `restored_archive` gives the end.
// A bound that cannot be read is left unknown; no link is followed.  Never
// throws.
ReachableRange read_reachable_range(std::string const& restored_data_directory, std::string const& restored_archive);

// Whether `target` lies within `range`: a location or time before the
// earliest point, or a location after the latest one (only while following
// the backup's own timeline), is refused with `problem` naming both ends.
// Targets that cannot be placed (xid, name, immediate) always pass.
bool target_within_range(RecoveryTarget const& target, ReachableRange const& range, std::string& problem);

// "LSN 0/3000060 (2026-12-13 14:32:01.000000+00)" and the like.
std::string describe_earliest(ReachableRange const& range);
std::string describe_latest(ReachableRange const& range);

}  // namespace kv_postgresql_common
