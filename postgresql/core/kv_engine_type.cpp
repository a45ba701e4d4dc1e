/*
 * Converts engine type names to the EngineType enum and reads the engine type recorded in a backup
 * history file. get_history_engine_type normalises each line, keeps the text after the history
 * engine-type prefix, and validates that text through string_to_engine_type.
 */
#include "postgresql/core/kv_engine_type.h"

#include <boost/algorithm/string.hpp>
#include <boost/algorithm/string/trim_all.hpp>
#include <fstream>

#include "logging/kv_log.h"
#include "postgresql/core/kv_postgresql_constants.h"

using namespace kv_module_postgresql;

EngineType string_to_engine_type(std::string const& name) {
    if (name == ENGINE_TYPE_POSTGRESQL) return ENGINE_POSTGRESQL;
    if (name == ENGINE_TYPE_PROBACKUP) return ENGINE_PROBACKUP;
    if (name == ENGINE_TYPE_SUPERB) return ENGINE_SUPERB;
    if (name == ENGINE_TYPE_DEFAULT) return ENGINE_DEFAULT;
    KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << "Unknown type == " << name << std::endl;
    return ENGINE_UNKNOWN;
}

std::string get_history_engine_type(std::string const& path) {
    if (path.empty()) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << " backup file is empty!" << std::endl;
        return ENGINE_TYPE_UNKNOWN;
    }
    std::string value;
    std::ifstream in(path);
    std::string const prefix = KV_POSTGRESQL_HISTORY_ENGINE_TYPE;
    // Later matches overwrite earlier ones, so the last line holding the prefix wins; a file that
    // cannot be opened yields no lines and leaves value empty.
    for (std::string line; std::getline(in, line);) {
        boost::replace_all(line, "\t", " ");
        // Tabs become spaces and trim_all_copy trims the ends and collapses inner runs, so
        // "ENGINE\tTYPE:   superb " becomes "ENGINE TYPE: superb" and yields "superb".
        line = boost::trim_all_copy(line);
        if (line.empty()) continue;
        size_t const at = line.find(prefix);
        if (at != std::string::npos) value = line.substr(at + prefix.size());
    }
    // An empty or unrecognised value logs an Error inside string_to_engine_type and returns the
    // unknown type name; otherwise the text read is returned unchanged.
    return string_to_engine_type(value) == ENGINE_UNKNOWN ? ENGINE_TYPE_UNKNOWN : value;
}
