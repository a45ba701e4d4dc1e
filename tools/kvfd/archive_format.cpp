/*
 * Encodes and decodes the archive's fixed header and footer, its frames and its index, and folds
 * index additions into an index. seal_frame and open_frame are inverses: sealing compresses when
 * that helps, writes kind, sizes and flags into a 32-byte frame header, then encrypts with that
 * header and the archive id as associated data, while opening checks the header, decrypts and
 * decompresses. serialize_index and parse_index write and read the same field order through
 * ByteWriter and ByteReader, and parse_index rejects any out-of-range reference. An addition is a
 * version-2 prefix in front of an ordinary serialised index, which apply_index_addition renumbers
 * onto the index it extends.
 */
#include "archive_format.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "byte_codec.h"
#include "compress_stage.h"
#include "errors.h"

namespace kvfd {

namespace {
constexpr char kHeaderMagic[8] = {'K', 'V', 'F', 'D', 'A', 'R', 'C', '1'};
// The footer magic fills the archive's last eight bytes, so an append that was cut short leaves no
// end marker and decode_footer refuses the file.
constexpr char kFooterMagic[8] = {'K', 'V', 'F', 'D', 'E', 'N', 'D', '1'};
constexpr uint16_t kHeaderVersion = 1;
constexpr uint16_t kIndexVersion = 1;
// Leading u16 of an index addition; it differs from kIndexVersion, so is_index_addition can tell
// the two forms apart from their first two bytes.
constexpr uint16_t kIndexAdditionVersion = 2;
// Bit in frame-header byte 12 marking a zstd payload; open_frame rejects a frame with any other
// bit set.
constexpr uint8_t kFrameZstd = 1;

// Associated data for a frame: the 16-byte archive id, then frame-header bytes 0 to 15 (kind,
// stored size, raw size, flags), so a frame carried into another archive, or one whose sizes or
// flags were altered, fails to open.
std::vector<uint8_t> frame_aad(ArchiveId const& id, uint8_t const* header) {
    std::vector<uint8_t> aad(id.begin(), id.end());
    aad.insert(aad.end(), header, header + 16);  // magic, sizes, flags
    return aad;
}
}  // namespace

// One-shot SHA-256 through OpenSSL's EVP_Digest; an OpenSSL failure becomes a KvfdError instead of
// a zeroed result.
std::array<uint8_t, 32> sha256(uint8_t const* data, size_t len) {
    std::array<uint8_t, 32> out{};
    unsigned int n = 0;
    if (EVP_Digest(data, len, out.data(), &n, EVP_sha256(), nullptr) != 1)
        throw KvfdError("SHA-256 failed");
    return out;
}

// Layout of the 128 bytes: magic 0-7, u16 version 8-9, hash and cipher ids at 10 and 11, block
// size 12-15, id 16-31, salt 32-63, key check 64-95, and at 96-127 the SHA-256 of bytes 0 to 95.
std::array<uint8_t, HEADER_SIZE> encode_header(Header const& h) {
    std::array<uint8_t, HEADER_SIZE> out{};
    uint8_t* p = out.data();
    std::memcpy(p, kHeaderMagic, 8);
    p[8] = static_cast<uint8_t>(kHeaderVersion);
    p[9] = static_cast<uint8_t>(kHeaderVersion >> 8);
    p[10] = static_cast<uint8_t>(h.hash_alg);
    p[11] = static_cast<uint8_t>(h.cipher);
    put_u32(p + 12, h.block_size);
    std::memcpy(p + 16, h.id.data(), 16);
    std::memcpy(p + 32, h.salt.data(), 32);
    std::memcpy(p + 64, h.key_check.data(), 32);
    auto sum = sha256(p, 96);
    std::memcpy(p + 96, sum.data(), 32);
    return out;
}

Header decode_header(uint8_t const* p, size_t len) {
    // The checks run magic, then checksum, then version, so a damaged header is reported as damage
    // before its version bytes are believed.
    if (len < HEADER_SIZE || std::memcmp(p, kHeaderMagic, 8) != 0)
        throw FormatError("not a kvfd archive (bad header)");
    if (sha256(p, 96) != *reinterpret_cast<std::array<uint8_t, 32> const*>(p + 96))
        throw FormatError("archive header is damaged (checksum mismatch)");
    uint16_t version = static_cast<uint16_t>(p[8] | (p[9] << 8));
    if (version != kHeaderVersion)
        throw FormatError("unsupported archive version " + std::to_string(version));
    Header h;
    h.hash_alg = hash_alg_from_id(p[10]);
    h.cipher = cipher_from_id(p[11]);
    h.block_size = get_u32(p + 12);
    // The range is enforced here because block_count and block_length divide by the block size and
    // max_pack_raw is derived from it.
    if (h.block_size < MIN_BLOCK_SIZE || h.block_size > MAX_BLOCK_SIZE)
        throw FormatError("archive header holds an invalid block size");
    std::memcpy(h.id.data(), p + 16, 16);
    std::memcpy(h.salt.data(), p + 32, 32);
    std::memcpy(h.key_check.data(), p + 64, 32);
    return h;
}

std::vector<uint8_t> seal_frame(FrameKind kind, uint8_t const* raw, size_t len, int level,
                                Cipher const* cipher, ArchiveId const& id) {
    // The limit keeps the raw and stored sizes within the u32 fields of the frame header.
    if (len > MAX_FRAME_RAW) throw KvfdError("frame too large");
    uint8_t header[FRAME_HEADER_SIZE] = {};
    std::vector<uint8_t> compressed;
    uint8_t const* payload = raw;
    size_t payload_len = len;
    // Compression is tried only with a positive level and non-empty input; when
    // compress_block_data returns false the raw bytes are stored and flag byte 12 stays 0.
    if (level > 0 && len > 0 && compress_block_data(raw, len, level, compressed)) {
        header[12] = kFrameZstd;
        payload = compressed.data();
        payload_len = compressed.size();
    }
    std::vector<uint8_t> sealed;
    // Sizes go into the header before encrypting because the associated data covers them;
    // stored_len therefore already counts the cipher's TAG_SIZE bytes.
    size_t stored_len = payload_len + (cipher ? TAG_SIZE : 0);
    put_u32(header, static_cast<uint32_t>(kind));
    put_u32(header + 4, static_cast<uint32_t>(stored_len));
    put_u32(header + 8, static_cast<uint32_t>(len));
    if (cipher) {
        std::vector<uint8_t> aad = frame_aad(id, header);
        // Header bytes 16 to 31 are handed to the cipher here, and open_frame hands back the same
        // bytes of the received frame when decrypting.
        cipher->seal(payload, payload_len, aad.data(), aad.size(), header + 16, sealed);
        payload = sealed.data();
        payload_len = sealed.size();
    }
    std::vector<uint8_t> frame(FRAME_HEADER_SIZE + payload_len);
    std::memcpy(frame.data(), header, FRAME_HEADER_SIZE);
    if (payload_len) std::memcpy(frame.data() + FRAME_HEADER_SIZE, payload, payload_len);
    return frame;
}

// Reads only bytes 4 to 11 of a frame header, so a caller can learn a frame's length before
// reading the frame whole.
void frame_sizes(uint8_t const* header, uint32_t& stored, uint32_t& raw) {
    stored = get_u32(header + 4);
    raw = get_u32(header + 8);
}

void open_frame(FrameKind kind, uint8_t const* frame, size_t len, uint32_t expect_raw,
                Cipher const* cipher, ArchiveId const& id, std::vector<uint8_t>& raw,
                std::vector<uint8_t>& scratch, std::string const& what) {
    if (len < FRAME_HEADER_SIZE) throw FormatError(what + " is truncated");
    uint32_t stored = 0, raw_len = 0;
    frame_sizes(frame, stored, raw_len);
    if (get_u32(frame) != static_cast<uint32_t>(kind))
        throw FormatError(what + " is damaged (bad frame marker)");
    // The stored size must equal exactly the bytes after the frame header; an expect_raw of 0
    // skips the comparison with the index, as read_index does for index frames.
    if (stored != len - FRAME_HEADER_SIZE || raw_len > MAX_FRAME_RAW ||
        (expect_raw && raw_len != expect_raw))
        throw FormatError(what + " is damaged (frame sizes do not match the index)");
    uint8_t flags = frame[12];
    if (flags & ~kFrameZstd) throw FormatError(what + " is damaged (unknown frame flags)");
    uint8_t const* payload = frame + FRAME_HEADER_SIZE;
    size_t payload_len = stored;
    // Decryption comes before decompression, the reverse of seal_frame; the associated data is
    // rebuilt from the received header, so a changed kind, size or flag is caught here.
    if (cipher) {
        std::vector<uint8_t> aad = frame_aad(id, frame);
        cipher->open(payload, payload_len, aad.data(), aad.size(), frame + 16, scratch, what);
        payload = scratch.data();
        payload_len = scratch.size();
    }
    if (flags & kFrameZstd) {
        decompress_block_data(payload, payload_len, raw_len, raw, what);
    } else {
        // Without compression, the payload left after decryption must already be exactly raw_len
        // bytes.
        if (payload_len != raw_len) throw FormatError(what + " is damaged (stored size mismatch)");
        raw.assign(payload, payload + payload_len);
    }
}

// Layout of the 48 bytes: u64 offset of the newest index frame at 0-7, SHA-256 of that whole frame
// at 8-39, magic at 40-47.
std::array<uint8_t, FOOTER_SIZE> encode_footer(Footer const& f) {
    std::array<uint8_t, FOOTER_SIZE> out{};
    put_u64(out.data(), f.index_offset);
    std::memcpy(out.data() + 8, f.index_sha256.data(), 32);
    std::memcpy(out.data() + 40, kFooterMagic, 8);
    return out;
}

Footer decode_footer(uint8_t const* p) {
    if (std::memcmp(p + 40, kFooterMagic, 8) != 0)
        throw FormatError("archive is incomplete or truncated (no end marker)");
    Footer f;
    f.index_offset = get_u64(p);
    std::memcpy(f.index_sha256.data(), p + 8, 32);
    return f;
}

// Walks the parts between slashes: an empty part catches "a//b" and a trailing "a/", and any "."
// or ".." part is refused, so "a/./b" and "../x" both return false; only the bare name "." is
// allowed as a dot.
bool is_safe_name(std::string const& name) {
    if (name == ".") return true;
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        std::string part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

// Rounded-up division: 40000 bytes in 16384-byte blocks gives (40000 + 16383) / 16384 = 3, and a
// size of 0 gives no blocks.
size_t block_count(uint64_t size, uint32_t block_size) {
    return static_cast<size_t>((size + block_size - 1) / block_size);
}

// Every block but the last is full: for that 40000-byte file, block 2 starts at 32768 and gets
// min(16384, 7232) = 7232. i must be below block_count(size, block_size), or size - start wraps.
uint32_t block_length(uint64_t size, uint32_t block_size, size_t i) {
    uint64_t start = uint64_t(i) * block_size;
    return static_cast<uint32_t>(std::min<uint64_t>(block_size, size - start));
}

// The field order is exactly the order parse_index reads; all digests come as one run before the
// block locations, and each entry's block list holds digest ids.
std::vector<uint8_t> serialize_index(Index const& ix) {
    ByteWriter w;
    w.u16(kIndexVersion);
    w.bytes(ix.id.data(), ix.id.size());
    w.u8(ix.has_base ? 1 : 0);
    w.bytes(ix.base_id.data(), ix.base_id.size());
    w.u8(static_cast<uint8_t>(ix.hash_alg));
    w.u8(static_cast<uint8_t>(ix.cipher));
    w.u8(ix.keyed_digests ? 1 : 0);
    w.u32(ix.block_size);
    w.u32(static_cast<uint32_t>(ix.roots.size()));
    for (auto const& r : ix.roots) w.str(r);
    w.u32(static_cast<uint32_t>(ix.packs.size()));
    for (auto const& p : ix.packs) {
        w.u64(p.offset);
        w.u32(p.stored_size);
        w.u32(p.raw_size);
    }
    w.u32(static_cast<uint32_t>(ix.blocks.size()));
    w.bytes(ix.digests.data(), ix.digests.size());
    for (auto const& b : ix.blocks) {
        w.u32(b.pack);
        w.u32(b.offset);
        w.u32(b.length);
    }
    w.u32(static_cast<uint32_t>(ix.entries.size()));
    for (auto const& e : ix.entries) {
        w.u8(static_cast<uint8_t>(e.kind));
        w.str(e.name);
        w.u32(e.mode);
        w.u32(e.uid);
        w.u32(e.gid);
        w.str(e.user);
        w.str(e.group);
        w.i64(e.mtime_sec);
        w.u32(e.mtime_nsec);
        w.u64(e.size);
        w.str(e.link_target);
        w.u32(static_cast<uint32_t>(e.blocks.size()));
        for (uint32_t id : e.blocks) w.u32(id);
    }
    return w.take();
}

Index parse_index(uint8_t const* data, size_t len, std::string const& what) {
    ByteReader r(data, len, what);
    // Rejects a count whose items could not fit in the bytes left, at min_item bytes or more each,
    // before any resize allocates for it; with 100 bytes left and min_item 16, any count above 6
    // fails.
    auto count = [&](size_t min_item) {
        uint32_t n = r.u32();
        if (min_item && n > r.remaining() / min_item)
            throw FormatError(what + " is damaged (bad count)");
        return n;
    };
    if (r.u16() != kIndexVersion) throw FormatError(what + " has an unsupported version");
    Index ix;
    r.bytes(ix.id.data(), ix.id.size());
    ix.has_base = r.u8() != 0;
    r.bytes(ix.base_id.data(), ix.base_id.size());
    ix.hash_alg = hash_alg_from_id(r.u8());
    ix.cipher = cipher_from_id(r.u8());
    ix.keyed_digests = r.u8() != 0;
    ix.block_size = r.u32();
    if (ix.block_size < MIN_BLOCK_SIZE || ix.block_size > MAX_BLOCK_SIZE)
        throw FormatError(what + " holds an invalid block size");
    uint32_t n = count(4);
    for (uint32_t i = 0; i < n; ++i) {
        ix.roots.push_back(r.str(1 << 16));
        if (!is_safe_name(ix.roots.back()))
            throw FormatError(what + " names an unsafe path: " + ix.roots.back());
    }
    n = count(16);
    ix.packs.resize(n);
    for (auto& p : ix.packs) {
        p.offset = r.u64();
        p.stored_size = r.u32();
        p.raw_size = r.u32();
        if (p.raw_size > max_pack_raw(ix.block_size))
            throw FormatError(what + " is damaged (pack size)");
    }
    size_t ds = ix.digest_size();
    // Each block takes ds digest bytes plus three u32 location fields, hence ds + 12 bytes per
    // block.
    n = count(ds + 12);
    ix.digests.resize(size_t(n) * ds);
    r.bytes(ix.digests.data(), ix.digests.size());
    ix.blocks.resize(n);
    for (auto& b : ix.blocks) {
        b.pack = r.u32();
        b.offset = r.u32();
        b.length = r.u32();
        // Blocks at NO_PACK live in the base archive and are not range-checked. Any other block
        // must name an existing pack, a test that comes first so packs[b.pack] is indexed only
        // when valid, and must fit inside that pack's raw size, summed in 64 bits so it cannot
        // wrap.
        if (b.pack != NO_PACK && (b.pack >= ix.packs.size() || b.length > ix.block_size ||
                                  uint64_t(b.offset) + b.length > ix.packs[b.pack].raw_size))
            throw FormatError(what + " is damaged (block location out of range)");
    }
    n = count(50);
    ix.entries.resize(n);
    for (auto& e : ix.entries) {
        uint8_t kind = r.u8();
        // 1 to 3 are the EntryKind values.
        if (kind < 1 || kind > 3) throw FormatError(what + " is damaged (entry kind)");
        e.kind = static_cast<EntryKind>(kind);
        e.name = r.str(1 << 16);
        if (!is_safe_name(e.name))
            throw FormatError(what + " names an unsafe path: \"" + e.name + "\"");
        // Only permission bits are kept, whatever else the stored mode holds.
        e.mode = r.u32() & 07777;
        e.uid = r.u32();
        e.gid = r.u32();
        e.user = r.str(256);
        e.group = r.str(256);
        e.mtime_sec = r.i64();
        e.mtime_nsec = r.u32();
        e.size = r.u64();
        e.link_target = r.str(1 << 16);
        uint32_t nb = count(4);
        e.blocks.resize(nb);
        for (auto& id : e.blocks) {
            id = r.u32();
            if (id >= ix.blocks.size())
                throw FormatError(what + " is damaged (block id out of range)");
        }
        // A file's block list must cover exactly its size, and each block stored in this archive
        // must have the length its position implies; blocks held by the base are not measured.
        if (e.kind == EntryKind::File) {
            if (e.blocks.size() != block_count(e.size, ix.block_size))
                throw FormatError(what + " is damaged (block list of \"" + e.name + "\")");
            for (size_t i = 0; i < e.blocks.size(); ++i) {
                auto const& b = ix.blocks[e.blocks[i]];
                if (b.pack != NO_PACK && b.length != block_length(e.size, ix.block_size, i))
                    throw FormatError(what + " is damaged (block length of \"" + e.name + "\")");
            }
        } else if (!e.blocks.empty()) {
            throw FormatError(what + " is damaged (blocks on a non-file entry)");
        }
    }
    // Bytes left after the last entry mean the counts and the data disagree.
    if (r.remaining() != 0) throw FormatError(what + " is damaged (trailing bytes)");
    return ix;
}

// The version-2 prefix (offset and SHA-256 of the frame being extended) comes first, then an
// ordinary version-1 index for the added part.
std::vector<uint8_t> serialize_index_addition(IndexAddition const& addition) {
    ByteWriter w;
    w.u16(kIndexAdditionVersion);
    w.u64(addition.previous_offset);
    w.bytes(addition.previous_sha256.data(), addition.previous_sha256.size());
    std::vector<uint8_t> out = w.take();
    std::vector<uint8_t> added = serialize_index(addition.added);
    out.insert(out.end(), added.begin(), added.end());
    return out;
}

// Peeks at the little-endian u16 that starts both forms: 2 marks an addition and a whole index
// starts with 1; fewer than two bytes is never an addition.
bool is_index_addition(uint8_t const* data, size_t len) {
    return len >= 2 && (data[0] | uint16_t(data[1]) << 8) == kIndexAdditionVersion;
}

IndexAddition parse_index_addition(uint8_t const* data, size_t len, std::string const& what) {
    ByteReader r(data, len, what);
    if (r.u16() != kIndexAdditionVersion) throw FormatError(what + " has an unsupported version");
    IndexAddition addition;
    addition.previous_offset = r.u64();
    r.bytes(addition.previous_sha256.data(), addition.previous_sha256.size());
    size_t rest = r.remaining();
    // Everything after the prefix parses as a whole index, so the added part gets the same
    // validation, including the check for trailing bytes.
    addition.added = parse_index(r.skip(rest), rest, what);
    return addition;
}

void apply_index_addition(Index& index, Index const& added, std::string const& what) {
    // An addition must share the base's id, digest algorithm, digest keying, cipher and block
    // size, since its digests and blocks are mixed into the base's tables.
    if (added.id != index.id || added.hash_alg != index.hash_alg || added.cipher != index.cipher ||
        added.keyed_digests != index.keyed_digests || added.block_size != index.block_size)
        throw FormatError(what + " is damaged (an addition does not match the archive)");
    uint32_t const pack_shift = static_cast<uint32_t>(index.packs.size());
    uint32_t const block_shift = static_cast<uint32_t>(index.blocks.size());
    // Shifted numbers must stay below NO_PACK, which marks blocks kept from the base; the sums are
    // taken in 64 bits so they cannot wrap.
    if (uint64_t(block_shift) + added.blocks.size() >= NO_PACK ||
        uint64_t(pack_shift) + added.packs.size() >= NO_PACK)
        throw FormatError(what + " is damaged (too many blocks)");
    index.packs.insert(index.packs.end(), added.packs.begin(), added.packs.end());
    index.digests.insert(index.digests.end(), added.digests.begin(), added.digests.end());
    // With 3 packs and 10 blocks already present, added pack 0 becomes pack 3 and added block id 2
    // becomes 12; NO_PACK stays as it is.
    for (BlockLocation loc : added.blocks) {
        if (loc.pack != NO_PACK) loc.pack += pack_shift;
        index.blocks.push_back(loc);
    }
    // by_name maps each name to its position. An added entry with a known name replaces that entry
    // in place, keeping its position. A new name is appended and recorded, so a later entry of the
    // same name in this addition replaces it in turn.
    std::unordered_map<std::string, size_t> by_name;
    for (size_t i = 0; i < index.entries.size(); ++i) by_name[index.entries[i].name] = i;
    // Each entry is copied, so its block ids can be shifted without changing added.
    for (Entry e : added.entries) {
        for (uint32_t& id : e.blocks) id += block_shift;
        auto it = by_name.find(e.name);
        if (it != by_name.end()) {
            index.entries[it->second] = std::move(e);
        } else {
            by_name.emplace(e.name, index.entries.size());
            index.entries.push_back(std::move(e));
        }
    }
    // A root is appended only when the index does not list it yet.
    for (auto const& root : added.roots)
        if (std::find(index.roots.begin(), index.roots.end(), root) == index.roots.end())
            index.roots.push_back(root);
}

}  // namespace kvfd
