#include "util/json_map.h"

#include <boost/json.hpp>
#include <exception>
#include <new>

#include "logging/kv_log.h"

namespace kelvara_common {

namespace {

// The routine's signature as it appears at the start of its messages.
constexpr char const* kSignature =
    "std::map<std::__cxx11::basic_string<char>, std::__cxx11::basic_string<char> > "
    "kelvara_common::parse_json_string_map(const string&)";

boost::json::parse_options strict_options() {
    boost::json::parse_options options;
    options.max_depth = 32;
    options.allow_comments = false;
    options.allow_trailing_commas = false;
    options.allow_invalid_utf8 = false;
    return options;
}

}  // namespace

std::map<std::string, std::string> parse_json_string_map(std::string const& text) {
    std::map<std::string, std::string> result;
    try {
        boost::json::error_code error;
        boost::json::value const value =
            boost::json::parse(text, error, boost::json::storage_ptr(), strict_options());
        if (error) {
            KvLogWrapper(KvLogLvl::Error) << kSignature << ": " << error.message() << std::endl;
            return {};
        }
        if (!value.is_object()) {
            KvLogWrapper(KvLogLvl::Error)
                << kSignature << ": json value is not an object" << std::endl;
            return {};
        }
        for (auto const& member : value.get_object()) {
            // A string member gives its value itself, escapes decoded: a
            // password such as p"w must reach the server as p"w, not p\"w.
            // Any other value keeps its JSON text.
            if (member.value().is_string())
                result[std::string(member.key())] = std::string(member.value().get_string());
            else
                result[std::string(member.key())] = boost::json::serialize(member.value());
        }
    } catch (std::bad_alloc const& e) {
        KvLogWrapper(KvLogLvl::Error)
            << kSignature << ": json parsing failed: " << e.what() << std::endl;
        return {};
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << kSignature << ": " << e.what() << std::endl;
        return {};
    }
    return result;
}

}  // namespace kelvara_common
