// The WAL chain of a real non-exclusive backup on PostgreSQL 15: start,
// write WAL, stop, read the label and map out of the stop result, find the
// stop WAL file, wait for it in the archive and check the chain.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <pqxx/pqxx>

#include "postgresql/toolkit/backup_label.h"
#include "postgresql/toolkit/backup_statements.h"
#include "postgresql/toolkit/wal_archive.h"
#include "postgresql/toolkit/wal_name.h"
#include "postgresql/toolkit/wal_position.h"
#include "postgresql/toolkit/wal_wait.h"
#include "tests/support/pg_cluster.h"
#include "tests/unit/postgresql_wal/wal_test_support.h"

namespace {

namespace fs = std::filesystem;
namespace kv = kv_postgresql_common;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using kv_test::PgCluster;

kv_include_postgresql::pg_version const PG15{15, 0};

std::string file_name_of(std::string const& path) { return fs::path(path).filename().string(); }

std::string read_file(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes enough to need a new WAL segment and switches to it, `count` times.
void switch_wal(PgCluster const& pg, int count) {
    for (int i = 0; i < count; ++i)
        pg.psql("INSERT INTO t SELECT g, md5(g::text) FROM generate_series(1, 1000) g; "
                "SELECT pg_switch_wal()");
}

class WalChain : public kv_wal_test::ScratchDir {};

TEST_F(WalChain, BackupFromStartToStopHasACompleteChain) {
    PgCluster pg;
    // A tablespace whose path needs quoting in the stop result's record form.
    std::string const ts_dir = pg.make_dir("ts, \"one\"");
    auto const conn = std::make_shared<pqxx::connection>(pg.connection_string());
    {
        pqxx::nontransaction work(*conn);
        work.exec("CREATE TABLESPACE ts LOCATION " + work.quote(ts_dir));
        work.exec("CREATE TABLE t (i int, s text) TABLESPACE ts");
    }
    std::string const ts_oid = pg.psql("SELECT oid FROM pg_tablespace WHERE spcname = 'ts'");

    // Start on a session of its own: a non-exclusive backup lives with it.
    std::string const label = "wal chain, it's \"quoted\"";
    pqxx::connection backup_session(pg.connection_string());
    std::string start_lsn;
    {
        pqxx::nontransaction work(backup_session);
        std::string query = kv::pg_start_backup(PG15.major);
        query.replace(query.find("%1%"), 3, work.quote(label));
        start_lsn = work.exec(query)[0][0].c_str();
    }
    switch_wal(pg, 4);
    std::string stop_result;
    {
        pqxx::nontransaction work(backup_session);
        stop_result = work.exec(kv::pg_stop_backup(PG15.major))[0][0].c_str();
    }

    // The stop result: position, label, tablespace map.
    std::string stop_lsn, label_content, map_content;
    ASSERT_TRUE(kv::get_content_from_stop_backup_result(stop_result, stop_lsn, label_content, map_content));
    EXPECT_GT(kv::string_lsn_to_uint64_t(stop_lsn), kv::string_lsn_to_uint64_t(start_lsn));
    EXPECT_THAT(label_content, StartsWith("START WAL LOCATION: " + start_lsn + " (file "));
    EXPECT_THAT(label_content, HasSubstr("\nLABEL: " + label + "\n"));
    EXPECT_EQ(map_content, ts_oid + " " + ts_dir + "\n");

    // The label as the engine writes it, and the start WAL read back from it.
    std::string const label_file = dir_ + "/backup_label";
    ASSERT_TRUE(kv::create_file_with_content(label_file, label_content));
    EXPECT_EQ(read_file(label_file), label_content);
    std::string start, value;
    ASSERT_EQ(kv::get_start_wal_file(label_file, start), 0);
    ASSERT_EQ(kv::get_start_lsn(label_file, value), 0);
    EXPECT_EQ(value, start_lsn);
    ASSERT_TRUE(kv::get_wal_file_name_by_lsn(conn, PG15, start_lsn, value));
    EXPECT_EQ(value, start);

    // The stop WAL from the primary over a connection of its own.
    std::string stop;
    ASSERT_TRUE(kv::get_stop_wal_file_from_server(stop, stop_lsn, PG15, "127.0.0.1",
                                                  std::to_string(pg.port()), pg.connection_string()));
    ASSERT_TRUE(kv::get_wal_file_name_by_lsn(conn, PG15, stop_lsn, value));
    EXPECT_EQ(stop, value);
    EXPECT_GE(kv::wal_name_from_string(stop).seg, kv::wal_name_from_string(start).seg + 4);

    ASSERT_EQ(kv::wait_until_file_archiving_finished(pg.archive_dir(), stop, pg.data_dir(), 60, 1), 0);

    // PostgreSQL's own backup history file in the archive agrees.
    std::string history;
    ASSERT_EQ(kv::get_latest_backup_file(pg.archive_dir(), history), 0);
    EXPECT_THAT(file_name_of(history), StartsWith(start + "."));
    ASSERT_EQ(kv::get_start_wal_file(history, value), 0);
    EXPECT_EQ(value, start);
    ASSERT_EQ(kv::get_stop_wal_file(history, value), 0);
    EXPECT_EQ(value, stop);
    EXPECT_THAT(read_file(history), HasSubstr("LABEL: " + label + "\n"));

    // The chain: every segment from start to stop, each once, and the
    // backup history file right after the start segment.
    std::vector<std::string> sequence;
    ASSERT_EQ(kv::get_wal_files_sequence(pg.archive_dir(), start, stop, sequence, false, false), 0);
    std::vector<std::string> segments;
    for (auto const& path : sequence)
        if (file_name_of(path).size() == 24) segments.push_back(file_name_of(path));
    kv::wal_name expected = kv::wal_name_from_string(start);
    ASSERT_GE(segments.size(), 5u);
    for (auto const& name : segments) {
        EXPECT_EQ(name, expected.to_string());
        ++expected;
    }
    EXPECT_EQ(segments.back(), stop);
    ASSERT_GE(sequence.size(), 2u);
    EXPECT_EQ(sequence[1], history);

    // Older WAL is what may be removed after this backup: nothing from the
    // start segment on.
    auto const older = kv::get_wal_files_before_current(pg.archive_dir(), sequence.front());
    for (auto const& path : older) EXPECT_LE(file_name_of(path).substr(0, 24), start) << path;
    EXPECT_NE(std::find(older.begin(), older.end(), sequence.front()), older.end());

    // A segment deleted from the archive breaks the chain.
    std::string const deleted = segments[2];
    ASSERT_TRUE(fs::remove(pg.archive_dir() + "/" + deleted));
    kv_wal_test::LogCapture log;
    std::vector<std::string> broken;
    EXPECT_EQ(kv::get_wal_files_sequence(pg.archive_dir(), start, stop, broken, false, false), 6);
    EXPECT_EQ(log.count("Warning: ", " skipped wal file " + deleted), 1u) << log.text();
    EXPECT_EQ(log.count("Warning: ", " skipped wal file "), 1u);
    EXPECT_EQ(log.count("Error: ", ": The WAL file chain is not correct!"), 1u);
}

TEST(WalChainServer, StopWalFileOnlyFromAReachablePrimary) {
    PgCluster pg;
    auto standby = pg.make_standby();
    std::string const lsn = pg.psql("SELECT pg_current_wal_lsn()");
    struct Case {
        char const* what;
        PgCluster* server;
        bool stop_first;
        std::string error;
    };
    for (auto const& c : {Case{"standby", standby.get(), false, "DB server(127.0.0.1) is not primary."},
                          Case{"server down", standby.get(), true, "Connection to primary node failed: "}}) {
        SCOPED_TRACE(c.what);
        if (c.stop_first) c.server->stop();
        kv_wal_test::LogCapture log;
        std::string name = "kept";
        EXPECT_FALSE(kv::get_stop_wal_file_from_server(name, lsn, PG15, "127.0.0.1",
                                                       std::to_string(c.server->port()),
                                                       c.server->connection_string()));
        EXPECT_EQ(name, "kept");
        EXPECT_EQ(log.count("Error: " + c.error, ""), 1u) << log.text();
        EXPECT_EQ(log.count("Info: Using 127.0.0.1 to get stop wal file.", ""), 1u);
    }
    // The primary answers, also for a position given as text to quote.
    std::string name;
    ASSERT_TRUE(kv::get_stop_wal_file_from_server(name, lsn, PG15, "127.0.0.1", std::to_string(pg.port()),
                                                  pg.connection_string()));
    EXPECT_EQ(name, pg.psql("SELECT pg_walfile_name('" + lsn + "')"));
    kv_wal_test::LogCapture log;
    EXPECT_FALSE(kv::get_stop_wal_file_from_server(name, "0/1'); SELECT ('x", PG15, "127.0.0.1",
                                                   std::to_string(pg.port()), pg.connection_string()));
    EXPECT_EQ(log.count("Error: Postgresql node connection failure: ", "invalid input syntax for type pg_lsn"),
              1u)
        << log.text();
}

}  // namespace
