/*
 * Splits a version text at every dot and reads the first two pieces with std::stoi. For example,
 * "10.23" gives pieces "10" and "23", so major is 10 and minor is 23.
 */
#include "postgresql/toolkit/pg_version.h"

#include <vector>

namespace kv_include_postgresql {

pg_version split_pg_version(std::string const& text) {
    std::vector<std::string> pieces;
    std::string::size_type begin = 0;
    for (;;) {
        auto const dot = text.find('.', begin);
        pieces.push_back(text.substr(begin, dot == std::string::npos ? std::string::npos : dot - begin));
        if (dot == std::string::npos) break;
        begin = dot + 1;
    }
    pg_version version;
    if (pieces.size() > 0) version.major = std::stoi(pieces[0]);
    if (pieces.size() > 1) version.minor = std::stoi(pieces[1]);
    return version;
}

}  // namespace kv_include_postgresql
