// Quoting of names for messages and escaping of words for the shell.
#pragma once

#include <string>

namespace kelvara {

// delimiter + s + delimiter, with every delimiter or escape character inside
// s preceded by the escape character.
std::string as_quoted(std::string const& s, char delimiter = '"', char escape = '\\');
// as_quoted with the apostrophe and backslash.
std::string as_quoted_single(std::string const& s);

}  // namespace kelvara

namespace kelvara_common {

// Same as kelvara::as_quoted_single.
std::string single_quoted(std::string const& s);

// Escapes `s` in place so that it can stand unquoted as one shell word: a
// backslash goes before each of  space \ ' " ^ * ? [ ] { } > < | ; & $ ! ( ) ` ~ # : @ . %
// and tab; a newline becomes '<newline>' (quoted); an empty string becomes ''.
// Everything else (letters, digits, / - _ = + , and non-ASCII bytes) stays.
// A NUL byte cannot be passed to the shell at all (the runners refuse it).
void shield_string_for_command(std::string& s);

}  // namespace kelvara_common
