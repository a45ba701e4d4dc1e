// Paths of a SuperB backup: where the cluster is seen through a mounted
// snapshot, the files a backup leaves out, and the restriction file that
// tells the archiver so.
#pragma once

#include <string>
#include <vector>

namespace kv_module_postgresql {

// `path` as seen through the snapshot of the file system mounted on
// `mountpoint` when that snapshot is mounted on `mount_path`:
// mount_path + (path without its mountpoint prefix; the whole path when the
// mountpoint is "/").
std::string get_snapshot_pg_data_dir_path(std::string const& path, std::string const& mountpoint,
                                          std::string const& mount_path);
std::string get_snapshot_tablespace_path(std::string const& path, std::string const& mountpoint,
                                         std::string const& mount_path);
// The real path of `path` (every link on the way resolved); false (Error)
// when it can't be resolved.
bool real_location(std::string const& path, std::string& real);
// Appends directory + "/postmaster.pid", "/postmaster.opts" and the
// run-time directories a restored server makes for itself.
void add_some_pg_files_to_excluded_files_list(std::string const& directory, std::vector<std::string>& list);
// Creates or truncates `path` (mode 0600, never through a link) and writes
// one entry per line.  False (Error) when it can't be written or an entry
// holds a line break.
bool create_restriction_file(std::string const& path, std::vector<std::string> const& list);

}  // namespace kv_module_postgresql
