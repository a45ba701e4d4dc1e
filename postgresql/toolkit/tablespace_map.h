// Reading a restored cluster's tablespace_map into the restore map.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kv_postgresql_common {

// What a deployment moves: (source in the restore directory, destination
// on the host) pairs, in the order they are cleared and moved.
using restore_map = std::vector<std::pair<std::string, std::string>>;

// The tablespace directory named by one line of a tablespace_map, or "" for
// a line that names none (empty, or a comment starting with "#").  A line is
// "<oid> <directory>": the directory is everything after the first run of
// white space, trailing white space removed, with the server's escapes
// ("\\" before a backslash, newline or carriage return) undone, so a
// directory with spaces in its name is kept whole.
std::string tablespace_directory_of_line(std::string const& line);

// For each tablespace of `map_file`: the restored copy is restore_directory
// + the tablespace directory.  A copy that exists is reported (Info "Found
// tablespace catalog in restored archive: " "⟨copy⟩") and, unless it lies
// inside `restored_data_directory` (and so travels with it), appended to
// `map` as (copy, tablespace directory).  A copy that does not exist fails
// (Error "Tablespace catalog not found in archive: " "⟨copy⟩"); so does a
// tablespace directory that is not absolute or whose copy is not reached
// through real directories below `restore_directory` (a link or a ".."
// on the way; Error "Tablespace catalog in restored archive is unusable: ").
// The map itself is read only when it is a regular file, never through a
// link.
// True when every line was taken; false when the file cannot be opened
// (Error ⟨routine⟩ ": Can't open: " ⟨file⟩ "; error: " ⟨reason⟩) or a copy
// is missing.  On false `map` may hold the pairs appended before the
// failure.  Never throws.
bool parse_tablespace_map_file(std::string const& map_file, std::string const& restore_directory,
                               std::string const& restored_data_directory, restore_map& map);

}  // namespace kv_postgresql_common
