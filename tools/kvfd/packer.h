// The create/add data path: read -> hash -> dedup -> compress -> encrypt ->
// write. The main thread reads file content into batches of whole blocks;
// workers hash each batch, look its blocks up in the shared dedup table,
// and compress and encrypt the blocks seen for the first time into one pack
// frame; the main thread writes the frames in batch order and records where
// each block went.
#pragma once

#include <cstdint>
#include <vector>

#include "archive_format.h"
#include "block_table.h"
#include "cleanup.h"
#include "hash_stage.h"
#include "output.h"
#include "source_scan.h"

namespace kvfd {

struct PackSettings {
    uint32_t block_size = 16384;
    int level = 1;                       // zstd level, 0 = raw
    unsigned threads = 1;                // worker threads
    uint64_t memory_limit = 128u << 20;  // bound for data held in flight
};

struct PackOutcome {
    std::vector<Entry> entries;  // entries that made it, with their block lists
    bool defect = false;         // some file could not be read
};

// Packs the content of `scanned` into `sink`, appending to `packs` and
// filling `table`. `base` (may be null) is the index of the base archive of
// an incremental: a block equal to the base's block at the same position in
// the same file is recorded but not stored. A file is read only when it is
// still the one the scan saw (opened without following links, same device
// and inode); one replaced since is left out with a diagnostic and sets
// `defect`. Files found in a directory that vanished are left out with a
// diagnostic; files that fail to read are left out with a diagnostic and
// set `defect`. Throws KvfdError when the sink fails or a named source
// vanished.
PackOutcome pack_entries(std::vector<ScannedEntry>& scanned, Index const* base,
                         BlockHasher const& hasher, Cipher const* cipher,
                         ArchiveId const& archive_id, PackSettings const& settings,
                         BlockTable& table, std::vector<PackInfo>& packs, Sink& sink,
                         Progress& progress);

}  // namespace kvfd
