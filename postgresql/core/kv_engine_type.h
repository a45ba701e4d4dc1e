// Engine types and the engine type recorded in a backup history file.
#pragma once

#include <string>

enum EngineType {
    ENGINE_UNKNOWN = 0,
    ENGINE_DEFAULT = 1,
    ENGINE_POSTGRESQL = 2,
    ENGINE_SUPERB = 3,
    ENGINE_PROBACKUP = 4,
};

// "postgresql", "pg_probackup", "superb", "default"; anything else is
// ENGINE_UNKNOWN, with an Error.
EngineType string_to_engine_type(std::string const& name);

// The engine type named by the last "ENGINE TYPE: " line of a backup history
// file; "unknown" when the path is empty, the file cannot be read or the
// name is not an engine type.
std::string get_history_engine_type(std::string const& path);
inline std::string get_string_engine_type_from_backup(std::string const& path) {
    return get_history_engine_type(path);
}
