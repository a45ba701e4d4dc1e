// Signals and resource locks with the installed module, the project's kvfd
// and a real PostgreSQL 15: a backup can be paused, resumed and stopped, a
// lost database connection stops it, and one run at a time works on a
// resource.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <csignal>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/module_backup/backup_harness.h"
#include "tests/e2e/module_backup/module_run.h"
#include "tests/support/pg_cluster.h"

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = boost::filesystem;

namespace {

using kv_test::eventually;
using kv_test::gone;
using kv_test::ModuleRun;
using kv_test::process_state;

class ModuleSignals : public ::testing::Test {
protected:
    void SetUp() override {
        pg_ = std::make_unique<kv_test::PgCluster>();
        pg_->run_pgbench_init(10);
        // The module starts its backup with a spread checkpoint: leave it
        // nothing to spread.
        pg_->psql("CHECKPOINT");
        harness_ = std::make_unique<kv_test::BackupHarness>(*pg_);
    }
    std::vector<std::string> full_backup(std::string const& name, std::string const& resource = "postgresql") {
        // Best compression on one thread keeps the archiver busy for a while.
        return {"-1", "-b", resource, "-d", harness_->work(), "-n", name, "-z", "4", "--autonomous"};
    }
    std::string log() { return kv_test::read_text("/opt/kelvara/log/kv_module_postgresql.log"); }
    // Whether the server reports a backup in progress.
    bool server_backup_running() {
        return pg_->psql("SELECT count(*) FROM pg_stat_progress_basebackup") != "0" ||
               pg_->psql("SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'BackupWaitWalArchive'") != "0";
    }

    std::unique_ptr<kv_test::PgCluster> pg_;
    std::unique_ptr<kv_test::BackupHarness> harness_;
};

TEST_F(ModuleSignals, PauseStopsTheArchiverAndResumeCompletesARestorableBackup) {
    std::string const before = kv_test::BackupHarness::data_fingerprint(*pg_, pg_->socket_dir(), pg_->port());
    ModuleRun run(full_backup("paused"));
    pid_t const kvfd = run.kvfd_pid();
    ASSERT_GT(kvfd, 0) << run.out();

    kill(run.pid(), SIGTSTP);
    EXPECT_TRUE(eventually([&] { return process_state(kvfd) == 'T'; })) << "kvfd is not stopped";
    EXPECT_NE(process_state(run.pid()), 'T');
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(process_state(kvfd), 'T') << "kvfd went on while paused";
    EXPECT_THAT(run.out(), Not(HasSubstr("MAIN ARCHIVE FILENAME:")));

    kill(run.pid(), SIGCONT);
    EXPECT_EQ(run.wait(), 0) << run.out();
    EXPECT_THAT(run.out(), HasSubstr("MAIN ARCHIVE FILENAME:"));
    EXPECT_THAT(log(), HasSubstr(" put on pause"));
    EXPECT_THAT(log(), HasSubstr(" continue working"));
    EXPECT_THAT(harness_->recover_and_fingerprint({"paused"}, "paused"), ::testing::StartsWith(before + "\n"));
}

TEST_F(ModuleSignals, TerminationDuringArchivingCleansUpAndEndsWith17) {
    // SIGSEGV ends the run through the same shutdown as SIGTERM.
    for (int sig : {SIGTERM, SIGSEGV}) {
        std::string const name = "stopped" + std::to_string(sig);
        ModuleRun run(full_backup(name));
        pid_t const kvfd = run.kvfd_pid();
        ASSERT_GT(kvfd, 0) << run.out();
        kill(run.pid(), SIGTSTP);  // hold the archiving where it is
        ASSERT_TRUE(eventually([&] { return process_state(kvfd) == 'T'; }));

        kill(run.pid(), sig);
        EXPECT_EQ(run.wait(), 17) << sig;
        EXPECT_TRUE(eventually([&] { return gone(kvfd); })) << "kvfd survived " << sig;
        EXPECT_THAT(run.out(), Not(HasSubstr("MAIN ARCHIVE FILENAME:")));
        EXPECT_THAT(run.out(), Not(HasSubstr("MODULE SETTING:")));
        EXPECT_FALSE(fs::exists(harness_->snapshot(name))) << sig;
        EXPECT_FALSE(fs::exists(harness_->archive(name))) << sig;
        EXPECT_THAT(log(), HasSubstr("Module was terminated. PID: " + std::to_string(run.pid()))) << sig;
        // The server's backup ended with the module's connection: a new one runs.
        EXPECT_TRUE(eventually([&] { return !server_backup_running(); })) << sig;
    }
    kv_test::RunResult again = harness_->backup({"-1"}, "again");
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_TRUE(fs::is_empty("/opt/kelvara/var/kelvara-modules")) << "a lock file is left";
}

// Pids a test script recorded, one a line, killed (when still there) by the
// destructor: the processes a broken build may leave behind.
struct RecordedPids {
    std::string file;
    std::vector<pid_t> read() const {
        std::vector<pid_t> pids;
        std::ifstream in(file);
        for (pid_t pid; in >> pid;) pids.push_back(pid);
        return pids;
    }
    bool all_gone() const {
        for (pid_t pid : read())
            if (!gone(pid)) return false;
        return true;
    }
    ~RecordedPids() {
        for (pid_t pid : read())
            if (!gone(pid)) kill(pid, SIGKILL);
    }
};

// SIGTERM while a restore copies the restored data directory into place
// (the restore directory on another file system, with a cp slowed down by a
// wrapper found first on PATH): the copy in progress is stopped whole,
// nothing is copied after the signal, the earlier data directory stays set
// aside and the restore directory stays (a new run finishes the
// deployment), the server is not started, and the run ends with 17.
TEST_F(ModuleSignals, TerminationDuringADeploymentCopyStopsIt) {
    kv_test::RunResult const full = harness_->backup({"-1"}, "deployed");
    ASSERT_EQ(full.code, 0) << full.err;

    // Every cp records its pid and that of its sleep, then waits until its
    // sleep is killed before it copies anything.
    std::string const bin = "/opt/kelvara/var/slowbin";
    fs::create_directories(bin);
    RecordedPids pids{bin + "/pids"};
    kv_test::write_text(bin + "/cp", "#!/bin/sh\necho $$ >> " + pids.file + "\nsleep 1000 &\necho $! >> " +
                                         pids.file + "\nwait $!\nexec /bin/cp \"$@\"\n");
    fs::permissions(bin + "/cp", fs::perms(0755));

    std::string const work = "/opt/kelvara/var/restore";
    fs::create_directories(work);
    ASSERT_EQ(::mount("kv-restore", work.c_str(), "tmpfs", 0, "mode=0700"), 0);
    std::string const params = "data_directory:" + full.setting("data_directory") +
                               ",pg_version:" + full.setting("pg_version") +
                               ",config_file:" + full.setting("config_file") + ",last:true";
    ModuleRun run({"-r", harness_->archive("deployed"), "-M", harness_->snapshot("deployed"), "-d", work,
                   "--autonomous", "-e", params},
                  bin);
    ASSERT_TRUE(eventually([&] { return !pids.read().empty(); }, 300)) << run.out();
    ASSERT_TRUE(fs::is_directory(work + "/deployed.rest"));

    kill(run.pid(), SIGTERM);
    EXPECT_EQ(run.wait(), 17) << run.out();
    EXPECT_TRUE(eventually([&] { return pids.all_gone(); })) << "a cp outlived the run";
    EXPECT_FALSE(fs::exists(pg_->data_dir())) << "a file was copied into the data directory";
    EXPECT_TRUE(fs::exists(pg_->data_dir() + ".kv-set-aside/PG_VERSION")) << "the earlier data directory is gone";
    EXPECT_TRUE(fs::exists(work + "/deployed.rest" + pg_->data_dir() + "/PG_VERSION"))
        << "the restore directory is gone";
    EXPECT_THAT(log(), Not(HasSubstr("PostgreSQL started")));
    EXPECT_THAT(log(), Not(HasSubstr("Try to start PostgreSQL")));
    EXPECT_THAT(log(), HasSubstr("Module was terminated. PID: " + std::to_string(run.pid())));
    ::umount2(work.c_str(), MNT_DETACH);
}

// SIGTSTP while an archive-WAL incremental waits for its last WAL file: the
// run is held at its next step until SIGCONT, also when the WAL file arrives
// meanwhile; then the backup completes and restores the data.
TEST_F(ModuleSignals, PauseDuringTheWalWaitHoldsTheRunUntilResumed) {
    ASSERT_EQ(harness_->backup({"-1"}, "base").code, 0);
    std::string const config = "/opt/kelvara/etc/kv_module_postgresql.conf";
    kv_test::write_text(config, kv_test::read_text(config) + "wal_wait_timeout 600\n");
    // Archiving fails while the block file exists.
    std::string const block = pg_->root() + "/block-archiving";
    kv_test::write_text(block, "");
    pg_->set("archive_command", "test ! -f " + block + " && test ! -f " + pg_->archive_dir() + "/%f && cp %p " +
                                    pg_->archive_dir() + "/%f");
    pg_->reload();
    // Changes since the full backup: the incremental has WAL to wait for.
    pg_->psql("UPDATE pgbench_accounts SET abalance = abalance + 7 WHERE aid < 500");
    std::string const before = kv_test::BackupHarness::data_fingerprint(*pg_, pg_->socket_dir(), pg_->port());

    // The full backup above waited for its own last segment too: only this
    // run's part of the log counts.
    size_t const from = log().size();
    ModuleRun run({"-2", "-s", harness_->snapshot("base"), "-b", "postgresql", "-d", harness_->work(), "-n", "inc",
                   "--autonomous"});
    std::string const waiting = "\" is not yet available. Keep waiting...";
    ASSERT_TRUE(eventually([&] { return log().find(waiting, from) != std::string::npos; }, 120)) << run.out();
    std::string const text = log();
    size_t const at = text.find(waiting, from);
    std::string const awaited = text.substr(text.rfind('"', at - 1) + 1, at - text.rfind('"', at - 1) - 1);

    kill(run.pid(), SIGTSTP);
    EXPECT_TRUE(eventually([&] { return log().find(" waits for the end of the pause", from) != std::string::npos; }))
        << "the run was not held";
    // The awaited WAL file arrives while the run is paused.
    fs::remove(block);
    pg_->psql("CREATE TABLE IF NOT EXISTS nudge (i int)");
    pg_->psql("INSERT INTO nudge VALUES (1)");
    pg_->psql("SELECT pg_switch_wal()");
    ASSERT_TRUE(eventually([&] { return fs::exists(pg_->archive_dir() + "/" + awaited); }, 120)) << awaited;
    EXPECT_FALSE(gone(run.pid()));
    EXPECT_THAT(run.out(), Not(HasSubstr("KVFD PID: ")));
    std::string const all = log();
    size_t const held_at = all.find(" waits for the end of the pause", from);
    EXPECT_THAT(held_at == std::string::npos ? waiting : all.substr(held_at), Not(HasSubstr(waiting)));

    kill(run.pid(), SIGCONT);
    EXPECT_EQ(run.wait(), 0) << run.out();
    EXPECT_THAT(run.out(), HasSubstr("MAIN ARCHIVE FILENAME:"));
    EXPECT_THAT(harness_->recover_and_fingerprint({"base", "inc"}, "base"), ::testing::StartsWith(before + "\n"));
}

// SIGTERM while the server makes the spread checkpoint that starts the
// backup: the run ends with 17 and its server session stops waiting for
// the checkpoint at once (its statement is cancelled) instead of going on
// for minutes on behalf of a run that has ended.
TEST_F(ModuleSignals, TerminationDuringTheCheckpointWaitCancelsTheServerSession) {
    pg_->set("checkpoint_timeout", "600s");
    pg_->set("checkpoint_completion_target", "0.9");
    pg_->reload();
    pg_->psql("UPDATE pgbench_accounts SET abalance = abalance + 1 WHERE aid % 10 = 0");
    auto const starting = [&] {
        return pg_->psql("SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'SELECT pg_backup_start%'");
    };
    ModuleRun run(full_backup("spread"));
    ASSERT_TRUE(eventually([&] { return starting() == "1"; }, 60)) << run.out();
    kill(run.pid(), SIGTERM);
    EXPECT_EQ(run.wait(), 17) << run.out();
    EXPECT_TRUE(eventually([&] { return starting() == "0"; }, 20)) << "the server still starts the backup";
    EXPECT_THAT(log(), HasSubstr("Cancelled the statement of the module's server session (pid "));
}

TEST_F(ModuleSignals, LostDatabaseConnectionStopsTheBackup) {
    ModuleRun run(full_backup("lost"));
    pid_t const kvfd = run.kvfd_pid();
    ASSERT_GT(kvfd, 0) << run.out();
    kill(run.pid(), SIGTSTP);
    ASSERT_TRUE(eventually([&] { return process_state(kvfd) == 'T'; }));
    pg_->psql(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
        "WHERE backend_type = 'client backend' AND pid <> pg_backend_pid()");
    EXPECT_EQ(run.wait(), 17) << run.out();
    EXPECT_TRUE(eventually([&] { return gone(kvfd); }));
    EXPECT_THAT(log(), HasSubstr("Connection with database was lost. Terminating backup process."));
}

TEST_F(ModuleSignals, OneRunAtATimePerResource) {
    std::string const resource = "pg \"main\"";
    ModuleRun first(full_backup("first", resource));
    pid_t const kvfd = first.kvfd_pid();
    ASSERT_GT(kvfd, 0) << first.out();
    kill(first.pid(), SIGTSTP);  // keep the first run holding its lock
    ASSERT_TRUE(eventually([&] { return process_state(kvfd) == 'T'; }));

    kv_test::RunResult second =
        kv_test::run_shell(kv_test::kModuleBinary + " -1 -b " + kv_test::sh(resource) + " -d " + kv_test::sh(harness_->work()) +
                           " -n second --autonomous");
    EXPECT_EQ(second.code, 2);
    EXPECT_THAT(second.err, HasSubstr("resource \"pg \\\"main\\\"\" is busy by another process!"));

    kill(first.pid(), SIGCONT);
    EXPECT_EQ(first.wait(), 0) << first.out();
    EXPECT_TRUE(fs::is_empty("/opt/kelvara/var/kelvara-modules")) << "the lock file is left behind";
}

}  // namespace
