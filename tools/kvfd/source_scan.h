// Walks the sources of a create or add command and builds the entry list
// (names and attributes; content is read later by the packer).
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "archive_format.h"
#include "list_file.h"

namespace kvfd {

struct ScanOptions {
    // Excluded paths: absolute ones match source paths, relative ones match
    // archive names; a directory's exclusion covers everything below it.
    std::vector<std::string> excludes;
    bool numeric_owner = false;
    // Files never to archive (our own output files), by device and inode.
    std::set<std::pair<dev_t, ino_t>> skip_inodes;
};

struct ScannedEntry {
    Entry entry;              // without blocks
    std::string source_path;  // where the content or link is read
    bool named = false;       // a source named one by one (not found in a directory)
    // What the scan saw at source_path (lstat); the packer reads content
    // only from this very file.
    dev_t device = 0;
    ino_t inode = 0;
};

struct ScanResult {
    std::vector<ScannedEntry> entries;  // parents before children, siblings sorted by name
    std::vector<std::string> roots;     // archive names of the sources found
    uint64_t total_bytes = 0;           // sum of file sizes
    bool defect = false;                // some source could not be read (not vanished)
};

// Every source named in `specs` is required: one that does not exist throws
// KvfdError naming it. Below a named directory, an entry that vanished is
// skipped with a diagnostic line. Anything that cannot be read, or that was
// replaced while being scanned (a directory swapped for a link), is skipped
// with a diagnostic and sets `defect`. Duplicate names keep their first
// source. Special files (fifos, sockets, character devices) are skipped
// with a diagnostic; a block device given as a source is archived as a file.
ScanResult scan_sources(std::vector<SourceSpec> const& specs, ScanOptions const& options);

// Name of the owner or group (cached), empty when the id has no name.
std::string user_name(uid_t uid);
std::string group_name(gid_t gid);

}  // namespace kvfd
