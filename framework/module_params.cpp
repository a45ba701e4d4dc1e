// The module-parameter string of -e: comma-separated key:value items.

#include <algorithm>
#include <boost/algorithm/string.hpp>
#include <boost/filesystem.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/module_universal.h"
#include "logging/kv_log.h"
#include "util/nearest_name.h"
#include "util/quoting.h"

namespace {

char const* const kParamSignature = "void KvModuleUniversal::parce_param_string()";

// Only lowercase "t" and "true" count; "T", "yes" or "1" read as false.
bool is_true_flag(std::string const& v) { return v == "t" || v == "true"; }

// A whole decimal integer, sign allowed; anything else throws
// std::invalid_argument (or std::out_of_range), which rejects the command
// line when it escapes option parsing.
int to_int(std::string const& v) {
    // used is the count of characters stoi consumed, forced to 0 when it throws, so "" and "abc"
    // are rejected and so is "12a", where used is 2 but the size is 3.
    size_t used = 0;
    int n = 0;
    try {
        n = std::stoi(v, &used);
    } catch (std::exception const&) {
        used = 0;
    }
    if (used == 0 || used != v.size()) throw std::invalid_argument("can't convert " + v + " to int");
    return n;
}

// The value of a key that must be a number; throws naming the key, which
// rejects the command line.
int key_to_int(std::string const& key, std::string const& v) {
    try {
        return to_int(v);
    } catch (std::exception const&) {
        throw std::invalid_argument("module parameter " + key + ": can't convert " + v + " to int");
    }
}

// The archiver's pass-through keys that take a count: a whole non-negative
// decimal number, checked here so that a wrong value rejects the command
// line instead of failing the archiver in the middle of the run.
bool is_count_key(std::string const& key) {
    // A key must also be in kvfd_param_names to reach this check.
    return key == "worker_parallelism" || key == "network_parallelism" || key == "memory_threshold";
}

void check_count(std::string const& key, std::string const& v) {
    // Digits only and at most 19 of them: "8" passes, while "-1", "1e3" and an empty value throw.
    if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos)
        throw std::invalid_argument("module parameter " + key + ": can't convert " + v + " to a number");
}

}  // namespace

// An unknown mode keeps its number in the text, e.g. 7 gives "Wrong or deprecated compression
// type: 7".
std::string KvModuleUniversal::compress_mode_str(unsigned mode) {
    switch (mode) {
        case 1: return "None";
        case 2: return "fast";
        case 3: return "optimal";
        case 4: return "best";
        default: return "Wrong or deprecated compression type: " + std::to_string(mode);
    }
}

void KvModuleUniversal::parce_param_string() {
    std::vector<std::string> items;
    boost::split(items, options_.module_params, boost::is_any_of(","));
    for (std::string const& item : items) {
        if (item.empty()) continue;
        size_t const colon = item.find(':');
        // An item is split at its first colon, so "dir:/a:b" gives key "dir" and value "/a:b"; an
        // item with no colon or with an empty value, such as "a:", is skipped with a warning.
        if (colon == std::string::npos || colon + 1 == item.size()) {
            KvLogWrapper(KvLogLvl::Warning) << kParamSignature << ": " << "Separator '" << ":"
                                            << "' is not found in string: " << item << '\n';
            continue;
        }
        std::string const key = item.substr(0, colon);
        std::string const value = item.substr(colon + 1);

        if (key == "kvd_hash_algorithm") {
            hash_algorithm = value;
        } else if (key == "kvd_hash_length") {
            // A non-numeric value throws out of this method and rejects the command line.
            hash_length = key_to_int(key, value);
        } else if (key == "kvd_block_size") {
            block_size = key_to_int(key, value);
        } else if (std::find(kvfd_param_names.begin(), kvfd_param_names.end(), key) !=
                   kvfd_param_names.end()) {
            if (is_count_key(key)) check_count(key, value);
            // A repeated pass-through key overwrites the earlier value.
            kvfd_params[key] = value;
        } else if (key == "file_list") {
            file_list = is_true_flag(value);
        } else if (key == "numeric_owner") {
            numeric_owner = is_true_flag(value);
        } else if (key == "last") {
            // Unlike the other flags, only the full word "true" sets this; "t" reads as false.
            last = value == "true";
        } else if (key == "tmp_catalog") {
            tmp_catalog = value;
        } else if (key == "without_deployment_restore") {
            // Only "yes" changes the member; any other value leaves it as it was.
            if (value == "yes") without_deployment_restore = true;
        } else if (key == "use_snapshot") {
            if (is_true_flag(value)) use_OS_snapshot = true;
        } else if (key == "ignore_errors_snapshot") {
            // Only "f" or "false" clear the flag; any other value leaves it unchanged.
            if (value == "f" || value == "false") ignore_errors_snapshot = false;
        } else if (key == "snapshot_type") {
            // Any other type is logged and the previous type is kept.
            if (value == "lvm" || value == "dattobd" || value == "tatlin")
                OS_snapshot_type = value;
            else
                KvLogWrapper(KvLogLvl::Warning)
                    << "Wrong value of " << "snapshot_type" << ", ignore..." << std::endl;
        } else if (key == "snapshot_size" || key == "lvm_snapshot_size") {
            // An unparsable size logs an error and skips the item, keeping the previous percent;
            // zero or less becomes 10, so "0" gives 10 while "25" gives 25.
            int percent = 0;
            try {
                percent = to_int(value);
            } catch (std::exception const&) {
                KvLogWrapper(KvLogLvl::Error)
                    << kParamSignature << ": can't convert " << value << " to int" << std::endl;
                continue;
            }
            if (percent <= 0) {
                KvLogWrapper(KvLogLvl::Warning) << "Wrong OS snaphot size: " << value
                                                << ", set to default value: " << "10" << "%"
                                                << std::endl;
                percent = 10;
            }
            OS_snapshot_size_percent = percent;
            // The lvm form also turns snapshots on and forces the lvm type.
            if (key == "lvm_snapshot_size") {
                use_OS_snapshot = true;
                OS_snapshot_type = "lvm";
            }
        } else {
            // The snapshot scripts are kept when they name a regular file, and
            // like every other unknown key are also handed to the module.
            if (key == "script_before_snapshot" || key == "script_after_snapshot" ||
                key == "script_error_snapshot") {
                boost::system::error_code ec;
                // The error_code overload reports a missing or unreadable path through ec instead
                // of throwing, and the script member is then left unset.
                if (boost::filesystem::is_regular_file(value, ec)) {
                    if (key == "script_before_snapshot") script_before_snapshot_ = value;
                    if (key == "script_after_snapshot") script_after_snapshot_ = value;
                    if (key == "script_error_snapshot") script_error_snapshot_ = value;
                }
            }
            other_module_params.emplace(key, value);  // the first occurrence wins
        }
    }
    // Runs only after every item is parsed, so the custom parameters see the full
    // other_module_params.
    load_custom_module_parameters();
    warn_unknown_params();
}

// Returns no names here, so only the fixed list and kvfd_param_names count as known.
std::vector<std::string> KvModuleUniversal::module_param_names() const { return {}; }

void KvModuleUniversal::warn_unknown_params() const {
    std::vector<std::string> known = {"kvd_hash_algorithm",    "kvd_hash_length",       "kvd_block_size",
                                      "file_list",             "numeric_owner",         "last",
                                      "tmp_catalog",           "without_deployment_restore",
                                      "use_snapshot",          "ignore_errors_snapshot", "snapshot_type",
                                      "snapshot_size",         "lvm_snapshot_size",     "script_before_snapshot",
                                      "script_after_snapshot", "script_error_snapshot"};
    known.insert(known.end(), kvfd_param_names.begin(), kvfd_param_names.end());
    std::vector<std::string> const own = module_param_names();
    known.insert(known.end(), own.begin(), own.end());
    // Only keys left in other_module_params are checked; the snapshot script keys are on the known
    // list and never warn.
    for (auto const& [key, value] : other_module_params) {
        if (std::find(known.begin(), known.end(), key) != known.end()) continue;
        KvLogWrapper(KvLogLvl::Warning) << "Unknown module parameter " << kelvara::as_quoted(key)
                                        << " is ignored; did you mean "
                                        << kelvara::as_quoted(kelvara::nearest_name(key, known)) << "?"
                                        << std::endl;
    }
}

// False both when the name is absent and when it was passed with an empty value, though value is
// still overwritten in the latter case.
bool KvModuleUniversal::find_special_param(std::string const& name, std::string& value) const {
    auto it = other_module_params.find(name);
    if (it == other_module_params.end()) return false;
    value = it->second;
    return !value.empty();
}

// Counts presence alone, so an empty value still returns true, unlike find_special_param.
bool KvModuleUniversal::has_special_param_passed_from_client(std::string const& name) const {
    return other_module_params.count(name) > 0;
}
