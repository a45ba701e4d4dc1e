// Choosing what a point-in-time restore restores: the chain of backups
// whose data files end at or before the target, plus the WAL of the next
// backup of that chain when the target lies after that end.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backup_catalog.h"

namespace kv_task_runner {

// --target-time/-lsn/-xid/-name/-immediate, --target-action, --target-exclusive.
struct TargetRequest {
    std::string kind;   // "time", "lsn", "xid", "name", "immediate"; "" for none
    std::string value;  // the time, LSN, xid or name
    std::string action; // "" (the module's default, promote), promote, pause, shutdown
    bool exclusive = false;
    bool named() const { return !kind.empty(); }
};

// Where a backup ends, as far as the catalog tells.
struct BackupEnd {
    std::string time;            // finished + 1 s, "YYYY-MM-DD HH:MM:SS+00" (the backup stopped before it)
    std::int64_t time_micros = 0;
    std::string stop_lsn;        // "X/Y"; "" when unknown
    std::uint64_t lsn = 0;
};

// The end of `r`: its time from the record's "finished", its stop location
// from the backup history file in its snapshot (for an archive-WAL backup,
// which records none, the end of its stop segment).
BackupEnd backup_end(BackupRecord const& r);

struct TargetRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct PlannedRun {
    BackupRecord backup;
    bool wal_only = false;  // restore only the WAL of this archive
};

// Picks the runs for `target` among `backups` (one resource, in id order):
//   time or LSN: the chain up to the last backup B whose end is at or before
//     the target, then the next backup of B's chain with wal_only when the
//     target lies after B's end;
//   xid or name (which cannot be placed): the chain of `backup_id` (default
//     the latest backup), its full backup's data and every later backup's
//     WAL, so that any point after the full backup's end can be reached;
//   immediate: the chain of `backup_id` (default the latest backup).
// Throws TargetRefused, naming the nearest backups and their ends, for a
// target before the end of the first full backup, after the end of the last
// backup, or after a backup no later backup of its chain carries the WAL of.
// `chain_up_to` gives the chain of a backup (BackupCatalog::chain_up_to).
std::vector<PlannedRun> plan_target_restore(
    std::vector<BackupRecord> const& backups, TargetRequest const& target, std::string const& backup_id,
    std::function<BackupEnd(BackupRecord const&)> const& end_of,
    std::function<std::vector<BackupRecord>(std::string const&)> const& chain_up_to);

// The module parameters of the target ("recovery_target_time:...", ...).
// Throws TargetRefused when the module would refuse the value.
std::string target_module_params(TargetRequest const& target);

}  // namespace kv_task_runner
