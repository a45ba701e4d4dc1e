// A JSON object as a map of member name -> value text.
#pragma once

#include <map>
#include <string>

namespace kelvara_common {

// Each member of the top-level object becomes an entry: a string gives its
// decoded value; numbers, booleans, null, arrays and objects keep their JSON
// text.  Not an object, or a parse error
// (nesting deeper than 32, comments, trailing commas, bad UTF-8): an Error
// is logged and the map is empty.
std::map<std::string, std::string> parse_json_string_map(std::string const& text);

}  // namespace kelvara_common
