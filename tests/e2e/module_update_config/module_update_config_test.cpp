// The update-config operation of the installed module (-u old:new:update)
// on real files: what the merged file holds with the PostgreSQL module's
// mandatory keys, the messages and exit codes, that a failure leaves every
// file as it was, and that a release's configuration merged with a working
// one serves the module against a real server.
//
// Every test case runs in its own mount namespace with an empty
// /opt/kelvara (isolated.sh).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/module_backup/server_setup.h"
#include "tests/e2e/module_check_client/module_process.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/text_file.h"

namespace {

using kv_test::ModuleResult;
using kv_test::run_module;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

namespace fs = std::filesystem;

std::string const kOld = "/opt/kelvara/etc/old.conf";
std::string const kNew = "/opt/kelvara/etc/new.conf";
std::string const kUpdate = "/opt/kelvara/etc/update.conf";
std::string const kInstalled = "Info: The module is installed";

// A release's file: port, username and wal_wait_timeout are mandatory for
// the PostgreSQL module, dbname and host (a key it does not know) optional.
std::string const kNewText =
    "# connection\n"
    "port 5432\n"
    "dbname template1\n"
    "username postgres\n"
    "host localhost\n"
    "# waiting for WAL\n"
    "wal_wait_timeout 60\n";

std::string const kDescription =
    "# Description variables\n"
    "# connection\n"
    "#port 5432\n"
    "#dbname template1\n"
    "#username postgres\n"
    "#host localhost\n"
    "# waiting for WAL\n"
    "#wal_wait_timeout 60\n"
    "#\n"
    "# Variables value\n";

std::string mandatory_warning(std::string const& name) {
    return "Warning: Variable '" + name + "' is mandatory and has no value. Module cannot be used";
}

ModuleResult update_config(std::string const& list) { return run_module({"-u", list}); }

class UpdateConfigE2E : public ::testing::Test {
protected:
    void SetUp() override {
        kv_test::install_module();
        // The first run writes the logging configuration (with a warning on
        // standard error); the cases look at the runs after it.
        run_module({"-u", ""});
    }
};

TEST_F(UpdateConfigE2E, ArgumentWithoutThreeFieldsChangesNothing) {
    kv_test::write_file(kNew, kNewText);
    kv_test::write_file(kOld, "port 6432\n");
    for (std::string const& list : {kOld + ":" + kNew, kOld + ":" + kNew + "::", std::string()}) {
        SCOPED_TRACE(list);
        ModuleResult r = update_config(list);
        EXPECT_EQ(r.code, 1);
        EXPECT_THAT(r.err.messages, ElementsAre("Error: Incorrect configuration file format"));
        EXPECT_THAT(r.out.messages, ElementsAre("Info: UpgradeConfig options.configs_list: " + list));
        EXPECT_THAT(r.out.plain, IsEmpty());
        EXPECT_EQ(kv_test::read_text(kNew), kNewText);
    }
}

// The new file gives the keys and their order, the update file wins over the
// old one, keys the new file lacks are dropped, an optional key without a
// value is left out and a mandatory one is written empty.
TEST_F(UpdateConfigE2E, MergesTheThreeFiles) {
    std::string const old_text = "# the old comment\nport 6432\nusername admin\nobsolete 1\nhost db1\n";
    std::string const update_text = "# forced\nusername backup\nextra 2\n";
    kv_test::write_file(kOld, old_text);
    kv_test::write_file(kNew, kNewText);
    kv_test::write_file(kUpdate, update_text);

    std::string const list = kOld + ":" + kNew + ":" + kUpdate;
    ModuleResult r = update_config(list);
    EXPECT_EQ(r.code, 0) << r.err.text;
    EXPECT_EQ(kv_test::read_text(kNew), kDescription +
                                   "port 6432\n"
                                   "username backup\n"
                                   "host db1\n"
                                   "wal_wait_timeout \n");
    EXPECT_THAT(r.out.messages, ElementsAre("Info: UpgradeConfig options.configs_list: " + list,
                                            mandatory_warning("wal_wait_timeout"), kInstalled));
    EXPECT_THAT(r.err.messages, IsEmpty());
    EXPECT_THAT(r.out.plain, IsEmpty());
    EXPECT_EQ(kv_test::read_text(kOld), old_text);
    EXPECT_EQ(kv_test::read_text(kUpdate), update_text);
}

// ":new:" merges from the new file alone; a second merge over its own
// output turns the previous values into documentation.
TEST_F(UpdateConfigE2E, NewFileAloneAndMergedAgain) {
    kv_test::write_file(kNew, kNewText);
    std::string const list = ":" + kNew + ":";
    ModuleResult r = update_config(list);
    EXPECT_EQ(r.code, 0) << r.err.text;
    std::string const values =
        "port \n"
        "username \n"
        "wal_wait_timeout \n";
    EXPECT_EQ(kv_test::read_text(kNew), kDescription + values);
    EXPECT_THAT(r.out.messages,
                ElementsAre("Info: UpgradeConfig options.configs_list: " + list, "Warning: Can't open file ''",
                            "Warning: Old configuration file doesn't exists. Will use only new configuration file.",
                            "Warning: Can't open file ''", "Warning: Update configuration file doesn't exists",
                            mandatory_warning("port"), mandatory_warning("username"),
                            mandatory_warning("wal_wait_timeout"), kInstalled));
    EXPECT_THAT(r.err.messages, IsEmpty());

    ModuleResult again = update_config(list);
    EXPECT_EQ(again.code, 0) << again.err.text;
    EXPECT_EQ(kv_test::read_text(kNew),
              "# Description variables\n" + kDescription +
                  "#port \n#username \n#wal_wait_timeout \n#\n# Variables value\n" + values);
}

TEST_F(UpdateConfigE2E, MissingOldAndUpdateFilesAreWarnings) {
    kv_test::write_file(kNew, kNewText);
    std::string const old_path = "/opt/kelvara/etc/no old.conf";
    std::string const update_path = "/opt/kelvara/etc/no-update.conf";
    ModuleResult r = update_config(old_path + ":" + kNew + ":" + update_path);
    EXPECT_EQ(r.code, 0) << r.err.text;
    EXPECT_THAT(r.out.messages, Contains("Warning: Can't open file '" + old_path + "'"));
    EXPECT_THAT(r.out.messages, Contains("Warning: Old configuration file " + old_path +
                                         " doesn't exists. Will use only new configuration file."));
    EXPECT_THAT(r.out.messages, Contains("Warning: Can't open file '" + update_path + "'"));
    EXPECT_THAT(r.out.messages, Contains("Warning: Update configuration file " + update_path + " doesn't exists"));
    EXPECT_THAT(r.out.messages, Contains(kInstalled));
    EXPECT_FALSE(fs::exists(old_path));
    EXPECT_FALSE(fs::exists(update_path));
}

TEST_F(UpdateConfigE2E, MissingNewFileWritesNothing) {
    std::string const absent = "/opt/kelvara/etc/absent.conf";
    kv_test::write_file(kOld, "port 6432\n");
    kv_test::write_file(kUpdate, "port 7432\n");
    ModuleResult r = update_config(kOld + ":" + absent + ":" + kUpdate);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err.messages,
                ElementsAre("Error: Can't open file '" + absent + "'",
                            "Error: New configuration file " + absent +
                                " doesn't exists. Merge configuration files impossible."));
    EXPECT_THAT(r.out.messages, Not(Contains(kInstalled)));
    EXPECT_FALSE(fs::exists(absent));
    EXPECT_EQ(kv_test::read_text(kOld), "port 6432\n");
    EXPECT_EQ(kv_test::read_text(kUpdate), "port 7432\n");
}

// A save that fails, whether it cannot open the file or runs out of space
// while writing, leaves the new file as it was.
TEST_F(UpdateConfigE2E, FailedSaveLeavesTheNewFile) {
    kv_test::write_file(kOld, "port 6432\n");

    // Read-only: the file can be read but not written.
    kv_test::write_file(kNew, kNewText);
    ASSERT_EQ(::mount(kNew.c_str(), kNew.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount(nullptr, kNew.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    ModuleResult r = update_config(kOld + ":" + kNew + ":");
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err.messages, ElementsAre("Error: Can't save '" + kNew + "'"));
    EXPECT_THAT(r.out.messages, Not(Contains(kInstalled)));
    ::umount(kNew.c_str());
    EXPECT_EQ(kv_test::read_text(kNew), kNewText);

    // Full: a file system of two pages holds the new file (one page, nearly
    // full) and a filler; the merged text needs two pages.
    std::string const dir = "/opt/kelvara/etc/full";
    fs::create_directories(dir);
    ASSERT_EQ(::mount("kv-full", dir.c_str(), "tmpfs", 0, "size=8k"), 0);
    std::string const full_new = dir + "/new.conf";
    std::string big_text;
    for (int i = 0; big_text.size() < 3900; ++i) big_text += "# line " + std::to_string(i) + " of the notes\n";
    big_text += "#" + std::string(4090 - big_text.size() - kNewText.size() - 2, '-') + "\n" + kNewText;
    ASSERT_EQ(big_text.size(), 4090u);
    kv_test::write_file(full_new, big_text);
    {
        std::ofstream filler(dir + "/filler", std::ios::binary);
        filler << std::string(8192, 'x');
    }
    ASSERT_EQ(kv_test::read_text(full_new), big_text);
    r = update_config(kOld + ":" + full_new + ":");
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err.messages, ElementsAre("Error: Can't save '" + full_new + "'"));
    EXPECT_EQ(kv_test::read_text(full_new), big_text);
    std::vector<std::string> left;
    for (auto const& entry : fs::directory_iterator(dir)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_THAT(left, ElementsAre("filler", "new.conf"));
    ::umount(dir.c_str());
}

// A saved file keeps the new file's owner and mode, and a new file reached
// through a link is replaced where the link points, the link kept.
TEST_F(UpdateConfigE2E, SavedFileKeepsOwnerModeAndLink) {
    std::string const target = "/opt/kelvara/etc/release/new.conf";
    fs::create_directories(fs::path(target).parent_path());
    kv_test::write_file(target, kNewText);
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    ASSERT_EQ(::chown(target.c_str(), 1, 2), 0);
    fs::create_symlink(target, kNew);

    ModuleResult r = update_config(":" + kNew + ":");
    EXPECT_EQ(r.code, 0) << r.err.text;
    EXPECT_TRUE(fs::is_symlink(kNew));
    EXPECT_EQ(kv_test::read_text(target), kDescription + "port \nusername \nwal_wait_timeout \n");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 1u);
    EXPECT_EQ(st.st_gid, 2u);
    std::vector<std::string> left;
    for (auto const& entry : fs::directory_iterator(fs::path(target).parent_path()))
        left.push_back(entry.path().filename().string());
    EXPECT_THAT(left, ElementsAre("new.conf"));
}

// The installer's case: the configuration in use merged with the file of the
// release; the module then works with the result.
TEST_F(UpdateConfigE2E, MergedReleaseConfigurationServesTheModule) {
    kv_test::PgCluster::Options options;
    options.start = false;
    kv_test::PgCluster pg(options);
    kv_test::set_restore_command(pg);
    pg.start();
    std::string const in_use =
        "host 127.0.0.1\n"
        "port " +
        std::to_string(pg.port()) +
        "\n"
        "username postgres\n"
        "archive_catalog " +
        pg.archive_dir() +
        "\n"
        "pg_ctl " +
        pg.options().bin_dir +
        "/pg_ctl\n"
        "postgresql_admin postgres\n"
        "retired_setting 1\n";
    kv_test::write_module_config(in_use);
    std::string const release = "/opt/kelvara/etc/kv_module_postgresql.conf.release";
    kv_test::write_file(release, kv_test::read_text(KV_SHIPPED_CONFIG));
    kv_test::write_file(kUpdate, "wal_wait_timeout 30\nauto_remove_wal no\n");

    ModuleResult r = update_config(kv_test::kModuleConfigPath + ":" + release + ":" + kUpdate);
    ASSERT_EQ(r.code, 0) << r.err.text;
    std::string const merged = kv_test::read_text(release);
    EXPECT_THAT(merged, Not(::testing::HasSubstr("retired_setting")));
    EXPECT_THAT(merged, ::testing::HasSubstr("\nport " + std::to_string(pg.port()) + "\n"));
    EXPECT_THAT(merged, ::testing::HasSubstr("\nwal_wait_timeout 30\n"));
    EXPECT_EQ(kv_test::read_text(kv_test::kModuleConfigPath), in_use);

    kv_test::write_module_config(merged);
    ModuleResult check = run_module({"-t"});
    EXPECT_EQ(check.code, 0) << check.err.text << check.out.text;
    EXPECT_THAT(check.err.messages, Not(Contains(StartsWith("Error: "))));
    EXPECT_THAT(kv_test::module_log().messages, Contains("Info: Enable to work with engine postgresql"));
}

}  // namespace
