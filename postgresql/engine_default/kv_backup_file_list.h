// What a full or delta backup hands to the archiver: the top-level entries
// of the data directory (minus the ones the server rebuilds or that belong
// to the running server), an empty pg_wal in place of the live one, and the
// tablespace directories.
#pragma once

#include <map>
#include <set>
#include <string>

namespace kv_backup_file_list {

// True for the top-level data-directory entries that a backup leaves out:
// postmaster.pid, postmaster.opts, pg_replslot, pg_dynshmem, pg_notify,
// pg_serial, pg_snapshots, pg_stat_tmp, pg_internal.init, pg_subtrans.
bool is_excluded_entry(std::string const& name);

// Creates `target` as a directory (parents must exist) with the owner,
// group and permission bits of the directory `source`, without contents.
// An existing `target` is given the same attributes.  Throws
// boost::filesystem::filesystem_error on failure.
void copy_directory_attributes(std::string const& source, std::string const& target);

// Creates `target` as a symbolic link with the same target text as the link
// `source`, owned like it.  Throws boost::filesystem::filesystem_error.
void copy_symlink_attributes(std::string const& source, std::string const& target);

// The archiver's list for a base backup, source path -> name in the archive
// (the path without its leading "/"):
//  - every top-level entry of `data_directory` except the excluded ones and
//    pg_wal (pg_xlog before version 10);
//  - instead of the live WAL directory, a scratch copy of the data directory
//    made under `scratch_directory` (the chain of its ancestors, the data
//    directory and its WAL directory, all empty and with the originals'
//    owners and permissions), entered under the data directory's own name,
//    so the archive holds an empty WAL directory (or the link to it);
//  - every tablespace directory.
// `data_directory` must be absolute.  Throws
// boost::filesystem::filesystem_error when a directory cannot be read or
// the scratch copy cannot be made.
std::map<std::string, std::string> base_backup_file_map(std::string const& data_directory,
                                                        std::set<std::string> const& tablespaces,
                                                        std::string const& scratch_directory);

// The name a source path gets inside the archive: the path without its
// leading "/".
std::string archive_name_of(std::string const& path);

}  // namespace kv_backup_file_list
