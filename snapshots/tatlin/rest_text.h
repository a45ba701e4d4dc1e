// Text helpers of the REST client: values put into request bodies and URLs,
// and values read from answers.
#pragma once

#include <boost/json.hpp>
#include <string>

namespace kelvara::modules_common {

// `s` escaped for use inside a JSON string literal (without the quotes):
// plain identifiers come out unchanged, a quote or a control character can
// no longer end the literal.
std::string json_escaped(std::string const& s);

// `s` percent-encoded as one URL path segment or query value: letters,
// digits and - . _ ~ are kept, every other byte becomes %XX.
std::string url_escaped(std::string const& s);

// The member `name` of `object` as text: a string as it is, a number as its
// JSON text.  Throws std::runtime_error when it is missing or of another
// type.
std::string member_text(boost::json::object const& object, char const* name);

}  // namespace kelvara::modules_common
