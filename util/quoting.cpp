#include "util/quoting.h"

#include <cstring>

namespace kelvara {

std::string as_quoted(std::string const& s, char delimiter, char escape) {
    std::string out;
    out.reserve(s.size() + 2);
    out += delimiter;
    for (char c : s) {
        if (c == delimiter || c == escape) out += escape;
        out += c;
    }
    out += delimiter;
    return out;
}

std::string as_quoted_single(std::string const& s) {
    return as_quoted(s, '\'', '\\');
}

}  // namespace kelvara

namespace kelvara_common {

std::string single_quoted(std::string const& s) {
    return kelvara::as_quoted_single(s);
}

void shield_string_for_command(std::string& s) {
    static char const special[] = " \\'\"^*?[]{}><|;&$!()`~#:@.%\t";
    // An empty word would vanish from the command line.
    if (s.empty()) {
        s = "''";
        return;
    }
    std::string out;
    out.reserve(s.size() * 2);
    for (char c : s) {
        if (c == '\n') {
            // A backslash before a newline joins lines; a quoted newline stays.
            out += "'\n'";
            continue;
        }
        if (c != '\0' && std::strchr(special, c) != nullptr) out += '\\';
        out += c;
    }
    s.swap(out);
}

}  // namespace kelvara_common
