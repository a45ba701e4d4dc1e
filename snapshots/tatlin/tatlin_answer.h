// Reading the JSON answers of the storage with the client's error reports.
#pragma once

#include <boost/json.hpp>
#include <exception>
#include <string>

#include "logging/kv_log.h"

namespace kelvara::modules_common {

// Parses `body` and hands the value to `read`.  A parse failure is logged
// as ⟨sig⟩ ": boost::json: " and its message, then `json_label` + body;
// an exception thrown by `read` as ⟨sig⟩ ": error: " and its message, then
// `error_label` + body.  Both at Error; false then.
template <typename Read>
bool read_answer(char const* sig, std::string const& body, char const* json_label,
                 char const* error_label, Read&& read) {
    boost::system::error_code ec;
    boost::json::value const value = boost::json::parse(body, ec);
    if (ec) {
        KvLogWrapper(KvLogLvl::Error) << sig << ": boost::json: " << ec.message() << std::endl;
        KvLogWrapper(KvLogLvl::Error) << sig << json_label << body << std::endl;
        return false;
    }
    try {
        read(value);
        return true;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << sig << ": error: " << e.what() << std::endl;
        KvLogWrapper(KvLogLvl::Error) << sig << error_label << body << std::endl;
    }
    return false;
}

// The value as an object; throws std::runtime_error when it is not one.
inline boost::json::object const& answer_object(boost::json::value const& value) {
    if (!value.is_object()) throw std::runtime_error("answer is not an object");
    return value.get_object();
}

}  // namespace kelvara::modules_common
