// Turning a restored copy of a cluster into the running cluster.
//
// The archiver unpacks a backup below a restore directory R with every path
// kept whole: the data directory D at R + D, the WAL archive A at R + A and
// each tablespace T at R + T.  `deployment` stops the server, empties the
// live locations, moves the restored files into them, gives them to the
// administrator account and starts the server, which then recovers from the
// WAL archive (post_restore, run before, has written the recovery
// settings).
#pragma once

#include <sys/types.h>

#include <string>

#include "postgresql/core/kv_pg_conf.h"
#include "postgresql/toolkit/pg_version.h"
#include "postgresql/toolkit/tablespace_map.h"

namespace kv_postgresql_common {

// The restore map of a restored copy, in the order it is deployed:
//   (R + D, D), (R + A, A), then every tablespace outside D in the order of
//   R + D + "/tablespace_map" (parse_tablespace_map_file).
// A missing R + D fails (Error "Can't find data_directory in the restored
// archive: " R); so does a D or A that is not absolute or whose copy is not
// reached through real directories below R (a link or ".." on the way,
// Error "The restored data directory is unusable: " or "The restored WAL
// archive is unusable: " with the reason), and a tablespace likewise
// (parse_tablespace_map_file).  A missing R + A is created empty, owned by the
// administrator (Errors "Can't find archive WAL in the restored archive: "
// R and "Create empty: " "⟨R + A⟩").  Found directories are announced on
// standard output.  False when the data directory or a tablespace copy is
// missing or the map cannot be read; `map` then holds what was added.
// File-system errors propagate.
bool build_restore_map(kv_pg_conf const& conf, std::string const& data_directory,
                       std::string const& restore_directory, restore_map& map);

// Empties `destination` for the restored files: a regular file or symbolic
// link is removed (never what the link points to); a directory keeps its
// own entry, owner and mode but loses every entry inside it; a missing path
// is left alone.  Each failed removal logs Error ⟨routine⟩ ": can't delete: "
// ⟨path⟩ and clearing goes on.  True when nothing failed.  Never throws.
bool clear_destination(std::string const& destination);

// The shell command that moves every entry of the directory `source`
// (hidden names included) into the directory `target`; both paths are
// escaped for the shell, and entry names are handed to mv as arguments
// (never split at a newline, never seen by a shell).  Its exit status is
// non-zero when an mv failed.
std::string move_command(std::string const& source, std::string const& target);

// "chown -R <uid>:<gid> <destination>" with the destination escaped; no
// symbolic link below the destination is followed (each is changed itself).
std::string chown_command(uid_t uid, gid_t gid, std::string const& destination);

// Deploys the copy restored below `restore_directory` into the cluster
// whose data directory is `data_directory` and whose server configuration
// file is `config_file` (its directory is given to pg_ctl).  Steps:
//   1. build_restore_map;
//   2. check the restored copy before anything live is touched: the version
//      is known (major 9 or later), the restore directory is a directory (not
//      a link), the data directory has its WAL directory
//      (wal_directory_name), the WAL archive passes check_archive_wal_files,
//      the administrator account exists, every tablespace destination that
//      exists is a directory owned by the administrator (or a link, which is
//      replaced) and pg_ctl can be run (status 0, 3 or 4; a value holding a
//      newline or "$" fails here, see pg_ctl_command);
//      no destination is a mount point and none has a set-aside or partial
//      copy left without a journal (set_aside_obstacle);
//   3. stop the server when it runs;
//   4. write the journal (write_deployment_journal);
//   5. per pair: set the live directory aside and put the restored copy in
//      its place (swap_in); when a pair can't be done, every earlier copy is
//      put back (undo_swaps) and the journal removed;
//   6. give every destination to the administrator (hand_over); when the
//      WAL directory is a symbolic link, create the directory it points to;
//   7. start the server; once it has started remove the set-aside copies,
//      the journal and the restore directory.
// A restore directory with a journal is an unfinished deployment of a
// killed run: it is finished from step 5 on with the journal's map (logged
// at Warning "Found an unfinished deployment of " ⟨R⟩ ": finishing it"),
// the server stopped first when it runs.
// At every moment the earlier cluster (live or set aside) or the whole
// restored one (in place or still below R) is on disk.  True when the server
// was started.  A failure in steps 1-4 leaves the live cluster as it was
// (running or not).  A start that fails keeps the set-aside copies and the
// journal, so that a new run starts the restored cluster and removes them.
// Exceptions are logged at Error (⟨routine⟩ ": " ⟨reason⟩) and give false.
bool deployment(kv_pg_conf const& conf, kv_include_postgresql::pg_version const& version,
                std::string const& data_directory, std::string const& config_file,
                std::string const& restore_directory);

}  // namespace kv_postgresql_common
