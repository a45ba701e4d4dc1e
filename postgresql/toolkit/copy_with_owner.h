// Copies that keep the owner and group of the source.  Used to rebuild
// parts of a data directory elsewhere (directories, the pg_wal link) and to
// put files saved with a backup into a restored copy.
#pragma once

#include <filesystem>
#include <string>

namespace kv_postgresql_common {

// Gives `target` the user and group of `source`.  Both are examined and
// changed without following a symbolic link (lstat, lchown): a target that
// is a link is changed itself, never the file it points to.  Failures are
// logged at Error and change nothing:
//   ⟨routine⟩ " : stat of " "⟨source⟩" " file failed : error: " ⟨reason⟩
//   ⟨routine⟩ " : chown directory \"⟨target⟩\" by ⟨uid⟩:⟨gid⟩ failed (⟨reason⟩)"
// Never throws.
void chown_target_file(std::string const& source, std::string const& target);

// Copies the regular file `source` to `target` with the source's owner,
// group and permission bits (no set-id or sticky bit).  Nothing is followed
// when it is a link: a source that is a link or not a regular file is
// refused unread; the target is made as a new file (O_EXCL, O_NOFOLLOW) in
// its directory, which must not be a link itself.  `options` decide what
// happens to an existing target entry: skip_existing keeps it (false without
// a message), overwrite_existing removes it when it is a regular file or a
// link (the link, not what it points to; any other entry fails), neither
// fails.  True when the file was copied; false with an Error
// (⟨routine⟩ ": " ⟨reason⟩) when the copy failed.  Never throws.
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
