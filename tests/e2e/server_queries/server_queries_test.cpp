// The server queries against a real PostgreSQL 15 server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <pqxx/pqxx>

#include "postgresql/toolkit/server_queries.h"
#include "tests/support/pg_cluster.h"
#include "tests/unit/postgresql_toolkit/toolkit_test_support.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using Connection = std::shared_ptr<pqxx::connection>;
using kv_test::PgCluster;
using kv_toolkit_test::LogCapture;

// Opens a new shared connection to the cluster on each call, as the routines under test take a
// shared pointer.
Connection connect(PgCluster const& pg) { return std::make_shared<pqxx::connection>(pg.connection_string()); }

TEST(ServerQueries, ReportVersionDirectoriesAndSettings) {
    PgCluster pg;
    Connection const c = connect(pg);
    LogCapture log;

    kv_include_postgresql::pg_version version;
    // With true, get_pg_version prints "PostgreSQL version: " and the server_version text on
    // stdout; with false it prints nothing. The minor number is the text after the first dot, so
    // "15.4" gives 4.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(kv_include_postgresql::get_pg_version(c, version, true));
    std::string const raw = pg.psql("SHOW server_version");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "PostgreSQL version: " + raw + "\n");
    EXPECT_EQ(version.major, 15);
    EXPECT_EQ(version.minor, std::stoi(raw.substr(raw.find('.') + 1)));

    testing::internal::CaptureStdout();
    ASSERT_TRUE(kv_include_postgresql::get_pg_version(c, version, false));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    std::string value;
    ASSERT_TRUE(kv_include_postgresql::show_data_directory(c, value));
    EXPECT_EQ(value, pg.data_dir());
    ASSERT_TRUE(kv_include_postgresql::show_config_file(c, value));
    EXPECT_EQ(value, pg.data_dir() + "/postgresql.conf");
    // restore_command starts empty; after set and reload, the same connection reads the new value.
    ASSERT_TRUE(kv_postgresql_common::show_restore_command(c, value));
    EXPECT_EQ(value, "");
    pg.set("restore_command", "cp /somewhere/%f %p");
    pg.reload();
    ASSERT_TRUE(kv_postgresql_common::show_restore_command(c, value));
    EXPECT_EQ(value, "cp /somewhere/%f %p");

    // show: no row, NULL, second column ignored.
    value = "unchanged";
    // No row gives false and leaves value as it was, and NULL gives "". With several rows and
    // columns, only the first column of the first row is taken, and none of these logs anything.
    EXPECT_FALSE(kv_include_postgresql::show("SELECT 1 WHERE false", c, value));
    EXPECT_EQ(value, "unchanged");
    ASSERT_TRUE(kv_include_postgresql::show("SELECT NULL::text", c, value));
    EXPECT_EQ(value, "");
    ASSERT_TRUE(kv_include_postgresql::show("SELECT 'a', 'b' UNION ALL SELECT 'c', 'd'", c, value));
    EXPECT_EQ(value, "a");
    EXPECT_THAT(log.lines(), IsEmpty());

    // An SQL error is reported, and leaves no aborted transaction behind.
    EXPECT_FALSE(kv_include_postgresql::show("SHOW no_such_setting", c, value));
    // The error gives exactly one log line with the function's signature and the server's message.
    // The next call on the same connection succeeds, which it could not inside an aborted
    // transaction.
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], MatchesRegex("Error: bool kv_include_postgresql::show\\(.*\\) Database error: "
                                       ".*unrecognized configuration parameter.*"));
    ASSERT_TRUE(kv_include_postgresql::show("SELECT 42", c, value));
    EXPECT_EQ(value, "42");

    // A server that went away: every routine fails and changes nothing.
    pg.stop();
    // Once the server is stopped, each of the six calls below fails. version.major stays at the 0
    // set here, value keeps its text, and the log holds six lines in all.
    log.clear();
    version = {};
    value = "unchanged";
    std::set<std::string> tablespaces;
    EXPECT_FALSE(kv_include_postgresql::get_pg_version(c, version, true));
    EXPECT_FALSE(kv_include_postgresql::show_data_directory(c, value));
    EXPECT_FALSE(kv_postgresql_common::check_archive_mode(c));
    EXPECT_FALSE(kv_postgresql_common::show_restore_command(c, value));
    EXPECT_FALSE(kv_postgresql_common::get_tablespaces(c, tablespaces));
    EXPECT_FALSE(kv_postgresql_common::db_is_ready_for_backup(c));
    EXPECT_EQ(version.major, 0);
    EXPECT_EQ(value, "unchanged");
    EXPECT_EQ(log.lines().size(), 6u);
}

// One check_archive_mode case: a label for the trace, settings laid over the fixture's baseline,
// and the expected result.
struct ArchiveCase {
    char const* what;
    std::vector<std::pair<std::string, std::string>> settings;
    bool expected;
    char const* message;  // the only Error message, after the signature; "" for none
};

TEST(ServerQueries, CheckArchiveMode) {
    PgCluster pg;
    // wal_level minimal needs max_wal_senders 0 and archive_mode off for the server to start, and
    // only the wal_level message is expected, so that check must come first. With archive_library
    // set, an empty archive_command is accepted.
    ArchiveCase const cases[] = {
        {"archiving with cp", {}, true, ""},
        {"wal_level minimal fails before archive_mode is looked at",
         {{"wal_level", "minimal"}, {"archive_mode", "off"}, {"max_wal_senders", "0"}},
         false,
         "wal_level must be set to replica or logical"},
        {"archive_mode off", {{"archive_mode", "off"}}, false,
         "archive_mode must be set to \"on\" or \"always\""},
        {"empty archive_command", {{"archive_command", ""}}, false,
         "archive_command is empty: the server archives no WAL; set it to copy each segment into "
         "archive_catalog"},
        {"empty archive_command with an archive library",
         {{"archive_command", ""}, {"archive_library", "basic_archive"}}, true, ""},
        {"logical and always", {{"wal_level", "logical"}, {"archive_mode", "always"}}, true, ""},
    };
    // Each case starts from the same baseline, so nothing from an earlier case carries over. The
    // restart is needed because wal_level and archive_mode are read only at server start.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Back to the fixture's archiving set-up, then the case's changes.
        pg.set("wal_level", "replica");
        pg.set("archive_mode", "on");
        pg.set("max_wal_senders", "10");
        // The baseline command copies a segment into archive_dir unless a file of that name is
        // already there.
        pg.set("archive_command", "test ! -f " + pg.archive_dir() + "/%f && cp %p " + pg.archive_dir() + "/%f");
        pg.set("archive_library", "");
        for (auto const& [name, value] : c.settings) pg.set(name, value);
        pg.restart();

        // A new connection is made after every restart, since the restart ends the earlier
        // session.
        Connection const conn = connect(pg);
        LogCapture log;
        EXPECT_EQ(kv_postgresql_common::check_archive_mode(conn), c.expected);
        auto const lines = log.lines();
        // An empty message means no log line at all. Otherwise there must be exactly one line with
        // the function's signature, the message and a trailing newline.
        if (*c.message == '\0') {
            EXPECT_THAT(lines, IsEmpty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_THAT(lines[0], MatchesRegex("Error: bool kv_postgresql_common::check_archive_mode\\(.*\\): " +
                                               std::string(c.message) + "\n"));
        }
    }
}

// Only the primary is ready for a backup; the standby gives false, and neither call logs anything.
TEST(ServerQueries, DbIsReadyForBackupOnPrimaryOnly) {
    PgCluster primary;
    auto const standby = primary.make_standby();
    ASSERT_EQ(standby->psql("SELECT pg_is_in_recovery()"), "t");
    LogCapture log;
    EXPECT_TRUE(kv_postgresql_common::db_is_ready_for_backup(connect(primary)));
    EXPECT_FALSE(kv_postgresql_common::db_is_ready_for_backup(connect(*standby)));
    EXPECT_THAT(log.lines(), IsEmpty());
}

// The tablespace map of a backup as the server itself writes it.
std::string server_tablespace_map(PgCluster const& pg) {
    // Runs a backup start and stop in one psql script and returns the spcmapfile column of
    // pg_backup_stop, the tablespace map as the server writes it, with a newline appended.
    return pg.psql(
               "SELECT pg_backup_start('map', true) \\gset\n"
               "SELECT spcmapfile FROM pg_backup_stop(false);\n") +
           "\n";
}

class Tablespaces : public ::testing::Test {
protected:
    // Requires KV_TEST_ROOT, which ctest provides, and makes a fresh reference directory with
    // mkdtemp for each test. TearDown removes that directory and ignores errors.
    void SetUp() override {
        ASSERT_NE(std::getenv("KV_TEST_ROOT"), nullptr) << "run through ctest";
        std::string pattern = "/opt/kelvara/var/tasks/ref-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        ref_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(ref_, ec);
    }
    void write(std::string const& name, std::string const& text) {
        std::ofstream(ref_ + "/" + name, std::ios::binary) << text;
    }
    void remove(std::string const& name) { fs::remove(ref_ + "/" + name); }
    // check_tablespaces with its log text.
    bool check(Connection const& c, std::string& log_text) {
        LogCapture log;
        bool const ok = kv_postgresql_common::check_tablespaces(c, ref_);
        log_text = log.text();
        return ok;
    }

    std::string ref_;
};

TEST_F(Tablespaces, ComparedWithTheReferenceMap) {
    PgCluster pg;
    Connection const c = connect(pg);
    std::string log;

    // No tablespaces: an empty map matches, a missing one does not.
    std::set<std::string> set{"/kept"};
    // get_tablespaces adds to the set without clearing it and, with no user tablespaces, adds
    // nothing, so "/kept" is all that remains. The set is therefore cleared before the next call.
    ASSERT_TRUE(kv_postgresql_common::get_tablespaces(c, set));
    EXPECT_EQ(set, std::set<std::string>{"/kept"});
    write("tablespace_map", "");
    // An empty map matches a cluster with no tablespaces. With no map file, the check fails with a
    // warning naming the path and the error text.
    EXPECT_TRUE(check(c, log));
    EXPECT_EQ(log, "");
    remove("tablespace_map");
    EXPECT_FALSE(check(c, log));
    EXPECT_EQ(log, "Warning: Can't open tablespace_map file from reference snapshot: " + ref_ +
                       "/tablespace_map; error: No such file or directory\n"
                       "It seems new tablespaces added. FULL backup will be performed.\n");

    // One tablespace outside the data directory.
    std::string const ts_a = pg.make_dir("ts_a");
    pg.psql("CREATE TABLESPACE ts_a LOCATION '" + ts_a + "'");
    set.clear();
    ASSERT_TRUE(kv_postgresql_common::get_tablespaces(c, set));
    EXPECT_EQ(set, std::set<std::string>{ts_a});
    std::string const map_a = server_tablespace_map(pg);
    ASSERT_THAT(map_a, HasSubstr(ts_a));
    write("tablespace_map", map_a);
    EXPECT_TRUE(check(c, log));
    EXPECT_EQ(log, "");

    // tablespace_map.ref takes precedence over tablespace_map.
    write("tablespace_map.ref", "99999 /srv/elsewhere\n");
    // A .ref file is read whenever present: a bad .ref fails next to a good tablespace_map, and a
    // good .ref passes next to a bad one.
    EXPECT_FALSE(check(c, log));
    EXPECT_EQ(log, "Warning: Can't find tablespace with path: /srv/elsewhere; FULL backup will be performed.\n");
    write("tablespace_map.ref", map_a);
    write("tablespace_map", "99999 /srv/elsewhere\n");
    EXPECT_TRUE(check(c, log));
    remove("tablespace_map.ref");

    // A tablespace added since the reference.
    write("tablespace_map", map_a);
    std::string const ts_b = pg.make_dir("ts_b");
    pg.psql("CREATE TABLESPACE ts_b LOCATION '" + ts_b + "'");
    // A second tablespace that the map does not list makes the counts differ, which gives the
    // general change warning.
    EXPECT_FALSE(check(c, log));
    EXPECT_EQ(log, "Warning: Changes in tablespaces detected. FULL backup will be performed.\n");
    std::string const map_ab = server_tablespace_map(pg);
    write("tablespace_map", map_ab);
    EXPECT_TRUE(check(c, log));

    // Same count, one moved: reported with its old path.
    pg.psql("DROP TABLESPACE ts_b");
    std::string const ts_c = pg.make_dir("ts_c");
    pg.psql("CREATE TABLESPACE ts_c LOCATION '" + ts_c + "'");
    // With ts_b dropped and ts_c added, the count is the same, so the mismatch is found by path,
    // and the warning names ts_b, the tablespace listed in the map.
    EXPECT_FALSE(check(c, log));
    EXPECT_EQ(log, "Warning: Can't find tablespace with path: " + ts_b + "; FULL backup will be performed.\n");
}

}  // namespace
