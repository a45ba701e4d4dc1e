// The module's standard-output protocol, as the client daemon reads it.
//
// Every line the module writes to standard output is either a protocol line
// (an upper-case tag, a colon, a value with no blank around the colon; or one
// of the fixed lines "SET BACKUP TYPE TO FULL" and "FILE LISTING END") or
// anything else (log messages, tool output), which is "Other".
//
// classify_line() looks at one line on its own.  ModuleReport folds a whole
// run's lines into what the runner keeps: it tracks the file listing between
// "FILE LISTING START:" and "FILE LISTING END" (lines inside it are listing
// lines whatever they look like).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kv_task_runner {

enum class LineKind {
    Other,
    ModulePid,            // "MODULE PID:" + pid
    ArchiverPid,          // "KVFD PID: " + pid
    Progress,             // "Packed: ", "Unpacked: ", "Transferred: " + text
    Setting,              // "MODULE SETTING:" + key + ":" + value
    ArchiveFile,          // "MAIN ARCHIVE FILENAME:" + path
    SnapshotFile,         // "MAIN SNAPSHOT FILENAME:" + path
    SignFile,             // "MAIN ARCHIVE SIGN FILENAME:" + path
    ForcedFull,           // "SET BACKUP TYPE TO FULL"
    ListingStart,         // "FILE LISTING START:"
    ListingEnd,           // "FILE LISTING END"
    ClientStorage,        // "CLIENT DEFINED STORAGE:" + word@id
    ArchiveSize,          // "SET ARCHIVE SIZE:" + number
    ArchiveData,          // "ADD DATA TO ARCHIVE:" + number
    TaskProgress,         // "SEND TASK PROGRESS FROM CLIENT:" + number
    VerificationResult,   // "VERIFICATION RESULT:" + word
};

struct ProtocolLine {
    LineKind kind = LineKind::Other;
    // The text after the tag (for Progress the whole line, tag included;
    // for Setting the value); the whole line for Other.
    std::string value;
    // Setting only: the key.
    std::string key;
};

// Classifies one line (without its newline; a trailing "\r" is ignored).
// A "MODULE SETTING:" line without a second ":" or with an empty key, and a
// PID line whose value is not a positive number, are Other.
ProtocolLine classify_line(std::string line);

// A log line of the module as it appears on standard output:
// "[<time>] <Level>: <text>".
struct LogLine {
    std::string level;  // "Info", "Warning", ...
    std::string text;
};

// The log line in `line` (an Other line), or nothing when it is not one.
std::optional<LogLine> parse_log_line(std::string const& line);

// Whether an Info line of the module marks a step of its run that a person
// watching a backup wants to see (backup start and checkpoint, waits, the
// end of the data copy, closing).
bool is_step_line(std::string const& text);

// What one module run reported.
struct ModuleReport {
    long module_pid = 0;
    long archiver_pid = 0;
    std::string last_progress;
    std::map<std::string, std::string> settings;  // a repeated key: last wins
    std::string archive_file;
    std::string snapshot_file;
    std::string sign_file;
    bool forced_full = false;
    // The module's last Warning before "SET BACKUP TYPE TO FULL": why the
    // incremental backup became a full one ("" when none preceded it).
    std::string forced_full_reason;
    std::string last_warning;
    bool listing_seen = false;        // a complete START ... END block arrived
    std::vector<std::string> listing;
    std::vector<std::string> client_storages;
    std::vector<std::string> other_lines;  // the last kMaxOtherLines of them

    static constexpr size_t kMaxOtherLines = 50;

    // Folds one line in and returns how it was taken (kind ListingStart,
    // ListingEnd or, inside a listing, Other with the listing line).
    ProtocolLine add_line(std::string const& line);

    bool in_listing() const { return in_listing_; }

private:
    bool in_listing_ = false;
};

}  // namespace kv_task_runner
