// Command line of kv_task_runner: a subcommand and its options.
//
//   kv_task_runner backup  --resource R (--full|--incr) [options]
//   kv_task_runner restore --resource R [--backup ID] [--data-directory DIR]
//                          [--target-time T | --target-lsn L | --target-xid X | --target-name N |
//                           --target-immediate] [--target-action A] [--target-exclusive] [options]
//   kv_task_runner list    [--resource R]
//   kv_task_runner help | --help | SUBCOMMAND --help
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "target_plan.h"

namespace kv_task_runner {

// Exit codes of the runner itself.  A failed module run ends the runner
// with the module's own exit code (1-17, 100; 128 + signal when killed), so
// these do not collide with it.
constexpr int kExitUsage = 64;
constexpr int kExitRunnerError = 70;

std::string const kDefaultModule = "/opt/kelvara/modules/kv_module_postgresql";
std::string const kDefaultCatalog = "/opt/kelvara/var/task_runner";
std::string const kDefaultMedia = "local";
// Where the archiver keeps the archives of server mode: <root>/<media>/<name>.
std::string const kMediaRoot = "/opt/kelvara/var/media";

// The incremental subtypes the module knows.
std::vector<std::string> const kSubtypes = {"archive_wal", "delta", "page", "ptrack"};

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct CommonOptions {
    std::string catalog;       // --catalog, $KV_TASK_RUNNER_CATALOG, kDefaultCatalog
    std::string module;        // --module
    std::string work;          // --work (empty: the command's default)
    std::string module_params; // -e
    std::map<std::string, std::string> secrets;  // --secret, --secrets-file
    std::string tasks_dir;     // --tasks-dir (default /opt/kelvara/var/tasks)
    bool verbose = false;      // -v: echo the module's log and error lines
};

struct BackupOptions {
    CommonOptions common;
    std::string resource;
    bool incremental = false;
    bool autonomous = false;
    std::string media;         // server mode
    std::string task_id;       // empty: a new one
    std::string subtype;       // incremental_subtype (empty: module default)
    bool fast_checkpoint = false;  // fast_checkpoint:true
    bool file_list = false;
};

struct RestoreOptions {
    CommonOptions common;
    std::string resource;
    std::string backup_id;       // empty: the latest backup of the resource
    std::string data_directory;  // empty: the one recorded with the backup
    bool deploy = true;
    TargetRequest target;        // --target-*: a point-in-time restore
};

struct ListOptions {
    CommonOptions common;
    std::optional<std::string> resource;
};

struct RunnerCommand {
    enum class Kind { Help, Backup, Restore, List } kind = Kind::Help;
    std::string help_text;  // Kind::Help: what to print
    BackupOptions backup;
    RestoreOptions restore;
    ListOptions list;
};

// Parses argv.  `--help` anywhere (or no arguments, or "help") gives
// Kind::Help with the text to print.  Throws UsageError with a message for
// anything else that is wrong; secrets files are read here (their errors
// are UsageErrors too).
RunnerCommand parse_runner_command(int argc, char const* const* argv);

}  // namespace kv_task_runner
