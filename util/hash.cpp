/*
 * Formats a digest as hex, last byte first: a final byte 0xab opens the text with "ab".
 */
#include "util/hash.h"

namespace kelvara::hash {

std::string to_string(digest256 const& digest) {
    static char const hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (auto it = digest.rbegin(); it != digest.rend(); ++it) {
        out += hex[*it >> 4];
        out += hex[*it & 0xF];
    }
    return out;
}

}  // namespace kelvara::hash
