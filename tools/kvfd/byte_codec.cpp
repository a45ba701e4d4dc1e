/*
 * Encodes and decodes integers least significant byte first, whatever the host's byte order:
 * put_u32(p, 0x11223344) writes 44 33 22 11. ByteWriter grows its buffer and fills it through
 * these helpers; ByteReader advances a cursor and calls need before every read, so running short
 * becomes a FormatError rather than an out-of-bounds access.
 */
#include "byte_codec.h"

#include <cstring>

#include "errors.h"

namespace kvfd {

void put_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get_u32(uint8_t const* p) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
}
uint64_t get_u64(uint8_t const* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

void ByteWriter::u16(uint16_t v) {
    buf_.push_back(static_cast<uint8_t>(v));
    buf_.push_back(static_cast<uint8_t>(v >> 8));
}
void ByteWriter::u32(uint32_t v) {
    size_t at = buf_.size();
    buf_.resize(at + 4);
    put_u32(buf_.data() + at, v);
}
void ByteWriter::u64(uint64_t v) {
    size_t at = buf_.size();
    buf_.resize(at + 8);
    put_u64(buf_.data() + at, v);
}
void ByteWriter::bytes(void const* data, size_t len) {
    auto const* p = static_cast<uint8_t const*>(data);
    buf_.insert(buf_.end(), p, p + len);
}
void ByteWriter::str(std::string const& s) {
    u32(static_cast<uint32_t>(s.size()));
    bytes(s.data(), s.size());
}

void ByteReader::need(size_t n) const {
    // Compares the remaining count rather than forming p_ + n, which for a huge n would point far
    // past the buffer.
    if (static_cast<size_t>(end_ - p_) < n) throw FormatError(what_ + " is truncated or damaged");
}
uint8_t ByteReader::u8() {
    need(1);
    return *p_++;
}
uint16_t ByteReader::u16() {
    need(2);
    // Both bytes are promoted to int before the shift, so the high byte survives.
    uint16_t v = static_cast<uint16_t>(p_[0] | (p_[1] << 8));
    p_ += 2;
    return v;
}
uint32_t ByteReader::u32() {
    need(4);
    uint32_t v = get_u32(p_);
    p_ += 4;
    return v;
}
uint64_t ByteReader::u64() {
    need(8);
    uint64_t v = get_u64(p_);
    p_ += 8;
    return v;
}
void ByteReader::bytes(void* out, size_t len) {
    need(len);
    // An empty span may come with a null `out` (an empty vector's data()).
    if (len > 0) std::memcpy(out, p_, len);
    p_ += len;
}
uint8_t const* ByteReader::skip(size_t len) {
    need(len);
    uint8_t const* at = p_;
    p_ += len;
    return at;
}
std::string ByteReader::str(size_t max_len) {
    uint32_t len = u32();
    // The limit is checked before need, so an oversized declared length gets its own message; the
    // default limit is 1 MiB.
    if (len > max_len) throw FormatError(what_ + " holds an oversized string");
    need(len);
    std::string s(reinterpret_cast<char const*>(p_), len);
    p_ += len;
    return s;
}

}  // namespace kvfd
