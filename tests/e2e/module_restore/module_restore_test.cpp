// Restores through the installed module and kvfd onto real PostgreSQL
// servers: chains taken by the module are restored archive by archive the
// way the client daemon does it, deployed into the source's own data
// directory, and the recovered server must hold exactly the data of the last
// backup.  Also: restores without deployment, a restore that fails midway,
// a restore over a running server, and PostgreSQL 11 (recovery.conf) and 16
// (recovery.signal).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/module_backup/backup_harness.h"
#include "tests/e2e/module_restore/restored_server.h"
#include "tests/support/pg_cluster.h"

namespace {

using kv_test::BackupHarness;
using kv_test::PgCluster;
using kv_test::RunResult;
using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

using kv_test::Backup;
using kv_test::kModule;
using kv_test::kRestoreWork;
using kv_test::Module;
using kv_test::restore_chain;
using kv_test::restore_dir_of;
using kv_test::restore_step;
using kv_test::take_backup;

std::string const kTablespaceTable = "ts_rows";

PgCluster::Options pg_options(int major = 15) {
    PgCluster::Options o;
    if (major != 15) o.bin_dir = kv_test::pg_server_bin_dir(major);
    // Short checkpoints: the backup start waits for a spread one.
    o.settings = {{"checkpoint_timeout", "30s"}, {"checkpoint_completion_target", "0.1"}};
    return o;
}

// A table in a tablespace outside the data directory.
std::string add_tablespace_table(PgCluster const& pg) {
    std::string const location = pg.make_dir("tablespace");
    pg.psql("CREATE TABLESPACE outside LOCATION '" + location + "'");
    pg.psql("CREATE TABLE " + kTablespaceTable + " (i int primary key, t text) TABLESPACE outside");
    pg.psql("INSERT INTO " + kTablespaceTable + " SELECT g, md5(g::text) FROM generate_series(1, 5000) g");
    return location;
}

// Everything compared: per-table counts and checksums of the pgbench tables,
// the balance sums, and the tablespace table when there is one.
std::string fingerprint(PgCluster const& pg, bool with_tablespace) {
    std::string f = BackupHarness::data_fingerprint(pg, pg.socket_dir(), pg.port()) + "\nsums " +
                    BackupHarness::balance_sums(pg, pg.socket_dir(), pg.port());
    if (with_tablespace)
        f += "\n" + kTablespaceTable + " " +
             pg.psql("SELECT count(*), md5(string_agg(t::text, ',' ORDER BY i)) FROM " + kTablespaceTable);
    return f;
}

// Server programs of the cluster's major, run as its owner.
int run_pg_program(PgCluster const& pg, std::vector<std::string> argv, std::string& out) {
    argv[0] = pg.options().bin_dir + "/" + argv[0];
    return pg.run_as_owner(argv, out);
}

bool server_runs(PgCluster const& pg) {
    std::string out;
    return run_pg_program(pg, {"pg_ctl", "-D", pg.data_dir(), "status"}, out) == 0;
}

std::string postmaster_pid(PgCluster const& pg) {
    std::istringstream in(kv_test::read_text(pg.data_dir() + "/postmaster.pid"));
    std::string pid;
    std::getline(in, pid);
    return pid;
}

// Stops the server and deletes its data directory (and, when given, the
// tablespace directory) as after a disaster.
void destroy(PgCluster& pg, std::string const& tablespace = "") {
    pg.stop();
    fs::remove_all(pg.data_dir());
    if (!tablespace.empty()) fs::remove_all(tablespace);
    ASSERT_FALSE(fs::exists(pg.data_dir()));
}

// What every restore with deployment leaves: the server started by the
// module, recovery over, no restore directory, recovery settings consumed.
void expect_deployed(PgCluster const& pg, std::string const& first) {
    EXPECT_TRUE(server_runs(pg)) << kv_test::read_text(pg.root() + "/restored.log");
    EXPECT_FALSE(fs::exists(restore_dir_of(first)));
    EXPECT_FALSE(fs::exists(pg.data_dir() + "/recovery.signal"));
    EXPECT_FALSE(fs::exists(pg.data_dir() + "/recovery.conf"));
    EXPECT_FALSE(fs::exists(pg.data_dir() + "/backup_label"));
}

std::string const kAfterLastBackup = "UPDATE pgbench_accounts SET abalance = abalance + 1000 WHERE aid <= 100";

}  // namespace

// Full + two archive-WAL incrementals; the server is stopped and its data
// directory and the tablespace directory deleted; the restored server holds
// the data of the last backup and not a change made after it.
TEST(ModuleRestore, FullAndArchiveWalChainDeployedIntoDeletedDataDirectory) {
    PgCluster pg(pg_options());
    pg.run_pgbench_init(2);
    std::string const tablespace = add_tablespace_table(pg);
    Module h(pg);

    std::vector<Backup> chain;
    chain.push_back(take_backup(pg, h, "full", {"-1"}));
    pg.psql("UPDATE pgbench_accounts SET abalance = abalance + 7 WHERE aid % 97 = 0");
    pg.psql("INSERT INTO " + kTablespaceTable + " SELECT g, 'inc1' FROM generate_series(5001, 5100) g");
    chain.push_back(take_backup(pg, h, "inc1", {"-2", "-s", h.snapshot("full")}));
    pg.psql("INSERT INTO pgbench_history SELECT 1, 1, aid, 3, now() FROM pgbench_accounts WHERE aid < 500");
    pg.psql("DELETE FROM " + kTablespaceTable + " WHERE i % 10 = 0");
    chain.push_back(take_backup(pg, h, "inc2", {"-2", "-s", h.snapshot("inc1")}));
    ASSERT_FALSE(HasFailure());
    std::string const at_last_backup = fingerprint(pg, true);
    pg.psql(kAfterLastBackup);
    ASSERT_NE(fingerprint(pg, true), at_last_backup);

    destroy(pg, tablespace);
    restore_chain(h, chain, true);
    ASSERT_FALSE(HasFailure());
    kv_test::StartedByModule started{pg};
    kv_test::wait_for_end_of_recovery(pg, pg.root() + "/restored.log");
    EXPECT_EQ(fingerprint(pg, true), at_last_backup);
    expect_deployed(pg, "full");
    EXPECT_TRUE(fs::is_directory(tablespace));
    // The restored server takes writes.
    pg.psql("INSERT INTO " + kTablespaceTable + " VALUES (-1, 'after restore')");
}

// Full + delta restored while the source server still runs (with a stray
// file in its data directory and a change after the last backup): the module
// stops it, clears its directories and starts the restored copy.
TEST(ModuleRestore, FullAndDeltaChainRestoredOverARunningServer) {
    PgCluster pg(pg_options());
    pg.run_pgbench_init(3);
    Module h(pg);

    std::vector<Backup> chain;
    chain.push_back(take_backup(pg, h, "full", {"-1"}));
    pg.psql("UPDATE pgbench_accounts SET abalance = abalance + 5 WHERE aid < 200");
    pg.psql("UPDATE pgbench_tellers SET tbalance = tbalance + 5");
    chain.push_back(take_backup(pg, h, "delta", {"-2", "-s", h.snapshot("full"), "-e", "incremental_subtype:delta"}));
    ASSERT_FALSE(HasFailure());
    std::string const at_last_backup = fingerprint(pg, false);
    pg.psql(kAfterLastBackup);
    pg.psql("CREATE TABLE made_after_backup (i int)");
    kv_test::write_text(pg.data_dir() + "/stray_file", "not from the backup");
    std::string const old_pid = postmaster_pid(pg);
    ASSERT_TRUE(server_runs(pg));

    restore_chain(h, chain, true);
    ASSERT_FALSE(HasFailure());
    kv_test::StartedByModule started{pg};
    kv_test::wait_for_end_of_recovery(pg, pg.root() + "/restored.log");
    EXPECT_NE(postmaster_pid(pg), old_pid);
    EXPECT_FALSE(fs::exists(pg.data_dir() + "/stray_file"));
    EXPECT_EQ(fingerprint(pg, false), at_last_backup);
    EXPECT_EQ(pg.psql("SELECT count(*) FROM pg_class WHERE relname = 'made_after_backup'"), "0");
    expect_deployed(pg, "full");
}

// Without deployment: the chain's files are left in the restore directory,
// ready to be started, and nothing touches the live server.
TEST(ModuleRestore, WithoutDeploymentLeavesFilesInPlaceAndStartsNothing) {
    PgCluster pg(pg_options());
    pg.run_pgbench_init(1);
    Module h(pg);

    std::vector<Backup> chain;
    chain.push_back(take_backup(pg, h, "full", {"-1"}));
    pg.psql("UPDATE pgbench_accounts SET abalance = abalance + 3 WHERE aid < 300");
    chain.push_back(take_backup(pg, h, "inc", {"-2", "-s", h.snapshot("full")}));
    ASSERT_FALSE(HasFailure());
    std::string const live = fingerprint(pg, false);
    std::string const old_pid = postmaster_pid(pg);

    restore_chain(h, chain, false);
    ASSERT_FALSE(HasFailure());
    std::string const rest = restore_dir_of("full");
    std::string const data = rest + pg.data_dir();
    for (char const* f : {"/PG_VERSION", "/global/pg_control", "/postgresql.conf", "/backup_label", "/recovery.signal"})
        EXPECT_TRUE(fs::exists(data + f)) << f;
    for (char const* d : {"/pg_wal", "/pg_replslot", "/pg_stat_tmp", "/pg_subtrans", "/pg_notify"})
        EXPECT_TRUE(fs::is_directory(data + d)) << d;
    // The WAL of both backups, up to the last stop.
    std::string const stop = chain.back().result.setting("stop_wal_location");
    ASSERT_FALSE(stop.empty());
    EXPECT_TRUE(fs::exists(rest + pg.archive_dir() + "/" + stop)) << stop;
    EXPECT_TRUE(fs::exists(rest + pg.archive_dir() + "/" + chain.front().result.setting("start_wal_location")));
    // No reference snapshot directory is left.
    for (auto const& entry : fs::directory_iterator(rest))
        EXPECT_NE(entry.path().extension(), ".snap_dir") << entry.path();
    // Nothing was stopped, started or changed.
    EXPECT_TRUE(server_runs(pg));
    EXPECT_EQ(postmaster_pid(pg), old_pid);
    EXPECT_EQ(fingerprint(pg, false), live);
    EXPECT_FALSE(fs::exists(pg.root() + "/restored.log"));
    fs::remove_all(kRestoreWork);
}

// The second archive of a chain is missing: the step exits 7 and keeps the
// restore directory the first step filled, for a new run of the failed step;
// the live server is untouched.
TEST(ModuleRestore, RestoreFailingMidwayExits7AndKeepsTheEarlierStepsRestoreDirectory) {
    PgCluster pg(pg_options());
    pg.run_pgbench_init(1);
    Module h(pg);

    std::vector<Backup> chain;
    chain.push_back(take_backup(pg, h, "full", {"-1"}));
    pg.psql("UPDATE pgbench_accounts SET abalance = abalance + 3 WHERE aid < 300");
    chain.push_back(take_backup(pg, h, "inc", {"-2", "-s", h.snapshot("full")}));
    ASSERT_FALSE(HasFailure());
    std::string const live = fingerprint(pg, false);
    std::string const old_pid = postmaster_pid(pg);

    RunResult const first = restore_step(h, chain[0], "full", false, true);
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    ASSERT_TRUE(fs::exists(restore_dir_of("full") + pg.data_dir() + "/PG_VERSION"));
    fs::remove(h.archive("inc"));
    RunResult const second = restore_step(h, chain[1], "full", true, true);
    EXPECT_EQ(second.code, 7) << second.out << second.err;
    EXPECT_TRUE(fs::exists(restore_dir_of("full") + pg.data_dir() + "/PG_VERSION"));
    EXPECT_THAT(second.err, HasSubstr("The restore directory of the earlier steps is kept for a new run of this step"));
    EXPECT_TRUE(server_runs(pg));
    EXPECT_EQ(postmaster_pid(pg), old_pid);
    EXPECT_EQ(fingerprint(pg, false), live);
    fs::remove_all(kRestoreWork);
}

// A root file outside the cluster, remembered so that a test can tell that
// no step changed its content, owner or mode.
struct RootFile {
    explicit RootFile(std::string p) : path(std::move(p)) {
        kv_test::write_text(path, "root only\n");
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(::chown(path.c_str(), 0, 0), 0);
    }
    void expect_unchanged() const {
        EXPECT_EQ(kv_test::read_text(path), "root only\n");
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    std::string path;
};

fs::perms mode_of(std::string const& path) { return fs::symlink_status(path).permissions(); }

// The cluster's owner planted recovery.signal -> a root file in the data
// directory before the backup.  The backup's archive and snapshot are root
// only; restores with a crafted snapshot (its backup_label a link to the
// root file) or without a usable pg_version are refused with exit 7 before
// the live server is touched; the real restore deploys and starts, and the
// root file never changes.
TEST(ModuleRestore, PlantedLinksAndCraftedSnapshotsNeverReachOutside) {
    PgCluster pg(pg_options());
    pg.run_pgbench_init(1);
    Module h(pg);
    RootFile const root_file(pg.root() + "/root-file");
    fs::create_symlink(root_file.path, pg.data_dir() + "/recovery.signal");
    struct passwd const* const owner = ::getpwnam("postgres");
    ASSERT_NE(owner, nullptr);
    ASSERT_EQ(::lchown((pg.data_dir() + "/recovery.signal").c_str(), owner->pw_uid, owner->pw_gid), 0);

    std::vector<Backup> chain;
    chain.push_back(take_backup(pg, h, "full", {"-1"}));
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(mode_of(h.archive("full")), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(mode_of(h.snapshot("full")), fs::perms::owner_read | fs::perms::owner_write);
    std::string const at_backup = fingerprint(pg, false);
    std::string const old_pid = postmaster_pid(pg);

    // Refused restores: exit 7, nothing outside the restore directory changed.
    std::string const snapshot = h.snapshot("full");
    std::string const kept = snapshot + ".kept";
    fs::copy_file(snapshot, kept);
    std::string const crafted = pg.root() + "/crafted";
    fs::create_directories(crafted);
    kv_test::RunResult const unpacked =
        kv_test::run_shell("tar xzf " + kv_test::sh(snapshot) + " -C " + kv_test::sh(crafted) + " && rm " +
                           kv_test::sh(crafted + "/backup_label") + " && ln -s " + kv_test::sh(root_file.path) +
                           " " + kv_test::sh(crafted + "/backup_label") + " && tar czf " + kv_test::sh(snapshot) +
                           " -C " + kv_test::sh(crafted) + " .");
    ASSERT_EQ(unpacked.code, 0) << unpacked.out << unpacked.err;
    std::string const params = "data_directory:" + pg.data_dir() + ",config_file:" +
                               chain[0].result.setting("config_file") + ",last:true";
    struct {
        char const* label;
        std::string params;
        char const* message;
    } const refused[] = {
        {"backup_label is a link", params + ",pg_version:15.4", "backup_label is not a regular file"},
        {"no pg_version", params, "\"pg_version\" is missing"},
        {"garbage pg_version", params + ",pg_version:fifteen", "\"pg_version\" is not a PostgreSQL version"},
    };
    for (auto const& c : refused) {
        SCOPED_TRACE(c.label);
        if (std::string(c.label) != "backup_label is a link")
            fs::copy_file(kept, snapshot, fs::copy_options::overwrite_existing);
        fs::create_directories(kRestoreWork);
        RunResult const r = kv_test::run_shell(kModule + " -r " + kv_test::sh(h.archive("full")) + " -M " +
                                               kv_test::sh(snapshot) + " -d " + kv_test::sh(kRestoreWork) +
                                               " --autonomous -e " + kv_test::sh(c.params));
        EXPECT_EQ(r.code, 7) << r.out << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.message));
        EXPECT_FALSE(fs::exists(restore_dir_of("full")));
        root_file.expect_unchanged();
        EXPECT_EQ(postmaster_pid(pg), old_pid);
        EXPECT_TRUE(fs::is_symlink(pg.data_dir() + "/recovery.signal"));
    }
    fs::rename(kept, snapshot);
    ASSERT_FALSE(HasFailure());

    // The real restore: the planted link is replaced by the module's own
    // recovery.signal, the server recovers and the root file is untouched.
    destroy(pg);
    restore_chain(h, chain, true);
    ASSERT_FALSE(HasFailure());
    kv_test::StartedByModule started{pg};
    kv_test::wait_for_end_of_recovery(pg, pg.root() + "/restored.log");
    EXPECT_EQ(fingerprint(pg, false), at_backup);
    expect_deployed(pg, "full");
    root_file.expect_unchanged();
}

// A full + archive-WAL chain restored with deployment on the other majors:
// 10 and 11 recover through recovery.conf (the module writes
// restore_command there), 12 and later through recovery.signal and the
// server's own restore_command.
class ModuleRestoreMajor : public ::testing::TestWithParam<int> {};

TEST_P(ModuleRestoreMajor, ChainDeployedIntoDeletedDataDirectory) {
    int const major = GetParam();
    if (!kv_test::has_pg_server_programs(kv_test::pg_server_bin_dir(major))) {
        std::string const why = "PostgreSQL " + std::to_string(major) + ": no server programs in " +
                                kv_test::pg_server_bin_dir(major) + " (run scripts/install-pg-majors.sh)";
        char const* allow = std::getenv("KV_ALLOW_MISSING_PG_MAJORS");
        if (allow != nullptr && std::string(allow) == "1") GTEST_SKIP() << why;
        FAIL() << why;
    }
    PgCluster pg(pg_options(major));
    pg.run_pgbench_init(1);
    Module h(pg);
    pg.psql("UPDATE pgbench_accounts SET abalance = abalance + 11 WHERE aid % 13 = 0");

    std::vector<Backup> chain;
    chain.push_back(take_backup(pg, h, "full", {"-1"}));
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(chain[0].result.setting("pg_version").substr(0, 3), std::to_string(major) + ".");
    pg.psql("UPDATE pgbench_accounts SET abalance = abalance + 5 WHERE aid % 7 = 0");
    chain.push_back(take_backup(pg, h, "inc", {"-2", "-s", h.snapshot("full")}));
    ASSERT_FALSE(HasFailure());
    std::string const at_backup = fingerprint(pg, false);
    pg.psql(kAfterLastBackup);

    destroy(pg);
    restore_chain(h, chain, true);
    ASSERT_FALSE(HasFailure());
    kv_test::StartedByModule started{pg};
    kv_test::wait_for_end_of_recovery(pg, pg.root() + "/restored.log");
    EXPECT_EQ(pg.psql("SELECT current_setting('server_version_num')::int / 10000"), std::to_string(major));
    EXPECT_EQ(fingerprint(pg, false), at_backup);
    expect_deployed(pg, "full");
    if (major < 12) {
        // The server renames the module's recovery.conf once it is done.
        EXPECT_THAT(kv_test::read_text(pg.data_dir() + "/recovery.done"),
                    HasSubstr("restore_command = 'cp " + pg.archive_dir() + "/%f %p'"));
    }
}

INSTANTIATE_TEST_SUITE_P(Majors, ModuleRestoreMajor, ::testing::Values(10, 11, 12, 13, 14, 16),
                         [](::testing::TestParamInfo<int> const& info) {
                             return "PostgreSQL" + std::to_string(info.param);
                         });
