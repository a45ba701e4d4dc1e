/*
 * Turns pg_waldump's text into the set of absolute relation-file and database-directory paths that
 * WAL records touch. get_changed_pages builds the tablespace directory map from the server, then
 * analyse_waldump_output runs pg_waldump and streams each output line into a WaldumpLineAnalyser.
 * The analyser calls the rel, CREATE, TRUNCATE and database extractors only on lines holding their
 * key word. Each extractor resolves a tablespace OID through the map with tablespace_dir and adds
 * paths with insert_path. The first unknown OID makes it return false and the analyser stays
 * failed; the collected set reaches the caller only when both the analysis and pg_waldump succeed.
 */
#include "postgresql/engine_default/kv_waldump_analysis.h"

#include <boost/filesystem.hpp>
#include <boost/regex.hpp>
#include <deque>
#include <map>
#include <pqxx/pqxx>
#include <stdexcept>
#include <vector>

#include "logging/kv_log.h"
#include "postgresql/toolkit/server_queries.h"
#include "util/execute_command.h"
#include "util/quoting.h"

namespace fs = boost::filesystem;

namespace {

using kv_postgresql_common::page::TablespaceDirs;

// How many of pg_waldump's last lines a failure message shows.
constexpr std::size_t kTailLines = 5;

// The directory of tablespace `oid`, or an Error "<routine>: <look-up
// message>: can't find tablespace with oid: <oid><detail>" and nothing.
std::string const* tablespace_dir(TablespaceDirs const& dirs, std::string const& oid, char const* routine,
                                  std::string const& detail = "") {
    try {
        // at throws std::out_of_range for an OID missing from the map; the message is logged with
        // the routine name and a null pointer is returned instead of propagating the exception, so
        // callers test the pointer.
        return &dirs.at(oid);
    } catch (std::out_of_range const& e) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": " << e.what() << ": can't find tablespace with oid: " << oid
                                      << detail << std::endl;
    }
    return nullptr;
}

// The absolute path of a storage-manager path ("base/<db>/<node>",
// "global/<node>" or "pg_tblspc/<oid>/<version dir>/<db>/<node>"), or
// nothing after the Error of an unknown tablespace.
bool storage_path(std::string const& match, TablespaceDirs const& dirs, char const* routine, std::string& path) {
    std::string oid;
    std::string rest;
    // Example: "base/5/16385" gives OID 1663 and rest "5/16385", and "global/1262" gives 1664 and
    // "1262". The last branch takes the pg_tblspc form, the only other one the callers' patterns
    // match.
    if (match.rfind("base/", 0) == 0) {
        oid = "1663";
        rest = match.substr(5);
    } else if (match.rfind("global/", 0) == 0) {
        oid = "1664";
        rest = match.substr(7);
    } else {
        std::string const inside = match.substr(std::string("pg_tblspc/").size());
        // For "pg_tblspc/16400/PG_15_202209061/5/16420", inside is "16400/PG_15_202209061/5/16420"
        // and the OID "16400" ends before "/PG_". The two cuts below leave "5/16420", which is
        // appended to the map's "<location>/<version dir>/".
        oid = inside.substr(0, inside.find("/PG_"));
        rest = inside.substr(inside.find('/') + 1);  // without the OID
        rest = rest.substr(rest.find('/') + 1);      // without the version directory
    }
    std::string const* dir = tablespace_dir(dirs, oid, routine, "; page_path: " + rest);
    if (dir == nullptr) return false;
    // Map entries end in "/", so plain concatenation forms the path.
    path = *dir + rest;
    return true;
}

// Inserts `path`; logs it at Debug4 the first time it is seen.
void insert_path(std::string const& path, char const* what, std::set<std::string>& changed) {
    // The second member of insert's result is true only for a new element, so a relation named by
    // many records is logged once.
    if (changed.insert(path).second) KvLogWrapper(KvLogLvl::Debug4) << what << path << std::endl;
}

// Calls `on_match` with each non-overlapping match of `pattern` in `text`,
// in order, until it answers false; returns false then.
template <typename OnMatch>
bool each_match(std::string const& text, boost::regex const& pattern, OnMatch&& on_match) {
    boost::sregex_token_iterator const end;
    // With no submatch index the iterator yields whole matches, so a lookbehind such as
    // "(?<=CREATE )" constrains the match without becoming part of it.
    for (boost::sregex_token_iterator it(text.begin(), text.end(), pattern); it != end; ++it)
        if (!on_match(it->str())) return false;
    return true;
}

// Calls `on_match` with each "<digits>/<digits>/<digits>" that follows
// "rel " in `text`, in order, until it answers false; returns false then.
// The matches of the pattern "(?<=rel )[0-9]+/[0-9]+/[0-9]+", found without
// a regular expression: nearly every line of pg_waldump's output holds one,
// and a scan keeps the analysis as fast as pg_waldump itself.
template <typename OnMatch>
bool each_block_reference(std::string const& text, OnMatch&& on_match) {
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t at = 0;
    // Worked example: in "rel 1663/5/16385 blk 0", begin is 4 and the three digit runs end at the
    // first '/', the second '/' and the space, giving "1663/5/16385". Only the first two runs must
    // be followed by '/'; the third may end at any character.
    while ((at = text.find("rel ", at)) != std::string::npos) {
        std::size_t const begin = at + 4;
        std::size_t end = begin;
        bool whole = true;
        for (int part = 0; part < 3 && whole; ++part) {
            std::size_t const digits = end;
            while (end < text.size() && is_digit(text[end])) ++end;
            // A run of zero digits, or a first or second run not followed by '/', marks the
            // reference incomplete, as in "rel 12/x".
            whole = end > digits && (part == 2 || (end < text.size() && text[end++] == '/'));
        }
        if (!whole) {
            // Resuming just after "rel " instead of at the point of failure lets a later "rel "
            // inside the rejected text still be found.
            at = begin;
            continue;
        }
        if (!on_match(text.substr(begin, end - begin))) return false;
        // Continuing after the match keeps matches non-overlapping.
        at = end;
    }
    return true;
}

// The database-record pattern of a major version and the positions (0-based)
// of the tablespace and database OIDs among the numbers of a match with
// four numbers (a copy) or two (a creation, 15 and later).
struct DatabaseRecordForm {
    boost::regex const* pattern;
    std::size_t copy_tablespace;
    std::size_t copy_database;
};

DatabaseRecordForm database_record_form(int major) {
    // Static, so each pattern is compiled once, on the first call, instead of for every line.
    static boost::regex const before_15("(?<=CREATE copy dir )[0-9]+/[0-9]+ to [0-9]+/[0-9]+");
    static boost::regex const from_15(
        "((?<=CREATE_WAL_LOG create dir )[0-9]+/[0-9]+)|((?<=CREATE_FILE_COPY copy dir )[0-9]+/[0-9]+ to "
        "[0-9]+/[0-9]+)");
    // For 9-11 the pair after "to" is database then tablespace, hence indexes 3 and 2. For 12-14,
    // "CREATE copy dir 1663/1 to 1663/16384" yields 1663, 1, 1663, 16384, so the tablespace is
    // numbers[2], the database numbers[3], and the result is <data>/base/16384.
    if (major >= 9 && major <= 11) return {&before_15, 3, 2};
    if (major >= 12 && major <= 14) return {&before_15, 2, 3};
    // From 15 on, one pattern covers both record kinds, and the copy form keeps tablespace before
    // database as in 12-14.
    return {&from_15, 2, 3};
}

}  // namespace

namespace kv_postgresql_common::page {

bool is_waldump_util_awailable(std::string const& path) {
    if (path.empty()) {
        KvLogWrapper(KvLogLvl::Error) << "pg_waldump parameter seems to be not configured" << std::endl
                                      << "Please configure pg_waldump in the postgresql module config"
                                      << std::endl;
        return false;
    }
    std::string program = path;
    // The path is quoted for the shell before " --version" is appended, so spaces in it do not
    // split the command.
    kelvara_common::shield_string_for_command(program);
    std::string const command = program + " --version";
    std::string output;
    // Only the exit status is judged; the output is not used.
    if (kelvara_common::execute_command(command, output) != 0) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << "Can't execute " << kelvara::as_quoted(command)
                                      << " command" << std::endl;
        return false;
    }
    return true;
}

std::string version_directory_of(std::string const& location, kv_include_postgresql::pg_version const& version) {
    // For 9.6 the prefix is "PG_9.6_", and for 15 it is "PG_15_". The trailing '_' stops a prefix
    // such as "PG_1" from also matching "PG_15_...".
    std::string const own = "PG_" + (version.major == 9 ? "9." + std::to_string(version.minor)
                                                        : std::to_string(version.major)) + "_";
    std::string first;
    for (fs::directory_entry const& entry : fs::directory_iterator(location)) {
        // symlink_status does not follow links, so a symbolic link to a directory is skipped.
        if (!fs::is_directory(entry.symlink_status())) continue;
        std::string const name = entry.path().filename().string();
        if (name.rfind(own, 0) == 0) return name;
        // The fallback is the first "PG_" directory in the filesystem's iteration order. It is
        // returned only when no entry starts with the exact prefix.
        if (first.empty() && name.find("PG_") != std::string::npos) first = name;
    }
    return first;
}

bool get_tablespaces_dirs(std::shared_ptr<pqxx::connection> const& connection, std::string const& data_directory,
                          kv_include_postgresql::pg_version const& version, TablespaceDirs& dirs) {
    // The built-in tablespaces need neither a query nor a version subdirectory.
    dirs["1663"] = data_directory + "/" + "base/";
    dirs["1664"] = data_directory + "/" + "global/";
    std::map<std::string, std::string> locations;
    if (!kv_postgresql_common::get_tablespace_oids(connection, locations)) return false;
    try {
        for (auto const& [oid, location] : locations) {
            std::string const version_directory = version_directory_of(location, version);
            // A location without a "PG_" directory maps to itself, lacking the trailing "/" that
            // the other entries carry.
            dirs[oid] = version_directory.empty() ? location : location + "/" + version_directory + "/";
        }
        return true;
    } catch (std::exception const& e) {
        // version_directory_of throws when a location cannot be listed; entries already added stay
        // in dirs.
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
    }
    return false;
}

bool get_pages_paths_from_rel_logs(std::string const& text, TablespaceDirs const& dirs,
                                   std::set<std::string>& changed) {
    return each_block_reference(text, [&](std::string const& match) {
        // match is "<ts>/<db>/<node>", so "1663/5/16385" gives OID "1663" and rest "5/16385".
        std::string const oid = match.substr(0, match.find('/'));
        std::string const* dir = tablespace_dir(dirs, oid, __PRETTY_FUNCTION__);
        // Returning false stops each_block_reference at the first unknown OID.
        if (dir == nullptr) return false;
        std::string rest = match.substr(oid.size() + 1);
        // Shared relations live directly in global/, without a database.
        if (oid == "1664") rest = rest.substr(rest.find('/') + 1);
        insert_path(*dir + rest, "extracted rel: ", changed);
        return true;
    });
}

bool get_pages_paths_from_create_logs(std::string const& text, TablespaceDirs const& dirs,
                                      std::set<std::string>& changed) {
    // The three alternatives are the path forms storage_path accepts. The lookbehind keeps "CREATE
    // " out of the match, and a tablespace path must carry a "PG_<version>_<catalog>" directory.
    static boost::regex const pattern(
        "((?<=CREATE )base/[0-9]+/[0-9]+)|((?<=CREATE )pg_tblspc/[0-9]+/PG_[0-9.]+_[0-9]+/[0-9]+/[0-9]+)|"
        "((?<=CREATE )global/[0-9]+)");
    return each_match(text, pattern, [&](std::string const& match) {
        std::string path;
        if (!storage_path(match, dirs, __PRETTY_FUNCTION__, path)) return false;
        insert_path(path, "extracted create: ", changed);
        return true;
    });
}

bool get_pages_paths_from_truncate_logs(std::string const& text, TablespaceDirs const& dirs,
                                        std::set<std::string>& changed) {
    // The lookahead requires " to <n> blocks" after the path without including it, so the match is
    // the bare path that storage_path expects.
    static boost::regex const pattern(
        "(?<=TRUNCATE )(base/[0-9]+/[0-9]+|global/[0-9]+|pg_tblspc/[0-9]+/PG_[0-9.]+_[0-9]+/[0-9]+/[0-9]+)"
        "(?= to [0-9]+ blocks)");
    return each_match(text, pattern, [&](std::string const& match) {
        std::string path;
        if (!storage_path(match, dirs, __PRETTY_FUNCTION__, path)) return false;
        insert_path(path, "extracted truncate: ", changed);
        return true;
    });
}

bool get_pages_paths_from_new_databases_logs(std::string const& text, kv_include_postgresql::pg_version const& version,
                                             TablespaceDirs const& dirs, std::set<std::string>& changed) {
    static boost::regex const number("[0-9]+");
    DatabaseRecordForm const form = database_record_form(version.major);
    return each_match(text, *form.pattern, [&](std::string const& match) {
        std::vector<std::string> numbers;
        // Splits the record match into its numbers; the inner callback never refuses, so every
        // number is collected.
        each_match(match, number, [&numbers](std::string const& n) {
            numbers.push_back(n);
            return true;
        });
        // The copy form has four numbers and the create form two, so the count picks the index
        // pair.
        bool const copy = numbers.size() == 4;
        std::string const& oid = numbers[copy ? form.copy_tablespace : 0];
        std::string const& database = numbers[copy ? form.copy_database : 1];
        std::string const* dir = tablespace_dir(dirs, oid, __PRETTY_FUNCTION__, "; log_record: " + match);
        if (dir == nullptr) return false;
        // The directory path has no trailing "/", for example <data>/base/16384.
        insert_path(*dir + database, "extracted new db: ", changed);
        return true;
    });
}

WaldumpLineAnalyser::WaldumpLineAnalyser(kv_include_postgresql::pg_version const& version, TablespaceDirs dirs)
    : version_(version), dirs_(std::move(dirs)) {}

bool WaldumpLineAnalyser::add_line(std::string const& line) {
    if (failed_) return false;
    // Each extractor only where its key word occurs: most lines name a
    // block reference and nothing else.
    bool ok = line.find("rel ") == std::string::npos || get_pages_paths_from_rel_logs(line, dirs_, changed_);
    // A "CREATE" line runs both extractors. "CREATE base/..." feeds only the storage pattern, and
    // "CREATE_WAL_LOG" or "CREATE copy dir" feeds only the database one, since each pattern needs
    // its own text after the key word.
    if (ok && line.find("CREATE") != std::string::npos)
        ok = get_pages_paths_from_create_logs(line, dirs_, changed_) &&
             get_pages_paths_from_new_databases_logs(line, version_, dirs_, changed_);
    if (ok && line.find("TRUNCATE") != std::string::npos)
        ok = get_pages_paths_from_truncate_logs(line, dirs_, changed_);
    // Sticky: once set, later calls return at the top without parsing.
    failed_ = !ok;
    return ok;
}

bool get_changed_pages(std::shared_ptr<pqxx::connection> const& connection, waldump_params const& params,
                       std::string const& data_directory, std::set<std::string>& changed) {
    KvLogWrapper(KvLogLvl::Info) << "Starting analysing archive WAL files content" << std::endl;
    TablespaceDirs dirs;
    // A failure to build the map ends the run before pg_waldump starts.
    if (!get_tablespaces_dirs(connection, data_directory, params.version, dirs)) return false;
    return analyse_waldump_output(params, std::move(dirs), changed);
}

bool analyse_waldump_output(waldump_params const& params, TablespaceDirs dirs, std::set<std::string>& changed) {
    std::string command;
    // Each word, the fixed "-p" included, is quoted for the shell on its own and joined with
    // single spaces.
    for (std::string word : {params.waldump_path, std::string("-p"), params.archive_directory,
                             params.start_wal_file, params.end_wal_file}) {
        kelvara_common::shield_string_for_command(word);
        command += (command.empty() ? "" : " ") + word;
    }
    WaldumpLineAnalyser analyser(params.version, std::move(dirs));
    std::deque<std::string> tail;
    // Each line enters the tail before it is analysed, so the last kTailLines lines, the failing
    // one included, are at hand for the report. The callback answers with the analyser's verdict.
    unsigned const status = kv_utils_common::execute_command_lines(command, [&](std::string const& line) {
        tail.push_back(line);
        if (tail.size() > kTailLines) tail.pop_front();
        return analyser.add_line(line);
    });
    // An extractor failure has already logged its own Error, so this returns before the status
    // check adds a command-failure report.
    if (analyser.failed()) return false;
    if (status != 0) {
        KvLogWrapper(KvLogLvl::Error) << "Command " << command << " failed" << std::endl;
        for (std::string const& line : tail) KvLogWrapper(KvLogLvl::Error) << kelvara::escape_line(line) << std::endl;
        return false;
    }
    // The set is merged only here, after both checks, so on any failure `changed` keeps its
    // previous contents.
    changed.insert(analyser.changed_paths().begin(), analyser.changed_paths().end());
    return true;
}

}  // namespace kv_postgresql_common::page
