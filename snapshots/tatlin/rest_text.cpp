/*
 * Converts text for the REST exchange: it escapes values before they go into JSON bodies and URLs,
 * and reads members of answers as text.
 */
#include "snapshots/tatlin/rest_text.h"

#include <stdexcept>

namespace kelvara::modules_common {

std::string json_escaped(std::string const& s) {
    // serialize turns the string into a quoted JSON literal, and the outer quotes are cut off; for
    // example the input a"b serializes to "a\"b" and comes out as a\"b.
    std::string const quoted = boost::json::serialize(boost::json::string(s));
    return quoted.substr(1, quoted.size() - 2);
}

std::string url_escaped(std::string const& s) {
    static char const hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The high nibble is written first, then the low one; for example a space (0x20)
            // becomes %20.
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

std::string member_text(boost::json::object const& object, char const* name) {
    boost::json::value const* value = object.if_contains(name);
    if (value != nullptr) {
        if (value->is_string()) return std::string(value->get_string());
        // A number yields its JSON text; for example 42 gives "42".
        if (value->is_number()) return boost::json::serialize(*value);
    }
    throw std::runtime_error(std::string("member \"") + name + "\" is missing or not a string");
}

}  // namespace kelvara::modules_common
