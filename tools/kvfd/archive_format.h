// The archive file and its index.
//
//   archive := header(128) frame* index-frame footer(48)
//   frame   := frame-header(32) payload        (payload: zstd?, then AEAD?)
//
// Data frames ("packs") hold the raw bytes of distinct blocks back to back.
// The index (entries, block digests and where each block lives) is the last
// frame; the footer points at it. Adding to an archive appends new packs,
// an index addition (IndexAddition: the added part only, naming the index
// frame it extends) and a new footer, leaving the old bytes untouched; the
// whole index is the chain of index frames folded together.
// All integers are little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "block_table.h"
#include "cipher_stage.h"
#include "hash_stage.h"

namespace kvfd {

using ArchiveId = std::array<uint8_t, 16>;

enum class EntryKind : uint8_t { Directory = 1, File = 2, Symlink = 3 };

struct Entry {
    EntryKind kind = EntryKind::File;
    std::string name;   // path inside the archive, "." for the source root itself
    uint32_t mode = 0;  // permission bits (07777)
    uint32_t uid = 0, gid = 0;
    std::string user, group;  // empty when stored with --numeric-owner
    int64_t mtime_sec = 0;
    uint32_t mtime_nsec = 0;
    uint64_t size = 0;             // files: content length
    std::string link_target;       // symbolic links
    std::vector<uint32_t> blocks;  // files: digest id of every block, in order
};

struct PackInfo {
    uint64_t offset = 0;       // of the frame header in the archive file
    uint32_t stored_size = 0;  // payload bytes after the frame header
    uint32_t raw_size = 0;     // bytes of block data once decoded
};

struct Index {
    ArchiveId id{};
    bool has_base = false;  // made with -S: restoring removes what it does not list
    ArchiveId base_id{};
    HashAlg hash_alg = HashAlg::Sha256;
    CipherAlg cipher = CipherAlg::None;
    bool keyed_digests = false;
    uint32_t block_size = 16384;
    std::vector<std::string> roots;  // archive names of the sources given
    std::vector<PackInfo> packs;
    std::vector<uint8_t> digests;       // digest_size() bytes per block id
    std::vector<BlockLocation> blocks;  // per block id; pack NO_PACK = kept from the base
    std::vector<Entry> entries;

    size_t digest_size() const { return kvfd::digest_size(hash_alg); }
    uint8_t const* digest(uint32_t id) const { return digests.data() + size_t(id) * digest_size(); }
};

inline constexpr size_t HEADER_SIZE = 128;
inline constexpr size_t FRAME_HEADER_SIZE = 32;
inline constexpr size_t FOOTER_SIZE = 48;
inline constexpr uint32_t MAX_BLOCK_SIZE = 64u << 20;
inline constexpr uint32_t MIN_BLOCK_SIZE = 512;
// Upper bound of a frame's raw size, checked before allocating.
inline constexpr uint32_t MAX_FRAME_RAW = 1u << 30;
// A pack holds the distinct blocks of up to PACK_TARGET bytes of input, or
// one block when blocks are larger: its raw size never exceeds
// max_pack_raw(block size), which bounds what reading a pack allocates.
inline constexpr uint32_t PACK_TARGET = 1u << 20;
inline constexpr uint32_t max_pack_raw(uint32_t block_size) {
    return block_size > PACK_TARGET ? block_size : PACK_TARGET;
}

struct Header {
    HashAlg hash_alg = HashAlg::Sha256;
    CipherAlg cipher = CipherAlg::None;
    uint32_t block_size = 16384;
    ArchiveId id{};
    Key32 salt{};
    Key32 key_check{};
};
std::array<uint8_t, HEADER_SIZE> encode_header(Header const& h);
// Throws FormatError when the bytes are not an intact kvfd archive header.
Header decode_header(uint8_t const* data, size_t len);

enum class FrameKind : uint32_t { Pack = 0x4b50564b /* "KVPK" */, Index = 0x58495648 /* "HVIX" */ };

// Builds a complete frame from raw bytes: compress (level > 0, skipped when
// it does not help), then encrypt when `cipher` is given. Thread-safe.
std::vector<uint8_t> seal_frame(FrameKind kind, uint8_t const* raw, size_t len, int level,
                                Cipher const* cipher, ArchiveId const& id);
// Decodes a frame read from the archive into `raw`. `expect_stored` and
// `expect_raw` are the sizes the index records (0 = not known). Throws
// FormatError naming `what` on any mismatch or damage.
void open_frame(FrameKind kind, uint8_t const* frame, size_t len, uint32_t expect_raw,
                Cipher const* cipher, ArchiveId const& id, std::vector<uint8_t>& raw,
                std::vector<uint8_t>& scratch, std::string const& what);
// Reads the sizes from a frame header (stored payload size, raw size).
void frame_sizes(uint8_t const* header, uint32_t& stored, uint32_t& raw);

struct Footer {
    uint64_t index_offset = 0;
    std::array<uint8_t, 32> index_sha256{};
};
std::array<uint8_t, FOOTER_SIZE> encode_footer(Footer const& f);
Footer decode_footer(uint8_t const* data);  // FormatError when absent or damaged
std::array<uint8_t, 32> sha256(uint8_t const* data, size_t len);

std::vector<uint8_t> serialize_index(Index const& index);
// Parses and validates an index: every reference is in range, block lengths
// agree with file sizes, and names are safe relative paths. Throws
// FormatError naming `what` otherwise.
Index parse_index(uint8_t const* data, size_t len, std::string const& what);

// What adding to an archive appends instead of a complete new index: the
// added part as an index of its own (its roots, packs, blocks and entries,
// numbered from 0 among themselves, with the archive's id, digest, cipher
// and block size) and the place of the index frame it extends, whose
// SHA-256 chains the index frames of the archive together.
//
//   index-addition := u16 version (2), u64 previous index frame offset,
//                     SHA-256 of that whole frame (32 bytes), index (version 1)
struct IndexAddition {
    uint64_t previous_offset = 0;
    std::array<uint8_t, 32> previous_sha256{};
    Index added;
};
std::vector<uint8_t> serialize_index_addition(IndexAddition const& addition);
// True when serialised index bytes hold an addition rather than a whole index.
bool is_index_addition(uint8_t const* data, size_t len);
// Parses and validates an addition as parse_index does its index part.
IndexAddition parse_index_addition(uint8_t const* data, size_t len, std::string const& what);
// Folds an addition into the index it extends: its packs and blocks come
// after the index's own (their numbers shifted), its entries replace those
// of the same name or come last, its new roots are added. Throws
// FormatError naming `what` when the addition belongs to another archive or
// uses another digest, cipher or block size.
void apply_index_addition(Index& index, Index const& added, std::string const& what);

// A name that can be joined below a destination directory: "." or a
// relative path without empty, "." or ".." components.
bool is_safe_name(std::string const& name);
// Length of block `i` of a file of `size` bytes cut into `block_size` blocks.
uint32_t block_length(uint64_t size, uint32_t block_size, size_t i);
size_t block_count(uint64_t size, uint32_t block_size);

}  // namespace kvfd
