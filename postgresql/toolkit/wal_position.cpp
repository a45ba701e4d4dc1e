/*
 * Converts WAL positions between text and numbers, and asks a server which segment file holds a
 * position. parse_wal_position is the strict reader; string_lsn_to_uint64_t is the lenient one and
 * maps bad input to 0. Both split at the first slash and read each half with read_hex32. The two
 * server routines share wal_file_name_query: one uses an existing connection, and the other opens
 * a connection of its own after making sure the server is not in recovery. Both turn every error
 * into a logged false.
 */
#include "postgresql/toolkit/wal_position.h"

#include <pqxx/except>
#include <pqxx/nontransaction>
#include <pqxx/result>

#include "logging/kv_log.h"
#include "postgresql/toolkit/hex_text.h"

namespace kv_postgresql_common {

namespace {

// The statement that names the WAL file of `lsn`, by major version.
std::string wal_file_name_query(pqxx::transaction_base& work, int major, std::string const& lsn) {
    // PostgreSQL 10 renamed the xlog functions to wal, so only major 9 uses the old name.
    char const* const function = major == 9 ? "pg_xlogfile_name" : "pg_walfile_name";
    return std::string("SELECT ") + function + "(" + work.quote(lsn) + ")";
}

// Reads `text` as at most 8 hex digits (none reads as 0); false otherwise.
bool read_hex32(std::string const& text, uint32_t& value) {
    // Allowing at most eight digits keeps the value within 32 bits.
    return text.size() <= 8 && read_hex(text, 0, text.size(), value);
}

}  // namespace

std::optional<uint64_t> parse_wal_position(std::string const& text) {
    auto const slash = text.find('/');
    // Rejects a missing slash and an empty half, so "/5" and "5/" give nothing.
    if (slash == std::string::npos || slash == 0 || slash + 1 == text.size()) return std::nullopt;
    uint32_t x = 0;
    uint32_t y = 0;
    if (!read_hex32(text.substr(0, slash), x) || !read_hex32(text.substr(slash + 1), y)) return std::nullopt;
    // Example: "16/B374D848" gives 0x16 << 32 | 0xB374D848 = 0x16B374D848.
    return (static_cast<uint64_t>(x) << 32) | y;
}

uint64_t string_lsn_to_uint64_t(std::string const& lsn) {
    auto const slash = lsn.find('/');
    std::string const high = lsn.substr(0, slash);
    // Without a slash the whole text is the high half and the low half reads as 0, so "1A" gives
    // 0x1A00000000.
    std::string const low = slash == std::string::npos ? std::string() : lsn.substr(slash + 1);
    uint32_t x = 0;
    uint32_t y = 0;
    if (!read_hex32(high, x) || !read_hex32(low, y)) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": \"" << lsn
                                      << "\" is not a WAL position in X/Y notation" << std::endl;
        return 0;
    }
    return (static_cast<uint64_t>(x) << 32) | y;
}

bool get_wal_file_name_by_lsn(std::shared_ptr<pqxx::connection> const& connection,
                              kv_include_postgresql::pg_version const& version, std::string const& lsn,
                              std::string& name) {
    try {
        // Throwing here sends an empty handle down the same logged path as any other error.
        if (!connection) throw std::invalid_argument("no database connection");
        pqxx::nontransaction work(*connection);
        std::string const query = wal_file_name_query(work, version.major, lsn);
        pqxx::result const rows = work.exec(query);
        // rows[0][0] needs at least one row and one column, so an empty result is reported before
        // it is read.
        if (rows.empty() || rows.columns() == 0) {
            KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << query
                                          << ": returned empty result." << std::endl;
            return false;
        }
        name = rows[0][0].c_str();
        return true;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
    }
    return false;
}

bool get_stop_wal_file_from_server(std::string& name, std::string const& stop_lsn,
                                   kv_include_postgresql::pg_version const& version,
                                   std::string const& host, std::string const& port,
                                   std::string const& connection_string) {
    KvLogWrapper(KvLogLvl::Info) << "Using " << host << " to get stop wal file." << std::endl;
    KvLogWrapper(KvLogLvl::Info) << "Using port " << port << "." << std::endl;
    try {
        // Closed by its destructor on every way out of this block.
        pqxx::connection primary(connection_string);
        pqxx::nontransaction work(primary);
        pqxx::result const recovery = work.exec("SELECT pg_is_in_recovery()");
        if (recovery.empty() || recovery.columns() == 0) {
            KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__
                                          << ": SELECT pg_is_in_recovery(): returned empty result."
                                          << std::endl;
            return false;
        }
        // A server in recovery cannot compute WAL file names, and the stop position must come from
        // the primary; "t" is the text form of true.
        if (std::string(recovery[0][0].c_str()) == "t") {
            KvLogWrapper(KvLogLvl::Error) << "DB server(" << host << ") is not primary." << std::endl;
            return false;
        }
        std::string const query = wal_file_name_query(work, version.major, stop_lsn);
        pqxx::result const rows = work.exec(query);
        if (rows.empty() || rows.columns() == 0) {
            KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << query
                                          << ": returned empty result." << std::endl;
            return false;
        }
        name = rows[0][0].c_str();
        return true;
    } catch (pqxx::broken_connection const& e) {
        KvLogWrapper(KvLogLvl::Error) << "Connection to primary node failed: " << e.what() << std::endl;
    } catch (pqxx::failure const& e) {
        KvLogWrapper(KvLogLvl::Error) << "Postgresql node connection failure: " << e.what() << std::endl;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
    }
    return false;
}

}  // namespace kv_postgresql_common
