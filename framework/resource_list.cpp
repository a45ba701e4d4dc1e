/*
 * Reads a JSON resource list into an ordered vector of names and checks those names against a
 * restriction list. parse_json_file empties the list, loads the whole file, parses it, and
 * collects every "path" member of the top-level children. It fails when the file is missing, not
 * JSON, or yields no name. check_local_restrictions only reads the list that the last parse left,
 * so it should run after a successful parse.
 */
#include "framework/resource_list.h"

#include <boost/filesystem.hpp>
#include <boost/json.hpp>
#include <fstream>
#include <iterator>

#include "logging/kv_log.h"

namespace {

// Log prefix for every message written by parse_json_file, kept fixed instead of taken from the
// compiler.
char const* const kParseSignature = "bool ResourceList::parse_json_file(const string&)";

// String values are taken without their JSON quotes, and any other value is serialized. For
// example {"path": 5} still yields the entry "5", and {"path": null} yields "null".
std::string value_text(boost::json::value const& v) {
    if (v.is_string()) return std::string(v.get_string());
    return boost::json::serialize(v);
}

}  // namespace

bool ResourceList::parse_json_file(std::string const& path) {
    // Clearing first means any failure below leaves the list empty, not holding stale names from
    // an earlier file.
    clear();
    try {
        if (!boost::filesystem::exists(path)) {
            KvLogWrapper(KvLogLvl::Error)
                << kParseSignature << ": resource list file does not exist: " << path << std::endl;
            return false;
        }
        std::ifstream in(path, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        boost::json::value document;
        try {
            // The inner catch reports syntax errors as parser errors. The outer catch handles only
            // filesystem errors.
            document = boost::json::parse(text);
        } catch (std::exception const& e) {
            KvLogWrapper(KvLogLvl::Error) << kParseSignature << ": json parser error: " << e.what() << std::endl;
            return false;
        }

        // Each top-level child (array element or object member) contributes
        // its "path" members.
        auto collect = [this](boost::json::value const& child) {
            // Non-object children, such as strings inside the top-level array, add nothing. An
            // object with several "path" keys adds one entry for each key.
            if (!child.is_object()) return;
            for (auto const& member : child.get_object())
                if (member.key() == "path") resources_.push_back(value_text(member.value()));
        };
        // A scalar top-level document, such as a bare number, matches neither branch and ends at
        // the empty-list warning below.
        if (document.is_array()) {
            for (auto const& child : document.get_array()) collect(child);
        } else if (document.is_object()) {
            for (auto const& member : document.get_object()) collect(member.value());
        }

        if (resources_.empty()) {
            KvLogWrapper(KvLogLvl::Warning)
                << kParseSignature << ": there is no any resource in json file: " << path << std::endl;
            return false;
        }
        return true;
    } catch (boost::filesystem::filesystem_error const& e) {
        KvLogWrapper(KvLogLvl::Error) << kParseSignature << ": filesystem error: " << e.what() << std::endl;
        return false;
    }
}

// Compares every restriction with every resource and stops at the first exact match. An empty
// restriction list always passes.
bool ResourceList::check_local_restrictions(std::vector<std::string> const& restrictions) const {
    for (std::string const& entry : restrictions) {
        for (std::string const& resource : resources_) {
            if (entry == resource) {
                KvLogWrapper(KvLogLvl::Error)
                    << "bool ResourceList::check_local_restrictions(const "
                       "std::vector<std::__cxx11::basic_string<char> >&) const"
                    << ": Unable to backup this resource from ResourceList: " << entry
                    << ". Local restriction" << std::endl;
                return false;
            }
        }
    }
    return true;
}
