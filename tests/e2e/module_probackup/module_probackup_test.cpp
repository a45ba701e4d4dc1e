// The pg_probackup engine through the installed module against a real
// PostgreSQL 15 server, with the pg_probackup stand-in of tests/support as
// the configured pg_probackup: a backup into the task's client-defined
// default storage under load, restored after the loss of the data
// directory, verified before and after damage and deleted; and the
// refusals (no client-defined storage, a mode in lower case, a restore
// without deployment, a failing pg_probackup, the S3 version gate).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/module_backup/backup_harness.h"
#include "tests/e2e/module_restore/restored_server.h"
#include "tests/support/pg_cluster.h"

namespace {

using kv_test::BackupHarness;
using kv_test::PgCluster;
using kv_test::RunResult;
using kv_test::sh;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace fs = std::filesystem;

std::string const kModule = "/opt/kelvara/modules/kv_module_postgresql";
std::string const kProbackup = "/opt/kelvara/bin/pg_probackup";
std::string const kCatalog = "/opt/kelvara/mnt/pg_probackup";
std::string const kWork = "/opt/kelvara/var/ops";
std::string const kRestoreWork = "/opt/kelvara/var/restore";
std::string const kTaskId = "4242";
std::string const kSecret = "secret of the test task";

std::string hex_of(std::string const& bytes) {
    static char const digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// The task's access-method file holding `records`,
// enciphered the way the client daemon does it (Kuznyechik in counter mode,
// key = the secret zero-padded to 32 bytes).
void write_client_defined_storages(std::string const& records) {
    std::string key = hex_of(kSecret);
    key.resize(64, '0');
    std::string const plain = "/opt/kelvara/var/tasks/storages.plain";
    kv_test::write_text(plain, records);
    RunResult const r = kv_test::run_shell(
        "openssl enc -kuznyechik-ctr -provider gostprov -provider default -K " + key + " -iv 7054000000000000 -in " +
        plain + " -out /opt/kelvara/var/tasks/" + kTaskId + ".client_defined_storages");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    fs::remove(plain);
}

// The stand-in's identifier of a backup: the history file's backup_id.
std::string backup_id_in(std::string const& snapshot_dir) {
    std::string const text = kv_test::read_text(snapshot_dir + "/pg_backup_file.backup");
    size_t const at = text.find("backup_id: ");
    if (at == std::string::npos) return "";
    return text.substr(at + 11, text.find('\n', at) - at - 11);
}

// The backups of the instance in the stand-in's catalog.
std::vector<std::string> backups_in_catalog() {
    std::vector<std::string> ids;
    for (auto const& entry : fs::directory_iterator(kCatalog + "/backups/data"))
        if (entry.is_directory()) ids.push_back(entry.path().filename().string());
    return ids;
}

// Makes the stand-in fail as `lines` say ("<subcommand> <point> <way>").
void make_probackup_fail(std::string const& lines) { kv_test::write_text(kProbackup + ".fail", lines); }

// What a backup run may leave in the work directory besides its results:
// the placeholder's directory and the archiver's list file.
std::vector<std::string> leftovers_of(std::string const& name) {
    std::vector<std::string> found;
    for (std::string const& path : {kWork + "/" + name, kWork + "/" + name + ".kvfd.list"})
        if (fs::exists(fs::symlink_status(path))) found.push_back(path);
    return found;
}

class ModuleProbackupE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        PgCluster::Options o;
        o.settings = {{"checkpoint_timeout", "30s"}, {"checkpoint_completion_target", "0.1"}};
        pg_ = new PgCluster(o);
        pg_->run_pgbench_init(5);
    }
    static void TearDownTestSuite() {
        delete pg_;
        pg_ = nullptr;
    }

    void SetUp() override {
        if (!pg_->running()) pg_->start();
        harness_ = std::make_unique<BackupHarness>(
            *pg_, "pg_probackup " + kProbackup + "\npg_log " + pg_->root() + "/restored.log\n");
        // pg_probackup runs as the administrator: it must reach the program
        // and own the catalog.
        fs::copy_file(KV_PROBACKUP_STANDIN, kProbackup, fs::copy_options::overwrite_existing);
        fs::remove(kProbackup + ".version");
        fs::remove(kProbackup + ".fail");
        fs::remove_all(kCatalog);
        fs::create_directories(kCatalog);
        RunResult const r = kv_test::run_shell("chmod 0755 /opt/kelvara /opt/kelvara/bin /opt/kelvara/mnt " +
                                               sh(kProbackup) + " && chown postgres: " + sh(kCatalog));
        ASSERT_EQ(r.code, 0) << r.err;
        std::string out;
        fs::create_directories("/opt/kelvara/var/tasks");
        kv_test::write_text("/opt/kelvara/var/tasks//task_secret_" + kTaskId, kSecret + "\n");
        ASSERT_EQ(pg_->run_as_owner({kProbackup, "add-instance", "-B", kCatalog, "-D", pg_->data_dir(),
                                     "--instance=data", "-h", "127.0.0.1", "-p", std::to_string(pg_->port())},
                                    out),
                  0)
            << out;
    }

    static std::string config_file() { return pg_->data_dir() + "/postgresql.conf"; }
    static std::string params(std::string const& extra = "") {
        return "engine:pg_probackup,config_file:" + config_file() + extra;
    }

    RunResult backup(std::vector<std::string> args, std::string const& name) const {
        return harness_->backup(args, name);
    }
    // The restore the client daemon runs for a backup kept in the task's
    // default storage: the archive is named by the storage, kvfd is not run.
    RunResult restore_from_storage(std::string const& name) const {
        fs::create_directories(kRestoreWork);
        if (fs::exists(harness_->snapshot(name) + ".kept")) bring_back(name);
        return kv_test::run_shell(kModule + " -r " + sh(name) + " --client-archive " + sh("default:7@" + name) + " -M " +
                                  sh(harness_->snapshot(name)) + " -d " + sh(kRestoreWork) + " -T " + kTaskId +
                                  " --autonomous -e " + sh(params(",pg_version:15,last:true")));
    }
    RunResult restore(std::string const& name, std::string const& extra = ",last:true") const {
        fs::create_directories(kRestoreWork);
        return kv_test::run_shell(kModule + " -r " + sh(harness_->archive(name)) + " -M " +
                                  sh(harness_->snapshot(name)) + " -d " + sh(kRestoreWork) + " --autonomous -e " + sh(params(",pg_version:15" + extra)));
    }
    // The framework removes a snapshot it was given once done with it: the
    // operations on a kept backup get a copy of the one saved by keep().
    void keep(std::string const& name) const {
        fs::copy_file(harness_->snapshot(name), harness_->snapshot(name) + ".kept",
                      fs::copy_options::overwrite_existing);
    }
    void bring_back(std::string const& name) const {
        fs::copy_file(harness_->snapshot(name) + ".kept", harness_->snapshot(name),
                      fs::copy_options::overwrite_existing);
    }
    RunResult verify(std::string const& name) const {
        if (fs::exists(harness_->snapshot(name) + ".kept")) bring_back(name);
        return kv_test::run_shell(kModule + " --verify_in_client_defined_storage -M " + sh(harness_->snapshot(name)) +
                                  " -e " + sh(params()));
    }
    RunResult remove(std::string const& name, std::string const& module_params = params()) const {
        if (fs::exists(harness_->snapshot(name) + ".kept")) bring_back(name);
        return kv_test::run_shell(kModule + " --delete_from_client_defined_storage " +
                                  sh("{\"archive\": \"default:7@" + name + "\"}") + " -M " +
                                  sh(harness_->snapshot(name)) + " -d " + sh(kWork) + " -e " + sh(module_params));
    }
    // A full backup through the module into the default storage, kept for
    // later runs; its pg_probackup identifier.
    std::string kept_full_backup(std::string const& name) const {
        write_client_defined_storages("{\"id\": 7, \"method\": {}}\n");
        RunResult const r = backup({"-1", "-T", kTaskId, "-e", "engine:pg_probackup"}, name);
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        keep(name);
        return backup_id_in(harness_->unpack_snapshot(name));
    }
    // Whether the server of the test's data directory runs (whoever
    // started it).
    bool server_runs() const {
        std::string out;
        return pg_->run_as_owner({pg_->options().bin_dir + "/pg_ctl", "-D", pg_->data_dir(), "status"}, out) == 0;
    }
    std::string fingerprint() const {
        return BackupHarness::data_fingerprint(*pg_, pg_->socket_dir(), pg_->port());
    }
    // A snapshot file holding only `files` (name, content).
    std::string fake_snapshot(std::string const& name,
                              std::vector<std::pair<std::string, std::string>> const& files) const {
        std::string const dir = kWork + "/" + name + ".content";
        fs::create_directories(dir);
        kv_test::write_text(dir + "/" + name + ".meta", "");
        for (auto const& [file, text] : files) kv_test::write_text(dir + "/" + file, text);
        RunResult const r =
            kv_test::run_shell("tar czf " + sh(harness_->snapshot(name)) + " -C " + sh(dir) + " .");
        EXPECT_EQ(r.code, 0) << r.err;
        kv_test::write_text(harness_->archive(name), "");
        return harness_->snapshot(name);
    }

    static PgCluster* pg_;
    std::unique_ptr<BackupHarness> harness_;
};

PgCluster* ModuleProbackupE2E::pg_ = nullptr;

// A backup made without a client-defined storage would live nowhere the
// backup system knows of: refused before the server is asked.
TEST_F(ModuleProbackupE2E, BackupWithoutClientDefinedStorageIsRefused) {
    RunResult const r = backup({"-1", "-e", "engine:pg_probackup"}, "nostorage");
    EXPECT_NE(r.code, 0);
    EXPECT_THAT(r.err, HasSubstr("The module doesn't support this type of storage, use client defined"));
    EXPECT_THAT(r.out, Not(HasSubstr("Initiate connection with database")));
    EXPECT_TRUE(backups_in_catalog().empty());
}

// Refused before anything is read: run at Debug, where reading the
// snapshot's history file would show its "Loading backup id:" line.
TEST_F(ModuleProbackupE2E, RestoreWithoutDeploymentIsRefused) {
    std::string const logger = "/opt/kelvara/etc/kv_logger.config";
    std::string const levels = fs::exists(logger) ? kv_test::read_text(logger) : "";
    kv_test::write_text(logger, "log_level Debug\nlog_file_max_size 1\nlog_file_max_rotate 10\n");
    fake_snapshot("undeployed", {{"pg_backup_file.backup", "LABEL: undeployed\nbackup_id: S5Q1ZK\n"}});
    RunResult const r = restore("undeployed", ",without_deployment_restore:yes,last:true");
    if (levels.empty())
        fs::remove(logger);
    else
        kv_test::write_text(logger, levels);
    EXPECT_THAT(r.out, HasSubstr("unpacking: ")) << "not run at Debug";
    EXPECT_NE(r.code, 0);
    // (The log folds the message's two spaces before "the" into one.)
    EXPECT_THAT(r.out + r.err, HasSubstr("The module does not support restore without deployment of the Postgres "
                                         "Pro cluster."));
    EXPECT_THAT(r.out, Not(HasSubstr("Loading backup id:")));
    EXPECT_TRUE(pg_->running());
    EXPECT_EQ(pg_->psql("SELECT count(*) > 0 FROM pgbench_accounts"), "t");
}

TEST_F(ModuleProbackupE2E, VerifyOfSnapshotWithoutHistoryFileGivesNoResult) {
    fake_snapshot("nohistory", {{"other", "x\n"}});
    RunResult const r = verify("nohistory");
    EXPECT_NE(r.code, 0);
    EXPECT_THAT(r.out + r.err, HasSubstr("/pg_backup_file.backup doesn't exist!!!"));
    EXPECT_THAT(r.plain, Not(Contains(StartsWith("VERIFICATION RESULT:"))));
}

// The whole life of a pg_probackup backup kept in the task's default
// storage: a full backup under pgbench load and a DELTA one after it; the
// loss of the data directory; restore through the module; verification
// before and after damage of the stored copy; deletion.
TEST_F(ModuleProbackupE2E, BackupUnderLoadRestoresVerifiesAndDeletes) {
    write_client_defined_storages("{\"id\": 7, \"method\": {}}\n");

    kv_test::PgbenchLoad load(*pg_);
    RunResult const full = backup({"-1", "-T", kTaskId, "-e", "engine:pg_probackup"}, "pro_full");
    load.stop();
    ASSERT_EQ(full.code, 0) << full.out << full.err;
    EXPECT_THAT(full.plain, Contains("ADD DATA TO ARCHIVE:0"));
    EXPECT_THAT(full.plain, Contains(StartsWith("SET ARCHIVE SIZE:")));
    EXPECT_THAT(full.plain, Contains("MODULE SETTING:engine:pg_probackup"));
    EXPECT_THAT(full.plain, Contains("MODULE SETTING:config_file:" + config_file()));
    EXPECT_THAT(full.plain, Contains("CLIENT DEFINED STORAGE:default@7"));
    // The archive holds only the placeholder; the snapshot names the backup.
    EXPECT_EQ(harness_->list_archive("pro_full"), std::vector<std::string>{"tmp/probackup"});
    // Only the result files stay in the work directory.
    EXPECT_THAT(leftovers_of("pro_full"), ::testing::IsEmpty());
    keep("pro_full");
    std::string const full_id = backup_id_in(harness_->unpack_snapshot("pro_full"));
    ASSERT_THAT(backups_in_catalog(), Contains(full_id));
    // The size is what the catalog holds for it.
    std::string show;
    ASSERT_EQ(pg_->run_as_owner({kProbackup, "show", "-B", kCatalog, "--instance=data", "-i", full_id, "--format=json"},
                                show),
              0);
    std::string const size = full.plain_starting("SET ARCHIVE SIZE:").at(0).substr(17);
    EXPECT_GT(std::stoll(size), 0);
    auto bytes = [&show](std::string const& key) {
        size_t const at = show.find("\"" + key + "\": ");
        return std::stoll(show.substr(at + key.size() + 4));
    };
    EXPECT_EQ(std::stoll(size), bytes("data-bytes") + bytes("wal-bytes"));

    // An incremental backup continues from the full one.
    pg_->psql("CREATE TABLE after_full AS SELECT generate_series(1, 1000) AS i");
    RunResult const delta = backup({"-2", "-s", harness_->snapshot("pro_full"), "-T", kTaskId, "-e",
                                    "engine:pg_probackup,pg_pro_backup_mode:DELTA"},
                                   "pro_delta");
    ASSERT_EQ(delta.code, 0) << delta.out << delta.err;
    EXPECT_THAT(delta.plain, Not(Contains("SET BACKUP TYPE TO FULL")));
    keep("pro_delta");
    std::string const delta_id = backup_id_in(harness_->unpack_snapshot("pro_delta"));
    ASSERT_NE(delta_id, full_id);
    std::string const source = fingerprint() + pg_->psql("SELECT count(*) FROM after_full");

    // The data directory is lost; the module brings the backup back.
    pg_->stop();
    fs::remove_all(pg_->data_dir());
    RunResult const restored = restore_from_storage("pro_delta");
    kv_test::StartedByModule started{*pg_};
    ASSERT_EQ(restored.code, 0) << restored.out << restored.err;
    EXPECT_THAT(restored.out, HasSubstr("Module default storage. Skipping kvfd run."));
    ASSERT_TRUE(kv_test::wait_for_end_of_recovery(*pg_, pg_->root() + "/restored.log"));
    EXPECT_EQ(fingerprint() + pg_->psql("SELECT count(*) FROM after_full"), source);

    // Verification: the stored files against the sums taken at backup.
    RunResult const good = verify("pro_delta");
    EXPECT_EQ(good.code, 0) << good.out << good.err;
    EXPECT_THAT(good.plain, Contains("VERIFICATION RESULT:Verified"));
    std::string const stored = kCatalog + "/backups/data/" + delta_id + "/database/PG_VERSION";
    kv_test::write_text(stored, kv_test::read_text(stored) + "x");
    RunResult const bad = verify("pro_delta");
    EXPECT_NE(bad.code, 0);
    EXPECT_THAT(bad.plain, Contains("VERIFICATION RESULT:Wrong status")) << bad.out << bad.err;
    EXPECT_THAT(bad.plain, Not(Contains("VERIFICATION RESULT:Verified")));

    // Deletion removes the backup and what was built on it from the catalog.
    RunResult const removed = remove("pro_full");
    EXPECT_EQ(removed.code, 0) << removed.out << removed.err;
    EXPECT_THAT(backups_in_catalog(), Not(Contains(full_id)));
    EXPECT_THAT(backups_in_catalog(), Not(Contains(delta_id)));
}

// Refusals once the storage is there: a mode in lower case, and a
// pg_probackup that fails (its own output is in the Error).
TEST_F(ModuleProbackupE2E, FailedBackupsSayWhy) {
    write_client_defined_storages("{\"id\": 7, \"method\": {}}\n");
    RunResult const full = backup({"-1", "-T", kTaskId, "-e", "engine:pg_probackup"}, "pro_base");
    ASSERT_EQ(full.code, 0) << full.out << full.err;

    keep("pro_base");
    for (std::string const mode : {"delta", ""}) {
        bring_back("pro_base");
        RunResult const r = backup({"-2", "-s", harness_->snapshot("pro_base"), "-T", kTaskId, "-e",
                                    "engine:pg_probackup,pg_pro_backup_mode:" + mode},
                                   "pro_lower");
        EXPECT_NE(r.code, 0) << mode;
        EXPECT_THAT(r.err, HasSubstr(mode.empty() ? "Wrong backup_mode:\x1B" : "Wrong backup_mode: " + mode)) << mode;
    }
    EXPECT_EQ(backups_in_catalog().size(), 1u);

    // The instance is gone from the catalog: pg_probackup refuses.
    fs::remove_all(kCatalog + "/backups/data");
    RunResult const r = backup({"-1", "-T", kTaskId, "-e", "engine:pg_probackup"}, "pro_noinstance");
    EXPECT_NE(r.code, 0);
    EXPECT_THAT(r.err, HasSubstr("Instance 'data' does not exist in this backup catalog"));
    EXPECT_THAT(r.err, HasSubstr("backup process exited with error. Command: sudo -iu postgres"));
}

// A backup that fails once pg_probackup has begun it is deleted from the
// catalog again (else the next incremental backup would build on it), its
// size is not announced and nothing of it stays in the work directory.
TEST_F(ModuleProbackupE2E, FailedBackupLeavesNoOrphan) {
    std::string const kept = kept_full_backup("pro_kept");
    std::vector<std::string> before = backups_in_catalog();
    std::sort(before.begin(), before.end());
    std::string const kvfd = "/opt/kelvara/bin/kvfd";
    struct Case {
        char const* fail;  // "" = the archiver fails
        char const* says;
    } const cases[] = {
        {"backup end error\n", "Injected failure of backup at its end"},
        {"backup end signal\n", "signal 9 (Killed)"},
        {"show start error\n", "Injected failure of show at its start"},
        {"", "kvfd out: "},
    };
    for (Case const& c : cases) {
        if (*c.fail) {
            make_probackup_fail(c.fail);
        } else {
            fs::copy_file(kvfd, kvfd + ".real", fs::copy_options::overwrite_existing);
            kv_test::write_text(kvfd, "#!/bin/sh\necho 'No space left on device'\nexit 1\n");
            fs::permissions(kvfd, fs::perms::owner_all);
        }
        RunResult const r = backup({"-1", "-T", kTaskId, "-e", "engine:pg_probackup"}, "pro_failed");
        fs::remove(kProbackup + ".fail");
        if (!*c.fail) fs::rename(kvfd + ".real", kvfd);
        EXPECT_EQ(r.code, 6) << c.fail << r.out << r.err;
        EXPECT_THAT(r.out + r.err, HasSubstr(c.says)) << c.fail;
        EXPECT_THAT(r.plain, Not(Contains(StartsWith("SET ARCHIVE SIZE:")))) << c.fail;
        EXPECT_THAT(r.plain, Not(Contains(StartsWith("MODULE SETTING:")))) << c.fail;
        std::vector<std::string> after = backups_in_catalog();
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, before) << c.fail;
        EXPECT_THAT(leftovers_of("pro_failed"), ::testing::IsEmpty()) << c.fail;
    }

    // The chain goes on from the recorded backup.
    bring_back("pro_kept");
    RunResult const delta = backup({"-2", "-s", harness_->snapshot("pro_kept"), "-T", kTaskId, "-e",
                                    "engine:pg_probackup,pg_pro_backup_mode:DELTA"},
                                   "pro_next");
    ASSERT_EQ(delta.code, 0) << delta.out << delta.err;
    EXPECT_THAT(delta.plain, Not(Contains("SET BACKUP TYPE TO FULL")));
    std::string const next = backup_id_in(harness_->unpack_snapshot("pro_next"));
    EXPECT_THAT(kv_test::read_text(kCatalog + "/backups/data/" + next + "/backup.control"),
                HasSubstr("parent-backup-id=" + kept + "\n"));
}

// pg_probackup builds an incremental backup on the newest valid backup of
// its catalog: when that is not the backup of the reference snapshot, the
// module makes a full backup instead, and the chain goes on from there.
TEST_F(ModuleProbackupE2E, IncrementalOnAnUnknownParentBecomesFull) {
    kept_full_backup("pro_known");
    // A backup the backup system does not know of.
    std::string out;
    ASSERT_EQ(pg_->run_as_owner({kProbackup, "backup", "-B", kCatalog, "--instance=data", "--backup-mode=FULL"}, out),
              0)
        << out;

    bring_back("pro_known");
    RunResult const first = backup({"-2", "-s", harness_->snapshot("pro_known"), "-T", kTaskId, "-e",
                                    "engine:pg_probackup,pg_pro_backup_mode:DELTA"},
                                   "pro_after");
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    EXPECT_THAT(first.plain, Contains("SET BACKUP TYPE TO FULL"));
    keep("pro_after");
    std::string const full_id = backup_id_in(harness_->unpack_snapshot("pro_after"));
    std::string const control = kCatalog + "/backups/data/" + full_id + "/backup.control";
    EXPECT_THAT(kv_test::read_text(control), HasSubstr("backup-mode=FULL\n"));

    bring_back("pro_after");
    RunResult const second = backup({"-2", "-s", harness_->snapshot("pro_after"), "-T", kTaskId, "-e",
                                     "engine:pg_probackup,pg_pro_backup_mode:DELTA"},
                                    "pro_chained");
    ASSERT_EQ(second.code, 0) << second.out << second.err;
    EXPECT_THAT(second.plain, Not(Contains("SET BACKUP TYPE TO FULL")));
    std::string const delta_id = backup_id_in(harness_->unpack_snapshot("pro_chained"));
    EXPECT_THAT(kv_test::read_text(kCatalog + "/backups/data/" + delta_id + "/backup.control"),
                HasSubstr("parent-backup-id=" + full_id + "\n"));
}

// A deletion that does not happen is the operation's failure (12) with the
// reason, and the backup stays in the catalog.
TEST_F(ModuleProbackupE2E, FailedDeleteIsAFailure) {
    std::string const id = kept_full_backup("pro_doomed");
    struct Case {
        char const* fail;
        std::string module_params;
        char const* says;
    } const cases[] = {
        {"delete start error\n", params(), "Injected failure of delete at its start"},
        {"delete start signal\n", params(), "signal 9 (Killed)"},
        // Without config_file no instance is named: nothing could go.
        {"", "engine:pg_probackup", "names no instance"},
    };
    for (Case const& c : cases) {
        if (*c.fail) make_probackup_fail(c.fail);
        RunResult const r = remove("pro_doomed", c.module_params);
        fs::remove(kProbackup + ".fail");
        EXPECT_EQ(r.code, 12) << c.fail << r.out << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.says)) << c.fail;
        EXPECT_THAT(backups_in_catalog(), Contains(id)) << c.fail;
    }
    RunResult const r = remove("pro_doomed");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(backups_in_catalog(), Not(Contains(id)));
}

// A restore that fails ends with 7 after the usual clean-up and says in
// what state it leaves the cluster; run again, it brings the cluster back.
TEST_F(ModuleProbackupE2E, FailedRestoreSaysWhatItLeaves) {
    kept_full_backup("pro_restore");
    std::string const source = fingerprint();
    pg_->stop();
    struct Case {
        char const* fail;
        char const* says;
    } const cases[] = {
        {"restore start error\n", "Injected failure of restore at its start"},
        {"restore end signal\n", "signal 9 (Killed)"},
        {"restore end spoil\n", "the server does not start"},
    };
    for (Case const& c : cases) {
        make_probackup_fail(c.fail);
        RunResult const r = restore_from_storage("pro_restore");
        fs::remove(kProbackup + ".fail");
        EXPECT_EQ(r.code, 7) << c.fail << r.out << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.says)) << c.fail;
        EXPECT_THAT(r.err, HasSubstr("The restore can be run again")) << c.fail;
        EXPECT_FALSE(server_runs()) << c.fail;
        EXPECT_FALSE(fs::exists(kRestoreWork + "/pro_restore.rest")) << c.fail;
    }
    RunResult const again = restore_from_storage("pro_restore");
    kv_test::StartedByModule started{*pg_};
    ASSERT_EQ(again.code, 0) << again.out << again.err;
    ASSERT_TRUE(kv_test::wait_for_end_of_recovery(*pg_, pg_->root() + "/restored.log"));
    EXPECT_EQ(fingerprint(), source);
}

// s3_interface needs the enterprise edition from 2.6 on.
TEST_F(ModuleProbackupE2E, CheckClientHoldsTheS3VersionGate) {
    kv_test::write_text("/opt/kelvara/etc/kv_module_postgresql.conf",
                        kv_test::read_text("/opt/kelvara/etc/kv_module_postgresql.conf") + "s3_interface minio\n");
    struct Case {
        char const* version;  // "" = the stand-in's own 2.5.15
        bool usable;
        char const* shown;
    } const cases[] = {
        {"", false, "2.5"},
        {"2.6.1 standard", false, "2.6"},
        {"2.5.15 enterprise", false, "2.5"},
        {"2.6.1 enterprise", true, ""},
        {"3.0.0 enterprise", true, ""},
    };
    for (Case const& c : cases) {
        if (*c.version) kv_test::write_text(kProbackup + ".version", std::string(c.version) + "\n");
        RunResult const r = kv_test::run_shell(kModule + " -t");
        std::string const all = r.out + r.err;
        EXPECT_EQ(r.code, 0) << c.version << all;  // the default engine can work
        if (c.usable) {
            EXPECT_THAT(all, HasSubstr("Enable to work with engine pg_probackup")) << c.version;
            EXPECT_THAT(all, Not(HasSubstr("S3 cloud protocol"))) << c.version;
        } else {
            EXPECT_THAT(all, HasSubstr("S3 cloud protocol support has been enabled only since version Enterprise "
                                       "2.6. Current version: " +
                                       std::string(c.shown)))
                << c.version;
            EXPECT_THAT(all, HasSubstr("Unable to work with engine pg_probackup")) << c.version;
        }
    }
}

// pg_probackup serves PostgreSQL 10 and later: an older server, here a
// stand-in that reports 9.6, makes the engine unusable.
TEST_F(ModuleProbackupE2E, CheckClientRefusesAServerOlderThanTen) {
    std::string const port_file = "/opt/kelvara/var/fake_pg.port";
    fs::remove(port_file);
    RunResult const started = kv_test::run_shell(std::string("setsid python3 ") + KV_FAKE_PG_SERVER +
                                                 " 9.6.24 " + port_file + " >/dev/null 2>&1 & echo $!");
    ASSERT_EQ(started.code, 0) << started.err;
    std::string const pid = started.out.substr(0, started.out.find('\n'));
    for (int i = 0; i < 100 && !fs::exists(port_file); ++i) kv_test::run_shell("sleep 0.1");
    ASSERT_TRUE(fs::exists(port_file));
    std::string const conf = "/opt/kelvara/etc/kv_module_postgresql.conf";
    std::string const real = kv_test::read_text(conf);
    std::string const port_line = "\nport " + std::to_string(pg_->port()) + "\n";
    ASSERT_NE(real.find(port_line), std::string::npos);
    std::string fake = real;
    fake.replace(fake.find(port_line), port_line.size(), "\nport " + kv_test::read_text(port_file) + "\n");
    kv_test::write_text(conf, fake);

    RunResult const r = kv_test::run_shell(kModule + " -t");
    kv_test::run_shell("kill " + pid);
    kv_test::write_text(conf, real);
    std::string const all = r.out + r.err;
    EXPECT_THAT(all, HasSubstr("pg_probackup supports PostgreSQL versions 10 and later. Current version: 9.6")) << all;
    EXPECT_THAT(all, HasSubstr("Unable to work with engine pg_probackup")) << all;
    EXPECT_THAT(all, Not(HasSubstr("Enable to work with engine pg_probackup"))) << all;
}

}  // namespace
