// The toolkit's ptrack queries against a real PostgreSQL 15 server with the
// stand-in extension of tests/ptrack, and the stand-in's answers: every
// relation file written since a position is reported (a superset is
// allowed), an untouched one is not.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include <pqxx/pqxx>

#include "postgresql/toolkit/ptrack.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/ptrack_stand_in.h"
#include "tests/unit/postgresql_toolkit/toolkit_test_support.h"

namespace {

namespace ptrack = kv_postgresql_common::ptrack;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Key;
using Connection = std::shared_ptr<pqxx::connection>;
using kv_test::PgCluster;
using kv_toolkit_test::LogCapture;

// Calls kv_test::install_ptrack_stand_in() first, and because options() is evaluated as the
// PgCluster constructor's argument, that happens before the cluster is built. WAL archiving is
// off, and ptrack.map_size gets a nonzero value, which the first test later sets to 0 and then
// removes to watch ptrack::enabled change.
PgCluster::Options options() {
    kv_test::install_ptrack_stand_in();
    PgCluster::Options o;
    o.archive = false;
    o.settings = {{"ptrack.map_size", "64MB"}};
    return o;
}

// Turns an LSN in the server's "high/low" hex text into one 64-bit number. The part before the
// slash is shifted into the upper 32 bits and ORed with the part after it, so "1/2A" gives
// 4294967296 + 42 = 4294967338. The text must contain a slash.
uint64_t kv_test_lsn(std::string const& text) {
    auto const slash = text.find('/');
    return std::stoull(text.substr(0, slash), nullptr, 16) << 32 | std::stoull(text.substr(slash + 1), nullptr, 16);
}

Connection connect(PgCluster const& pg) { return std::make_shared<pqxx::connection>(pg.connection_string()); }

// Every field starts at a value a successful call would not give, so a test can see which outputs
// a failing call left alone, as with schema staying "unset".
struct Installed {
    bool ok = false;
    int major = -1;
    int minor = -1;
    std::string schema = "unset";
};

Installed installed(Connection const& c) {
    Installed i;
    i.ok = ptrack::is_ptrack_extension_installed(c, i.major, i.minor, i.schema);
    return i;
}

// Before CREATE EXTENSION the query fails, logs one error and leaves the schema as it was.
// Afterwards the default version reads as 2.4 in public, and each version named explicitly must
// read back as the same major.minor text.
TEST(PtrackStandIn, VersionsSchemaAndMapSizeAsTheModuleReadsThem) {
    PgCluster pg(options());
    Connection const c = connect(pg);
    LogCapture log;

    Installed none = installed(c);
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.schema, "unset");
    EXPECT_EQ(log.count("Error: ", "No ptrack extention installed"), 1u);

    pg.psql("CREATE EXTENSION ptrack");
    Installed const current = installed(c);
    EXPECT_TRUE(current.ok);
    EXPECT_EQ(current.major, 2);
    EXPECT_EQ(current.minor, 4);
    EXPECT_EQ(current.schema, "public");
    // Each round drops the extension and creates it at the named version, so "2.0" must come back
    // as major 2 and minor 0.
    for (char const* version : {"2.0", "1.7", "3.0"}) {
        pg.psql("DROP EXTENSION ptrack");
        pg.psql(std::string("CREATE EXTENSION ptrack VERSION '") + version + "'");
        Installed const other = installed(c);
        EXPECT_TRUE(other.ok);
        EXPECT_EQ(std::to_string(other.major) + "." + std::to_string(other.minor), version);
    }

    // A schema whose name needs quoting reaches the functions.
    pg.psql("DROP EXTENSION ptrack");
    pg.psql("CREATE SCHEMA \"Pt rack X\"");
    pg.psql("CREATE EXTENSION ptrack SCHEMA \"Pt rack X\"");
    Installed const quoted = installed(c);
    ASSERT_TRUE(quoted.ok);
    // The schema comes back already in double quotes and is handed unchanged to the two calls
    // below, so they must work with a quoted name.
    EXPECT_EQ(quoted.schema, "\"Pt rack X\"");
    std::string lsn;
    ASSERT_TRUE(ptrack::get_last_ptrack_lsn(c, quoted.schema, lsn)) << log.text();
    // The toolkit's last tracked LSN must equal ptrack_init_lsn() called directly in the quoted
    // schema.
    EXPECT_EQ(lsn, pg.psql("SELECT \"Pt rack X\".ptrack_init_lsn()"));
    ptrack::PageMapSet files;
    EXPECT_TRUE(ptrack::get_ptrack_pagemapset(c, quoted.schema, "0/0", files)) << log.text();
    EXPECT_THAT(files, Contains(Key("global/1262")));

    // ptrack.map_size: on, off, set and then taken out of postgresql.conf.
    EXPECT_TRUE(ptrack::enabled(c));
    // Each check after a reload uses a new connection; a map size of 0 reads as disabled and 1GB
    // as enabled again.
    pg.set("ptrack.map_size", "0");
    pg.reload();
    EXPECT_FALSE(ptrack::enabled(connect(pg)));
    pg.set("ptrack.map_size", "1GB");
    pg.reload();
    EXPECT_TRUE(ptrack::enabled(connect(pg)));
    std::string out;
    // The setting's line is deleted from postgresql.conf by sed through run_as_owner, whose exit
    // code must be 0. With the setting gone, enabled() returns false and logs an error naming the
    // function; the log is cleared first so only that error is looked at.
    ASSERT_EQ(pg.run_as_owner({"sed", "-i", "/^ptrack.map_size/d", pg.data_dir() + "/postgresql.conf"}, out), 0) << out;
    pg.reload();
    log.clear();
    EXPECT_FALSE(ptrack::enabled(connect(pg)));
    EXPECT_THAT(log.text(), HasSubstr("Error: bool kv_postgresql_common::ptrack::enabled("));
}

// What the stand-in reports since a position: written relations, a new
// relation, a relation in a tablespace, a database copied file by file
// (whose pages keep the template's LSNs), never an untouched relation.
TEST(PtrackStandIn, ReportsEveryRelationFileWrittenOrCreatedSinceAPosition) {
    PgCluster pg(options());
    std::string const location = pg.make_dir("ts");
    pg.psql("CREATE TABLESPACE ts LOCATION '" + location + "'");
    pg.psql("CREATE TABLE untouched AS SELECT g FROM generate_series(1, 1000) g");
    pg.psql("CREATE TABLE changed AS SELECT g, 'x'::text AS t FROM generate_series(1, 20000) g");
    pg.psql("CREATE TABLE in_ts TABLESPACE ts AS SELECT g FROM generate_series(1, 1000) g");
    pg.psql("CREATE EXTENSION ptrack");
    pg.psql("CHECKPOINT");
    // The position is taken after the three tables and the extension exist and after a checkpoint,
    // so the changes below all come after it.
    std::string const since = pg.psql("SELECT pg_current_wal_lsn()");
    pg.psql("UPDATE changed SET t = 'y' WHERE g = 15000");
    pg.psql("UPDATE in_ts SET g = -g WHERE g = 1");
    pg.psql("CREATE TABLE created AS SELECT 1 AS i");
    pg.psql("CREATE TABLE created_empty (i int)");
    pg.psql("CREATE DATABASE copied STRATEGY FILE_COPY");
    pg.psql("CHECKPOINT");

    Connection const c = connect(pg);
    LogCapture log;
    ptrack::PageMapSet files;
    ASSERT_TRUE(ptrack::get_ptrack_pagemapset(c, "public", since, files)) << log.text();
    auto path_of = [&](std::string const& table, std::string const& db = "postgres") {
        return pg.psql("SELECT pg_relation_filepath('" + table + "')", db);
    };
    std::string const changed = path_of("changed");
    ASSERT_THAT(files, Contains(Key(changed)));
    std::string const& map = files[changed];
    std::string const pages = pg.psql("SELECT pg_relation_size('changed') / 8192");
    // The map holds one character per 8192-byte page, so its length must equal pg_relation_size
    // divided by 8192.
    EXPECT_EQ(std::to_string(map.size()), pages);
    // The single-row UPDATE writes the old row's page and at most one other page for the new row
    // version, so one or two pages are marked '1' and every other character must be '0'.
    auto const written = std::count(map.begin(), map.end(), '1');
    EXPECT_GE(written, 1);
    EXPECT_LE(written, 2) << map;
    EXPECT_EQ(map.find_first_not_of("01"), std::string::npos);

    EXPECT_THAT(path_of("in_ts"), ::testing::StartsWith("pg_tblspc/"));
    EXPECT_THAT(files, Contains(Key(path_of("in_ts"))));
    EXPECT_THAT(files, Contains(Key(path_of("created"))));
    // As the real extension, never a file no block was written to.
    EXPECT_THAT(files, ::testing::Not(Contains(Key(path_of("created_empty")))));
    EXPECT_THAT(files, Contains(Key(path_of("pg_class", "copied"))));
    EXPECT_THAT(files, Contains(Key("global/1262")));
    EXPECT_THAT(files, ::testing::Not(Contains(Key(path_of("untouched")))));

    // A reset moves the start of tracking to the present.
    std::string before;
    // before is where tracking began, earlier than since because the extension was created before
    // it. After the reset, the last LSN equals the value the reset returned and lies past since.
    ASSERT_TRUE(ptrack::get_last_ptrack_lsn(c, "public", before));
    std::string const reset = pg.psql("SELECT ptrack_stand_in_reset()");
    std::string after;
    ASSERT_TRUE(ptrack::get_last_ptrack_lsn(c, "public", after));
    EXPECT_EQ(after, reset);
    EXPECT_GT(kv_test_lsn(after), kv_test_lsn(since));
    EXPECT_LT(kv_test_lsn(before), kv_test_lsn(since));
}

}  // namespace
