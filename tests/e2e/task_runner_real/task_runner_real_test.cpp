// What scripts/demo.sh shows, at a small scale and under test: the task
// runner drives the real module and kvfd (server mode, the local media
// store) through a full and an incremental backup of a pgbench-filled
// PostgreSQL 15 with writes in between; the server is stopped and its data
// directory deleted; a restore with deployment through the runner gives
// back a server with the data of the last backup.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/e2e/module_backup/backup_harness.h"
#include "tests/e2e/module_restore/restored_server.h"
#include "tests/support/pg_cluster.h"

namespace {

using kv_test::BackupHarness;
using kv_test::PgCluster;
using kv_test::RunResult;
using kv_test::sh;
using kv_test::StartedByModule;

namespace fs = std::filesystem;

std::string const kRunner = "/opt/kelvara/bin/kv_task_runner";
std::string const kCatalog = "/opt/kelvara/var/task_runner_catalog";
std::string const kResource = "PostgreSQL 15";

RunResult runner(std::string const& args) {
    return kv_test::run_shell(kRunner + " " + args + " --catalog " + sh(kCatalog));
}

std::string fingerprint(PgCluster const& pg) {
    return BackupHarness::data_fingerprint(pg, pg.socket_dir(), pg.port()) + "\nsums " +
           BackupHarness::balance_sums(pg, pg.socket_dir(), pg.port());
}

// pgbench transactions, a fixed number of them.
void write_with_pgbench(PgCluster const& pg) {
    std::string out;
    int const code =
        pg.run_as_owner({pg.options().client_bin_dir + "/pgbench", "-h", pg.socket_dir(), "-p",
                         std::to_string(pg.port()), "-n", "-c", "2", "-t", "100", "postgres"},
                        out);
    ASSERT_EQ(code, 0) << out;
}

}  // namespace

TEST(TaskRunnerRealModule, FullAndIncrementalBackupRestoredIntoTheDeletedDataDirectory) {
    PgCluster::Options o;
    // The backup start waits for a spread checkpoint: keep it short.
    o.settings = {{"checkpoint_timeout", "30s"}, {"checkpoint_completion_target", "0.1"}};
    PgCluster pg(o);
    pg.run_pgbench_init(1);
    // Installs the module and kvfd and configures the module for `pg`.
    BackupHarness installed(pg, "pg_log " + pg.root() + "/restored.log\nwal_wait_timeout 120\n");
    fs::copy_file(KV_TASK_RUNNER_BINARY, kRunner, fs::copy_options::overwrite_existing);

    pg.psql("CHECKPOINT");
    RunResult const full = runner("backup --resource " + sh(kResource) + " --full --media demo");
    ASSERT_EQ(full.code, 0) << full.out << full.err;
    write_with_pgbench(pg);
    pg.psql("CHECKPOINT");
    RunResult const inc =
        runner("backup --resource " + sh(kResource) + " --incr --subtype archive_wal --media demo");
    ASSERT_EQ(inc.code, 0) << inc.out << inc.err;
    EXPECT_THAT(inc.out, ::testing::Not(::testing::HasSubstr("SET BACKUP TYPE TO FULL")));
    std::string const at_last_backup = fingerprint(pg);

    pg.stop();
    fs::remove_all(pg.data_dir());

    RunResult const restored =
        runner("restore --resource " + sh(kResource) + " --data-directory " + sh(pg.data_dir()));
    ASSERT_EQ(restored.code, 0) << restored.out << restored.err;
    StartedByModule started{pg};
    ASSERT_TRUE(kv_test::wait_for_end_of_recovery(pg, pg.root() + "/restored.log"));
    EXPECT_EQ(fingerprint(pg), at_last_backup);

    // Point in time, on the restored server: a new chain with a DROP TABLE
    // between its two incrementals; the user lists the backups, picks a
    // time before the drop and restores to it.
    pg.psql("CREATE TABLE kept AS SELECT generate_series(1, 50) AS id");
    ASSERT_EQ(runner("backup --resource " + sh(kResource) + " --full --media demo").code, 0);
    pg.psql("INSERT INTO kept SELECT generate_series(51, 80)");
    ASSERT_EQ(runner("backup --resource " + sh(kResource) + " --incr --subtype archive_wal --media demo").code, 0);
    // The catalog's end times are whole seconds after a backup's finish.
    pg.psql("SELECT pg_sleep(1.1)");
    pg.psql("INSERT INTO kept SELECT generate_series(81, 100)");
    std::string const before_drop = pg.psql("SELECT clock_timestamp() AT TIME ZONE 'UTC'") + "+00";
    pg.psql("SELECT pg_sleep(0.05)");
    pg.psql("DROP TABLE kept");
    ASSERT_EQ(runner("backup --resource " + sh(kResource) + " --incr --subtype archive_wal --media demo").code, 0);

    RunResult const listed = runner("list --resource " + sh(kResource));
    ASSERT_EQ(listed.code, 0) << listed.err;
    EXPECT_THAT(listed.out, ::testing::HasSubstr("STOP LSN"));
    EXPECT_THAT(listed.out, ::testing::ContainsRegex("Z +[-0-9]+ [0-9:]+\\+00 +[0-9A-F]+/[0-9A-F]+ "));

    RunResult const too_early =
        runner("restore --resource " + sh(kResource) + " --target-time '2000-01-01 00:00:00+00'");
    EXPECT_EQ(too_early.code, 70) << too_early.out;
    EXPECT_THAT(too_early.out, ::testing::HasSubstr("before the end of the first full backup"));

    RunResult const pitr =
        runner("restore --resource " + sh(kResource) + " --target-time " + sh(before_drop));
    ASSERT_EQ(pitr.code, 0) << pitr.out << pitr.err;
    EXPECT_THAT(pitr.out, ::testing::HasSubstr("(its WAL only) (last)"));
    EXPECT_EQ(pg.psql("SELECT count(*) || ':' || max(id) FROM kept"), "100:100");
}
