// The SuperB engine of the installed module against a real PostgreSQL 15,
// in the parts that need no snapshot:
//   - check-client with the snapshot tools it asks for: /sbin/lvscan and
//     /sbin/lsmod are test doubles placed in this test's mount namespace
//     (an overlay over /usr/sbin), or missing;
//   - the hook script run before a snapshot, under hostile names: only a
//     regular file in /opt/kelvara/scripts runs, and a refused script means
//     no snapshot (the LVM tools are doubles that only record a call);
//   - the last step of a restore, with module parameters that are missing
//     or lead outside the restore directory.
//
// Every test case runs in its own mount namespace with an empty
// /opt/kelvara (isolated.sh).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/module_backup/backup_harness.h"
#include "tests/e2e/module_backup/server_setup.h"
#include "tests/e2e/module_check_client/module_process.h"
#include "tests/support/pg_cluster.h"

namespace {

using kv_test::ModuleResult;
using kv_test::PgCluster;
using kv_test::RunResult;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace fs = std::filesystem;

std::string const kSuperbEnabled = "Info: Enable to work with engine superb";
std::string const kSuperbUnable = "Info: Unable to work with engine superb";

// Test doubles of system programs in /usr/sbin (and so /sbin) of this
// test's mount namespace: an overlay whose upper layer receives them, over
// the real directory.  Removed with the object.
class SbinDoubles {
public:
    SbinDoubles() {
        fs::create_directories(kUpper);
        fs::create_directories(kWork);
        std::string const options = "lowerdir=/usr/sbin,upperdir=" + kUpper + ",workdir=" + kWork;
        if (::mount("kv-sbin", "/usr/sbin", "overlay", 0, options.c_str()) != 0)
            throw std::runtime_error("can't mount an overlay on /usr/sbin");
    }
    ~SbinDoubles() { ::umount2("/usr/sbin", MNT_DETACH); }
    SbinDoubles(SbinDoubles const&) = delete;
    SbinDoubles& operator=(SbinDoubles const&) = delete;

    void add(std::string const& name, std::string const& script) {
        std::string const path = "/usr/sbin/" + name;
        kv_test::write_file(path, "#!/bin/sh\n" + script);
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }

private:
    std::string const kUpper = "/opt/kelvara/var/sbin-doubles/upper";
    std::string const kWork = "/opt/kelvara/var/sbin-doubles/work";
};

std::string const kLvscan = "echo '  LVM version:     2.03.16(2) (2022-05-18)'\n";
// Where the lsmod doubles record that they were asked.
std::string const kLsmodCalls = "/opt/kelvara/var/lsmod.calls";
std::string const kRecordLsmod = "echo lsmod >> " + kLsmodCalls + "\n";

// One server with a tablespace, shared by the cases of a test process.
class SuperbE2E : public ::testing::Test {
protected:
    static PgCluster& server() {
        static std::unique_ptr<PgCluster> pg;
        if (!pg) {
            PgCluster::Options options;
            options.start = false;
            options.settings = {{"checkpoint_timeout", "30s"}, {"checkpoint_completion_target", "0.1"}};
            pg = std::make_unique<PgCluster>(options);
            kv_test::set_restore_command(*pg);
            pg->start();
            pg->psql("CREATE TABLESPACE outside LOCATION '" + pg->make_dir("tablespace") + "'");
        }
        return *pg;
    }
};

// ---- check-client -------------------------------------------------------------

TEST_F(SuperbE2E, CheckClientReportsTheCluster) {
    PgCluster& pg = server();
    kv_test::BackupHarness h(pg);

    ModuleResult r = kv_test::run_module({"-t"});
    EXPECT_EQ(r.code, 0) << r.err.text << r.out.text;
    // Every engine checks in turn (pg_probackup's, SuperB's, the default
    // one's) and ends with its verdict: SuperB's report lies between the
    // first two verdicts.
    auto const& lines = r.out.messages;
    auto const verdict = std::find(lines.begin(), lines.end(), kSuperbEnabled);
    ASSERT_NE(verdict, lines.end()) << r.out.text;
    auto const previous = std::find_if(lines.begin(), verdict, [](std::string const& line) {
        return line.find("work with engine pg_probackup") != std::string::npos;
    });
    ASSERT_NE(previous, verdict) << r.out.text;
    std::vector<std::string> const report(previous + 1, verdict);
    EXPECT_THAT(report, Contains(StartsWith("Info: Module version: "))) << r.out.text;
    EXPECT_THAT(report, Contains("Info: PostgreSQL data directory: " + pg.data_dir()));
    EXPECT_THAT(report, Contains("Info: Tablespace: " + pg.root() + "/tablespace"));
}

// A backup's start checks the tools of the snapshot type its task asks for.
struct ToolCase {
    char const* name;
    std::string params;                        // after "engine:superb,"
    std::map<std::string, std::string> tools;  // doubles in /sbin: name -> script
    std::string warning;                       // "" when the check passes; else matched as a log line's end
};

class SuperbSnapshotTools : public SuperbE2E, public ::testing::WithParamInterface<ToolCase> {};

TEST_P(SuperbSnapshotTools, AreCheckedBeforeTheBackup) {
    ToolCase const& c = GetParam();
    kv_test::BackupHarness h(server());
    SbinDoubles doubles;
    // No snapshot is ever made here: the real lsblk reports no LVM volume,
    // and lvcreate only records that it was asked.
    doubles.add("lvcreate", "echo \"$@\" >> /opt/kelvara/var/lvcreate.calls\nexit 5\n");
    for (auto const& [name, script] : c.tools) doubles.add(name, script);

    fs::remove(kLsmodCalls);
    kv_test::clear_module_log();
    RunResult r = h.backup({"-1", "-e", "engine:superb," + c.params}, "full");
    auto const log = kv_test::module_log().messages;
    // A backup whose checks pass fails to make its snapshot here: no
    // snapshot without LVM or a dattobd driver.
    EXPECT_EQ(r.code, c.warning.empty() ? 6 : 14) << r.out << r.err;
    if (c.warning.empty()) {
        EXPECT_THAT(r.plain, Contains(StartsWith("MODULE PID:"))) << r.out << r.err;
        EXPECT_THAT(log, Not(Contains(HasSubstr("Unable to work with engine"))));
    } else {
        EXPECT_EQ(r.code, 14);
        EXPECT_THAT(log, Contains(EndsWith(c.warning))) << r.out << r.err;
        EXPECT_THAT(log, Contains("Error: Unable to work with engine superb"));
        EXPECT_THAT(r.plain, Not(Contains(StartsWith("MODULE PID:"))));
    }
    EXPECT_FALSE(fs::exists("/opt/kelvara/var/lvcreate.calls"));
    // Only the dattobd type asks whether its driver is loaded.
    bool const dattobd = c.params == "snapshot_type:dattobd";
    EXPECT_EQ(fs::exists(kLsmodCalls), dattobd);
}

std::string const kCheckClient = "Warning: virtual int KvEngineSuperB::check_client(const bool&)";

INSTANTIATE_TEST_SUITE_P(
    Cases, SuperbSnapshotTools,
    ::testing::Values(
        ToolCase{"LvmWithLvscan", "snapshot_type:lvm", {{"lvscan", kLvscan}}, ""},
        ToolCase{"LvmSizeWithoutLvscan", "lvm_snapshot_size:20", {}, kCheckClient + ": can't find /sbin/lvscan"},
        ToolCase{"DattobdLoaded",
                 "snapshot_type:dattobd",
                 {{"lsmod", kRecordLsmod + "echo 'Module Size Used by'\necho 'dattobd 45056 0'\necho 'ext4 1003520 1'\n"}},
                 ""},
        ToolCase{"DattobdNotLoaded",
                 "snapshot_type:dattobd",
                 {{"lsmod", kRecordLsmod + "echo 'Module Size Used by'\necho 'ext4 1003520 1'\n"}},
                 kCheckClient + ": command: /sbin/lsmod | grep ^dattobd: result:"}),
    [](auto const& info) { return std::string(info.param.name); });

// ---- hook scripts with hostile names ---------------------------------------------

std::string const kOutside = "/opt/kelvara/var/outside";
std::string const kMoved = "Warning: Change script path to: /opt/kelvara/scripts";

struct ScriptCase {
    char const* name;
    std::string script;     // script_before_snapshot
    bool runs;              // the script in the scripts directory ran with "before"
    bool snapshot;          // and succeeded: a snapshot was asked for
    std::string message;    // a log line of the refusal or failure ("" when it ran)
};

class SuperbHookScript : public SuperbE2E, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(SuperbHookScript, RunsOnlyARegularFileOfTheScriptsDirectory) {
    ScriptCase const& c = GetParam();
    PgCluster& pg = server();
    kv_test::BackupHarness h(pg);

    // lsblk reports an LVM volume for every device; lvcreate only records
    // that it was asked.
    std::string const bin = "/opt/kelvara/var/test-bin";
    fs::create_directories(bin);
    kv_test::write_text(bin + "/lsblk",
                        "#!/bin/sh\n"
                        "case \"$1\" in\n"
                        "-bJ) echo '{\"blockdevices\":[{\"name\":\"vg-data\",\"size\":\"1073741824\",\"type\":\"lvm\"}]}' ;;\n"
                        "-bfJ) echo '{\"blockdevices\":[{\"name\":\"vg-data\",\"fstype\":\"ext4\"}]}' ;;\n"
                        "*) exit 1 ;;\n"
                        "esac\n");
    fs::permissions(bin + "/lsblk", fs::perms::owner_all);
    std::string const path = std::getenv("PATH") == nullptr ? "" : std::getenv("PATH");
    ::setenv("PATH", (bin + ":" + path).c_str(), 1);
    SbinDoubles doubles;
    doubles.add("lvscan", kLvscan);
    doubles.add("lvcreate", "echo \"$@\" >> " + kOutside + "/lvcreate.calls\nexit 5\n");
    doubles.add("lvremove", "echo \"$@\" >> " + kOutside + "/lvremove.calls\nexit 5\n");

    // A script outside the scripts directory, one inside, and a link there
    // to the outside one.
    fs::create_directories(kOutside);
    std::string const recorder = "#!/bin/sh\necho \"$0 $1\" >> " + kOutside + "/ran\n";
    kv_test::write_text(kOutside + "/evil.sh", recorder);
    kv_test::write_text(kOutside + "/ok.sh", recorder);
    kv_test::write_text("/opt/kelvara/scripts/ok.sh", recorder);
    kv_test::write_text("/opt/kelvara/scripts/fail.sh", recorder + "exit 3\n");
    for (std::string const& s : {kOutside + "/evil.sh", kOutside + "/ok.sh", std::string("/opt/kelvara/scripts/ok.sh"),
                                 std::string("/opt/kelvara/scripts/fail.sh")})
        fs::permissions(s, fs::perms::owner_all);
    fs::create_symlink(kOutside + "/evil.sh", "/opt/kelvara/scripts/linked.sh");

    kv_test::clear_module_log();
    RunResult r = h.backup({"-1", "-e", "engine:superb,snapshot_type:lvm,script_before_snapshot:" + c.script}, "full");
    ::setenv("PATH", path.c_str(), 1);

    EXPECT_EQ(r.code, 6) << r.out << r.err;
    auto const log = kv_test::module_log().messages;
    std::string const ran = fs::exists(kOutside + "/ran") ? kv_test::read_text(kOutside + "/ran") : "";
    if (c.runs) {
        EXPECT_EQ(ran, "/opt/kelvara/scripts/" + fs::path(c.script).filename().string() + " before\n");
    } else {
        EXPECT_EQ(ran, "") << "a refused script ran";
    }
    if (!c.message.empty()) {
        EXPECT_THAT(log, Contains(c.message)) << r.out << r.err;
    }
    if (fs::path(c.script).parent_path() == "/opt/kelvara/scripts") {
        EXPECT_THAT(log, Not(Contains(kMoved)));
    }
    // A snapshot is asked for only after the script succeeded.
    EXPECT_EQ(fs::exists(kOutside + "/lvcreate.calls"), c.snapshot);
    EXPECT_THAT(r.plain, Not(Contains(StartsWith("MODULE SETTING:"))));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SuperbHookScript,
    ::testing::Values(
        ScriptCase{"InTheScriptsDirectory", "/opt/kelvara/scripts/ok.sh", true, true, ""},
        ScriptCase{"ElsewhereRunsTheNamesakeOfTheScriptsDirectory", kOutside + "/ok.sh", true, true, kMoved},
        ScriptCase{"ElsewhereWithoutNamesake", kOutside + "/evil.sh", false, false,
                   "Error: Script doesn't exist: \"/opt/kelvara/scripts/evil.sh\""},
        ScriptCase{"DotDotOutOfTheScriptsDirectory", "/opt/kelvara/scripts/../var/outside/evil.sh", false, false,
                   "Error: Script doesn't exist: \"/opt/kelvara/scripts/evil.sh\""},
        ScriptCase{"LinkToAScriptOutside", "/opt/kelvara/scripts/linked.sh", false, false,
                   "Error: \"/opt/kelvara/scripts/linked.sh\" is not a regular file"},
        ScriptCase{"FailingScript", "/opt/kelvara/scripts/fail.sh", true, false, "Warning: Script returns code is not NULL"}),
    [](auto const& info) { return std::string(info.param.name); });

// ---- the last step of a restore ----------------------------------------------------

struct RestoreCase {
    char const* name;
    // -e parameters after "engine:superb,last:true,without_deployment_restore:yes,";
    // <data_dir>, <version> and <escape> stand for the backup's data
    // directory and version and a path from the restore directory to the
    // escape directory.
    std::string params;
    std::string error;  // "" for a restore that succeeds; else matched as a log line's end
};

class SuperbRestore : public SuperbE2E, public ::testing::WithParamInterface<RestoreCase> {};

std::string replaced(std::string text, std::string const& marker, std::string const& value) {
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size()))
        text.replace(at, marker.size(), value);
    return text;
}

TEST_P(SuperbRestore, RefusesMissingOrHostileParameters) {
    RestoreCase const& c = GetParam();
    PgCluster& pg = server();
    kv_test::BackupHarness h(pg);
    RunResult const full = h.backup({"-1"}, "full");
    ASSERT_EQ(full.code, 0) << full.out << full.err;
    std::string const escape = pg.make_dir("escape-" + std::string(c.name));

    std::string const work = "/opt/kelvara/var/restore";
    fs::create_directories(work);
    std::string params = "engine:superb,last:true,without_deployment_restore:yes," + c.params;
    params = replaced(params, "<data_dir>", full.setting("data_directory"));
    params = replaced(params, "<version>", full.setting("pg_version"));
    params = replaced(params, "<escape>", "/../../../../../../../../.." + escape);
    kv_test::clear_module_log();
    RunResult const r = kv_test::run_shell("/opt/kelvara/modules/kv_module_postgresql -r " +
                                           kv_test::sh(h.archive("full")) + " -M " + kv_test::sh(h.snapshot("full")) +
                                           " -d " + kv_test::sh(work) + " --autonomous -e " + kv_test::sh(params));
    std::string const copy = work + "/full.rest" + pg.data_dir();
    auto const log = kv_test::module_log().messages;
    if (c.error.empty()) {
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_TRUE(fs::exists(copy + "/recovery.signal"));
        EXPECT_THAT(log, Contains("Info: The archive was restored without deployment: " + work + "/full.rest"));
    } else {
        EXPECT_EQ(r.code, 7) << r.out << r.err;
        EXPECT_THAT(log, Contains(AllOf(StartsWith("Error: "), EndsWith(c.error)))) << r.out << r.err;
        EXPECT_FALSE(fs::exists(copy + "/recovery.signal"));
        EXPECT_THAT(log, Not(Contains(HasSubstr("restored without deployment"))));
    }
    // Nothing is written outside the restore directory.
    EXPECT_TRUE(fs::is_empty(escape));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SuperbRestore,
    ::testing::Values(
        RestoreCase{"Complete", "data_directory:<data_dir>,pg_version:<version>", ""},
        RestoreCase{"NoVersion", "data_directory:<data_dir>",
                    "Can't restore: the module parameter \"pg_version\" is missing. The restore needs the "
                    "PostgreSQL version of the backup."},
        RestoreCase{"NotAVersion", "data_directory:<data_dir>,pg_version:fifteen",
                    "Can't restore: the module parameter \"pg_version\" is not a PostgreSQL version: \"fifteen\""},
        RestoreCase{"RelativeDataDirectory", "data_directory:relative/data,pg_version:<version>",
                    "Can't restore: the module parameter \"data_directory\" is not an absolute path: "
                    "\"relative/data\""},
        RestoreCase{"DataDirectoryOutOfTheRestore", "data_directory:<escape>,pg_version:<version>",
                    "holds a \"..\" component"}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
