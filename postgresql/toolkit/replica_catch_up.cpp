/*
 * Checks on a standby that its files hold every change made before a backup started on its
 * primary. The caller asks query_in_recovery whether the local server is a standby and takes the
 * primary's latest checkpoint location from query_checkpoint_location. It passes that location,
 * with the backup's start LSN, to catch_up_standby, which polls the standby's replay position,
 * runs CHECKPOINT and compares the redo location of the resulting restartpoint. Each query runs in
 * its own nontransaction, and each failure is logged and returned as false or "" rather than
 * thrown.
 */
#include "postgresql/toolkit/replica_catch_up.h"

#include <chrono>
#include <thread>

#include <pqxx/except>
#include <pqxx/nontransaction>
#include <pqxx/result>

#include "logging/kv_log.h"
#include "postgresql/toolkit/refused_right.h"

namespace kv_postgresql_common {

namespace {

using Connection = std::shared_ptr<pqxx::connection>;

// The first column of the first row of `query` with `lsn` quoted as its %1%.
std::string single_value(Connection const& connection, std::string const& query, std::string const& lsn = "") {
    pqxx::nontransaction work(*connection);
    std::string text = query;
    size_t const at = text.find("%1%");
    // Only the first %1% is replaced, and the LSN goes in as a quoted literal, so 0/3000060
    // becomes '0/3000060' before the ::pg_lsn cast.
    if (at != std::string::npos) text.replace(at, 3, work.quote(lsn));
    pqxx::result const rows = work.exec(text);
    // An empty result, no column or a NULL (no replay position yet) all read as "", which never
    // equals "t" in the callers' comparisons.
    if (rows.empty() || rows.columns() == 0 || rows[0][0].is_null()) return "";
    return rows[0][0].c_str();
}

std::string replay_function(int major) {
    // From major 10 the server names these functions and the pg_control columns with wal/lsn
    // instead of xlog/location.
    return major >= 10 ? "pg_last_wal_replay_lsn()" : "pg_last_xlog_replay_location()";
}

}  // namespace

bool query_in_recovery(Connection const& connection, bool& in_recovery) {
    try {
        in_recovery = single_value(connection, "SELECT pg_is_in_recovery()") == "t";
        return true;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << "Cannot tell whether the local server is a replica: " << e.what()
                                      << std::endl;
    }
    return false;
}

std::string query_checkpoint_location(Connection const& primary, int major) {
    std::string const column = major >= 10 ? "checkpoint_lsn" : "checkpoint_location";
    try {
        std::string const value = single_value(primary, "SELECT " + column + " FROM pg_control_checkpoint()");
        if (!value.empty()) return value;
        KvLogWrapper(KvLogLvl::Error) << "The leader reports no checkpoint location" << std::endl;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << "Cannot read the leader's checkpoint location: " << e.what() << std::endl;
    }
    return "";
}

bool catch_up_standby(Connection const& standby, int major, std::string const& start_lsn,
                      std::string const& checkpoint_location, uint32_t wait_timeout, uint32_t check_period) {
    std::string const replayed_query = "SELECT " + replay_function(major);
    std::string const past_query = "SELECT " + replay_function(major) + " > %1%::pg_lsn";
    try {
        KvLogWrapper(KvLogLvl::Info) << "Waiting for the local replica to replay the WAL up to the backup start "
                                     << checkpoint_location << "..." << std::endl;
        // A check_period of 0 becomes 1 s, so the loop never queries without sleeping.
        auto const period = std::chrono::seconds(std::max<uint32_t>(check_period, 1));
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_timeout);
        while (single_value(standby, past_query, checkpoint_location) != "t") {
            // Gives up before a sleep that would end past the deadline. With wait_timeout 30 and
            // check_period 10, the looks fall near 0, 10 and 20 s; after the look near 20 s the
            // next one would land a little past 30, so it fails there.
            if (std::chrono::steady_clock::now() + period > deadline) {
                KvLogWrapper(KvLogLvl::Error)
                    << "The local replica has not replayed the WAL up to the backup start " << checkpoint_location
                    << " within " << wait_timeout << " seconds (wal_wait_timeout); it has replayed up to "
                    << single_value(standby, replayed_query) << ". Its files would lack changes of the backup."
                    << std::endl;
                return false;
            }
            std::this_thread::sleep_for(period);
        }
        // A restartpoint at the replayed checkpoint: the files hold every
        // change before the backup's start.
        KvLogWrapper(KvLogLvl::Info) << "Running CHECKPOINT on the local replica..." << std::endl;
        single_value(standby, "CHECKPOINT");
        std::string const redo_column = major >= 10 ? "redo_lsn" : "redo_location";
        // ">=" accepts a restartpoint exactly at the start LSN; "f" or a NULL redo location falls
        // through to the Error.
        if (single_value(standby, "SELECT " + redo_column + " >= %1%::pg_lsn FROM pg_control_checkpoint()",
                         start_lsn) == "t")
            return true;
        KvLogWrapper(KvLogLvl::Error) << "The local replica's restartpoint lies before the backup start "
                                      << start_lsn << ": its files would lack changes of the backup."
                                      << std::endl;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << "Cannot bring the local replica up to the backup start " << start_lsn
                                      << ": " << e.what() << std::endl;
        report_refused_right(e);
    }
    return false;
}

}  // namespace kv_postgresql_common
