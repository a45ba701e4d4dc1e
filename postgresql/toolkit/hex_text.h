// Hexadecimal digits of WAL names and positions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kv_postgresql_common {

// Reads `count` hex digits of `text` starting at `from` (either case) into
// `value`; false on any other character or when `text` is too short.
inline bool read_hex(std::string const& text, std::size_t from, std::size_t count, uint32_t& value) {
    if (from + count > text.size()) return false;
    value = 0;
    for (std::size_t i = from; i < from + count; ++i) {
        char const c = text[i];
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint32_t>(c - '0');
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<uint32_t>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<uint32_t>(c - 'a' + 10);
        else
            return false;
        value = (value << 4) | digit;
    }
    return true;
}

}  // namespace kv_postgresql_common
