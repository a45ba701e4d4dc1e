// The update-config operation against real files, and the hook scripts.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <boost/filesystem.hpp>

#include "recording_module.h"
#include "test_support.h"
#include "tests/support/log_capture.h"

namespace fs = boost::filesystem;
using kv_test::LogCapture;
using kv_test::read_file;
using kv_test::write_file;

namespace {

// Test module that drives the config merge and decides which option names count as optional.
class UpgradingModule : public kv_test::RecordingModule {
public:
    bool upgrade(std::string const& list) {
        // The colon-separated list of old, new and update files, which the merge reads from the
        // options.
        options_.update_config = list;
        // The qualified call runs KvModuleUniversal's own upgrade_config, bypassing any override
        // further down the hierarchy.
        return KvModuleUniversal::upgrade_config();
    }
    std::set<std::string> optional;
    // count() returns 1 for a name in optional and 0 otherwise. Names returning 0 are treated as
    // mandatory: port, username and dbname draw mandatory warnings when nothing is optional, but
    // dbname marked optional draws none.
    int get_config_option_presence_type(std::string const& name) override { return optional.count(name); }
};

std::string const kOld = "/opt/kelvara/etc/old.conf";
std::string const kNew = "/opt/kelvara/etc/new.conf";
std::string const kUpdate = "/opt/kelvara/etc/update.conf";

// A comment line followed by three keys with their default values.
std::string const kNewText =
    "# connection\n"
    "port 5432\n"
    "username postgres\n"
    "dbname template1\n";

}  // namespace

TEST(UpgradeConfig, WrongNumberOfFieldsWritesNothing) {
    LogCapture log;
    write_file(kNew, kNewText);
    // Two fields, four fields (the trailing colon adds one) and an empty list are all rejected;
    // exactly three fields are needed.
    for (std::string list : {kOld + ":" + kNew, kOld + ":" + kNew + ":" + kUpdate + ":", std::string("")}) {
        UpgradingModule m;
        log.clear();
        EXPECT_FALSE(m.upgrade(list)) << list;
        EXPECT_EQ(log.count("Error: ", "Incorrect configuration file format"), 1u) << list;
        // A rejected list leaves the new file unchanged.
        EXPECT_EQ(read_file(kNew), kNewText);
    }
}

TEST(UpgradeConfig, UpdateWinsOverOldAndOnlyTheNewKeysStay) {
    LogCapture log;
    write_file(kOld, "# old comment\nport 6432\nusername admin\nobsolete 1\n");
    write_file(kNew, kNewText);
    write_file(kUpdate, "# forced\nport 7432\nextra 2\n");
    UpgradingModule m;
    m.optional = {"dbname"};
    ASSERT_TRUE(m.upgrade(kOld + ":" + kNew + ":" + kUpdate));
    // The new file's lines are kept, commented out, under "# Description variables". Under "#
    // Variables value", port takes 7432 from the update file over 6432 from the old one, and
    // username takes admin from the old file. obsolete and extra are dropped because the new file
    // lacks them. dbname is optional and has no old or update value, so it is left out.
    EXPECT_EQ(read_file(kNew),
              "# Description variables\n"
              "# connection\n"
              "#port 5432\n"
              "#username postgres\n"
              "#dbname template1\n"
              "#\n"
              "# Variables value\n"
              "port 7432\n"
              "username admin\n");
    EXPECT_EQ(log.count("Info: ", "The module is installed"), 1u);
    EXPECT_EQ(log.count("Warning: ", "is mandatory"), 0u);
    // The old file is only read, never rewritten.
    EXPECT_EQ(read_file(kOld), "# old comment\nport 6432\nusername admin\nobsolete 1\n");
}

TEST(UpgradeConfig, NewFileAloneGivesMandatoryKeysEmptyValues) {
    LogCapture log;
    write_file(kNew, kNewText);
    UpgradingModule m;
    // Empty old and update names each draw a "Can't open file ''" warning, and the merge goes on
    // with the new file alone.
    ASSERT_TRUE(m.upgrade(":" + kNew + ":"));
    EXPECT_EQ(log.count("Warning: ", "Can't open file ''"), 2u);
    EXPECT_EQ(log.count("Warning: ", "Old configuration file doesn't exists. Will use only new configuration file."),
              1u);
    EXPECT_EQ(log.count("Warning: ", "Update configuration file doesn't exists"), 1u);
    EXPECT_EQ(log.count("Warning: ", "Variable 'port' is mandatory and has no value. Module cannot be used"), 1u);
    // One mandatory warning for each of the three keys, since none is optional here.
    EXPECT_EQ(log.count("Warning: ", "is mandatory and has no value"), 3u);
    std::string const first = read_file(kNew);
    // A mandatory key without a value is written as the key followed by a space.
    EXPECT_NE(first.find("# Variables value\nport \nusername \ndbname \n"), std::string::npos) << first;

    // A second merge over its own output documents the previous values.
    ASSERT_TRUE(m.upgrade(":" + kNew + ":"));
    std::string const second = read_file(kNew);
    // The first output becomes the description of the second. Lines starting with # are kept as
    // they are and the others are commented out, so "port " becomes "#port ".
    EXPECT_NE(second.find("# Variables value\n#port \n#username \n#dbname \n#\n# Variables value\nport \n"),
              std::string::npos)
        << second;
}

TEST(UpgradeConfig, MissingNewFileOrAFailedSave) {
    LogCapture log;
    UpgradingModule m;
    // A missing new file fails the merge, and the merge does not create it.
    EXPECT_FALSE(m.upgrade(kOld + ":/opt/kelvara/etc/absent.conf:"));
    EXPECT_EQ(log.count("Error: ", "Can't open file '/opt/kelvara/etc/absent.conf'"), 1u);
    EXPECT_EQ(log.count("Error: ", "New configuration file /opt/kelvara/etc/absent.conf doesn't exists. Merge "
                                   "configuration files impossible."),
              1u);
    EXPECT_FALSE(fs::exists("/opt/kelvara/etc/absent.conf"));

    // A new file on a read-only mount can be read but not saved.
    write_file(kNew, kNewText);
    // Bind-mounting the file onto itself and then remounting it read-only keeps it readable but
    // makes the save fail. This needs the privilege to mount.
    ASSERT_EQ(::mount(kNew.c_str(), kNew.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount(nullptr, kNew.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    log.clear();
    EXPECT_FALSE(m.upgrade(":" + kNew + ":"));
    EXPECT_EQ(log.count("Error: ", "Can't save '/opt/kelvara/etc/new.conf'"), 1u);
    ::umount(kNew.c_str());
    // After the mount is removed, the file still holds its content from before the failed save.
    EXPECT_EQ(read_file(kNew), kNewText);
}

// ---- hook scripts ---------------------------------------------------------------

TEST(RunScript, RunsOnlyFromTheScriptsDirectory) {
    LogCapture log;
    // The script writes to both stdout and stderr, and both outputs are expected in the log.
    write_file("/opt/kelvara/scripts/x.sh", "#!/bin/sh\necho \"ran $1\"\necho oops >&2\n");
    // owner_all gives the owner read, write and execute permission, so the script can be run
    // directly.
    fs::permissions("/opt/kelvara/scripts/x.sh", fs::owner_all);
    write_file("/tmp/x.sh", "#!/bin/sh\nexit 9\n");
    UpgradingModule m;
    // A path outside the scripts directory is replaced by the same file name inside it. So
    // /opt/kelvara/scripts/x.sh runs instead of /tmp/x.sh, which would exit 9; return code 0 shows
    // which one ran.
    EXPECT_TRUE(m.run_script("/tmp/x.sh", "before"));
    EXPECT_EQ(log.count("Warning: ", "Change script path to: /opt/kelvara/scripts"), 1u);
    EXPECT_EQ(log.count("Info: ", "Run script. Script name: /opt/kelvara/scripts/x.sh before"), 1u);
    EXPECT_NE(log.text().find("ran before"), std::string::npos);
    EXPECT_NE(log.text().find("oops"), std::string::npos);
    EXPECT_EQ(log.count("Info: ", "Script returned code: 0"), 1u);
    fs::remove("/tmp/x.sh");

    log.clear();
    EXPECT_TRUE(m.run_script("/opt/kelvara/scripts/x.sh", "after"));
    // A path already inside the scripts directory is used unchanged.
    EXPECT_EQ(log.count("Warning: ", "Change script path"), 0u);
}

TEST(RunScript, MissingNotRegularOrFailing) {
    LogCapture log;
    UpgradingModule m;
    EXPECT_FALSE(m.run_script("/opt/kelvara/scripts/a\"&b.sh", "before"));
    // In the logged name, a quote is written as &" and an ampersand as &&, and the whole name is
    // wrapped in quotes.
    EXPECT_EQ(log.count("Error: ", "Script doesn't exist: \"/opt/kelvara/scripts/a&\"&&b.sh\""), 1u) << log.text();

    // A directory with a script-like name is refused as not a regular file.
    fs::create_directories("/opt/kelvara/scripts/dir.sh");
    EXPECT_FALSE(m.run_script("/opt/kelvara/scripts/dir.sh", "before"));
    EXPECT_EQ(log.count("Error: ", "\"/opt/kelvara/scripts/dir.sh\" is not a regular file"), 1u);

    write_file("/opt/kelvara/scripts/three.sh", "#!/bin/sh\nexit 3\n");
    fs::permissions("/opt/kelvara/scripts/three.sh", fs::owner_all);
    // A nonzero exit code makes run_script return false and logs the code and a warning.
    EXPECT_FALSE(m.run_script("/opt/kelvara/scripts/three.sh", "error"));
    EXPECT_EQ(log.count("Info: ", "Script returned code: 3"), 1u);
    EXPECT_EQ(log.count("Warning: ", "Script returns code is not NULL"), 1u);

    // A name made to split the command runs nothing else.
    write_file("/opt/kelvara/scripts/a;touch pwned", "#!/bin/sh\nexit 0\n");
    fs::permissions("/opt/kelvara/scripts/a;touch pwned", fs::owner_all);
    // The name with a semicolon and a space is run as a single file, which exits 0. No file named
    // pwned appears in the working directory, which shows that the text after the semicolon was
    // not run as a command.
    EXPECT_TRUE(m.run_script("/opt/kelvara/scripts/a;touch pwned", "before"));
    EXPECT_FALSE(fs::exists("pwned"));
}

// A script that someone other than root wrote, or could write, runs as root
// with what they put in it.
TEST(RunScript, OnlyScriptsThatOnlyRootCanChangeRun) {
    // File that the payload creates; its absence after each case shows the payload never ran.
    std::string const marker = "/tmp/kv-hook-ran-as-root";
    // The doubled backslashes leave \n in the string, and the shell's printf turns these into
    // newlines.
    std::string const payload = "#!/bin/sh\\ntouch " + marker + "\\n";
    struct Case {
        char const* name;
        char const* script;
        char const* prepare;  // shell commands run as root
        char const* message;
        bool attacked;  // whether nobody can write the payload into it
    } const cases[] = {
        {"writable by others", "/opt/kelvara/scripts/others.sh", "chmod 0777 /opt/kelvara/scripts/others.sh",
         "\"/opt/kelvara/scripts/others.sh\" is writable by group or others: the script is not run", true},
        {"owned by nobody", "/opt/kelvara/scripts/nobodys.sh",
         "chown 65534 /opt/kelvara/scripts/nobodys.sh; chmod 0755 /opt/kelvara/scripts/nobodys.sh",
         "\"/opt/kelvara/scripts/nobodys.sh\" is not owned by root: the script is not run", true},
        {"directory writable by others", "/opt/kelvara/scripts/in_open.sh", "chmod 0777 /opt/kelvara/scripts",
         // Anyone may swap the script for another between the check and the run.
         "\"/opt/kelvara/scripts\" is writable by group or others: the script is not run", false},
    };
    UpgradingModule m;
    // nobody reaches the scripts directory.
    fs::permissions("/opt/kelvara", fs::perms(0755));
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // The directory and its mode are reset for each case, because the third case makes the
        // directory writable by all.
        fs::create_directories("/opt/kelvara/scripts");
        fs::permissions("/opt/kelvara/scripts", fs::perms(0755));
        write_file(c.script, "#!/bin/sh\nexit 0\n");
        // Run as root, this sets the ownership or mode that the case checks.
        ASSERT_EQ(std::system(c.prepare), 0);
        // The attacker's step: as nobody, put a payload into the script.
        std::string const attack = "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'printf \"" + payload +
                                   "\" > " + c.script + "' 2>/dev/null";
        // Only the first two cases write the payload as uid 65534. In the third, the script is not
        // writable for that uid, so the open directory alone must stop the run.
        if (c.attacked) {
            ASSERT_EQ(std::system(attack.c_str()), 0);
        }
        LogCapture log;
        EXPECT_FALSE(m.run_script(c.script, "before"));
        EXPECT_EQ(log.count("Error: ", c.message), 1u) << log.text();
        // The script must be refused before it is executed at all.
        EXPECT_FALSE(fs::exists(marker));
        fs::remove(marker);
        fs::remove(c.script);
    }
    // Restores the mode that the last case left writable by all.
    fs::permissions("/opt/kelvara/scripts", fs::perms(0755));
}
