// Command lines of the module for a backup and for one restore step, as
// argument vectors (the module is executed directly, never through a shell),
// and the module-parameter string given with -e.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kv_task_runner {

// Ordered key/value items of a module-parameter string.
using ModuleParams = std::vector<std::pair<std::string, std::string>>;

// Splits a "key:value,key:value" string as the module does: empty items are
// skipped, each item splits at its first ":" (the value may hold more ":").
// Throws std::invalid_argument for an item without ":" or with an empty key.
ModuleParams parse_module_params(std::string const& text);

// Sets `key` to `value`: replaces the first item of that key (dropping any
// later ones) or appends a new item.
void set_param(ModuleParams& params, std::string const& key, std::string const& value);

// Joins items into the -e string.  The module splits the string at every
// "," and each item at its first ":", so a key must not be empty or hold ","
// or ":", and a value must not hold ",".  Throws std::invalid_argument
// naming the offending key otherwise.
std::string join_module_params(ModuleParams const& params);

struct BackupCommand {
    std::string module;            // path of the module binary
    std::string resource;          // -b
    bool incremental = false;      // -2 instead of -1
    std::string work_dir;          // -d
    std::string archive_name;      // -n
    bool autonomous = false;       // --autonomous instead of -m
    std::string media;             // -m (server mode)
    std::string task_id;           // -T
    std::string reference_snapshot;  // -s (incremental only; empty: none)
    std::string module_params;     // -e (empty: none)
};

struct RestoreCommand {
    std::string module;
    std::string record;            // -r: archive name, or archive file when autonomous
    std::string work_dir;          // -d
    bool autonomous = false;
    std::string media;             // -m (server mode)
    std::string task_id;           // -T
    std::string snapshot_file;     // -M
    std::string archive_to_patch;  // -i (empty: none)
    std::string module_params;     // -e (empty: none)
};

// argv[0] is the module path.  Throws std::invalid_argument when a required
// field is empty (module, resource, work_dir, archive_name, task_id, media
// in server mode) or a reference snapshot is given for a full backup.
std::vector<std::string> backup_argv(BackupCommand const& c);
// Required: module, record, work_dir, task_id, snapshot_file, media in
// server mode.
std::vector<std::string> restore_argv(RestoreCommand const& c);

// Name of the directory, under the work directory, into which the module
// restores a record: the record itself in server mode; for an autonomous
// restore, the file name of the archive without its extension, and when that
// name holds "_full_" (any letter case), the text after the first "_full_"
// up to the next one.  Later archives of the chain name it with -i.
std::string restore_directory_name(std::string const& record, bool autonomous);

// A command line for display, with arguments quoted where needed.
std::string display_command(std::vector<std::string> const& argv);

}  // namespace kv_task_runner
