// Every routine that needs the server reports an empty connection handle
// as a failure instead of dereferencing it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "postgresql/toolkit/server_queries.h"
#include "toolkit_test_support.h"

namespace {

using ::testing::MatchesRegex;
using Connection = std::shared_ptr<pqxx::connection>;

// One routine under test: the pattern its log line must start with, and a call that runs it on the
// given handle.
struct NoConnectionCase {
    char const* routine;  // regular expression for the start of the log line
    std::function<bool(Connection const&)> call;
};

TEST(ServerQueriesWithoutConnection, FailAndLogTheRoutine) {
    std::string value = "unchanged";
    kv_include_postgresql::pg_version version;
    version.major = 7;
    std::set<std::string> tablespaces{"/kept"};
    // The first four cases share show's pattern, because the data directory, config file and
    // version queries all log their failure under show's signature.
    NoConnectionCase const cases[] = {
        {"bool kv_include_postgresql::show\\(.*\\)",
         [&](Connection const& c) { return kv_include_postgresql::show("SELECT 1", c, value); }},
        {"bool kv_include_postgresql::show\\(.*\\)",
         [&](Connection const& c) { return kv_include_postgresql::show_data_directory(c, value); }},
        {"bool kv_include_postgresql::show\\(.*\\)",
         [&](Connection const& c) { return kv_include_postgresql::show_config_file(c, value); }},
        {"bool kv_include_postgresql::show\\(.*\\)",
         [&](Connection const& c) { return kv_include_postgresql::get_pg_version(c, version, true); }},
        {"bool kv_postgresql_common::check_archive_mode\\(.*\\)",
         [&](Connection const& c) { return kv_postgresql_common::check_archive_mode(c); }},
        {"bool kv_postgresql_common::show_restore_command\\(.*\\)",
         [&](Connection const& c) { return kv_postgresql_common::show_restore_command(c, value); }},
        {"bool kv_postgresql_common::get_tablespaces\\(.*\\)",
         [&](Connection const& c) { return kv_postgresql_common::get_tablespaces(c, tablespaces); }},
        {"bool kv_postgresql_common::db_is_ready_for_backup\\(.*\\)",
         [&](Connection const& c) { return kv_postgresql_common::db_is_ready_for_backup(c); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.routine);
        kv_toolkit_test::LogCapture log;
        testing::internal::CaptureStdout();
        // An empty shared_ptr stands for the missing connection, and each routine must return
        // false for it.
        EXPECT_FALSE(c.call(Connection()));
        // Nothing may reach standard output; the single failure line goes to the log only.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        auto const lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_THAT(lines[0], MatchesRegex(std::string("Error: ") + c.routine +
                                           ": no database connection\n"));
    }
    // The output arguments captured by the lambdas keep their starting values, so none of the
    // routines wrote to them without a connection.
    EXPECT_EQ(value, "unchanged");
    EXPECT_EQ(version.major, 7);
    EXPECT_EQ(tablespaces, std::set<std::string>{"/kept"});
}

TEST(ServerQueriesWithoutConnection, CheckTablespacesCannotDetermineTheServerSet) {
    kv_toolkit_test::LogCapture log;
    // check_tablespaces goes through get_tablespaces, so the log shows get_tablespaces' error
    // first, then check_tablespaces' own line.
    EXPECT_FALSE(kv_postgresql_common::check_tablespaces(Connection(), "/nonexistent"));
    auto const lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], MatchesRegex("Error: bool kv_postgresql_common::get_tablespaces\\(.*\\): "
                                       "no database connection\n"));
    EXPECT_EQ(lines[1], "Error: Unable to determine PostgreSQL tablespaces\n");
}

}  // namespace
