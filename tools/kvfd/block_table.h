// Dedup table: every distinct block digest of an archive, with where the
// block's bytes are stored (or that they are not stored in this archive
// because an incremental archive keeps them from its base).
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace kvfd {

inline constexpr uint32_t NO_PACK = 0xffffffffu;

struct BlockLocation {
    uint32_t pack = NO_PACK;  // index into the archive's pack table
    uint32_t offset = 0;      // byte offset inside the pack's raw data
    uint32_t length = 0;      // block length in bytes
};

// Thread-safe: every member locks the table's mutex, so packing workers can
// share one instance. Ids are dense and stable (0, 1, 2, ...).
class BlockTable {
public:
    explicit BlockTable(size_t digest_size);

    struct Request {
        uint8_t const* digest;  // borrowed, digest_size bytes
        bool want_store;        // false: the block is kept from the base
    };
    struct Answer {
        uint32_t id;
        bool must_store;  // true for the first request to need this content stored
    };
    // Looks up (or adds) each digest. For a request with want_store, exactly
    // one caller over the table's lifetime gets must_store for a digest; it
    // must then store the block and report the place with set_location.
    void lookup(std::vector<Request> const& requests, std::vector<Answer>& answers);

    void set_location(uint32_t id, BlockLocation loc);
    // Adds a digest already stored (or kept) in an existing archive.
    uint32_t add_existing(uint8_t const* digest, BlockLocation loc);

    size_t size() const;
    size_t digest_size() const { return digest_size_; }
    // Snapshot of the table, for writing an index. Call when no worker runs.
    std::vector<uint8_t> const& digests() const { return digests_; }
    std::vector<BlockLocation> const& locations() const { return locations_; }
    // Moves the digests and locations out (to build an index without a
    // copy); the table is empty and unusable afterwards.
    void release(std::vector<uint8_t>& digests, std::vector<BlockLocation>& locations);

private:
    uint32_t find_or_insert(uint8_t const* digest, bool& inserted);
    void grow();

    size_t const digest_size_;
    mutable std::mutex mutex_;
    std::vector<uint8_t> digests_;
    std::vector<BlockLocation> locations_;
    std::vector<uint8_t> claimed_;
    std::vector<uint32_t> slots_;  // open addressing over ids, UINT32_MAX = empty
};

}  // namespace kvfd
