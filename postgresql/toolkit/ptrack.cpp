/*
 * Queries the ptrack extension over a libpqxx connection: its schema and version, whether its map
 * is enabled, its initial LSN, and the changed pages per file since an LSN. Every query runs
 * outside a transaction through execute and inside guarded, which logs any exception, also passes
 * SQL errors to report_refused_right, and turns the failure into false. The schema found by
 * is_ptrack_extension_installed is passed back into the later queries, and qualifier checks it
 * before it is spliced into SQL.
 */
#include "postgresql/toolkit/ptrack.h"

#include <boost/algorithm/string/split.hpp>
#include <boost/format.hpp>
#include <regex>
#include <stdexcept>
#include <vector>

#include <pqxx/except>
#include <pqxx/nontransaction>
#include <pqxx/result>

#include "logging/kv_log.h"
#include "postgresql/toolkit/refused_right.h"

namespace {

using Connection = std::shared_ptr<pqxx::connection>;

// Runs `body` for the routine whose signature is `routine`; logs anything
// it throws and returns false instead.
template <typename Body>
bool guarded(char const* routine, Body&& body) {
    try {
        return body();
    } catch (pqxx::sql_error const& e) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": sql_error: " << e.what() << std::endl;
        kv_postgresql_common::report_refused_right(e);
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": " << e.what() << std::endl;
    }
    return false;
}

pqxx::result execute(Connection const& connection, std::string const& query) {
    // A null connection becomes an exception, which guarded turns into a logged false.
    if (!connection) throw std::invalid_argument("no database connection");
    // A nontransaction sends the statement without BEGIN, so each query stands alone.
    pqxx::nontransaction work(*connection);
    return work.exec(query);
}

// The schema goes into statements as an identifier.  The server prints a
// regnamespace quoted whenever the name needs it; anything else (a name
// that did not come from the server) is refused rather than spliced in.
std::string qualifier(std::string const& schema) {
    // Accepts a lowercase unquoted name or a double-quoted name with doubled quotes inside. For
    // example, public and "My Schema" pass, while My or 1abc throw.
    static std::regex const identifier(R"([a-z_][a-z0-9_$]*|"([^"]|"")+")");
    if (!std::regex_match(schema, identifier))
        throw std::invalid_argument("not an SQL identifier: schema \"" + schema + "\"");
    return schema;
}

}  // namespace

namespace kv_postgresql_common::ptrack {

bool is_ptrack_extension_installed(Connection const& connection, int& major, int& minor, std::string& schema) {
    return guarded(__PRETTY_FUNCTION__, [&] {
        pqxx::result const rows = execute(connection,
                                          "SELECT extnamespace::regnamespace, extversion FROM pg_catalog.pg_extension "
                                          "WHERE extname = 'ptrack'::name");
        if (rows.empty()) {
            KvLogWrapper(KvLogLvl::Error) << "No ptrack extention installed" << std::endl;
            return false;
        }
        // extnamespace::regnamespace is null when the namespace cannot be named.
        if (rows[0][0].is_null()) {
            KvLogWrapper(KvLogLvl::Error) << "Unable to obtain schema name of ptrack extension" << std::endl;
            return false;
        }
        std::vector<std::string> tokens;
        std::string const version = rows[0][1].c_str();
        boost::split(tokens, version, [](char c) { return c == '.'; });
        // "2.1" splits into "2" and "1". A bare "2" throws here, and stoi throws on a non-numeric
        // piece.
        if (tokens.size() < 2) throw std::invalid_argument("ptrack version \"" + version + "\" has no minor number");
        int const new_major = std::stoi(tokens[0]);
        int const new_minor = std::stoi(tokens[1]);
        // The outputs are assigned only after both numbers parsed, so on any failure the caller's
        // major, minor and schema stay as they were.
        schema = rows[0][0].c_str();
        major = new_major;
        minor = new_minor;
        return true;
    });
}

bool check_supporter_version(int major, int minor) {
    KvLogWrapper(KvLogLvl::Info) << "PTRACK version: " << major << "." << minor << std::endl;
    // Only major 2 with a minor of at least 1 is accepted; "2.0" and "1.x" are refused.
    if (major != 2) {
        KvLogWrapper(KvLogLvl::Error) << "Unsupported PTRACK major version" << std::endl;
        return false;
    }
    if (minor <= 0) {
        KvLogWrapper(KvLogLvl::Error) << "Unsupported PTRACK minor version" << std::endl;
        return false;
    }
    return true;
}

bool map_size_enabled(std::string const& value) {
    // Drops a two-character unit suffix: "1024MB" becomes "1024" and means enabled. "0" and "10"
    // are too short and are read whole. A non-numeric result makes stoi throw, which enabled's
    // guard turns into false.
    std::string const number = value.size() > 2 ? value.substr(0, value.size() - 2) : value;
    return std::stoi(number) != 0;
}

bool enabled(Connection const& connection) {
    return guarded(__PRETTY_FUNCTION__, [&] {
        pqxx::result const rows = execute(connection, "SHOW ptrack.map_size");
        if (rows.empty()) {
            KvLogWrapper(KvLogLvl::Error) << "Can't get ptrack.map_size value" << std::endl;
            return false;
        }
        if (rows[0][0].is_null()) {
            KvLogWrapper(KvLogLvl::Error) << "ptrack.map_size is null" << std::endl;
            return false;
        }
        std::string const value = rows[0][0].c_str();
        KvLogWrapper(KvLogLvl::Debug) << "ptrack.map_size : " << value << std::endl;
        return map_size_enabled(value);
    });
}

bool get_last_ptrack_lsn(Connection const& connection, std::string const& schema, std::string& lsn) {
    char const* const routine = __PRETTY_FUNCTION__;
    return guarded(routine, [&] {
        pqxx::result const rows =
            execute(connection, (boost::format("SELECT %1%.ptrack_init_lsn()") % qualifier(schema)).str());
        if (rows.empty()) {
            KvLogWrapper(KvLogLvl::Error) << routine << ": can't select ptrack_init_lsn()" << std::endl;
            return false;
        }
        lsn = rows[0][0].c_str();
        return true;
    });
}

bool get_ptrack_pagemapset(Connection const& connection, std::string const& schema, std::string const& lsn,
                           PageMapSet& files) {
    char const* const routine = __PRETTY_FUNCTION__;
    return guarded(routine, [&] {
        // Checked here too because connection->quote below runs before execute does its own check.
        if (!connection) throw std::invalid_argument("no database connection");
        std::string const query = (boost::format("SELECT path, pagemap FROM %1%.ptrack_get_pagemapset(%2%)") %
                                   qualifier(schema) % connection->quote(lsn))
                                      .str();
        pqxx::result const rows = execute(connection, query);
        if (rows.empty()) KvLogWrapper(KvLogLvl::Debug) << routine << ": no relation file changed" << std::endl;
        // Rows are added to `files` without clearing it first, so earlier entries stay.
        for (auto const& row : rows) files.emplace(row["path"].c_str(), row["pagemap"].c_str());
        return true;
    });
}

std::string relation_main_file(std::string const& path) {
    // Strips the fork suffix and segment number from a relation file path. For example,
    // "base/16384/16385_vm.2" gives "base/16384/16385", and "16385.1" gives "16385".
    static std::regex const relation_file(R"((.*/)?([0-9]+)(_(fsm|vm|init))?(\.[0-9]+)?)");
    std::smatch match;
    // A path that is not a relation file, such as "global/pg_control", is returned unchanged.
    if (!std::regex_match(path, match, relation_file)) return path;
    return match[1].str() + match[2].str();
}

}  // namespace kv_postgresql_common::ptrack
