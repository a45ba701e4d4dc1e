/*
 * Builds quoted and escaped forms of strings: delimited text with an escape character, one-line
 * text with control bytes escaped and its inverse, shell words, shell single quotes and
 * configuration strings. Each returns a new string, except shield_string_for_command, which
 * rewrites its argument in place; shell_word applies it to a copy.
 */
#include "util/quoting.h"

#include <algorithm>
#include <cstring>

namespace kelvara {

std::string as_quoted(std::string const& s, char delimiter, char escape) {
    std::string out;
    out.reserve(s.size() + 2);
    out += delimiter;
    for (char c : s) {
        // With delimiter ' and escape \, it's becomes 'it\'s'. An escape character in the text is
        // doubled.
        if (c == delimiter || c == escape) out += escape;
        out += c;
    }
    out += delimiter;
    return out;
}

std::string as_quoted_single(std::string const& s) {
    return as_quoted(s, '\'', '\\');
}

std::string escape_line(std::string const& s) {
    std::string out;
    out.reserve(s.size());
    for (char const c : s) {
        unsigned char const u = static_cast<unsigned char>(c);
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Other control bytes become three octal digits: 0x1b gives \033 (27 >> 6 = 0, (27
                // >> 3) & 7 = 3, 27 & 7 = 3). Bytes from 0x80 up pass unchanged.
                if (u < 0x20 || u == 0x7f) {
                    out += '\\';
                    out += static_cast<char>('0' + (u >> 6));
                    out += static_cast<char>('0' + ((u >> 3) & 7));
                    out += static_cast<char>('0' + (u & 7));
                } else {
                    out += c;
                }
        }
    }
    return out;
}

std::string unescape_line(std::string const& s) {
    std::string out;
    out.reserve(s.size());
    auto is_octal = [](char c) { return c >= '0' && c <= '7'; };
    for (size_t i = 0; i < s.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept.
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char const next = s[i + 1];
        if (next == '\\' || next == 'n' || next == 'r' || next == 't') {
            out += next == 'n' ? '\n' : next == 'r' ? '\r' : next == 't' ? '\t' : '\\';
            ++i;
        } else if (i + 3 < s.size() && next <= '3' && is_octal(next) && is_octal(s[i + 2]) && is_octal(s[i + 3])) {
            out += static_cast<char>(((next - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string line_safe(std::string const& s) {
    bool const has_control = std::any_of(s.begin(), s.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    return has_control ? escape_line(s) : s;
}

bool has_line_break(std::string const& s) {
    return s.find_first_of("\r\n") != std::string::npos;
}

std::string quoted_path(std::string const& path) { return as_quoted(path, '"', '&'); }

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
        // strchr also matches the terminating NUL, so without this check a NUL byte would be taken
        // as special.
        if (c != '\0' && std::strchr(special, c) != nullptr) out += '\\';
        out += c;
    }
    s.swap(out);
}

std::string shell_word(std::string value) {
    shield_string_for_command(value);
    return value;
}

std::string shell_single_quoted(std::string const& s) {
    std::string out = "'";
    for (char c : s) {
        // A quote closes the quoted run, adds an escaped quote and reopens it: it's gives
        // 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

std::string configuration_string(std::string const& value) {
    std::string out = "'";
    for (char c : value) {
        // Quotes and backslashes are doubled: a'b\c gives 'a''b\\c'.
        if (c == '\'' || c == '\\') out += c;
        out += c;
    }
    return out + "'";
}

}  // namespace kelvara_common
