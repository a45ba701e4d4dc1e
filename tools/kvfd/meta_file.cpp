#include "meta_file.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "byte_codec.h"
#include "compress_stage.h"
#include "errors.h"

namespace kvfd {

namespace {
constexpr char kMagic[8] = {'K', 'V', 'F', 'D', 'M', 'E', 'T', 'A'};
constexpr uint16_t kVersion = 1;
}  // namespace

std::vector<uint8_t> encode_meta(Index const& index) {
    return encode_meta_serialized(serialize_index(index));
}

std::vector<uint8_t> encode_meta_serialized(std::vector<uint8_t> const& raw) {
    std::vector<uint8_t> packed;
    bool compressed = compress_block_data(raw.data(), raw.size(), 3, packed);
    if (!compressed) packed = raw;
    ByteWriter w;
    w.bytes(kMagic, 8);
    w.u16(kVersion);
    w.u8(compressed ? 1 : 0);
    w.u64(raw.size());
    w.u64(packed.size());
    w.bytes(packed.data(), packed.size());
    auto sum = sha256(w.buffer().data(), w.buffer().size());
    w.bytes(sum.data(), sum.size());
    return w.take();
}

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
    if (data.size() < 8 + 2 + 1 + 16 + 32 || std::memcmp(data.data(), kMagic, 8) != 0)
        throw FormatError(what + " is not a kvfd meta file");
    size_t body = data.size() - 32;
    if (sha256(data.data(), body) !=
        *reinterpret_cast<std::array<uint8_t, 32> const*>(data.data() + body))
        throw FormatError(what + " is damaged (checksum mismatch)");
    ByteReader r(data.data(), body, what);
    r.skip(8);
    if (r.u16() != kVersion) throw FormatError(what + " has an unsupported version");
    bool compressed = r.u8() != 0;
    uint64_t raw_len = r.u64();
    uint64_t packed_len = r.u64();
    if (packed_len != r.remaining() || raw_len > (uint64_t(1) << 34))
        throw FormatError(what + " is damaged (sizes)");
    uint8_t const* packed = r.skip(packed_len);
    std::vector<uint8_t> raw;
    if (compressed)
        decompress_block_data(packed, packed_len, raw_len, raw, what);
    else
        raw.assign(packed, packed + packed_len);
    return parse_index(raw.data(), raw.size(), what);
}

}  // namespace kvfd
