// Dedup table: every distinct block digest of an archive, with where the
// block's bytes are stored (or that they are not stored in this archive
// because an incremental archive keeps them from its base).
//
// Memory stays at most 16 bytes per distinct block, whatever the digest
// size: digests and places live in an unlinked scratch file, and memory
// holds only an open-addressing index of block ids, each with a 16-bit tag
// of its digest, plus the most recent records. A lookup reads the scratch
// file only when a tag matches (a repeated block, or 1 in 65,536 probes).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kvfd {

inline constexpr uint32_t NO_PACK = 0xffffffffu;

struct BlockLocation {
    uint32_t pack = NO_PACK;  // index into the archive's pack table
    uint32_t offset = 0;      // byte offset inside the pack's raw data
    uint32_t length = 0;      // block length in bytes
};

// Thread-safe: every member locks the table's mutex, so packing workers can
// share one instance. Ids are dense and stable (0, 1, 2, ...). Members that
// reach the scratch file throw KvfdError when it cannot be read or written.
class BlockTable {
public:
    // The scratch file is made in `scratch_dir` (empty: $TMPDIR, else /tmp)
    // and removed from the directory at once; it goes when the table does.
    // Throws KvfdError when it cannot be made.
    explicit BlockTable(size_t digest_size, std::string const& scratch_dir = {});
    ~BlockTable();
    BlockTable(BlockTable const&) = delete;
    BlockTable& operator=(BlockTable const&) = delete;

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
    // Moves the digests and locations out, by id, to build an index; call
    // when no worker runs. The table is empty and unusable afterwards.
    void release(std::vector<uint8_t>& digests, std::vector<BlockLocation>& locations);

private:
    uint32_t find_or_insert(uint8_t const* digest, bool& inserted);
    bool same_digest(uint32_t id, uint8_t const* digest);
    void append(uint8_t const* digest);
    void rebuild(size_t slot_count);
    void place(uint32_t id, uint64_t hash);
    void flush_oldest(size_t records);
    // Every record by id: those in the file, then those in memory.
    void for_each_record(std::function<void(uint32_t id, uint8_t const* record)> const& visit) const;

    size_t const digest_size_;
    size_t const record_size_;  // digest, then pack, offset, length (u32 each)
    mutable std::mutex mutex_;
    int fd_ = -1;
    uint32_t count_ = 0;
    // Records of ids window_first_ .. count_-1, not yet in the file.
    std::vector<uint8_t> window_;
    uint32_t window_first_ = 0;
    std::vector<uint64_t> claimed_;  // one bit per id
    std::vector<uint32_t> slots_;    // ids, UINT32_MAX = empty
    std::vector<uint16_t> tags_;     // per slot: 16 bits of the digest's hash
    // Digests of repeated blocks read back from the file (the zero block of
    // every empty page, say), by id modulo the cache size.
    struct Cached {
        uint32_t id = 0xffffffffu;
        std::array<uint8_t, 64> digest{};
    };
    std::array<Cached, 64> cache_{};
};

}  // namespace kvfd
