// Page incremental backups through the installed module, kvfd and the
// Debian pg_waldump against a real PostgreSQL 15 server: a full + page +
// page chain taken over every kind of change the WAL analysis must see,
// deployed into the deleted data directory, must give back the source's
// data (pg_dumpall), pass pg_amcheck and pg_visibility's checks; a page
// archive holds only what changed; each real cause of a fallback to a full
// backup.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/module_backup/backup_harness.h"
#include "tests/e2e/module_restore/restored_server.h"
#include "tests/support/pg_cluster.h"

namespace {

using kv_test::Backup;
using kv_test::Module;
using kv_test::PgCluster;
using kv_test::RunResult;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace fs = std::filesystem;

std::string const kFull = "SET BACKUP TYPE TO FULL";
std::string const kPage = "incremental_subtype:page";

PgCluster::Options pg_options() {
    PgCluster::Options o;
    // Short checkpoints: the backup start waits for a spread one.
    o.settings = {{"checkpoint_timeout", "30s"},
                  {"checkpoint_completion_target", "0.1"},
                  {"max_prepared_transactions", "5"}};
    return o;
}

std::string waldump_line(PgCluster const& pg, std::string const& program = "") {
    return "pg_waldump " + (program.empty() ? pg.options().bin_dir + "/pg_waldump" : program) + "\n";
}

std::string history_of(Module const& h, std::string const& name) {
    return kv_test::read_text(h.harness().unpack_snapshot(name) + "/pg_backup_file.backup");
}

std::string dumpall(PgCluster const& pg) {
    std::string out;
    EXPECT_EQ(kv_test::run_program(pg, {"pg_dumpall", "-h", pg.socket_dir(), "-p", std::to_string(pg.port()),
                                  "--restrict-key=kvpagetest"}, out), 0)
        << out.substr(0, 2000);
    return out;
}

// The data directory path of a relation, relative to the data directory.
std::string relation_path(PgCluster const& pg, std::string const& relation, std::string const& db = "postgres") {
    return pg.psql("SELECT pg_relation_filepath('" + relation + "')", db);
}

// Every kind of change the page analysis must follow, round `round`.
void change_everything(PgCluster const& pg, int round) {
    std::string const r = std::to_string(round);
    std::string out;
    ASSERT_EQ(kv_test::run_program(pg, {"pgbench", "-h", pg.socket_dir(), "-p", std::to_string(pg.port()), "-n", "-t", "300",
                               "postgres"},
                          out),
              0)
        << out;
    pg.psql("CREATE TABLE created_" + r + " AS SELECT g AS i, md5(g::text) AS t FROM generate_series(1, 3000) g");
    pg.psql("CREATE DATABASE copied_" + r + " STRATEGY FILE_COPY");
    pg.psql("CREATE DATABASE logged_" + r + " STRATEGY WAL_LOG");
    pg.psql("CREATE TABLE t AS SELECT g AS i FROM generate_series(1, 2000) g", "logged_" + r);
    pg.psql("INSERT INTO ts_rows SELECT g, 'round " + r + "' FROM generate_series(" + std::to_string(round * 10000) +
            ", " + std::to_string(round * 10000 + 500) + ") g");
    pg.psql("CREATE INDEX history_" + r + " ON pgbench_history (aid, mtime)");
    // VACUUM truncates the emptied tail and sets visibility-map bits.
    pg.psql("DELETE FROM shrinking WHERE i > " + std::to_string(40000 - round * 15000));
    pg.psql("VACUUM shrinking");
}

// A full + page + page chain deployed into the deleted data directory gives
// back the data of the last backup, with sound heaps, indexes and
// visibility maps.
TEST(ModulePage, ChainOfPageBackupsRestoresTheSource) {
    PgCluster pg(pg_options());
    pg.run_pgbench_init(2);
    std::string const tablespace = pg.make_dir("tablespace");
    pg.psql("CREATE TABLESPACE outside LOCATION '" + tablespace + "'");
    pg.psql("CREATE TABLE ts_rows (i int primary key, t text) TABLESPACE outside");
    pg.psql("INSERT INTO ts_rows SELECT g, md5(g::text) FROM generate_series(1, 5000) g");
    pg.psql("CREATE TABLE untouched AS SELECT g AS i, md5(g::text) AS t FROM generate_series(1, 5000) g");
    pg.psql("CREATE TABLE shrinking AS SELECT g AS i, md5(g::text) AS t FROM generate_series(1, 40000) g");
    // Databases created later get amcheck from their template.
    pg.psql("CREATE EXTENSION amcheck", "template1");
    pg.psql("CREATE EXTENSION amcheck");
    pg.psql("CREATE EXTENSION pg_visibility");
    Module h(pg, waldump_line(pg));

    std::vector<Backup> chain;
    chain.push_back(kv_test::take_backup(pg, h, "full", {"-1", "-e", kPage}));
    change_everything(pg, 1);
    pg.psql("ALTER SYSTEM SET work_mem = '7MB'");
    chain.push_back(kv_test::take_backup(pg, h, "page1", {"-2", "-s", h.snapshot("full"), "-e", kPage}));
    ASSERT_FALSE(HasFailure());
    EXPECT_THAT(history_of(h, "page1"), HasSubstr("INC MODE: page\nENGINE TYPE: postgresql\n"));
    EXPECT_EQ(chain[1].result.setting("start_wal_location").size(), 24u);

    // The page archive: changed relations, the small files every page
    // backup carries, the transaction status and the WAL; nothing else.
    std::string const data = pg.data_dir().substr(1);
    std::vector<std::string> const names = h.harness().list_archive("page1");
    EXPECT_THAT(names, Contains(data + "/" + relation_path(pg, "pgbench_accounts")));
    EXPECT_THAT(names, Contains(data + "/" + relation_path(pg, "shrinking")));
    EXPECT_THAT(names, Contains(data + "/" + relation_path(pg, "shrinking") + "_vm"));
    EXPECT_THAT(names, Contains(data + "/" + relation_path(pg, "created_1")));
    EXPECT_THAT(names, Contains(data + "/global/pg_filenode.map"));
    EXPECT_THAT(names, Contains(data + "/pg_xact"));
    EXPECT_THAT(names, Contains(data + "/pg_twophase"));
    EXPECT_THAT(names, Contains(data + "/postgresql.auto.conf"));
    EXPECT_THAT(names, Not(Contains(data + "/" + relation_path(pg, "untouched"))));
    EXPECT_THAT(names, Not(Contains(data + "/global/pg_control")));
    std::string const ts_dir = tablespace.substr(1) + "/";
    std::string const wal_dir = pg.archive_dir().substr(1) + "/";
    for (std::string const& n : names) {
        bool const allowed = n.rfind(data + "/base/", 0) == 0 || n.rfind(data + "/global/", 0) == 0 ||
                             n.rfind(data + "/pg_xact", 0) == 0 || n.rfind(data + "/pg_multixact", 0) == 0 ||
                             n.rfind(data + "/pg_twophase", 0) == 0 || n.rfind(data + "/pg_commit_ts", 0) == 0 ||
                             n == data + "/postgresql.auto.conf" || n == data + "/postgresql.conf" ||
                             n == data + "/pg_hba.conf" || n == data + "/pg_ident.conf" || n == data + "/PG_VERSION" || n.rfind(ts_dir, 0) == 0 || n.rfind(wal_dir, 0) == 0 ||
                             data.rfind(n, 0) == 0 || tablespace.substr(1).rfind(n, 0) == 0 ||
                             pg.archive_dir().substr(1).rfind(n, 0) == 0;
        EXPECT_TRUE(allowed) << n;
    }

    change_everything(pg, 2);
    pg.psql("DROP TABLE created_1");
    // A transaction prepared before the last backup's start: the checkpoint
    // of that start writes its state file, which recovery from there on
    // never rebuilds.
    pg.psql("CREATE TABLE prepared_rows (i int)");
    pg.psql("BEGIN; INSERT INTO prepared_rows VALUES (1); PREPARE TRANSACTION 'kept_across_the_chain'");
    chain.push_back(kv_test::take_backup(pg, h, "page2", {"-2", "-s", h.snapshot("page1"), "-e", kPage}));
    ASSERT_FALSE(HasFailure());
    // The start segment of a page backup stays for the next analysis.
    EXPECT_TRUE(fs::exists(pg.archive_dir() + "/" + chain[2].result.setting("start_wal_location")));

    std::string const at_last_backup = dumpall(pg);
    pg.psql("UPDATE pgbench_accounts SET abalance = abalance + 1000 WHERE aid <= 100");
    ASSERT_NE(kv_test::text_difference(pg, at_last_backup, dumpall(pg)), "");

    pg.stop();
    fs::remove_all(pg.data_dir());
    fs::remove_all(tablespace);
    kv_test::restore_chain(h, chain, true);
    ASSERT_FALSE(HasFailure());
    kv_test::StartedByModule started{pg};
    ASSERT_TRUE(kv_test::wait_for_end_of_recovery(pg, pg.root() + "/restored.log"));

    EXPECT_EQ(kv_test::text_difference(pg, at_last_backup, dumpall(pg)), "");
    std::string out;
    EXPECT_EQ(kv_test::run_program(pg, {"pg_amcheck", "-h", pg.socket_dir(), "-p", std::to_string(pg.port()), "--all",
                               "--heapallindexed"},
                          out),
              0)
        << out;
    EXPECT_THAT(out, IsEmpty());
    for (char const* table : {"pgbench_accounts", "pgbench_history", "shrinking", "ts_rows", "untouched"})
        EXPECT_EQ(pg.psql(std::string("SELECT count(*) FROM pg_check_visible('") + table + "')"), "0") << table;
    EXPECT_EQ(pg.psql("SELECT count(*) FROM t", "logged_2"), "2000");
    EXPECT_EQ(pg.psql("SHOW work_mem"), "7MB");
    EXPECT_EQ(pg.psql("SELECT string_agg(gid, ',') FROM pg_prepared_xacts"), "kept_across_the_chain");
    pg.psql("COMMIT PREPARED 'kept_across_the_chain'");
    EXPECT_EQ(pg.psql("SELECT count(*) FROM prepared_rows"), "1");
}

// Each cause that turns a page request into a full backup, for real; and a
// missing pg_waldump setting, which fails the backup.
TEST(ModulePage, FallbacksToAFullBackup) {
    PgCluster pg(pg_options());
    pg.run_pgbench_init(1);
    std::string const location = pg.make_dir("ts1");
    pg.psql("CREATE TABLESPACE ts1 LOCATION '" + location + "'");
    pg.psql("CREATE TABLE in_ts1 TABLESPACE ts1 AS SELECT 1 AS i");
    auto const module = std::make_unique<Module>(pg, waldump_line(pg));
    Module const& h = *module;
    std::string const config = kv_test::read_text(kv_test::kConfig);
    ASSERT_EQ(kv_test::take_backup(pg, h, "base", {"-1", "-e", kPage}).result.code, 0);

    auto expect_full = [&](RunResult const& r, std::string const& name, std::string const& cause) {
        ASSERT_EQ(r.code, 0) << cause << "\n" << r.out << r.err;
        EXPECT_THAT(r.plain, Contains(kFull)) << cause;
        EXPECT_THAT(history_of(h, name), HasSubstr("INC MODE: full\n")) << cause;
        EXPECT_THAT(h.harness().list_archive(name),
                    Contains(pg.data_dir().substr(1) + "/global/pg_control"))
            << cause;
    };

    // No pg_waldump setting: the backup fails before it starts on the server.
    std::string const without = config.substr(0, config.find(waldump_line(pg))) +
                                config.substr(config.find(waldump_line(pg)) + waldump_line(pg).size());
    ASSERT_NE(without, config);
    kv_test::write_text(kv_test::kConfig, without);
    RunResult r = h.backup({"-2", "-s", h.snapshot("base"), "-e", kPage}, "unset");
    EXPECT_NE(r.code, 0);
    EXPECT_THAT(r.out + r.err, HasSubstr("pg_waldump parameter seems to be not configured"));
    EXPECT_THAT(r.plain, Not(Contains(kFull)));

    // A pg_waldump that answers --version but fails to decode.
    std::string const failing = pg.root() + "/failing_waldump";
    kv_test::write_text(failing, "#!/bin/sh\n[ \"$1\" = --version ] && exit 0\necho cannot decode >&2\nexit 1\n");
    ::chmod(failing.c_str(), 0755);
    kv_test::write_text(kv_test::kConfig, without + waldump_line(pg, failing));
    r = h.backup({"-2", "-s", h.snapshot("base"), "-e", kPage}, "failing");
    expect_full(r, "failing", "failing pg_waldump");
    EXPECT_THAT(r.out + r.err, HasSubstr("Some problems with getting changed pages. A forced switch to a full backup"));
    kv_test::write_text(kv_test::kConfig, config);

    // A tablespace dropped and made again at the same place: the WAL names
    // the old OID, which the server no longer knows.
    pg.psql("INSERT INTO in_ts1 SELECT g FROM generate_series(1, 100) g");
    pg.psql("DROP TABLE in_ts1");
    pg.psql("DROP TABLESPACE ts1");
    pg.psql("CREATE TABLESPACE ts1 LOCATION '" + location + "'");
    pg.psql("CREATE TABLE in_ts1 TABLESPACE ts1 AS SELECT 2 AS i");
    pg.psql("CHECKPOINT");
    r = h.backup({"-2", "-s", h.snapshot("failing"), "-e", kPage}, "recreated");
    expect_full(r, "recreated", "recreated tablespace");
    EXPECT_THAT(r.out + r.err, HasSubstr("can't find tablespace with oid: "));

    // A promoted standby: the previous start lies on another timeline.
    std::unique_ptr<PgCluster> standby = pg.make_standby();
    std::string out;
    ASSERT_EQ(kv_test::run_program(*standby, {"pg_ctl", "promote", "-w", "-D", standby->data_dir()}, out), 0) << out;
    ASSERT_EQ(standby->psql("SELECT pg_is_in_recovery()"), "f");
    standby->psql("UPDATE pgbench_accounts SET abalance = abalance + 9 WHERE aid % 31 = 0");
    {
        Module hs(*standby, waldump_line(*standby));
        standby->psql("CHECKPOINT");
        r = hs.backup({"-2", "-s", hs.snapshot("recreated"), "-e", kPage}, "promoted");
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_THAT(r.plain, Contains(kFull));
        EXPECT_THAT(history_of(hs, "promoted"), HasSubstr("INC MODE: full\n"));
        EXPECT_EQ(r.setting("start_wal_location").substr(0, 8), "00000002");
    }
    standby.reset();
}

}  // namespace
