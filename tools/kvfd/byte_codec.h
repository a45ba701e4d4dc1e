// Little-endian encoding of the archive's binary structures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvfd {

// Appends fixed-width integers and length-prefixed strings to a buffer it
// owns. Never fails except for allocation.
class ByteWriter {
public:
    void u8(uint8_t v) { buf_.push_back(v); }
    void u16(uint16_t v);
    void u32(uint32_t v);
    void u64(uint64_t v);
    void i64(int64_t v) { u64(static_cast<uint64_t>(v)); }
    void bytes(void const* data, size_t len);
    void str(std::string const& s);  // u32 length, then the bytes
    std::vector<uint8_t>& buffer() { return buf_; }
    std::vector<uint8_t> take() { return std::move(buf_); }

private:
    std::vector<uint8_t> buf_;
};

// Reads what ByteWriter wrote from a borrowed buffer that must outlive it.
// Every read past the end throws FormatError naming `what`, so damaged input
// can never make it read out of bounds.
class ByteReader {
public:
    ByteReader(uint8_t const* data, size_t len, std::string what)
        : p_(data), end_(data + len), what_(std::move(what)) {}
    uint8_t u8();
    uint16_t u16();
    uint32_t u32();
    uint64_t u64();
    int64_t i64() { return static_cast<int64_t>(u64()); }
    void bytes(void* out, size_t len);
    uint8_t const* skip(size_t len);  // returns the start of the skipped span
    std::string str(size_t max_len = 1u << 20);
    size_t remaining() const { return static_cast<size_t>(end_ - p_); }

private:
    void need(size_t n) const;
    uint8_t const* p_;
    uint8_t const* end_;
    std::string what_;
};

void put_u32(uint8_t* p, uint32_t v);
void put_u64(uint8_t* p, uint64_t v);
uint32_t get_u32(uint8_t const* p);
uint64_t get_u64(uint8_t const* p);

}  // namespace kvfd
