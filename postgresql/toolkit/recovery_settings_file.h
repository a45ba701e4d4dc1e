// The recovery target settings of a restore in the server's own settings
// file, postgresql.auto.conf (majors 12 and later read recovery settings
// from the configuration once recovery.signal is present).
//
// The settings are appended under a marker line; settings named
// recovery_target* that the file held before are commented out, so an older
// restore's target (carried by every backup taken since) cannot stop this
// recovery.  Once recovery has ended the block is commented out as well, so
// a later restore of a backup of the promoted cluster does not inherit it.
#pragma once

#include <string>

namespace kv_postgresql_common {

// The marker line that opens the appended block.
extern char const* const kRecoveryTargetMarker;

// `text` with every recovery_target* setting commented out ("#" + the line)
// and `settings` appended under the marker.  A text that does not end with
// a newline gets one first.
std::string with_recovery_target(std::string const& text, std::string const& settings);

// `text` with every recovery_target* setting commented out.
std::string without_recovery_target(std::string const& text);

// Rewrites "postgresql.auto.conf" in the data directory `data_directory`
// with `edit` applied to its text (a missing file reads as empty), as a new
// file owned by `uid`:`gid` with mode 0600.  The directory must not be a
// link, and a link or non-regular file at the file's name is refused.
// False with `problem` set; the old file then stays as it was.
bool rewrite_auto_conf(std::string const& data_directory, std::string (*edit)(std::string const&, std::string const&),
                       std::string const& settings, unsigned uid, unsigned gid, std::string& problem);

}  // namespace kv_postgresql_common
