/*
 * Turns a libpqxx SQL error that denies the module's role a right into one line naming the
 * server's refusal and pointing to the grants a backup role needs. report_refused_right logs that
 * line; any other error gives an empty text and no log.
 */
#include "postgresql/toolkit/refused_right.h"

#include <pqxx/except>

#include "logging/kv_log.h"

namespace kv_postgresql_common {

namespace {

std::string const kInsufficientPrivilege = "42501";

// The first line of the server's message, without libpq's "ERROR:  ".
std::string server_message(std::string text) {
    text = text.substr(0, text.find('\n'));
    std::string const prefix = "ERROR:";
    // rfind at position 0 is a prefix test, and the erase also drops the spaces after the prefix:
    // "ERROR:  permission denied for function f" becomes "permission denied for function f".
    if (text.rfind(prefix, 0) == 0) text.erase(0, text.find_first_not_of(' ', prefix.size()));
    return text;
}

}  // namespace

std::string refused_right_text(std::exception const& error) {
    auto const* sql = dynamic_cast<pqxx::sql_error const*>(&error);
    if (sql == nullptr) return "";
    // libpqxx 6 throws its insufficient_privilege without the SQLSTATE;
    // later versions carry it.
    if (dynamic_cast<pqxx::insufficient_privilege const*>(sql) == nullptr && sql->sqlstate() != kInsufficientPrivilege)
        return "";
    return "The server refused the module's role a right: " + server_message(sql->what()) +
           "; the grants a backup role needs are in docs/preparing_the_server.md (\"A backup role without "
           "superuser rights\")";
}

void report_refused_right(std::exception const& error) {
    std::string const text = refused_right_text(error);
    if (!text.empty()) KvLogWrapper(KvLogLvl::Error) << text << std::endl;
}

}  // namespace kv_postgresql_common
