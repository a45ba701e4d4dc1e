/*
 * Writes and reads the meta file: an 8-byte magic, a 16-bit version read low byte first, then
 * parts. Version 1 holds a single part whose last 32 bytes are the SHA-256 of everything before
 * them. Version 2 holds a chain of parts, each a compressed flag, raw and packed sizes, the packed
 * bytes, an archive frame's SHA-256 and a check: the SHA-256 of the previous part's check followed
 * by this part's bytes before its check, with 32 zero bytes before the first part. The first part
 * is a whole index and each later one an addition applied to it, so append_meta_addition extends a
 * file from the last check that read_meta_tail takes from its end.
 */
#include "meta_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "byte_codec.h"
#include "cleanup.h"
#include "compress_stage.h"
#include "errors.h"

namespace kvfd {

namespace {
constexpr char kMagic[8] = {'K', 'V', 'F', 'D', 'M', 'E', 'T', 'A'};
constexpr uint16_t kVersionOne = 1;
// Files are always written as version 2; version 1 is only read.
constexpr uint16_t kVersion = 2;
// Magic plus version.
constexpr size_t kStart = 8 + 2;
// Compressed flag and the two sizes before a part's bytes; the frame's
// SHA-256 and the check after them.
constexpr size_t kPartHead = 1 + 8 + 8;
constexpr size_t kPartTail = 32 + 32;
// Declared raw sizes above 2^34 bytes (16 GiB) are rejected before anything is decompressed.
constexpr uint64_t kMaxRaw = uint64_t(1) << 34;

using Sha = std::array<uint8_t, 32>;

// A part: the serialised bytes compressed when that helps, the frame's
// SHA-256 and the check chained to `previous`.
std::vector<uint8_t> encode_part(std::vector<uint8_t> const& raw, Sha const& frame_sha256, Sha const& previous) {
    std::vector<uint8_t> packed;
    // Compression level 3; when compression is not used the raw bytes are stored with the flag 0.
    bool compressed = compress_block_data(raw.data(), raw.size(), 3, packed);
    if (!compressed) packed = raw;
    ByteWriter w;
    // The previous check is written first so the new check covers it, then cut off again: the file
    // stores the part P followed by SHA-256(previous || P).
    w.bytes(previous.data(), previous.size());
    w.u8(compressed ? 1 : 0);
    w.u64(raw.size());
    w.u64(packed.size());
    w.bytes(packed.data(), packed.size());
    w.bytes(frame_sha256.data(), frame_sha256.size());
    std::vector<uint8_t> part = w.take();
    Sha check = sha256(part.data(), part.size());
    part.erase(part.begin(), part.begin() + static_cast<long>(previous.size()));
    part.insert(part.end(), check.begin(), check.end());
    return part;
}

std::vector<uint8_t> unpack(uint8_t const* packed, uint64_t packed_len, uint64_t raw_len, bool compressed,
                            std::string const& what) {
    std::vector<uint8_t> raw;
    if (compressed)
        decompress_block_data(packed, packed_len, raw_len, raw, what);
    else
        raw.assign(packed, packed + packed_len);
    return raw;
}

Index read_version_one(std::vector<uint8_t> const& data, std::string const& what) {
    if (data.size() < kStart + kPartHead + 32) throw FormatError(what + " is not a kvfd meta file");
    // The final 32 bytes are the checksum over everything before them, magic and version included.
    size_t body = data.size() - 32;
    if (sha256(data.data(), body) != *reinterpret_cast<Sha const*>(data.data() + body))
        throw FormatError(what + " is damaged (checksum mismatch)");
    ByteReader r(data.data(), body, what);
    r.skip(kStart);
    bool compressed = r.u8() != 0;
    uint64_t raw_len = r.u64();
    uint64_t packed_len = r.u64();
    // The packed bytes must fill exactly the rest of the file before the checksum.
    if (packed_len != r.remaining() || raw_len > kMaxRaw) throw FormatError(what + " is damaged (sizes)");
    std::vector<uint8_t> raw = unpack(r.skip(packed_len), packed_len, raw_len, compressed, what);
    return parse_index(raw.data(), raw.size(), what);
}

Index read_version_two(std::vector<uint8_t> const& data, std::string const& what) {
    ByteReader r(data.data(), data.size(), what);
    r.skip(kStart);
    Sha previous{};
    Index index;
    size_t part = 0;
    for (; r.remaining() > 0; ++part) {
        // skip(0) yields the current position without moving, marking where this part starts.
        uint8_t const* start = r.skip(0);
        // This check also ensures that at least kPartTail bytes remain after the head, so the
        // subtraction below cannot wrap.
        if (r.remaining() < kPartHead + kPartTail) throw FormatError(what + " is damaged (sizes)");
        bool compressed = r.u8() != 0;
        uint64_t raw_len = r.u64();
        uint64_t packed_len = r.u64();
        if (packed_len > r.remaining() - kPartTail || raw_len > kMaxRaw)
            throw FormatError(what + " is damaged (sizes)");
        uint8_t const* packed = r.skip(packed_len);
        r.skip(32);  // the archive frame's SHA-256
        // The checked span runs from the flag through the frame's SHA-256, the same bytes
        // encode_part hashed after the previous check.
        size_t const checked = static_cast<size_t>(r.skip(0) - start);
        std::vector<uint8_t> bytes(previous.begin(), previous.end());
        bytes.insert(bytes.end(), start, start + checked);
        Sha check;
        r.bytes(check.data(), check.size());
        if (sha256(bytes.data(), bytes.size()) != check) throw FormatError(what + " is damaged (checksum mismatch)");
        // Each verified check becomes the prefix for the next part, so a removed, reordered or
        // altered part breaks the chain from there on.
        previous = check;
        std::vector<uint8_t> raw = unpack(packed, packed_len, raw_len, compressed, what);
        bool const addition = is_index_addition(raw.data(), raw.size());
        if (part == 0 && addition) throw FormatError(what + " is damaged (it starts with an addition)");
        if (part == 0)
            index = parse_index(raw.data(), raw.size(), what);
        else if (addition)
            apply_index_addition(index, parse_index_addition(raw.data(), raw.size(), what).added, what);
        else
            throw FormatError(what + " is damaged (a whole index after the first part)");
    }
    // A header without any part is rejected.
    if (part == 0) throw FormatError(what + " is not a kvfd meta file");
    return index;
}
}  // namespace

std::vector<uint8_t> encode_meta(Index const& index) {
    return encode_meta_serialized(serialize_index(index));
}

// The first part is chained to an all-zero check, matching the starting value that
// read_version_two uses.
std::vector<uint8_t> encode_meta_serialized(std::vector<uint8_t> const& raw, Sha const& frame_sha256) {
    ByteWriter w;
    w.bytes(kMagic, 8);
    w.u16(kVersion);
    std::vector<uint8_t> out = w.take();
    std::vector<uint8_t> part = encode_part(raw, frame_sha256, Sha{});
    out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Only the magic is compared; the version is not checked here.
bool looks_like_meta(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    char magic[8] = {};
    return in.read(magic, 8) && std::memcmp(magic, kMagic, 8) == 0;
}

Index read_meta(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw KvfdError("cannot open meta file \"" + path + "\"");
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    if (in.bad()) throw KvfdError("cannot read meta file \"" + path + "\"");
    std::string what = "meta file \"" + path + "\"";
    if (data.size() < kStart || std::memcmp(data.data(), kMagic, 8) != 0)
        throw FormatError(what + " is not a kvfd meta file");
    uint16_t const version = static_cast<uint16_t>(data[8] | data[9] << 8);
    if (version == kVersionOne) return read_version_one(data, what);
    if (version == kVersion) return read_version_two(data, what);
    throw FormatError(what + " has an unsupported version");
}

// Reads only the header and the last 64 bytes, without verifying the chain; false for a missing or
// too short file, a link, or any version other than 2, so version 1 files cannot be extended this
// way.
bool read_meta_tail(std::string const& path, MetaTail& tail) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    uint8_t start[kStart];
    uint8_t end[kPartTail];
    // The end offset from lseek is the file size, used to read the last part's frame hash and
    // check.
    off_t const size = lseek(fd, 0, SEEK_END);
    bool ok = size >= static_cast<off_t>(kStart + kPartHead + kPartTail) &&
              pread(fd, start, sizeof start, 0) == static_cast<ssize_t>(sizeof start) &&
              pread(fd, end, sizeof end, size - static_cast<off_t>(sizeof end)) == static_cast<ssize_t>(sizeof end);
    close(fd);
    if (!ok || std::memcmp(start, kMagic, 8) != 0 || (start[8] | start[9] << 8) != kVersion) return false;
    std::memcpy(tail.frame_sha256.data(), end, 32);
    std::memcpy(tail.check.data(), end + 32, 32);
    return true;
}

void append_meta_addition(std::string const& path, MetaTail const& tail, std::vector<uint8_t> const& raw,
                          Sha const& frame_sha256) {
    // The new part is chained to the last check on file, so read_version_two verifies it as the
    // next link.
    std::vector<uint8_t> part = encode_part(raw, frame_sha256, tail.check);
    AppendFile out(path);
    out.write(part.data(), part.size());
    out.flush_and_sync();
}

}  // namespace kvfd
