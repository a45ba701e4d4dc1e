// Which database errors are a refused right, and the line that says so.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <pqxx/except>

#include "postgresql/toolkit/refused_right.h"

namespace {

using kv_postgresql_common::refused_right_text;

// The reference appended to every refused-right text.
std::string const kGrants =
    "; the grants a backup role needs are in docs/preparing_the_server.md (\"A backup role without superuser "
    "rights\")";

TEST(RefusedRight, InsufficientPrivilegeNamesTheServersRefusalAndTheGrants) {
    // libpqxx 6 throws insufficient_privilege without the SQLSTATE.
    pqxx::insufficient_privilege const thrown("ERROR:  permission denied for function pg_backup_start\n",
                                              "SELECT pg_backup_start('x', false)");
    // This error is recognized by its exception type alone. The server's "ERROR:  " prefix and
    // trailing newline are stripped from the message.
    EXPECT_EQ(refused_right_text(thrown),
              "The server refused the module's role a right: permission denied for function pg_backup_start" +
                  kGrants);
    pqxx::sql_error const with_state(
        "ERROR:  must be superuser or have privileges of pg_read_all_settings to examine \"config_file\"\n",
        "SHOW config_file", "42501");
    // A plain sql_error counts as a refused right when its SQLSTATE is 42501.
    EXPECT_EQ(refused_right_text(with_state),
              "The server refused the module's role a right: must be superuser or have privileges of "
              "pg_read_all_settings to examine \"config_file\"" +
                  kGrants);
}

TEST(RefusedRight, OtherErrorsAreNoRefusedRight) {
    // Another SQLSTATE, no SQLSTATE, or an error from outside libpqxx gives an empty text, even
    // when the message reads "permission denied".
    EXPECT_EQ(refused_right_text(pqxx::sql_error("ERROR:  unrecognized configuration parameter \"x\"\n", "SHOW x",
                                                 "42704")),
              "");
    EXPECT_EQ(refused_right_text(pqxx::sql_error("ERROR:  syntax error\n", "SELEC")), "");
    EXPECT_EQ(refused_right_text(std::runtime_error("permission denied")), "");
}

}  // namespace
