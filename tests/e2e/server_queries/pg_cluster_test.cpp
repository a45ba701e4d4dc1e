// The test fixture itself: lifecycle, cleanup, settings, standby, password.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <pqxx/pqxx>

#include "tests/support/pg_cluster.h"

namespace {

namespace fs = std::filesystem;
using kv_test::PgCluster;

// Reads the first number in postmaster.pid, the postmaster's PID; it stays 0 if the file is
// missing or does not start with a number.
pid_t postmaster_pid(PgCluster const& pg) {
    std::ifstream in(pg.data_dir() + "/postmaster.pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
}

// True while the process runs; a zombie (the postmaster is reparented and
// may not be reaped at once) counts as ended.
bool process_exists(pid_t pid) {
    // The state letter in /proc/<pid>/stat follows the ")" that closes the command name, plus one
    // space; rfind is used since the name itself may contain ")". For "42 (postgres) Z 1 ..." the
    // letter is Z, so the process counts as ended; a missing file also gives false.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    auto const end_of_name = stat.rfind(')');
    return end_of_name != std::string::npos && end_of_name + 2 < stat.size() && stat[end_of_name + 2] != 'Z';
}

TEST(PgCluster, RunsAServerAndLeavesNothingBehind) {
    std::string root;
    pid_t pid = 0;
    {
        PgCluster pg;
        root = pg.root();
        EXPECT_EQ(root.rfind("/tmp/kv-pg-", 0), 0u);
        pid = postmaster_pid(pg);
        ASSERT_GT(pid, 0);
        // psql's connection has no server address, shown as an empty field after the "|"
        // separator, while the connection string below reaches the server over TCP on 127.0.0.1.
        EXPECT_EQ(pg.psql("SELECT current_user, inet_server_addr()"), "postgres|");

        pqxx::connection conn(pg.connection_string());
        pqxx::nontransaction work(conn);
        EXPECT_EQ(work.exec("SELECT inet_server_addr()::text, current_setting('port')")[0][0].as<std::string>(),
                  "127.0.0.1/32");
        EXPECT_EQ(pg.psql("SHOW listen_addresses"), "127.0.0.1");
        EXPECT_EQ(pg.psql("SHOW port"), std::to_string(pg.port()));
        EXPECT_EQ(fs::status(pg.data_dir()).type(), fs::file_type::directory);
    }
    // Once the fixture is destroyed, its root directory must be gone and the postmaster no longer
    // running.
    EXPECT_FALSE(fs::exists(root));
    EXPECT_FALSE(process_exists(pid));
}

TEST(PgCluster, WatchdogCleansUpAfterAnOwnerThatDied) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t const child = fork();
    ASSERT_GE(child, 0);
    // The child builds a cluster with new and leaves by _exit, so no destructor runs. It sends its
    // root and postmaster PID as two lines through the pipe.
    if (child == 0) {
        close(fds[0]);
        // Ends without running destructors, as a crashed test would.
        auto* pg = new PgCluster();
        std::string const report = pg->root() + "\n" + std::to_string(postmaster_pid(*pg)) + "\n";
        if (write(fds[1], report.data(), report.size()) < 0) _exit(2);
        _exit(0);
    }
    // The parent closes its write end so that read returns 0 once the child has exited, which ends
    // the reading loop.
    close(fds[1]);
    std::string report;
    char buffer[256];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) report.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
    auto const newline = report.find('\n');
    ASSERT_NE(newline, std::string::npos);
    std::string const root = report.substr(0, newline);
    pid_t const pid = std::stoi(report.substr(newline + 1));
    ASSERT_TRUE(process_exists(pid));

    // The watchdog is not our child: wait (bounded) for its work to show.
    for (int i = 0; i < 1200 && fs::exists(root); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // After at most 1200 polls of 50 ms, one minute in all, the root must be gone and the
    // postmaster ended.
    EXPECT_FALSE(fs::exists(root));
    EXPECT_FALSE(process_exists(pid));
}

TEST(PgCluster, AppliesSettingsArchivesWalAndInitialisesPgbench) {
    PgCluster::Options options;
    options.settings = {{"work_mem", "7MB"}};
    // With start false the cluster is set up but runs only after start(); the extra setting is in
    // effect from that first start, alongside archive_mode on.
    options.start = false;
    PgCluster pg(options);
    EXPECT_FALSE(pg.running());
    pg.start();
    EXPECT_EQ(pg.psql("SHOW work_mem"), "7MB");
    EXPECT_EQ(pg.psql("SHOW archive_mode"), "on");

    pg.set("work_mem", "12MB");
    pg.reload();
    EXPECT_EQ(pg.psql("SHOW work_mem"), "12MB");
    // max_connections takes effect only at server start, so it needs restart() where work_mem
    // needed only reload().
    pg.set("max_connections", "33");
    pg.restart();
    EXPECT_EQ(pg.psql("SHOW max_connections"), "33");

    // pg_backup_stop waits until the backup's WAL is archived.
    pg.psql("SELECT pg_backup_start('fixture', true) \\gset\nSELECT * FROM pg_backup_stop(true);");
    bool backup_history_archived = false;
    for (auto const& entry : fs::directory_iterator(pg.archive_dir())) {
        if (entry.path().extension() == ".backup") backup_history_archived = true;
    }
    EXPECT_TRUE(backup_history_archived);

    pg.run_pgbench_init(1);
    // Scale 1 gives 100000 accounts. The rows of several statements come back one per line, and an
    // SQL error throws std::runtime_error.
    EXPECT_EQ(pg.psql("SELECT count(*) FROM pgbench_accounts"), "100000");
    EXPECT_EQ(pg.psql("SELECT 1;\nSELECT 2;"), "1\n2");
    EXPECT_THROW(pg.psql("SELECT no_such_column"), std::runtime_error);
}

TEST(PgCluster, MakesAStreamingStandby) {
    PgCluster primary;
    std::string const ts = primary.make_dir("ts");
    primary.psql("CREATE TABLESPACE ts LOCATION '" + ts + "'");
    auto standby = primary.make_standby();
    EXPECT_NE(standby->root(), primary.root());
    EXPECT_NE(standby->port(), primary.port());
    EXPECT_EQ(standby->psql("SELECT pg_is_in_recovery()"), "t");
    EXPECT_EQ(primary.psql("SELECT pg_is_in_recovery()"), "f");
    EXPECT_EQ(standby->psql("SHOW data_directory"), standby->data_dir());
    // The tablespace made before the standby appears in the standby under the standby's own root
    // as tablespace_1.
    EXPECT_EQ(standby->psql("SELECT pg_tablespace_location(oid) FROM pg_tablespace WHERE spcname = 'ts'"),
              standby->root() + "/tablespace_1");
}

TEST(PgCluster, PasswordProtectsTcpConnections) {
    PgCluster::Options options;
    options.password = "s3cret";
    PgCluster pg(options);
    EXPECT_NO_THROW(pqxx::connection{pg.connection_string()});
    std::string without = pg.connection_string();
    // Cuts the string from " password=" to its end. Without the password the TCP connection is
    // refused, while psql still succeeds.
    without.erase(without.find(" password="));
    EXPECT_THROW(pqxx::connection{without}, pqxx::broken_connection);
    EXPECT_EQ(pg.psql("SELECT 1"), "1");
}

}  // namespace
