// The wake-up of the server's stop of a backup, against a real PostgreSQL 15
// server that archives its WAL.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <pqxx/pqxx>

#include "postgresql/toolkit/backup_stop_wake.h"
#include "tests/support/pg_cluster.h"

namespace {

using kv_postgresql_common::BackupStopWake;
using kv_test::PgCluster;
using Clock = std::chrono::steady_clock;

// Seconds taken by a stop of a backup started on the same connection,
// with or without the wake-up.
double timed_stop(PgCluster const& pg, bool woken) {
    pqxx::connection c(pg.connection_string());
    pqxx::nontransaction tx(c);
    tx.exec("SELECT pg_backup_start('wake', false)");
    auto const start = Clock::now();
    {
        std::unique_ptr<BackupStopWake> wake;
        if (woken) wake = std::make_unique<BackupStopWake>(c.backendpid(), pg.data_dir());
        tx.exec("SELECT pg_backup_stop(true)");
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(BackupStopWake, TheStopReturnsOnceArchivedAndOnlyTheServerIsSignalled) {
    PgCluster pg;

    // Unwoken, the server looks at the archive once a second.
    EXPECT_GE(timed_stop(pg, false), 0.9);
    // Woken as the archiver marks each file, it returns well before.
    double best = 10;
    for (int i = 0; i < 3; ++i) best = std::min(best, timed_stop(pg, true));
    EXPECT_LT(best, 0.9);

    // A process of this host that does not work in the data directory is
    // never signalled, whatever happens in the archive status directory.
    pid_t const child = fork();
    if (child == 0) {
        // SIGUSR1 would end it.
        if (chdir("/") != 0) _exit(2);
        pause();
        _exit(0);
    }
    ASSERT_GT(child, 0);
    {
        BackupStopWake const wake(child, pg.data_dir());
        for (int i = 0; i < 5; ++i) {
            std::ofstream(pg.data_dir() + "/pg_wal/archive_status/nothing" + std::to_string(i) + ".done");
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the process was signalled";
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    for (int i = 0; i < 5; ++i)
        std::remove((pg.data_dir() + "/pg_wal/archive_status/nothing" + std::to_string(i) + ".done").c_str());
}

}  // namespace
