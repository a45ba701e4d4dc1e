// Quoting of names for messages and escaping of words for the shell.
#pragma once

#include <string>

namespace kelvara {

// delimiter + s + delimiter, with every delimiter or escape character inside
// s preceded by the escape character.
std::string as_quoted(std::string const& s, char delimiter = '"', char escape = '\\');
// as_quoted with the apostrophe and backslash.
std::string as_quoted_single(std::string const& s);
// A path in a message: as_quoted with the double quote and "&" as escape.
std::string quoted_path(std::string const& path);

// `s` with every control character and the backslash written as a
// backslash escape, so that the text fits on one line of a list, a log or
// the output protocol whatever the name holds: "\\" for a backslash,
// "\n", "\r", "\t" for newline, carriage return and tab, and "\ooo" (three
// octal digits) for the other bytes below 0x20 and for 0x7f.  Every other
// byte (printable ASCII, UTF-8 sequences) is kept.  The result never holds a
// line break, and unescape_line gives `s` back.
std::string escape_line(std::string const& s);
// The inverse of escape_line.  A backslash followed by anything else than
// the escapes above is kept as it is.
std::string unescape_line(std::string const& s);
// `s` unchanged when it holds no control character, else escape_line(s):
// for values of the output protocol that are paths the reader uses as they
// are, and that only a hostile name makes hold a control character.
std::string line_safe(std::string const& s);
// True when `s` holds a newline or a carriage return: a name that would
// split a line of a list file or of the output protocol.
bool has_line_break(std::string const& s);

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
// shield_string_for_command on a copy of `value`.
std::string shell_word(std::string value);

// `s` as one single-quoted shell word: "'" + s + "'", each apostrophe inside
// written as '\'' (close, escaped apostrophe, reopen).  The shell reads back
// exactly `s` whatever it holds (a NUL byte aside, see above).
std::string shell_single_quoted(std::string const& s);

// `value` as a single-quoted string of a PostgreSQL configuration file:
// "'" + value + "'", each apostrophe and backslash inside doubled.
std::string configuration_string(std::string const& value);

}  // namespace kelvara_common
