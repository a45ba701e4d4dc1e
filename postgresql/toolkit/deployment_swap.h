// The exchange of the live directories of a cluster with their restored
// copies, done so that a run killed at any moment leaves on disk either the
// whole earlier cluster or the whole restored one, and a later run can
// finish or undo what it began.
//
// For each pair (S, D) of a restore map (S restored below the restore
// directory R, D live):
//   - D is set aside by a rename to D + ".kv-set-aside" (same directory,
//     same file system); a missing D is set aside as an empty directory, so
//     that the set-aside entry always tells that the pair was begun;
//   - S becomes D by a rename when both lie on one file system, else by a
//     copy to D + ".kv-partial" that is renamed to D once complete;
//   - the set-aside copies are removed only when the caller says the
//     restored cluster is in use (drop_set_aside);
//   - a D that is a mount point can't be renamed: its entries are set aside
//     inside it (D/.kv-set-aside, renames on its own file system; the
//     marker D.kv-set-aside beside it once all are in), the restored copy is
//     copied into D and the marker D.kv-in-place says it is complete.
// The journal R + ".deploy" (beside R, so that clearing R keeps it) lists
// the pairs; it is written, synced, before the first pair is touched and
// removed last.  Per pair the state is read from the names alone:
//   no set-aside              the pair was not begun: D is the earlier copy;
//   set-aside, D present      the restored copy is in place;
//   set-aside, D missing      the restored copy is still at S.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>

#include "postgresql/toolkit/tablespace_map.h"

namespace kv_postgresql_common {

// D + ".kv-set-aside".
std::string set_aside_path(std::string const& destination);
// R + ".deploy": the journal of the deployment of the restore directory R.
std::string deployment_journal_path(std::string const& restore_directory);

// Writes the journal of `map` (every path hex-encoded, one pair a line)
// under a temporary name, syncs it and renames it into place.  Throws
// std::runtime_error when it cannot.
void write_deployment_journal(std::string const& restore_directory, restore_map const& map);
// Reads the journal of `restore_directory` into `map`.  False when there is
// none; throws std::runtime_error when it is there but unreadable.
bool read_deployment_journal(std::string const& restore_directory, restore_map& map);
// Removes the journal (and a temporary one a killed run left).
void remove_deployment_journal(std::string const& restore_directory);

// A reason why the deployment of the live `destination` cannot begin (a
// set-aside or partial copy or a marker of an earlier deployment without a
// journal is there); empty when none.
std::string set_aside_obstacle(std::string const& destination);

// Puts the restored copy of every pair in place as described above,
// skipping the pairs already done.  Throws std::runtime_error (or
// std::filesystem::filesystem_error) when a pair cannot be done; the pairs
// done before stay done.
void swap_in(restore_map const& map);

// Gives every destination (the tree below it, no link followed) to the
// administrator `ids`; the directory keeps the mode of its set-aside copy
// (0700 when that is not a directory).  Throws std::runtime_error on
// failure.  Safe to repeat.
void hand_over(restore_map const& map, std::pair<uid_t, gid_t> ids);

// Puts every set-aside copy back at its place, in reverse order: a restored
// copy that went in by a rename goes back to S, a copied one is removed.
// Each failure is logged at Error and the others go on.  True when every
// pair is back as it was.
bool undo_swaps(restore_map const& map);

// Removes every set-aside copy.  Failures are logged at Error; true when all
// went.
bool drop_set_aside(restore_map const& map);

}  // namespace kv_postgresql_common
