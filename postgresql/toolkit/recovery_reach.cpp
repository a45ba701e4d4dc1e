/*
 * Works out, from a restored copy on disk, the earliest and latest points its recovery can reach,
 * and checks a recovery target against them. read_reachable_range reads the backup label for the
 * backup's start location and timeline, then the backup history file in the archive for the stop
 * location and stop time. It then scans the archive for the newest segment of that timeline to get
 * the end. target_within_range compares a parsed RecoveryTarget with those bounds, and
 * describe_earliest and describe_latest put the bounds into its refusal text.
 */
#include "postgresql/toolkit/recovery_reach.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>

#include "postgresql/toolkit/no_follow.h"
#include "postgresql/toolkit/wal_name.h"
#include "postgresql/toolkit/wal_position.h"

namespace kv_postgresql_common {

namespace {

namespace fs = std::filesystem;

// 16 MiB WAL segments; the offset part of a backup history file name is the start location's
// offset inside such a segment.
constexpr std::uint64_t kSegmentSize = 16ull * 1024 * 1024;

// The value after "<key>: " of the first line that begins with it.
std::optional<std::string> line_value(std::string const& text, std::string const& key) {
    // Lines are matched as read, so only the first line carrying the key counts.
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size() + 2, key + ": ") == 0) return line.substr(key.size() + 2);
    return std::nullopt;
}

// "0/2000028 (file 000000010000000000000002)" → the position.
std::optional<std::uint64_t> location_of(std::optional<std::string> const& value) {
    if (!value) return std::nullopt;
    // With no space, find gives npos and the whole value is parsed.
    return parse_wal_position(value->substr(0, value->find(' ')));
}

std::optional<std::string> read_plain(std::string const& path) {
    std::string content, problem;
    struct stat st {};
    // Any failure to read becomes nullopt and the reason is dropped, so a missing or unreadable
    // file just leaves its bounds unknown.
    if (!read_regular_file(path, content, st, problem)) return std::nullopt;
    return content;
}

}  // namespace

ReachableRange read_reachable_range(std::string const& restored_data_directory, std::string const& restored_archive) {
    ReachableRange range;
    try {
        std::optional<std::string> const label = read_plain(restored_data_directory + "/backup_label");
        // Without a readable label nothing is known, not even the timeline, and every flag stays
        // false.
        if (!label) return range;
        std::optional<std::string> const start_value = line_value(*label, "START WAL LOCATION");
        std::optional<std::uint64_t> const start = location_of(start_value);
        std::size_t const file_at = start_value ? start_value->find("(file ") : std::string::npos;
        if (!start || file_at == std::string::npos) return range;
        // 6 is the length of "(file " and 24 the length of a WAL segment name; parse_wal_name
        // below rejects whatever was cut out if it is not one.
        std::string const start_file = start_value->substr(file_at + 6, 24);
        std::optional<wal_name> const start_name = parse_wal_name(start_file);
        if (!start_name) return range;
        range.timeline = start_name->tli;

        // PostgreSQL's history file of the backup: where and when it stopped.
        char offset[16];
        // The history file is named after the start segment plus the start offset in 8 hex digits,
        // e.g. start 0x2000028 gives 0x28 and the suffix ".00000028.backup".
        std::snprintf(offset, sizeof offset, "%08X", static_cast<unsigned>(*start % kSegmentSize));
        std::optional<std::string> const history =
            read_plain(restored_archive + "/" + start_file + "." + offset + ".backup");
        if (history) {
            if (std::optional<std::uint64_t> const stop = location_of(line_value(*history, "STOP WAL LOCATION"))) {
                range.has_earliest_lsn = true;
                range.earliest_lsn = *stop;
            }
            std::int64_t stop_time = 0;
            std::optional<std::string> const stop_text = line_value(*history, "STOP TIME");
            if (stop_text && parse_time_with_zone(*stop_text, stop_time)) {
                range.has_earliest_time = true;
                // Adding one second ensures that a target inside the recorded stop second is still
                // refused, because the stop may fall late in that second.
                range.earliest_time = stop_time + 1000000;
            }
        }

        // The newest segment of the backup's timeline.
        std::optional<wal_name> newest;
        std::error_code ec;
        // The error_code overloads end the loop on a directory error instead of throwing, and the
        // latest bound then stays unknown.
        for (fs::directory_iterator it(restored_archive, ec), end; !ec && it != end; it.increment(ec)) {
            std::string const name = it->path().filename().string();
            // Only 24-character names can be segments, so history, .backup and .partial files are
            // skipped here.
            if (name.size() != 24 || !it->is_regular_file(ec)) continue;
            std::optional<wal_name> const segment = parse_wal_name(name);
            if (!segment || segment->tli != range.timeline) continue;
            if (!newest || *newest < *segment) newest = segment;
        }
        if (newest) {
            range.has_latest_lsn = true;
            range.latest_lsn = segment_end_lsn(*newest);
        }
    } catch (std::exception const&) {
    }
    // Bounds found before an exception stay set, so a partly read copy still reports what it
    // could.
    return range;
}

std::string describe_earliest(ReachableRange const& range) {
    std::string text = range.has_earliest_lsn ? "LSN " + lsn_text(range.earliest_lsn) : std::string("unknown");
    if (range.has_earliest_time) text += " (time " + time_text(range.earliest_time) + ")";
    return text;
}

std::string describe_latest(ReachableRange const& range) {
    return range.has_latest_lsn ? "LSN " + lsn_text(range.latest_lsn) : std::string("unknown");
}

bool target_within_range(RecoveryTarget const& target, ReachableRange const& range, std::string& problem) {
    bool before = false, after = false;
    if (target.kind == RecoveryTarget::Kind::lsn) {
        // A location target is early when it lies before the backup's stop, e.g. stop 0/3000060
        // with target 0/3000000.
        before = range.has_earliest_lsn && target.lsn < range.earliest_lsn;
        // Only the backup's own timeline is counted in latest_lsn, so a late target is refused
        // only while recovery follows "current".
        after = range.has_latest_lsn && target.timeline == "current" && target.lsn > range.latest_lsn;
    } else if (target.kind == RecoveryTarget::Kind::time) {
        // No latest time is known, so a time target is checked only against the earliest bound.
        before = range.has_earliest_time && target.time_micros < range.earliest_time;
    }
    if (!before && !after) return true;
    problem = "the recovery target (" + describe(target) + ") is " +
              (before ? "earlier than the end of the restored backup" : "later than the WAL the restored archives carry") +
              "; the earliest reachable point is " + describe_earliest(range) + ", the latest is " +
              describe_latest(range);
    return false;
}

}  // namespace kv_postgresql_common
