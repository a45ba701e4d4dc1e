// PTRACK incremental backups through the installed module and kvfd against
// a real PostgreSQL 15 server with the stand-in ptrack extension
// (tests/ptrack): a full backup and two PTRACK incrementals, taken while
// pgbench writes and with a table in a tablespace outside the data
// directory, restored with deployment into the deleted data directory give
// back the data of the last backup; the incrementals hold only the changed
// relations, the always-carried files and the WAL; a broken WAL chain and a
// reset of the extension fall back to a full backup; a failed query of the
// extension fails the backup; servers without a usable extension are
// refused.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/module_backup/backup_harness.h"
#include "tests/e2e/module_restore/restored_server.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/ptrack_stand_in.h"

namespace {

using kv_test::BackupHarness;
using kv_test::PgCluster;
using kv_test::RunResult;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace fs = std::filesystem;

std::string const kFull = "SET BACKUP TYPE TO FULL";

PgCluster::Options pg_options() {
    kv_test::install_ptrack_stand_in();
    PgCluster::Options o;
    // Short checkpoints: the backup start waits for a spread one.
    o.settings = {{"checkpoint_timeout", "30s"}, {"checkpoint_completion_target", "0.1"},
                  {"ptrack.map_size", "64MB"}};
    return o;
}

std::vector<std::string> ptrack_after(BackupHarness const& h, std::string const& reference) {
    return {"-2", "-s", h.snapshot(reference), "-e", "incremental_subtype:ptrack"};
}

std::string history_of(BackupHarness const& h, std::string const& name) {
    return kv_test::read_text(h.unpack_snapshot(name) + "/pg_backup_file.backup");
}

void expect_success(RunResult const& r, std::string const& name) {
    ASSERT_EQ(r.code, 0) << name << "\n" << r.out << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("Error"))) << name;
}

void expect_ptrack(BackupHarness const& h, RunResult const& r, std::string const& name) {
    expect_success(r, name);
    EXPECT_THAT(r.plain, Not(Contains(kFull))) << name;
    std::string const history = history_of(h, name);
    // PostgreSQL's own backup history lines, then the module's two.
    EXPECT_THAT(history, StartsWith("START WAL LOCATION: ")) << name;
    EXPECT_THAT(history, HasSubstr("\nSTOP WAL LOCATION: ")) << name;
    EXPECT_THAT(history, HasSubstr("\nLABEL: ")) << name;
    EXPECT_THAT(history, EndsWith("\nINC MODE: ptrack\nENGINE TYPE: postgresql\n")) << name;
}

void expect_full(BackupHarness const& h, PgCluster const& pg, RunResult const& r, std::string const& name) {
    ASSERT_EQ(r.code, 0) << name << "\n" << r.out << r.err;
    EXPECT_THAT(r.plain, Contains(kFull)) << name;
    // The reason is a Warning: the run itself succeeds.
    EXPECT_THAT(r.err, Not(HasSubstr("Error"))) << name;
    EXPECT_THAT(history_of(h, name), HasSubstr("INC MODE: full\n")) << name;
    EXPECT_THAT(h.list_archive(name), Contains(pg.data_dir().substr(1) + "/global/pg_control")) << name;
}

// Path of a relation's main file relative to the data directory.
std::string relation_path(PgCluster const& pg, std::string const& table) {
    return pg.psql("SELECT pg_relation_filepath('" + table + "')");
}

// A relation's main file as the archive names it: under the data directory,
// or for a tablespace under the tablespace's real location.
std::string archived_name(PgCluster const& pg, std::string const& table) {
    std::string const path = relation_path(pg, table);
    if (path.rfind("pg_tblspc/", 0) != 0) return pg.data_dir().substr(1) + "/" + path;
    std::string const oid = path.substr(10, path.find('/', 10) - 10);
    std::string const location = pg.psql("SELECT pg_tablespace_location(" + oid + ")");
    return fs::canonical(location).string().substr(1) + path.substr(path.find('/', 10));
}

std::string fingerprint(PgCluster const& pg) {
    return BackupHarness::data_fingerprint(pg, pg.socket_dir(), pg.port()) + "\nsums " +
           BackupHarness::balance_sums(pg, pg.socket_dir(), pg.port()) + "\nts_rows " +
           pg.psql("SELECT count(*), md5(string_agg(t::text, ',' ORDER BY i)) FROM ts_rows") + "\nlate " +
           pg.psql("SELECT count(*), sum(i) FROM created_late");
}

// Full, then two PTRACK incrementals (the first under pgbench load), with
// changes in the data directory and in a tablespace outside it; the source
// is destroyed and the chain restored with deployment.
TEST(ModulePtrack, ChainHoldsOnlyChangedRelationsAndRestoresTheSource) {
    PgCluster pg(pg_options());
    pg.run_pgbench_init(2);
    std::string const tablespace = pg.make_dir("tablespace");
    pg.psql("CREATE TABLESPACE outside LOCATION '" + tablespace + "'");
    pg.psql("CREATE TABLE ts_rows (i int primary key, t text) TABLESPACE outside");
    pg.psql("INSERT INTO ts_rows SELECT g, md5(g::text) FROM generate_series(1, 5000) g");
    pg.psql("CREATE TABLE untouched AS SELECT g FROM generate_series(1, 5000) g");
    pg.psql("CREATE TABLE created_late (i int)");
    pg.psql("CREATE EXTENSION ptrack");
    kv_test::Module const m(pg);
    BackupHarness const& h = m.harness();

    std::vector<kv_test::Backup> chain;
    chain.push_back(kv_test::take_backup(pg, m, "full", {"-1"}));
    pg.psql("INSERT INTO ts_rows SELECT g, 'inc1' FROM generate_series(5001, 5100) g");
    {
        kv_test::PgbenchLoad load(pg);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        chain.push_back(kv_test::take_backup(pg, m, "inc1", ptrack_after(h, "full")));
    }
    expect_ptrack(h, chain.back().result, "inc1");

    pg.psql("UPDATE pgbench_branches SET bbalance = bbalance + 11");
    pg.psql("UPDATE pgbench_tellers SET tbalance = tbalance + 11 WHERE tid = 1");
    pg.psql("INSERT INTO pgbench_history VALUES (1, 1, 1, 22, now())");
    pg.psql("DELETE FROM ts_rows WHERE i % 10 = 0");
    pg.psql("INSERT INTO created_late SELECT g FROM generate_series(1, 300) g");
    chain.push_back(kv_test::take_backup(pg, m, "inc2", ptrack_after(h, "inc1")));
    expect_ptrack(h, chain.back().result, "inc2");
    ASSERT_FALSE(HasFailure());

    // The second incremental: changed relations whole (all their forks),
    // the always-carried files, WAL; nothing untouched.
    std::vector<std::string> const names = h.list_archive("inc2");
    std::string const data = pg.data_dir().substr(1);
    for (std::string const table : {"pgbench_branches", "pgbench_tellers", "pgbench_history", "ts_rows", "created_late"})
        EXPECT_THAT(names, Contains(archived_name(pg, table))) << table;
    EXPECT_THAT(archived_name(pg, "ts_rows"), StartsWith(fs::canonical(tablespace).string().substr(1) + "/PG_15_"));
    for (char const* fork : {"_fsm", "_vm"}) EXPECT_THAT(names, Contains(archived_name(pg, "pgbench_branches") + fork));
    EXPECT_THAT(names, Not(Contains(archived_name(pg, "untouched"))));
    for (char const* always : {"/pg_xact", "/pg_multixact", "/pg_twophase", "/postgresql.auto.conf", "/postgresql.conf",
                               "/pg_hba.conf", "/pg_ident.conf", "/PG_VERSION", "/global/pg_filenode.map"})
        EXPECT_THAT(names, Contains(data + always)) << always;
    std::string const untouched = relation_path(pg, "untouched");
    EXPECT_THAT(names, Contains(data + "/" + untouched.substr(0, untouched.rfind('/')) + "/PG_VERSION"));
    for (char const* never : {"/global/pg_control", "/pg_wal", "/backup_label"})
        EXPECT_THAT(names, Not(Contains(data + never))) << never;
    EXPECT_FALSE(kv_test::wal_in(names, pg.archive_dir()).empty());
    for (std::string const& n : names)
        EXPECT_TRUE(n.rfind(data + "/", 0) == 0 || n.rfind(pg.archive_dir().substr(1) + "/", 0) == 0 ||
                    n.rfind(fs::canonical(tablespace).string().substr(1) + "/", 0) == 0)
            << n;

    std::string const at_last_backup = fingerprint(pg);
    pg.psql("UPDATE pgbench_accounts SET abalance = abalance + 1000 WHERE aid <= 100");
    pg.psql("INSERT INTO ts_rows VALUES (-1, 'after the last backup')");
    ASSERT_NE(fingerprint(pg), at_last_backup);

    // Disaster: the data directory and the tablespace are gone.
    pg.stop();
    fs::remove_all(pg.data_dir());
    fs::remove_all(tablespace);
    kv_test::restore_chain(m, chain, true);
    ASSERT_FALSE(HasFailure());
    kv_test::StartedByModule started{pg};
    ASSERT_TRUE(kv_test::wait_for_end_of_recovery(pg, pg.root() + "/restored.log"));
    EXPECT_EQ(fingerprint(pg), at_last_backup);
    std::string out;
    int const amcheck = pg.run_as_owner({pg.options().client_bin_dir + "/pg_amcheck", "-h", pg.socket_dir(), "-p",
                                         std::to_string(pg.port()), "-U", "postgres", "--all", "--heapallindexed",
                                         "--install-missing"},
                                        out);
    EXPECT_EQ(amcheck, 0) << out;
    EXPECT_EQ(out, "");
}

// A WAL segment missing between the previous stop and the new start, and a
// reset of the extension after the previous start, each turn the PTRACK
// request into a full backup; the chain then goes on with PTRACK.
TEST(ModulePtrack, BrokenWalChainAndResetTrackingFallBackToFull) {
    PgCluster pg(pg_options());
    pg.run_pgbench_init(1);
    pg.psql("CREATE EXTENSION ptrack");
    pg.psql("CREATE TABLE created_late (i int)");
    pg.psql("CREATE TABLE ts_rows (i int primary key, t text)");
    BackupHarness h(pg);
    expect_success(h.backup({"-1"}, "base"), "base");

    for (int i = 0; i < 3; ++i) {
        pg.psql("UPDATE pgbench_accounts SET abalance = abalance + 1 WHERE aid < 50");
        pg.psql("SELECT pg_switch_wal()");
    }
    std::vector<std::string> const wal = kv_test::archived_segments(pg, 3);
    ASSERT_GE(wal.size(), 3u);
    fs::remove(pg.archive_dir() + "/" + wal[wal.size() / 2]);
    expect_full(h, pg, h.backup(ptrack_after(h, "base"), "broken-chain"), "broken-chain");

    pg.psql("SELECT ptrack_stand_in_reset()");
    pg.psql("UPDATE pgbench_accounts SET abalance = abalance + 1 WHERE aid < 50");
    RunResult const reset = h.backup(ptrack_after(h, "broken-chain"), "reset");
    expect_full(h, pg, reset, "reset");
    EXPECT_THAT(reset.out, HasSubstr("is greater than Start LSN of previous backup"));

    pg.psql("UPDATE pgbench_accounts SET abalance = abalance + 2 WHERE aid > 90000");
    pg.psql("INSERT INTO created_late VALUES (1)");
    RunResult const next = h.backup(ptrack_after(h, "reset"), "next");
    expect_ptrack(h, next, "next");
    EXPECT_EQ(h.recover_and_fingerprint({"reset", "next"}, "next"),
              BackupHarness::data_fingerprint(pg, pg.socket_dir(), pg.port()) + "\nsums " +
                  BackupHarness::balance_sums(pg, pg.socket_dir(), pg.port()));
}

// A query of the extension that fails (here: the function is not there
// under its name) fails the backup with an Error naming the function; it
// never yields an incremental that lacks the changed relations.
TEST(ModulePtrack, FailedExtensionQueryFailsTheBackup) {
    PgCluster pg(pg_options());
    pg.psql("CREATE EXTENSION ptrack");
    pg.psql("CREATE TABLE changed (i int)");
    BackupHarness h(pg);
    expect_success(h.backup({"-1"}, "base"), "base");
    pg.psql("INSERT INTO changed SELECT generate_series(1, 1000)");

    for (std::string const function : {"ptrack_init_lsn", "ptrack_get_pagemapset"}) {
        SCOPED_TRACE(function);
        std::string const signature = function == "ptrack_init_lsn" ? "()" : "(pg_lsn)";
        pg.psql("ALTER FUNCTION " + function + signature + " RENAME TO hidden_" + function);
        RunResult const r = h.backup(ptrack_after(h, "base"), "failed_" + function);
        pg.psql("ALTER FUNCTION hidden_" + function + signature + " RENAME TO " + function);
        EXPECT_EQ(r.code, 6) << r.out << r.err;
        EXPECT_THAT(r.err, HasSubstr("The query of the ptrack extension's " + function + "() failed"));
        EXPECT_THAT(r.plain, Not(Contains(kFull)));
    }
    expect_ptrack(h, h.backup(ptrack_after(h, "base"), "after"), "after");
}

// Servers the strategy refuses: the backup fails before anything starts on
// the server, with the reason and "PTRACK mode is not supported on this
// client!".
TEST(ModulePtrack, ServerWithoutUsableExtensionIsRefused) {
    PgCluster pg(pg_options());
    BackupHarness h(pg);
    expect_success(h.backup({"-1"}, "base"), "base");

    struct Case {
        char const* setup;  // SQL run before the backup, or nullptr
        char const* map_size;
        char const* reason;
    } const cases[] = {
        {nullptr, "64MB", "No ptrack extention installed"},
        {"CREATE EXTENSION ptrack VERSION '2.0'", "64MB", "Unsupported PTRACK minor version"},
        {"DROP EXTENSION ptrack; CREATE EXTENSION ptrack VERSION '1.7'", "64MB", "Unsupported PTRACK major version"},
        {"DROP EXTENSION ptrack; CREATE EXTENSION ptrack VERSION '3.0'", "64MB", "Unsupported PTRACK major version"},
        {"DROP EXTENSION ptrack; CREATE EXTENSION ptrack", "0", "PTRACK is disabled. Set ptrack.map_size to real value"},
    };
    int n = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.reason);
        if (c.setup != nullptr) pg.psql(c.setup);
        pg.set("ptrack.map_size", c.map_size);
        pg.reload();
        std::string const name = "refused" + std::to_string(++n);
        RunResult const r = h.backup(ptrack_after(h, "base"), name);
        EXPECT_EQ(r.code, 6) << r.out << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.reason));
        EXPECT_THAT(r.err, HasSubstr("PTRACK mode is not supported on this client!"));
        EXPECT_THAT(r.plain, Not(Contains(kFull)));
    }
}

}  // namespace
