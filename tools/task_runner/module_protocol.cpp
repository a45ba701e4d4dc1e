/*
 * Recognizes the module's tagged standard-output lines and folds a run's lines into a
 * ModuleReport. classify_line tries the fixed lines, the listing start, the PID, progress, setting
 * and value tags in that order and returns the first match, else Other. parse_log_line and
 * is_step_line read the Other lines that are log messages. ModuleReport::add_line passes each line
 * through classify_line and stores its value. Between a listing start and end, though, every line
 * is kept verbatim as listing text.
 */
#include "module_protocol.h"

#include <cctype>
#include <utility>

namespace kv_task_runner {

namespace {

// compare with prefix.size() clamps to the length of s, so a shorter s simply compares unequal.
bool starts_with(std::string const& s, std::string const& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

bool is_positive_number(std::string const& s) {
    // At most 18 digits keeps std::stoll within long long range; all-zero text such as "000" fails
    // the > 0 test.
    if (s.empty() || s.size() > 18) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return std::stoll(s) > 0;
}

struct Tag {
    char const* text;
    LineKind kind;
};

// Tags whose value is simply the rest of the line.
Tag const kValueTags[] = {
    {"MAIN ARCHIVE SIGN FILENAME:", LineKind::SignFile},
    {"MAIN ARCHIVE FILENAME:", LineKind::ArchiveFile},
    {"MAIN SNAPSHOT FILENAME:", LineKind::SnapshotFile},
    {"CLIENT DEFINED STORAGE:", LineKind::ClientStorage},
    {"SET ARCHIVE SIZE:", LineKind::ArchiveSize},
    {"ADD DATA TO ARCHIVE:", LineKind::ArchiveData},
    {"SEND TASK PROGRESS FROM CLIENT:", LineKind::TaskProgress},
    {"VERIFICATION RESULT:", LineKind::VerificationResult},
};

// A progress line keeps the whole line, tag included, as its value.
char const* const kProgressTags[] = {"Packed: ", "Unpacked: ", "Transferred: "};

}  // namespace

ProtocolLine classify_line(std::string line) {
    // Drops one trailing "\r" so that CRLF output still matches the exact tags.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ProtocolLine out;
    out.value = line;

    if (line == "SET BACKUP TYPE TO FULL") {
        out.kind = LineKind::ForcedFull;
        out.value.clear();
        return out;
    }
    if (line == "FILE LISTING END") {
        out.kind = LineKind::ListingEnd;
        out.value.clear();
        return out;
    }
    if (starts_with(line, "FILE LISTING START:")) {
        out.kind = LineKind::ListingStart;
        // 19 is the length of "FILE LISTING START:".
        out.value = line.substr(19);
        return out;
    }
    // The KVFD tag includes a space after its colon and the MODULE PID tag does not. A malformed
    // pid returns Other with the whole line as value.
    for (char const* tag : {"MODULE PID:", "KVFD PID: "}) {
        std::string const t = tag;
        if (starts_with(line, t)) {
            std::string const v = line.substr(t.size());
            if (!is_positive_number(v)) return out;
            out.kind = t == "MODULE PID:" ? LineKind::ModulePid : LineKind::ArchiverPid;
            out.value = v;
            return out;
        }
    }
    for (char const* tag : kProgressTags) {
        if (starts_with(line, tag)) {
            out.kind = LineKind::Progress;
            return out;
        }
    }
    if (starts_with(line, "MODULE SETTING:")) {
        // 15 is the length of "MODULE SETTING:". The key ends at the next ":", so "MODULE
        // SETTING:port:5432" gives key "port" and value "5432".
        std::string const rest = line.substr(15);
        size_t const colon = rest.find(':');
        if (colon == std::string::npos || colon == 0) return out;
        out.kind = LineKind::Setting;
        out.key = rest.substr(0, colon);
        out.value = rest.substr(colon + 1);
        return out;
    }
    // The first tag that prefixes the line wins. Its value is taken as is, without the number
    // check used for PIDs, even for size, data and task progress.
    for (Tag const& tag : kValueTags) {
        std::string const t = tag.text;
        if (starts_with(line, t)) {
            out.kind = tag.kind;
            out.value = line.substr(t.size());
            return out;
        }
    }
    return out;
}

std::optional<LogLine> parse_log_line(std::string const& line) {
    // Example: "[12:00:01] Warning: disk low" gives "Warning" and "disk low". The ": " search
    // starts after "] ", so colons in the time are not mistaken for it.
    if (!starts_with(line, "[")) return std::nullopt;
    size_t const close = line.find("] ");
    if (close == std::string::npos) return std::nullopt;
    size_t const colon = line.find(": ", close + 2);
    if (colon == std::string::npos) return std::nullopt;
    std::string const level = line.substr(close + 2, colon - close - 2);
    for (char const* known : {"Error", "Warning", "Info", "Debug", "Debug1", "Debug2", "Debug3", "Debug4"})
        if (level == known) return LogLine{level, line.substr(colon + 2)};
    return std::nullopt;
}

// Matches by prefix and letter case on the text after the level.
bool is_step_line(std::string const& text) {
    for (char const* prefix :
         {"Prepare to : ", "Incremental mode prepare to : ", "Starting the backup on the server",
          "Waiting for ", "The main backup was completed successfully", "Start/Stop WAL files set to:",
          "Remove obsoleted", "The task to make ", "Module was terminated"})
        if (starts_with(text, prefix)) return true;
    return false;
}

ProtocolLine ModuleReport::add_line(std::string const& line) {
    ProtocolLine p = classify_line(line);
    // Inside a listing only the end line is interpreted. Every other line, even a tagged one, is
    // stored without its "\r" and returned as Other.
    if (in_listing_) {
        if (p.kind == LineKind::ListingEnd) {
            in_listing_ = false;
            listing_seen = true;
            return p;
        }
        std::string text = line;
        if (!text.empty() && text.back() == '\r') text.pop_back();
        listing.push_back(text);
        ProtocolLine inside;
        inside.value = std::move(text);
        return inside;
    }
    switch (p.kind) {
    // classify_line gives these kinds only for positive numbers of at most 18 digits.
    case LineKind::ModulePid: module_pid = std::stol(p.value); break;
    case LineKind::ArchiverPid: archiver_pid = std::stol(p.value); break;
    case LineKind::Progress: last_progress = p.value; break;
    case LineKind::Setting: settings[p.key] = p.value; break;
    case LineKind::ArchiveFile: archive_file = p.value; break;
    case LineKind::SnapshotFile: snapshot_file = p.value; break;
    case LineKind::SignFile: sign_file = p.value; break;
    case LineKind::ForcedFull:
        forced_full = true;
        // Takes the most recent Warning of the run before this line, which need not be the line
        // just before; it is "" if none came.
        forced_full_reason = last_warning;
        break;
    case LineKind::ListingStart:
        in_listing_ = true;
        // A new START discards any listing gathered before, while listing_seen stays as an earlier
        // END set it.
        listing.clear();
        break;
    case LineKind::ClientStorage: client_storages.push_back(p.value); break;
    case LineKind::Other:
        // Only Other lines that parse as log lines at level Warning update last_warning.
        if (auto const log = parse_log_line(p.value); log && log->level == "Warning") last_warning = log->text;
        other_lines.push_back(p.value);
        // Drops the oldest line once there are more than kMaxOtherLines, so at most 50 are kept.
        if (other_lines.size() > kMaxOtherLines) other_lines.erase(other_lines.begin());
        break;
    // ArchiveSize, ArchiveData, TaskProgress, VerificationResult and a stray ListingEnd are
    // classified but not stored.
    default: break;
    }
    return p;
}

}  // namespace kv_task_runner
