// Restores an archive into a directory.
//
// Order of work, so that a refused restore leaves the directory untouched:
//  1. check names: "." only as a directory, no name twice, no entry below
//     a symbolic link or a file of the archive;
//  2. verify the base: every block an incremental archive keeps from its
//     base must already be in the directory with the digest the archive
//     expects, else the restore ends before changing anything;
//  3. remove what an incremental archive no longer lists (within its
//     sources; not for a granular restore), and entries of another kind;
//  4. create directories, links and files;
//  5. decode packs in parallel, check each block's digest and write it to
//     every place it belongs;
//  6. set sizes, owners, modes and times (directories last, deepest first)
//     and sync the file system.
// Everything below the restore directory is reached through directory
// descriptors, never through a symbolic link (see dest_tree.h). Block writes
// are planned and carried out in bounded windows, so memory does not grow
// with the size files expand to by deduplication.
#pragma once

#include <string>
#include <vector>

#include "archive_reader.h"
#include "output.h"

namespace kvfd {

struct RestoreSettings {
    std::string destination;
    unsigned threads = 1;
    bool granular = false;
    std::vector<std::string> only;  // granular: names (a directory brings its subtree)
};

// Throws KvfdError (exit 1) when the archive is damaged or unsafe (before
// writing anything), a block fails its digest, the base check fails (naming
// the file), a granular name is not in the archive, a name would lead
// through a symbolic link or a non-directory already in the restore
// directory, or the file system refuses a write. Failing to set an owner
// (not running as root) is reported once as a diagnostic and not an error.
void restore_archive(ArchiveReader const& reader, RestoreSettings const& settings,
                     Progress& progress);

}  // namespace kvfd
