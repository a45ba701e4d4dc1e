// Text form of a 256-bit digest.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kelvara::hash {

using digest256 = std::array<uint8_t, 32>;

// The bytes in reverse order (last byte first), two lower-case hex digits
// each: 64 characters.
std::string to_string(digest256 const& digest);

}  // namespace kelvara::hash
