// Opening a connection to the server at the start of a run: a server that is
// starting or cannot be reached yet is waited for, one that answers and
// refuses the login is not.
#pragma once

#include <functional>
#include <memory>
#include <pqxx/pqxx>
#include <string>

#include "logging/kv_log_level.h"

namespace kv_postgresql_common {

// Where a connection goes, as messages name it: never the password.
struct ConnectTarget {
    std::string conninfo;  // the libpq connection string (holds the password)
    std::string host;
    std::string port;
    std::string user;
    std::string dbname;
};

// Why a connection attempt failed.
enum class ConnectFailure {
    refused,      // the server answered and refused this login (password, role, database, pg_hba): final
    not_ready,    // the server is starting up, shutting down or in crash recovery: transient
    unreachable,  // no server answered at that address: transient
    bad_request,  // the connection string itself is unusable: final
};

// Classifies a failed attempt by asking the server whether it accepts
// connections at all (PQping); no login is made.
ConnectFailure classify_connect_failure(std::string const& conninfo);

// "host H, port P, user U, database D" for messages.
std::string describe_target(ConnectTarget const& target);

// libpq's message on one line: line breaks become "; ", white space at
// the ends is dropped.
std::string one_line(std::string const& text);

// Opens a connection to `target`.  A not_ready or unreachable server is
// tried again after `pause` (default one second), at most `attempts` times
// in all, each retry announced by an Info line that names the attempt and
// libpq's reason.  A refused or bad_request failure ends at once.  After the
// last failure logs at `failure_level` "Can't connect to the database: "
// <target description>: <libpq's message> and returns nullptr.
std::shared_ptr<pqxx::connection> connect_with_retries(
    ConnectTarget const& target, int attempts, KvLogLvl::Level failure_level,
    std::function<void()> const& pause = nullptr);

}  // namespace kv_postgresql_common
