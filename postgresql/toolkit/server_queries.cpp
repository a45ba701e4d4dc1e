/*
 * Wraps the server queries a backup run relies on: settings and the version, whether WAL archiving
 * is configured, the archiver's last failure, the recovery state, cancelling a backend, and a
 * comparison of the server's tablespaces with the tablespace_map of a reference snapshot. Each
 * query runs through execute in a new nontransaction. Most entry points are wrapped by guarded,
 * which turns any exception into a logged Error and false, so callers only test the result.
 * check_tablespaces feeds get_tablespaces into match_ref_tablespaces, whose false means a full
 * backup is needed.
 */
#include "postgresql/toolkit/server_queries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/trim_all.hpp>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <vector>

#include <pqxx/except>
#include <pqxx/nontransaction>
#include <pqxx/result>

#include "logging/kv_log.h"
#include "postgresql/toolkit/refused_right.h"

namespace {

using Connection = std::shared_ptr<pqxx::connection>;

// Runs `body` for the routine whose signature is `routine`; logs anything
// it throws and returns false instead.  SQL errors are written after
// `sql_separator`, everything else after ": ".
template <typename Body>
bool guarded(char const* routine, char const* sql_separator, Body&& body) {
    try {
        return body();
    } catch (pqxx::sql_error const& e) {
        KvLogWrapper(KvLogLvl::Error) << routine << sql_separator << e.what() << std::endl;
        kv_postgresql_common::report_refused_right(e);
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": " << e.what() << std::endl;
    } catch (...) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": unknown error" << std::endl;
    }
    return false;
}

// Runs `query` in a fresh non-transaction.  Throws on a missing connection
// and on every database error.
pqxx::result execute(Connection const& connection, std::string const& query) {
    // A null connection becomes an exception here, so guarded logs it instead of the code
    // dereferencing it.
    if (!connection) throw std::invalid_argument("no database connection");
    pqxx::nontransaction work(*connection);
    return work.exec(query);
}

// The first column of the first row as text, or nothing for an empty result.
std::optional<std::string> first_value(Connection const& connection, std::string const& query) {
    pqxx::result const rows = execute(connection, query);
    // A NULL first value is not told apart from an empty one: c_str() gives it as an empty string.
    if (rows.empty() || rows.columns() == 0) return std::nullopt;
    return std::string(rows[0][0].c_str());
}

}  // namespace

namespace kv_include_postgresql {

// Runs any query, not only SHOW, and keeps the first column of its first row.
bool show(std::string const& query, std::shared_ptr<pqxx::connection> const& connection, std::string& value) {
    return guarded(__PRETTY_FUNCTION__, " Database error: ", [&] {
        auto const found = first_value(connection, query);
        // An empty result gives false without a log line and leaves value unchanged.
        if (!found) return false;
        value = *found;
        return true;
    });
}

bool show_data_directory(std::shared_ptr<pqxx::connection> const& connection, std::string& value) {
    return show("SHOW data_directory", connection, value);
}

bool show_config_file(std::shared_ptr<pqxx::connection> const& connection, std::string& value) {
    return show("SHOW config_file", connection, value);
}

bool get_pg_version(std::shared_ptr<pqxx::connection> const& connection, pg_version& version, bool print) {
    std::string text;
    if (!show("SHOW server_version", connection, text)) return false;
    // The raw server_version text is printed before split_pg_version reads it.
    if (print) std::cout << "PostgreSQL version: " << text << std::endl;
    version = split_pg_version(text);
    return true;
}

}  // namespace kv_include_postgresql

namespace kv_postgresql_common {

// Checks wal_level, then archive_mode, then archive_command, stopping at the first failure, each
// with its own Error.
bool check_archive_mode(std::shared_ptr<pqxx::connection> const& connection) {
    char const* const routine = __PRETTY_FUNCTION__;
    return guarded(routine, ": ", [&] {
        auto wal_level = first_value(connection, "SHOW wal_level");
        if (!wal_level) {
            KvLogWrapper(KvLogLvl::Error) << routine << ": wal_level is not defined" << std::endl;
            return false;
        }
        // trim_all also collapses inner white space, and the comparisons are exact, so a value in
        // other letter case is refused.
        boost::algorithm::trim_all(*wal_level);
        if (*wal_level != "replica" && *wal_level != "logical") {
            KvLogWrapper(KvLogLvl::Error)
                << routine << ": wal_level must be set to replica or logical" << std::endl;
            return false;
        }

        auto archive_mode = first_value(connection, "SHOW archive_mode");
        if (!archive_mode) {
            KvLogWrapper(KvLogLvl::Error) << routine << ": archive_mode is not defined" << std::endl;
            return false;
        }
        boost::algorithm::trim_all(*archive_mode);
        if (*archive_mode != "on" && *archive_mode != "always") {
            KvLogWrapper(KvLogLvl::Error)
                << routine << ": archive_mode must be set to \"on\" or \"always\"" << std::endl;
            return false;
        }

        auto archive_command = first_value(connection, "SHOW archive_command");
        if (!archive_command) {
            KvLogWrapper(KvLogLvl::Error)
                << routine << ": archive_command is not defined" << std::endl;
            return false;
        }
        // With an empty command (and no archive library, 15 and later) the
        // server keeps every segment waiting: a backup would wait for WAL
        // that never reaches archive_catalog.
        boost::algorithm::trim_all(*archive_command);
        // This setting exists only from 15; on an older server the query returns no row, which
        // reads the same as an empty library.
        auto const archive_library =
            first_value(connection, "SELECT setting FROM pg_settings WHERE name = 'archive_library'");
        if (archive_command->empty() && (!archive_library || archive_library->empty())) {
            KvLogWrapper(KvLogLvl::Error)
                << routine << ": archive_command is empty: the server archives no WAL; set it to copy each "
                << "segment into archive_catalog" << std::endl;
            return false;
        }
        return true;
    });
}

bool last_archiving_failed(std::shared_ptr<pqxx::connection> const& connection, std::string& failure) {
    return guarded(__PRETTY_FUNCTION__, ": ", [&] {
        // The view yields a row only when the latest failure is newer than the latest success, so
        // a failure that archiving has since recovered from leaves failure empty.
        pqxx::result const rows = execute(
            connection,
            "SELECT last_failed_wal, last_failed_time, coalesce(last_archived_wal, ''), "
            "coalesce(last_archived_time::text, 'never') FROM pg_stat_archiver "
            "WHERE last_failed_time IS NOT NULL "
            "AND (last_archived_time IS NULL OR last_failed_time > last_archived_time)");
        failure.clear();
        if (rows.empty()) return true;
        // For example "W at T (last success: none)" when nothing was ever archived, or "W at T
        // (last success: A at S)". rows[0][2] is empty only through the coalesce.
        failure = std::string(rows[0][0].c_str()) + " at " + rows[0][1].c_str() + " (last success: " +
                  (rows[0][2].size() == 0 ? std::string("none") : std::string(rows[0][2].c_str()) + " at " +
                                                                      rows[0][3].c_str()) +
                  ")";
        return true;
    });
}

bool cancel_backend(std::shared_ptr<pqxx::connection> const& connection, int pid) {
    return guarded(__PRETTY_FUNCTION__, ": ", [&] {
        // True only when the server reports that the signal was sent; a pid that is not a backend
        // gives "f".
        auto const answer = first_value(connection, "SELECT pg_cancel_backend(" + std::to_string(pid) + ")");
        return answer && *answer == "t";
    });
}

bool show_restore_command(std::shared_ptr<pqxx::connection> const& connection, std::string& value) {
    return guarded(__PRETTY_FUNCTION__, ": ", [&] {
        auto const found = first_value(connection, "SHOW restore_command");
        if (!found) return false;
        value = *found;
        return true;
    });
}

bool get_tablespaces(std::shared_ptr<pqxx::connection> const& connection, std::set<std::string>& tablespaces) {
    return guarded(__PRETTY_FUNCTION__, ": ", [&] {
        // Inserts into tablespaces without clearing it, and the set keeps one entry per location.
        pqxx::result const rows = execute(
            connection,
            "SELECT pg_tablespace_location(oid) FROM pg_tablespace where spcname<>'pg_default' "
            "and spcname<>'pg_global'");
        for (auto const& row : rows) tablespaces.insert(row[0].c_str());
        return true;
    });
}

bool get_tablespace_oids(std::shared_ptr<pqxx::connection> const& connection,
                         std::map<std::string, std::string>& locations) {
    return guarded(__PRETTY_FUNCTION__, ": Database error: ", [&] {
        pqxx::result const rows = execute(connection,
                                          "SELECT oid, pg_tablespace_location(oid) FROM pg_tablespace "
                                          "WHERE spcname NOT IN ('pg_default', 'pg_global')");
        // Maps each oid, as text, to its location; entries already in locations for other oids are
        // kept.
        for (auto const& row : rows) locations[row[0].c_str()] = row[1].c_str();
        return true;
    });
}

bool db_is_ready_for_backup(std::shared_ptr<pqxx::connection> const& connection) {
    return guarded(__PRETTY_FUNCTION__, ": ", [&] {
        pqxx::result const rows = execute(connection, "SELECT * FROM pg_is_in_recovery()");
        if (rows.empty()) return false;
        // True only for a server not in recovery, that is a primary; an empty result is false.
        return !rows[0][0].as<bool>();
    });
}

bool get_recovery_state(std::shared_ptr<pqxx::connection> const& connection, RecoveryState& state) {
    // Not wrapped by guarded: a missing connection or a database error reaches the caller as an
    // exception.
    pqxx::result const rows = execute(connection,
                                      "SELECT pg_is_in_recovery(), pg_is_in_recovery() AND pg_is_wal_replay_paused(), "
                                      "pg_last_wal_replay_lsn(), "
                                      "to_char(pg_last_xact_replay_timestamp() AT TIME ZONE 'UTC', "
                                      "'YYYY-MM-DD HH24:MI:SS.US') || '+00'");
    if (rows.empty() || rows.columns() < 4) return false;
    state.in_recovery = rows[0][0].as<bool>();
    state.paused = rows[0][1].as<bool>();
    state.replay_lsn = rows[0][2].is_null() ? "" : rows[0][2].c_str();
    // The query converts the replay time to UTC and appends "+00", the form time_text writes; a
    // NULL timestamp (nothing replayed) gives "".
    state.replay_time = rows[0][3].is_null() ? "" : rows[0][3].c_str();
    return true;
}

std::string find_ref_tablespaces(std::string const& directory) {
    std::string const ref = directory + "/tablespace_map.ref";
    struct stat info;
    // Any entry named tablespace_map.ref counts. Otherwise the plain name is returned whether or
    // not it exists, and reading it reports the failure.
    if (::stat(ref.c_str(), &info) == 0) return ref;
    return directory + "/tablespace_map";
}

namespace {

// The whole file, or the errno of the failed open or read.
bool read_whole_file(std::string const& path, std::string& text, int& error) {
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return false;
    }
    char buffer[4096];
    for (;;) {
        // A read interrupted by a signal is retried; bytes are appended to whatever text already
        // holds.
        ssize_t const n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            error = errno;
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    return true;
}

}  // namespace

bool match_ref_tablespaces(std::set<std::string> const& tablespaces,
                           std::string const& reference_directory) {
    return guarded(__PRETTY_FUNCTION__, ": ", [&] {
        std::string const map_file = find_ref_tablespaces(reference_directory);
        std::string text;
        int error = 0;
        // A reference without a readable map is treated as changed tablespaces: a Warning and
        // false, not an Error.
        if (!read_whole_file(map_file, text, error)) {
            KvLogWrapper(KvLogLvl::Warning)
                << "Can't open tablespace_map file from reference snapshot: " << map_file
                << "; error: " << std::strerror(error) << std::endl
                << "It seems new tablespaces added. FULL backup will be performed." << std::endl;
            return false;
        }

        std::vector<std::string> directories;
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.empty()) continue;
            std::istringstream words(line);
            std::string oid;
            std::string directory;
            // Each non-empty line is read as an oid and a directory, and only the directory is
            // kept for the comparison.
            words >> oid >> directory;
            directories.push_back(directory);
        }

        // Each refusal below returns false with a Warning, which the caller takes as the reason
        // for a full backup rather than as an error.
        if (directories.size() != tablespaces.size()) {
            KvLogWrapper(KvLogLvl::Warning)
                << "Changes in tablespaces detected. FULL backup will be performed." << std::endl;
            return false;
        }
        for (auto const& directory : directories) {
            if (tablespaces.count(directory) == 0) {
                KvLogWrapper(KvLogLvl::Warning) << "Can't find tablespace with path: " << directory
                                             << "; FULL backup will be performed." << std::endl;
                return false;
            }
        }
        // Same count and every listed one present: only a directory listed
        // twice can still hide a server tablespace that the reference lacks.
        if (std::set<std::string>(directories.begin(), directories.end()).size() !=
            tablespaces.size()) {
            KvLogWrapper(KvLogLvl::Warning)
                << "Changes in tablespaces detected. FULL backup will be performed." << std::endl;
            return false;
        }
        return true;
    });
}

bool check_tablespaces(std::shared_ptr<pqxx::connection> const& connection, std::string const& reference_directory) {
    return guarded(__PRETTY_FUNCTION__, ": ", [&] {
        std::set<std::string> tablespaces;
        // get_tablespaces is itself guarded and has already logged why it failed; this adds the
        // Error line.
        if (!get_tablespaces(connection, tablespaces)) {
            KvLogWrapper(KvLogLvl::Error) << "Unable to determine PostgreSQL tablespaces" << std::endl;
            return false;
        }
        return match_ref_tablespaces(tablespaces, reference_directory);
    });
}

}  // namespace kv_postgresql_common
