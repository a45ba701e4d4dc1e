// Whether a tablespace location may be read by root for a backup.
//
// A tablespace location is whatever the pg_tblspc link that the server's
// owner controls points to.  Root reads (and, with snapshots, mounts below
// the work directory along) that path, so the owner could otherwise steer
// root into a directory of anyone's, or through a link inside its own
// directories to a place of the owner's choosing.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>

namespace kv_postgresql_common {

// True when `location` (absolute) names a real directory owned by `admin_uid`
// and reached without a symbolic link below the first component that
// `admin_uid` owns.  Above that component a link owned by root is followed
// (its target taken in place of it); a link owned by anyone else, a "..", a
// component owned by another user than root or `admin_uid` below the first
// one of `admin_uid`, or an entry that is not a directory is refused.
// False with `problem` saying which entry is wrong and why.
bool is_safe_tablespace_location(std::string const& location, uid_t admin_uid, std::string& problem);

// Checks every location with is_safe_tablespace_location and logs each
// refused one at Error: "Tablespace location \"<location>\" can't be backed
// up: <problem>".  True when all pass.
bool check_tablespace_locations(std::set<std::string> const& locations, uid_t admin_uid);

}  // namespace kv_postgresql_common
