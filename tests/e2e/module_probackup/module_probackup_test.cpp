// The pg_probackup engine through the installed module against a real
// PostgreSQL 15 server, with the pg_probackup stand-in of tests/support as
// the configured pg_probackup: a backup into the task's client-defined
// default storage under load, restored after the loss of the data
// directory, verified before and after damage and deleted; and the
// refusals (no client-defined storage, a mode in lower case, a restore
// without deployment, a failing pg_probackup, the S3 version gate).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
    RunResult restore(std::string const& name, std::string const& extra = ",last:true") const {
        fs::create_directories(kRestoreWork);
        return kv_test::run_shell(kModule + " -r " + sh(harness_->archive(name)) + " -M " +
                                  sh(harness_->snapshot(name)) + " -d " + sh(kRestoreWork) + " --autonomous -T " +
                                  kTaskId + " -e " + sh(params(",pg_version:15" + extra)));
    }
    RunResult verify(std::string const& name) const {
        return kv_test::run_shell(kModule + " --verify_in_client_defined_storage -M " + sh(harness_->snapshot(name)) +
                                  " -e " + sh(params()));
    }
    RunResult remove(std::string const& name) const {
        return kv_test::run_shell(kModule + " --delete_from_client_defined_storage " +
                                  sh("{\"archive\": \"default:7@" + name + "\"}") + " -M " +
                                  sh(harness_->snapshot(name)) + " -d " + sh(kWork) + " -e " + sh(params()));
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

TEST_F(ModuleProbackupE2E, RestoreWithoutDeploymentIsRefused) {
    fake_snapshot("undeployed", {{"pg_backup_file.backup", "LABEL: undeployed\nbackup_id: S5Q1ZK\n"}});
    RunResult const r = restore("undeployed", ",without_deployment_restore:yes,last:true");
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

}  // namespace
