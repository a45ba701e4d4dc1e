// Copies that keep the owner and group of the source.  Used to rebuild
// parts of a data directory elsewhere (directories, the pg_wal link) and to
// put files saved with a backup into a restored copy.
#pragma once

#include <filesystem>
#include <string>

namespace kv_postgresql_common {

// Gives `target` the user and group of `source`.  The source is examined
// without following a symbolic link (lstat).  A target that is a symbolic
// link is changed itself, never the file it points to; any other target is
// changed with chown.  Failures are logged at Error and change nothing:
//   ⟨routine⟩ " : stat of " "⟨source⟩" " file failed : error: " ⟨reason⟩
//   ⟨routine⟩ " : chown directory \"⟨target⟩\" by ⟨uid⟩:⟨gid⟩ failed (⟨reason⟩)"
// Never throws.
void chown_target_file(std::string const& source, std::string const& target);

// std::filesystem::copy_file(source, target, options), then
// chown_target_file.  True when the file was copied.  False without a
// message when the options made the copy a no-op (target exists and is to
// be skipped); false with an Error (⟨routine⟩ ": " ⟨reason⟩) when the copy
// failed.  Never throws.
bool copy_file_with_uid_gid(std::string const& source, std::string const& target,
                            std::filesystem::copy_options options);

// Creates the directory `target` with the attributes of the directory
// `source` (not its contents), then chown_target_file.  An existing target
// directory is kept and only given the owner.  True on success; a
// file-system error is logged at Error (⟨routine⟩ ": " ⟨reason⟩) and gives
// false.  Never throws.
bool copy_directory_with_uid_gid(std::string const& source, std::string const& target);

// Creates `target` as a new symbolic link with the same contents as the
// link `source`, then chown_target_file (which changes the new link, not
// what it points to).  True on success; a file-system error is logged at
// Error (⟨routine⟩ ": " ⟨reason⟩) and gives false.  Never throws.
bool copy_symlink_with_uid_gid(std::string const& source, std::string const& target);

}  // namespace kv_postgresql_common
