// The Debian package as an administrator meets it: scripts/package.sh packs
// this build's programs, dpkg installs the package (inside the test's mount
// namespace, with the package database and /usr/share/doc on overlays so the
// host's dpkg state is never touched), and the installed files back up and
// restore a PostgreSQL 15 cluster through kv_task_runner.  A reinstall keeps
// the administrator's configuration; removal takes the programs and keeps
// the configuration; purge takes the configuration too.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/module_backup/backup_harness.h"
#include "tests/e2e/module_restore/restored_server.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/text_file.h"

namespace {

using kv_test::BackupHarness;
using kv_test::PgCluster;
using kv_test::RunResult;
using kv_test::sh;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

std::string const kPackage = "kelvara-module-postgresql";
std::string const kConfig = "/opt/kelvara/etc/kv_module_postgresql.conf";
std::string const kRunner = "/opt/kelvara/bin/kv_task_runner";
std::string const kCatalog = "/opt/kelvara/var/task_runner_catalog";
std::string const kResource = "PostgreSQL 15";

RunResult must(std::string const& command) {
    RunResult r = kv_test::run_shell(command);
    EXPECT_EQ(r.code, 0) << command << "\n" << r.out << r.err;
    return r;
}

// Puts a writable overlay over `dir` (this namespace only), its upper layer
// under `scratch`.
void overlay(std::string const& dir, std::string const& scratch) {
    std::string const tag = fs::path(dir).filename().string();
    fs::create_directories(scratch + "/" + tag + ".upper");
    fs::create_directories(scratch + "/" + tag + ".work");
    must("mount -t overlay kv-package-" + tag + " -o " +
         sh("lowerdir=" + dir + ",upperdir=" + scratch + "/" + tag + ".upper,workdir=" + scratch + "/" + tag +
            ".work") +
         " " + sh(dir));
}

std::string dpkg(std::string const& args) { return "dpkg --log=/dev/null " + args; }

std::string last_line(std::string const& text) {
    std::string t = text;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    std::size_t const nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

std::string fingerprint(PgCluster const& pg) {
    return BackupHarness::data_fingerprint(pg, pg.socket_dir(), pg.port()) + "\nsums " +
           BackupHarness::balance_sums(pg, pg.socket_dir(), pg.port());
}

}  // namespace

TEST(DebianPackage, InstallsBacksUpRestoresAndRemovesCleanly) {
    // Under the directory that backs this namespace's /opt/kelvara: removed
    // with it when the test ends, however it ends.
    char const* test_root = std::getenv("KV_TEST_ROOT");
    ASSERT_NE(test_root, nullptr) << "run through tests/support/isolated.sh";
    std::string const scratch = std::string(test_root) + "/package-scratch";
    fs::create_directories(scratch);

    RunResult const packed =
        must("bash " + sh(KV_SOURCE_DIR "/scripts/package.sh") + " -n -B " + sh(KV_BUILD_DIR) + " -o " + sh(scratch));
    std::string const deb = last_line(packed.out);
    ASSERT_TRUE(fs::is_regular_file(deb)) << packed.out << packed.err;
    EXPECT_THAT(fs::path(deb).filename().string(), ::testing::StartsWith(kPackage + "_"));

    // Depends: computed from the programs' libraries.
    RunResult const fields = must("dpkg-deb -f " + sh(deb) + " Depends");
    EXPECT_THAT(fields.out, HasSubstr("libpqxx"));
    EXPECT_THAT(fields.out, HasSubstr("libboost-filesystem"));
    RunResult const contents = must("dpkg-deb -c " + sh(deb));
    EXPECT_THAT(contents.out, HasSubstr("./opt/kelvara/modules/kv_module_postgresql"));
    EXPECT_THAT(contents.out, HasSubstr("./opt/kelvara/bin/kvfd"));
    EXPECT_THAT(contents.out, HasSubstr("./opt/kelvara/bin/kv_task_runner"));
    EXPECT_THAT(must("dpkg-deb -I " + sh(deb) + " conffiles").out, HasSubstr(kConfig));

    overlay("/var/lib/dpkg", scratch);
    overlay("/usr/share/doc", scratch);
    for (std::string const& p : {"/opt/kelvara/modules", "/opt/kelvara/bin", "/opt/kelvara/etc"}) fs::remove_all(p);

    ASSERT_EQ(must(dpkg("-i " + sh(deb))).code, 0);
    EXPECT_TRUE(fs::is_regular_file("/usr/share/doc/" + kPackage + "/README.md"));
    EXPECT_TRUE(fs::is_regular_file("/opt/kelvara/etc/samples/kv_module_postgresql.conf"));
    EXPECT_EQ(kv_test::read_text(kConfig), kv_test::read_text(KV_SOURCE_DIR "/etc/kv_module_postgresql.conf"));

    // The installed programs, configured as an administrator would, back up
    // a cluster and restore it with deployment into its deleted data directory.
    PgCluster::Options o;
    o.settings = {{"checkpoint_timeout", "30s"}, {"checkpoint_completion_target", "0.1"}};
    PgCluster pg(o);
    pg.run_pgbench_init(1);
    BackupHarness configured(pg, "pg_log " + pg.root() + "/restored.log\nwal_wait_timeout 120\n",
                             BackupHarness::Programs::AlreadyInstalled);
    std::string const admin_config = kv_test::read_text(kConfig);

    RunResult const version = must("/opt/kelvara/modules/kv_module_postgresql -V");
    std::string const file = fs::path(deb).filename().string();  // <package>_<version>_<arch>.deb
    std::string const packaged_version =
        file.substr(kPackage.size() + 1, file.find('_', kPackage.size() + 1) - kPackage.size() - 1);
    EXPECT_THAT(version.out, HasSubstr(packaged_version));

    pg.psql("CHECKPOINT");
    RunResult const full =
        must(kRunner + " backup --resource " + sh(kResource) + " --full --media pkg --catalog " + sh(kCatalog));
    ASSERT_EQ(full.code, 0);
    pg.psql("CREATE TABLE after_full AS SELECT g FROM generate_series(1, 1000) g");
    pg.psql("CHECKPOINT");
    RunResult const inc = must(kRunner + " backup --resource " + sh(kResource) +
                               " --incr --subtype archive_wal --media pkg --catalog " + sh(kCatalog));
    ASSERT_EQ(inc.code, 0);
    std::string const at_last_backup = fingerprint(pg) + "\n" + pg.psql("SELECT count(*) FROM after_full");

    pg.stop();
    fs::remove_all(pg.data_dir());
    RunResult const restored = must(kRunner + " restore --resource " + sh(kResource) + " --data-directory " +
                                    sh(pg.data_dir()) + " --catalog " + sh(kCatalog));
    ASSERT_EQ(restored.code, 0);
    {
        kv_test::StartedByModule started{pg};
        ASSERT_TRUE(kv_test::wait_for_end_of_recovery(pg, pg.root() + "/restored.log"));
        EXPECT_EQ(fingerprint(pg) + "\n" + pg.psql("SELECT count(*) FROM after_full"), at_last_backup);
    }

    // A reinstall (the upgrade path) keeps the administrator's configuration.
    must(dpkg("-i " + sh(deb)));
    EXPECT_EQ(kv_test::read_text(kConfig), admin_config);

    // Removal takes the programs and the documentation, keeps the configuration;
    // purge takes the configuration as well.
    must(dpkg("-r " + kPackage));
    for (std::string const& p :
         std::vector<std::string>{"/opt/kelvara/modules/kv_module_postgresql", "/opt/kelvara/bin/kvfd",
                                  "/opt/kelvara/bin/kv_task_runner",
                                  "/opt/kelvara/etc/samples/kv_module_postgresql.conf", "/usr/share/doc/" + kPackage})
        EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_EQ(kv_test::read_text(kConfig), admin_config);
    must(dpkg("-P " + kPackage));
    EXPECT_FALSE(fs::exists(kConfig));
    EXPECT_NE(kv_test::run_shell("dpkg-query -W " + kPackage).code, 0);
}
