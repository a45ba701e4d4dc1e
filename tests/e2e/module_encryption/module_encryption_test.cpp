// Encrypted backups through the installed module and kvfd against a real
// PostgreSQL 15 server.  The module passes the task's -C algorithm and -k
// key file to kvfd unchanged, for backups and restores alike:
// - a full and an incremental backup made with a key hold no page of the
//   cluster in plaintext, and restore (deployed into the deleted data
//   directory) only with that key, to the data of the last backup;
// - without the key, or with another one, a restore ends with exit 7 and
//   deploys nothing;
// - an algorithm kvfd does not know ends the backup with exit 6 and an Error
//   naming it, the backup is stopped on the server and the next one works.
// The cases share one server when the binary runs as a whole.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/module_backup/backup_harness.h"
#include "tests/e2e/module_restore/restored_server.h"
#include "tests/support/pg_cluster.h"

namespace {

using kv_test::BackupHarness;
using kv_test::PgCluster;
using kv_test::read_text;
using kv_test::RunResult;
using kv_test::sh;
using kv_test::StartedByModule;
using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

std::string const kModule = "/opt/kelvara/modules/kv_module_postgresql";
std::string const kModuleLog = "/opt/kelvara/log/kv_module_postgresql.log";
// The restore work directory (-d); a chain is restored below it, in the
// directory named after its first archive.
std::string const kRestoreWork = "/opt/kelvara/var/restore";
std::string const kKey = "/opt/kelvara/keys/task.key";
std::string const kOtherKey = "/opt/kelvara/keys/other.key";
// One row per backup, with a text found nowhere else.
std::string const kMarkers = "kv_marker_rows";

std::vector<std::string> encrypted(std::vector<std::string> args, std::string const& key) {
    // -z 1: no compression, so that a plaintext page would show as it is.
    for (char const* a : {"-z", "1", "-C", "aes", "-k"}) args.push_back(a);
    args.push_back(key);
    return args;
}

std::string unique_marker(std::string const& what) {
    std::random_device random;
    return "kv-plaintext-" + what + "-" + std::to_string(random()) + std::to_string(random());
}

size_t count_of(std::string const& text, std::string const& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Whether some file below `dir` holds `text`.
bool some_file_holds(std::string const& dir, std::string const& text) {
    return kv_test::run_shell("grep -rqF -- " + sh(text) + " " + sh(dir)).code == 0;
}

class ModuleEncryption : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        PgCluster::Options o;
        // The backup start waits for a spread checkpoint: keep it short.
        o.settings = {{"checkpoint_timeout", "30s"}, {"checkpoint_completion_target", "0.1"}};
        pg_ = new PgCluster(o);
        pg_->run_pgbench_init(1);
        pg_->psql("CREATE TABLE " + kMarkers + " (t text)");
        harness_ = new BackupHarness(*pg_, "pg_log " + pg_->root() + "/restored.log\n");
        for (std::string const& key : {kKey, kOtherKey})
            kv_test::run_shell("umask 077 && head -c 64 /dev/urandom > " + sh(key));
    }
    static void TearDownTestSuite() {
        delete harness_;
        delete pg_;  // also stops a server the module started on its data directory
        harness_ = nullptr;
        pg_ = nullptr;
    }

    static std::string fingerprint() {
        return BackupHarness::data_fingerprint(*pg_, pg_->socket_dir(), pg_->port()) + "\nsums " +
               BackupHarness::balance_sums(*pg_, pg_->socket_dir(), pg_->port()) + "\nmarkers " +
               pg_->psql("SELECT string_agg(t, ',' ORDER BY t) FROM " + kMarkers);
    }

    // Client sessions other than the asking one, once those that are
    // ending have gone (bounded by a number of tries).
    static std::string other_sessions() {
        std::string n;
        for (int i = 0; i < 100 && n != "0"; ++i) {
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            n = pg_->psql(
                "SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend' AND "
                "pid <> "
                "pg_backend_pid()");
        }
        return n;
    }

    static PgCluster* pg_;
    static BackupHarness* harness_;
};

PgCluster* ModuleEncryption::pg_ = nullptr;
BackupHarness* ModuleEncryption::harness_ = nullptr;

// One backup of the chain and what the module printed for it.
struct Backup {
    std::string name;
    RunResult made;
};

std::string restore_dir_of(Backup const& first) {
    return kRestoreWork + "/" + first.name + ".rest";
}

// One restore step the way the client daemon runs it: archive `b` of the
// chain that starts with `first`, deployed when it is the last, with the
// given -C/-k arguments (none, or another key).
RunResult restore_step(BackupHarness const& h, Backup const& b, Backup const& first, bool last,
                       std::vector<std::string> const& cipher) {
    fs::create_directories(kRestoreWork);
    std::string command = kModule + " -r " + sh(h.archive(b.name)) + " -M " +
                          sh(h.snapshot(b.name)) + " -d " + sh(kRestoreWork) + " --autonomous";
    if (b.name != first.name) command += " -i " + sh(first.name);
    for (std::string const& a : cipher) command += " " + sh(a);
    std::string params = "data_directory:" + b.made.setting("data_directory") +
                         ",pg_version:" + b.made.setting("pg_version") +
                         ",config_file:" + b.made.setting("config_file");
    if (last) params += ",last:true";
    return kv_test::run_shell(command + " -e " + sh(params));
}

}  // namespace

// kvfd knows "aes" and "chacha20"; another name is refused by kvfd after
// the module has started the backup on the server.
TEST_F(ModuleEncryption, UnknownAlgorithmEndsTheBackupAndTheNextOneWorks) {
    pg_->set("log_statement", "all");
    pg_->reload();
    // The server logs the module's stop statement, or, when a session ends
    // with its backup still running, a warning that it aborts that backup.
    std::string const stop = "statement: SELECT pg_backup_stop";
    std::string const aborted = "aborting backup due to backend exiting";
    std::string const log_before = read_text(pg_->log_file());
    RunResult const r = harness_->backup({"-1", "-C", "camellia", "-k", kKey}, "camellia");
    std::string const server_log = read_text(pg_->log_file());
    pg_->set("log_statement", "none");
    pg_->reload();

    EXPECT_EQ(r.code, 6) << r.out << r.err;
    EXPECT_THAT(r.err,
                HasSubstr("unknown encryption algorithm \"camellia\" (known: aes, chacha20"));
    EXPECT_FALSE(fs::exists(harness_->archive("camellia")));
    EXPECT_FALSE(fs::exists(harness_->snapshot("camellia")));
    // The module stopped the backup it had started, and left no session.
    EXPECT_GT(count_of(server_log, stop), count_of(log_before, stop)) << server_log;
    EXPECT_EQ(count_of(server_log, aborted), count_of(log_before, aborted)) << server_log;
    EXPECT_EQ(other_sessions(), "0");

    // The next backup works at once.  kvfd's word about a parameter it has
    // no use for reaches the module's log although the run succeeded.
    RunResult const next = harness_->backup({"-1", "-e", "network_parallelism:4"}, "next");
    ASSERT_EQ(next.code, 0) << next.out << next.err;
    EXPECT_THAT(read_text(kModuleLog),
                HasSubstr("kvfd out: kvfd: -e network_parallelism is not used by kvfd; ignored"));
}

TEST_F(ModuleEncryption, EncryptedChainRestoresOnlyWithItsKey) {
    PgCluster& pg = *pg_;
    BackupHarness const& h = *harness_;
    std::string const marker_full = unique_marker("full");
    std::string const marker_inc = unique_marker("incremental");

    pg.psql("INSERT INTO " + kMarkers + " VALUES ('" + marker_full + "')");
    pg.psql("CHECKPOINT");
    Backup const full{"full", h.backup(encrypted({"-1"}, kKey), "full")};
    ASSERT_EQ(full.made.code, 0) << full.made.out << full.made.err;
    pg.psql("INSERT INTO " + kMarkers + " VALUES ('" + marker_inc + "')");
    pg.psql("UPDATE pgbench_accounts SET abalance = abalance + 9 WHERE aid % 50 = 0");
    Backup const inc{"inc", h.backup(encrypted({"-2", "-s", h.snapshot("full")}, kKey), "inc")};
    ASSERT_EQ(inc.made.code, 0) << inc.made.out << inc.made.err;
    EXPECT_FALSE(inc.made.has_plain("SET BACKUP TYPE TO FULL"));
    std::string const at_last_backup = fingerprint();

    // No page of the cluster, and no WAL record, in plaintext, although the
    // cluster's files hold both texts as they are.
    for (Backup const* b : {&full, &inc}) {
        std::string const bytes = read_text(h.archive(b->name));
        ASSERT_GT(bytes.size(), 1000000u) << b->name;
        EXPECT_EQ(bytes.find(marker_full), std::string::npos) << b->name;
        EXPECT_EQ(bytes.find(marker_inc), std::string::npos) << b->name;
    }
    EXPECT_TRUE(some_file_holds(pg.data_dir(), marker_full));
    EXPECT_TRUE(some_file_holds(pg.data_dir(), marker_inc));

    pg.stop();
    fs::remove_all(pg.data_dir());

    // Without the key or with another one: exit 7, nothing deployed, no
    // restore directory left.
    std::vector<std::string> const key = {"-C", "aes", "-k", kKey};
    std::vector<std::string> const other_key = {"-C", "aes", "-k", kOtherKey};
    {
        SCOPED_TRACE("full backup without a key");
        RunResult const r = restore_step(h, full, full, true, {});
        EXPECT_EQ(r.code, 7) << r.out << r.err;
        EXPECT_THAT(r.err, HasSubstr("is encrypted"));
    }
    {
        SCOPED_TRACE("full backup with another key");
        RunResult const r = restore_step(h, full, full, true, other_key);
        EXPECT_EQ(r.code, 7) << r.out << r.err;
        EXPECT_THAT(r.err, HasSubstr("wrong key"));
    }
    {
        SCOPED_TRACE("incremental with another key after the full backup with the key");
        RunResult const first = restore_step(h, full, full, false, key);
        ASSERT_EQ(first.code, 0) << first.out << first.err;
        RunResult const r = restore_step(h, inc, full, true, other_key);
        EXPECT_EQ(r.code, 7) << r.out << r.err;
        EXPECT_THAT(r.err, HasSubstr("wrong key"));
    }
    EXPECT_FALSE(fs::exists(pg.data_dir()));
    // The failed later step keeps the earlier steps' restore directory for a
    // new run of that step; here the chain starts again from its full backup.
    EXPECT_TRUE(fs::exists(restore_dir_of(full)));
    fs::remove_all(restore_dir_of(full));

    // With the key: deployed into the deleted data directory, the data of
    // the last backup.
    RunResult const first = restore_step(h, full, full, false, key);
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    RunResult const last = restore_step(h, inc, full, true, key);
    ASSERT_EQ(last.code, 0) << last.out << last.err;
    StartedByModule started{pg};
    ASSERT_TRUE(kv_test::wait_for_end_of_recovery(pg, pg.root() + "/restored.log"));
    EXPECT_EQ(fingerprint(), at_last_backup);
    EXPECT_THAT(last.err, Not(HasSubstr("Error")));
}
