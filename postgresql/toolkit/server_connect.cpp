/*
 * Opens the run's first connection, retrying only while the server is starting or unreachable.
 * After each libpq failure, classify_connect_failure probes the same connection string with PQping
 * to decide whether another try can help. describe_target and one_line shape the messages so that
 * they name the target without the password and fit on one log line.
 */
#include "postgresql/toolkit/server_connect.h"

#include <libpq-fe.h>

#include <boost/algorithm/string/trim.hpp>
#include <chrono>
#include <thread>

#include "logging/kv_log.h"

namespace kv_postgresql_common {

ConnectFailure classify_connect_failure(std::string const& conninfo) {
    switch (PQping(conninfo.c_str())) {
        case PQPING_OK:
            // The server accepts connections: this one was refused.
            return ConnectFailure::refused;
        case PQPING_REJECT:
            return ConnectFailure::not_ready;
        case PQPING_NO_RESPONSE:
            return ConnectFailure::unreachable;
        // Covers PQPING_NO_ATTEMPT, where libpq made no attempt because the parameters are
        // unusable, and any other answer.
        default:
            return ConnectFailure::bad_request;
    }
}

std::string describe_target(ConnectTarget const& target) {
    return "host " + target.host + ", port " + target.port + ", user " + target.user + ", database " +
           target.dbname;
}

std::string one_line(std::string const& text) {
    std::string line;
    // Trimming comes first, so libpq's trailing newline adds no "; ": "a\r\nb\n" becomes "a; b".
    for (char c : boost::algorithm::trim_copy(text)) {
        if (c == '\n') {
            line += "; ";
        } else if (c != '\r') {
            line += c;
        }
    }
    return line;
}

namespace {

char const* why(ConnectFailure failure) {
    return failure == ConnectFailure::not_ready ? "the server is not accepting connections yet"
                                                : "no server answers";
}

}  // namespace

std::shared_ptr<pqxx::connection> connect_with_retries(ConnectTarget const& target, int attempts,
                                                       KvLogLvl::Level failure_level,
                                                       std::function<void()> const& pause) {
    std::string reason;
    // With attempts 3 and an unreachable server there are two Info lines and two pauses, then the
    // third failure breaks out. With attempts 0 or less nothing is tried, and the final line
    // carries an empty reason.
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        try {
            return std::make_shared<pqxx::connection>(target.conninfo);
        } catch (pqxx::broken_connection const& e) {
            reason = one_line(e.what());
            ConnectFailure const failure = classify_connect_failure(target.conninfo);
            if (failure == ConnectFailure::refused || failure == ConnectFailure::bad_request) break;
            if (attempt == attempts) break;
            KvLogWrapper(KvLogLvl::Info) << "Connection attempt " << attempt << " of " << attempts << " to "
                                         << describe_target(target) << " failed, " << why(failure) << ": "
                                         << reason << "; trying again in 1 s" << std::endl;
            if (pause) {
                pause();
            } else {
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
        }
    }
    KvLogWrapper(failure_level) << "Can't connect to the database: " << describe_target(target) << ": " << reason
                                << std::endl;
    return nullptr;
}

}  // namespace kv_postgresql_common
