// The server's refusal of a right that the module's role lacks.
//
// A role without superuser rights needs the grants that
// docs/preparing_the_server.md lists; a missing one makes the server answer
// "permission denied for function pg_backup_start", "must be superuser or
// have privileges of pg_read_all_settings to examine ..." and the like
// (SQLSTATE 42501).  The engines' statement runner and the toolkit's query
// guards call report_refused_right, so that such a refusal says what to do
// about it.
#pragma once

#include <exception>
#include <string>

namespace kv_postgresql_common {

// The line explaining a refused right when `error` is libpqxx's
// insufficient_privilege or an sql_error with SQLSTATE 42501, else empty:
// "The server refused the module's role a right: <server's message>; the
// grants a backup role needs are in docs/preparing_the_server.md (\"A backup
// role without superuser rights\")".
std::string refused_right_text(std::exception const& error);

// Logs refused_right_text(error) as an Error when it is not empty.
void report_refused_right(std::exception const& error);

}  // namespace kv_postgresql_common
