/*
 * Lists and checks the WAL files of an archive directory. get_wal_files_list returns the
 * directory's full paths in sorted order. get_wal_files_sequence cuts the range between two
 * segment names out of that list and adds every timeline history file. Unless told not to, it then
 * hands the result to check_sequence_integrity, which walks the segments by position and reports
 * gaps. The remaining routines work on the same sorted list or on a sequence, and the int routines
 * return 0 on success and 6 on every failure.
 */
#include "postgresql/toolkit/wal_archive.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>

#include "logging/kv_log.h"
#include "postgresql/toolkit/wal_name.h"
#include "util/quoting.h"

namespace kv_postgresql_common {

std::string absent_wal_detail(std::string const& archive_catalog) {
    return " (archive_catalog " + archive_catalog +
           "); the server has not archived it there: check that archive_command copies each segment into "
           "this directory (pg_stat_archiver and the server log show its failures)";
}

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kWalNameLength = 24;

// The part of an archive path after its last slash.
std::string file_name_of(std::string const& path) {
    auto const slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The extension of a file name as std::filesystem sees it (".backup", "").
std::string extension_of(std::string const& path) {
    return fs::path(file_name_of(path)).extension().string();
}

// A WAL segment itself, possibly compressed: 24 hex digits and at most one
// further extension that is not ".partial".
bool is_segment_file(std::string const& name) {
    // A name that parse_wal_name rejects is never a segment. Exactly 24 characters is a bare
    // segment; otherwise the rest must be one dot followed by alphanumerics, so ".gz" passes while
    // ".partial" and ".00000028.backup" (a second dot) do not.
    if (!parse_wal_name(name)) return false;
    if (name.size() == kWalNameLength) return true;
    std::string const rest = name.substr(kWalNameLength);
    if (rest.size() < 2 || rest[0] != '.' || rest == ".partial") return false;
    return std::all_of(rest.begin() + 1, rest.end(),
                       [](unsigned char c) { return std::isalnum(c) != 0; });
}

// Position of a segment on its timeline: log identifier and segment as one
// number, so that stepping over the whole range can never wrap around.
uint64_t position_of(wal_name const& name) {
    // Puts the low eight bits of seg under log: log 1, seg 0x05 gives 0x105, and one step past
    // 0xFF is 0x100, which name_at turns into log 1, seg 0.
    return (static_cast<uint64_t>(name.log) << 8) | (name.seg & 0xFFu);
}

// The inverse of position_of; the timeline and everything else come unchanged from `base`.
wal_name name_at(wal_name base, uint64_t position) {
    base.log = static_cast<uint32_t>(position >> 8);
    base.seg = static_cast<uint16_t>(position & 0xFFu);
    return base;
}

}  // namespace

int get_wal_files_list(std::string const& directory, std::vector<std::string>& list) {
    std::error_code ec;
    // exists with an error_code returns false when the status can't be read, so that case is
    // reported as a missing directory.
    if (!fs::exists(directory, ec)) {
        KvLogWrapper(KvLogLvl::Error) << "Archive catalog for WAL files doesn't exist: " << directory
                                      << std::endl;
        return 6;
    }
    if (!fs::is_directory(directory, ec)) {
        KvLogWrapper(KvLogLvl::Error) << "Archive catalog for WAL files is not a directory: "
                                      << directory << std::endl;
        return 6;
    }
    std::vector<std::string> entries;
    // Entries denied by permission are skipped; any other iteration error returns 6 and leaves
    // `list` untouched.
    try {
        for (auto const& entry :
             fs::directory_iterator(directory, fs::directory_options::skip_permission_denied)) {
            // Paths are built as directory + "/" + name; get_wal_files_after matches files the
            // same way when it removes the start file.
            entries.push_back(directory + "/" + entry.path().filename().string());
            KvLogWrapper(KvLogLvl::Debug) << __PRETTY_FUNCTION__ << ": " << kelvara::escape_line(entries.back()) << std::endl;
        }
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
        return 6;
    }
    // Plain string order. With one shared directory prefix, this orders hex names by timeline, log
    // and segment, and a segment sorts before its own ".backup" file.
    std::sort(entries.begin(), entries.end());
    list = std::move(entries);
    return 0;
}

int get_wal_files_sequence(std::string const& directory, std::string const& start_file_name,
                           std::string const& stop_file_name, std::vector<std::string>& sequence,
                           bool insert_missing_start, bool skip_check) {
    char const* const routine = __PRETTY_FUNCTION__;
    // The names are matched as substrings below; anything but a WAL name
    // could select an arbitrary part of the archive.
    for (auto const* name : {&start_file_name, &stop_file_name}) {
        if (!parse_wal_name(*name)) {
            KvLogWrapper(KvLogLvl::Error)
                << routine << ": \"" << *name << "\" is not a WAL file name" << std::endl;
            return 6;
        }
    }

    std::vector<std::string> list;
    if (get_wal_files_list(directory, list) != 0) {
        KvLogWrapper(KvLogLvl::Error) << "Unable to get archived WAL files list" << std::endl;
        return 6;
    }
    if (list.empty()) {
        KvLogWrapper(KvLogLvl::Error) << "WAL files list is empty" << std::endl;
        return 6;
    }

    // Takes the first entry whose file name contains the start name, so a compressed copy can also
    // match.
    auto const find_start = [&] {
        return std::find_if(list.begin(), list.end(), [&](std::string const& path) {
            return file_name_of(path).find(start_file_name) != std::string::npos;
        });
    };
    auto start = find_start();
    if (start == list.end()) {
        if (!insert_missing_start) {
            KvLogWrapper(KvLogLvl::Error) << "Unable to find start WAL file in the directory" << std::endl;
            return 6;
        }
        KvLogWrapper(KvLogLvl::Debug) << routine << ": insert start_file_name: " << start_file_name
                                      << std::endl;
        // A start that is absent from the directory is added as a path of its own and the list is
        // re-sorted. The lookup is repeated because push_back and sort invalidate `start`.
        list.push_back(directory + "/" + start_file_name);
        std::sort(list.begin(), list.end());
        start = find_start();
    }

    // Searching from the end takes the last entry that contains the stop name, so of "X" and
    // "X.00000028.backup" the .backup file ends the range.
    auto const stop_reverse = std::find_if(list.rbegin(), list.rend(), [&](std::string const& path) {
        return file_name_of(path).find(stop_file_name) != std::string::npos;
    });
    if (stop_reverse == list.rend()) {
        KvLogWrapper(KvLogLvl::Error) << "Unable to find stop WAL file in the directory" << std::endl;
        return 6;
    }
    auto const stop = std::prev(stop_reverse.base());
    if (stop < start) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": stop WAL file \"" << *stop
                                      << "\" sorts before start WAL file \"" << *start
                                      << "\": no WAL range between them" << std::endl;
        return 6;
    }

    // Appends to `sequence` without clearing it; the range includes both ends and everything that
    // sorts between them, including .backup and compressed files.
    for (auto it = start; it != std::next(stop); ++it) {
        sequence.push_back(*it);
        KvLogWrapper(KvLogLvl::Debug) << routine << ": sequence file: " << kelvara::escape_line(*it) << std::endl;
    }
    // Every .history file in the directory is added after the range, whatever timeline it belongs
    // to.
    for (auto const& path : list) {
        if (extension_of(path) != ".history") continue;
        sequence.push_back(path);
        KvLogWrapper(KvLogLvl::Debug) << routine << ": stop file: " << kelvara::escape_line(path) << std::endl;
    }

    // On failure, `sequence` keeps everything appended above.
    if (!skip_check && !check_sequence_integrity(sequence, start_file_name, stop_file_name)) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": The WAL file chain is not correct!" << std::endl;
        return 6;
    }
    return 0;
}

bool check_sequence_integrity(std::vector<std::string> const& sequence,
                              std::string const& start_file_name, std::string const& stop_file_name) {
    char const* const routine = __PRETTY_FUNCTION__;
    try {
        if (!is_wal_files_timeline_equal(start_file_name, stop_file_name)) {
            KvLogWrapper(KvLogLvl::Error)
                << routine << ": Timelines id not the same! start_wal_file_name: " << start_file_name
                << " stop_wal_file_name: " << stop_file_name << std::endl;
            return false;
        }
        auto const start = parse_wal_name(start_file_name);
        auto const stop = parse_wal_name(stop_file_name);
        if (!start || !stop) {
            KvLogWrapper(KvLogLvl::Error)
                << routine << ": not a WAL file name: start_wal_file_name: " << start_file_name
                << " stop_wal_file_name: " << stop_file_name << std::endl;
            return false;
        }
        if (*start > *stop) {
            KvLogWrapper(KvLogLvl::Error)
                << routine << " wrong start stop boarders start == " << start->to_string()
                << " > stop == " << stop->to_string() << std::endl;
            return false;
        }

        // Counts down once per missing segment. The first LOG_MAXIMUM_COUNTER gaps are logged as
        // Warnings, the next adds a one-time notice, and later ones go to Debug; any decrement
        // makes the result false.
        int counter = LOG_MAXIMUM_COUNTER;
        auto const report_skipped = [&](uint64_t position) {
            std::string const name = name_at(*start, position).to_string();
            if (counter == 0)
                KvLogWrapper(KvLogLvl::Warning)
                    << routine << " more skipped files : set log level debug to see all skipped "
                    << name << std::endl;
            KvLogWrapper(counter > 0 ? KvLogLvl::Warning : KvLogLvl::Debug)
                << routine << " skipped wal file " << name << std::endl;
            --counter;
        };

        // Both names are on one timeline (checked above), so a segment is
        // identified by its position on it.
        uint64_t expected = position_of(*start);
        uint64_t const last = position_of(*stop);
        // Relies on `sequence` being in sorted order, as get_wal_files_sequence builds it. A
        // segment on a later timeline or past the stop ends the walk.
        for (auto const& path : sequence) {
            std::string const name = file_name_of(path);
            if (!is_segment_file(name)) continue;
            wal_name const current = *parse_wal_name(name);
            if (current.tli < start->tli) continue;
            if (current.tli > start->tli) break;
            uint64_t const position = position_of(current);
            if (position < expected) continue;  // before the start, or seen already
            if (position > last) break;
            // With expected at 0x101 and a position of 0x103, this reports 0x101 and 0x102, and
            // expected then becomes 0x104.
            for (; expected < position; ++expected) report_skipped(expected);
            ++expected;
        }
        // Segments up to the stop that never appeared are reported here, including the stop itself
        // when it is absent.
        for (; expected <= last; ++expected) report_skipped(expected);

        KvLogWrapper(KvLogLvl::Debug) << routine << ": log_counter: " << counter
                                      << " LOG_MAXIMUM_COUNTER: " << LOG_MAXIMUM_COUNTER << std::endl;
        return counter == LOG_MAXIMUM_COUNTER;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": " << e.what() << std::endl;
    } catch (...) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": unknown error" << std::endl;
    }
    return false;
}

void remove_wal_file_from_sequence(std::string const& path, std::vector<std::string>& sequence) {
    auto const found = std::find_if(sequence.begin(), sequence.end(), [&](std::string const& entry) {
        return entry.find(path) != std::string::npos;
    });
    if (found == sequence.end()) return;
    auto const next = std::next(found);
    // A segment's .backup file sorts right after it, so erasing "A" also erases a following
    // "A.00000028.backup". When no entry contains `path`, the sequence is unchanged.
    bool const with_backup_file = next != sequence.end() && extension_of(*next) == ".backup";
    sequence.erase(found, with_backup_file ? std::next(next) : next);
}

int get_latest_backup_file(std::string const& directory, std::string& path) {
    std::vector<std::string> list;
    if (get_wal_files_list(directory, list) != 0) {
        KvLogWrapper(KvLogLvl::Error) << "Unable to get archived WAL files list" << std::endl;
        return 6;
    }
    auto const found = std::find_if(list.rbegin(), list.rend(), [](std::string const& entry) {
        // Picks the last match in sorted order; the file name only has to contain ".backup"
        // anywhere.
        return file_name_of(entry).find(".backup") != std::string::npos;
    });
    if (found == list.rend()) {
        KvLogWrapper(KvLogLvl::Error) << "Unable to find backup WAL file" << std::endl;
        return 6;
    }
    path = *found;
    KvLogWrapper(KvLogLvl::Debug) << __PRETTY_FUNCTION__ << ": latest backup file: " << kelvara::escape_line(path) << std::endl;
    return 0;
}

std::vector<std::string> get_wal_files_before_current(std::string const& directory,
                                                      std::string const& current_path) {
    std::vector<std::string> result;
    auto const current = parse_wal_name(file_name_of(current_path));
    // An unparsable current path and a failed listing both give an empty result, the same as a
    // directory with no earlier files.
    if (!current) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": \"" << current_path
                                      << "\" does not name a WAL file" << std::endl;
        return result;
    }
    std::vector<std::string> list;
    if (get_wal_files_list(directory, list) != 0) return result;
    for (auto const& path : list) {
        auto const name = parse_wal_name(file_name_of(path));
        // Includes the current segment itself and uses wal_name's own <= ordering; names that
        // parse_wal_name rejects are left out.
        if (name && *name <= *current) result.push_back(path);
    }
    return result;
}

int get_wal_files_after(std::string const& directory, std::string const& prev_stop_file_name,
                        std::string const& stop_file_name, std::vector<std::string>& list) {
    list.clear();
    // With insert_missing_start, prev_stop_file_name may be absent from the archive. It is removed
    // below together with its .backup file, leaving the newer files and the history files.
    if (get_wal_files_sequence(directory, prev_stop_file_name, stop_file_name, list, true, false) != 0) {
        list.clear();
        return 6;
    }
    remove_wal_file_from_sequence(directory + "/" + prev_stop_file_name, list);
    return 0;
}

bool holds_only_timeline_history(std::string const& directory) {
    // No error_code is passed, so a directory that can't be read throws filesystem_error; an empty
    // directory gives true.
    for (auto const& entry : fs::directory_iterator(directory)) {
        std::string const name = entry.path().filename().string();
        // Exactly 8 hex digits followed by ".history", such as "00000002.history".
        bool const history = name.size() == 16 && name.compare(8, 8, ".history") == 0 &&
                             std::all_of(name.begin(), name.begin() + 8,
                                         [](unsigned char c) { return std::isxdigit(c) != 0; });
        if (!history) return false;
    }
    return true;
}

std::vector<std::string> wal_files_missing_from_listing(std::vector<std::string> const& wal_files,
                                                        std::string const& listing) {
    std::set<std::string> names;
    std::istringstream in(listing);
    // Each listing line is unescaped and taken whole as one name, with no trimming.
    for (std::string line; std::getline(in, line);) names.insert(kelvara::unescape_line(line));
    std::vector<std::string> missing;
    for (std::string const& path : wal_files) {
        // One leading slash is dropped, so "/a/b" matches the listing line "a/b"; the path
        // reported as missing keeps the slash.
        std::string const name = !path.empty() && path[0] == '/' ? path.substr(1) : path;
        if (names.count(name) == 0) missing.push_back(path);
    }
    return missing;
}

}  // namespace kv_postgresql_common
