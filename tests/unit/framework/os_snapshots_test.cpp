// The framework's snapshot service: mount points from /proc/mounts, the
// snapshot size, and the creation flow with its scripts, mount options and
// clean-up, against a fake command runner (dattobd provider) with a fake
// mount table that its mount and umount commands change, and real scripts.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem.hpp>
#include <set>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "recording_module.h"
#include "test_support.h"
#include "tests/support/log_capture.h"
#include "tests/unit/snapshots/fake_runner.h"

namespace fs = boost::filesystem;
using kv_test::FakeRunner;
using kv_test::LogCapture;

namespace {

// Sets the three script paths on the module directly, so tests choose them without going through
// parameter parsing and its regular-file check.
class ScriptModule : public kv_test::RecordingModule {
public:
    void set_scripts(std::string before, std::string after, std::string error) {
        script_before_snapshot_ = std::move(before);
        script_after_snapshot_ = std::move(after);
        script_error_snapshot_ = std::move(error);
    }
};

// A module whose snapshot commands go to a fake dattobd driver (which keeps
// the device it has a snapshot of) and a fake for the other commands, with a
// private tmpfs mounted on "<temp>/origin fs" as the origin file system.
class SnapshotService : public ::testing::Test {
public:
    // Each test gets a fresh directory; the origin's name holds a space so the \040 escape of the
    // mount table is exercised, and mounting the tmpfs there needs root.
    void SetUp() override {
        dir = fs::temp_directory_path() / fs::unique_path("kv-snap-%%%%%%");
        origin = (dir / "origin fs").string();
        fs::create_directories(origin);
        ASSERT_EQ(::mount("kv-origin", origin.c_str(), "tmpfs", 0, nullptr), 0);
        // Every snapshot command of the service passes through here. Reads of /proc/datto-info are
        // answered from snapshot_of without reaching the fake, so they never appear in
        // fake.commands; setup and destroy update snapshot_of before the fake answers them.
        module.snapshot_command_runner = [this](std::string const& command, std::string& output) -> unsigned {
            if (command.rfind("cat /proc/datto-info", 0) == 0) {
                output += snapshot_of.empty() ? R"({"devices":[]})"
                                              : R"({"devices":[{"minor":0,"block_device":")" + snapshot_of + "\"}]}";
                return 0;
            }
            if (command.rfind("dbdctl setup-snapshot", 0) == 0) snapshot_of = "/dev/sda1";
            if (command.rfind("dbdctl destroy", 0) == 0) snapshot_of.clear();
            unsigned const code = fake.runner()(command, output);
            // The mount table follows the commands that succeed.
            std::string const target = command.substr(command.rfind(' ') + 1);
            if (code == 0 && command.rfind("mount ", 0) == 0) mounted.insert(target);
            if (code == 0 && command.rfind("umount ", 0) == 0) mounted.erase(target);
            return code;
        };
        module.mount_table_reader = [this](std::string& table) {
            // The origin is listed with each space written as \040, as /proc/mounts shows it,
            // followed by one read-only xfs line on /dev/datto0 for each mount recorded so far.
            table = "kv-origin " + boost::algorithm::replace_all_copy(origin, " ", "\\040") + " tmpfs rw 0 0\n";
            for (std::string const& path : mounted) table += "/dev/datto0 " + path + " xfs ro 0 0\n";
            return true;
        };
        module.use_OS_snapshot = true;
        module.OS_snapshot_type = "dattobd";
        module.options_.task_id = "42";
        module.options_.tmp_operation_directory = (dir / "op").string();
        // Tests change these rules by their index in this order: 2 is the size query, 3 the
        // file-system query, 5 the dbdctl commands, 6 mount and 7 umount.
        fake.answer("stat -c %m -- ", 0, origin + "\n");
        fake.answer("realpath ", 0, "/dev/sda1\n");
        // 10737418240 bytes is 10 GiB, so the default 10% gives the 1073741824-byte snapshot the
        // tests expect.
        fake.answer("lsblk -bJ ", 0, R"({"blockdevices":[{"name":"sda1","type":"part","size":10737418240}]})");
        fake.answer("lsblk -bfJ ", 0, R"({"blockdevices":[{"name":"sda1","fstype":"xfs"}]})");
        fake.answer("/sbin/lsmod", 0);
        fake.answer("dbdctl ", 0);
        fake.answer("mount ", 0);
        fake.answer("umount -lf ", 0);
    }
    // A lazy detach lets the unmount go through even if the tmpfs is still in use, before the
    // directory tree is removed.
    void TearDown() override {
        ::umount2(origin.c_str(), MNT_DETACH);
        fs::remove_all(dir);
    }
    // Counts the commands the fake saw that start with prefix; /proc/datto-info reads never count,
    // since they stop before the fake.
    std::size_t ran(std::string const& prefix) const {
        std::size_t n = 0;
        for (auto const& c : fake.commands) n += c.compare(0, prefix.size(), prefix) == 0;
        return n;
    }
    // The first mount command the fake saw, or an empty string when no mount was tried.
    std::string mount_command() const {
        for (auto const& c : fake.commands)
            if (c.compare(0, 6, "mount ") == 0) return c;
        return "";
    }

    LogCapture log;
    FakeRunner fake;
    ScriptModule module;
    std::string snapshot_of;  // the device the fake driver has a snapshot of
    std::set<std::string> mounted;  // the snapshot mounts in the fake mount table
    // dir is this test's temporary directory, and origin its "origin fs" subdirectory, where the
    // tmpfs is mounted.
    fs::path dir;
    std::string origin;
};

void write_script(std::string const& name, std::string const& body) {
    std::string const path = "/opt/kelvara/scripts/" + name;
    kv_test::write_file(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::owner_all);
}

}  // namespace

TEST_F(SnapshotService, MountPointWithASpaceIsFoundThroughItsEscape) {
    // The real command runner and /proc/mounts are used here, so the tmpfs on the spaced origin
    // must be found through its \040 escape.
    module.snapshot_command_runner = default_snapshot_command_runner();
    module.mount_table_reader = default_mount_table_reader();
    // A trailing slash still resolves to the mount point itself, and the origin's block device is
    // the tmpfs source name.
    EXPECT_EQ(module.get_mountpoint(origin + "/"), origin);
    EXPECT_EQ(module.get_block_device(origin, false), "kv-origin");
    // A path with no entry in the table gives an empty device and exactly one error line.
    EXPECT_EQ(module.get_block_device(origin + "x", false), "");
    EXPECT_EQ(log.count("Error: ", "Mount point " + origin + "x not found in '/proc/mounts'"), 1u);
    // stat fails on a missing path, and the error repeats the command with the path single-quoted.
    EXPECT_EQ(module.get_mountpoint(origin + "/missing"), "");
    EXPECT_EQ(log.count("Error: ", ": command: stat -c %m -- '" + origin + "/missing'"), 1u);
}

TEST(SnapshotSize, PercentOfTheDeviceInWholeSectors) {
    kv_test::RecordingModule module;
    struct Case {
        int percent;
        uint64_t device;
        uint64_t size;
    } const cases[] = {
        {10, 10737418240ull, 1073741824ull},  // 10 GiB -> 1 GiB
        {10, 0, 0},
        {10, 2554, 0},       // 255 bytes: less than half a sector
        {10, 2555, 512},     // 255.5 -> 256 bytes: half a sector rounds up
        {50, 1000, 512},
        {100, 1023, 1024},
    };
    // The size is the percentage of the device rounded to the nearest 512-byte sector: 50% of 1000
    // is 500 bytes, nearer one sector than none, giving 512; 100% of 1023 is nearer two sectors,
    // giving 1024.
    for (Case const& c : cases) {
        module.OS_snapshot_size_percent = c.percent;
        EXPECT_EQ(module.calculate_OS_snapshot_size(c.device), c.size) << c.percent << "% of " << c.device;
    }
}

TEST_F(SnapshotService, CreatesMountsAndRecordsThenRemovesEverything) {
    std::string mount_path = (dir / "op/mnt/data").string();
    std::string device, mountpoint;
    // With an explicit mount path, the device is /dev/datto0 because the driver reports minor 0,
    // and the mountpoint is the origin's mount point.
    ASSERT_TRUE(module.create_OS_snapshot_multiple(origin + "/data", device, true, mount_path, mountpoint));
    EXPECT_EQ(device, "/dev/datto0");
    EXPECT_EQ(mountpoint, origin);
    EXPECT_FALSE(module.defect);
    // xfs gets nouuid on top of the read-only, nosuid, nodev and norecovery options.
    EXPECT_EQ(mount_command(), "mount -o ro,nosuid,nodev,norecovery,nouuid /dev/datto0 " + dir.string() + "/op/mnt/data");
    EXPECT_TRUE(fs::is_directory(mount_path));
    ASSERT_EQ(module.OS_snapshots_list().size(), 1u);
    EXPECT_EQ(module.OS_snapshots_list()[0].mount_path, mount_path);
    // The list records the origin block device, not the snapshot device that was mounted.
    EXPECT_EQ(module.OS_snapshots_list()[0].device, "/dev/sda1");
    EXPECT_EQ(log.count("Info: ", "Resource mountpoint: " + origin), 1u);
    EXPECT_EQ(log.count("Info: ", "Block device /dev/sda1, name: sda1, size: 10737418240 bytes"), 1u);
    EXPECT_EQ(log.count("Info: ", "Expected OS snapshot size: 1073741824 bytes"), 1u);
    EXPECT_EQ(log.count("Info: ", "Try to use snapshot to make a backup: dattobd"), 1u);

    EXPECT_EQ(mounted, std::set<std::string>{mount_path});

    // Removal unmounts lazily, deletes the mount directory and destroys the driver's snapshot by
    // its minor number.
    EXPECT_TRUE(module.remove_all_OS_snapshots());
    EXPECT_EQ(ran("umount -lf " + mount_path), 1u);
    EXPECT_TRUE(mounted.empty());
    EXPECT_FALSE(fs::exists(mount_path));
    EXPECT_EQ(log.count("Info: ", "Unmount successful: " + mount_path + ", block device: "), 1u);
    EXPECT_EQ(ran("dbdctl destroy 0"), 1u);
    EXPECT_TRUE(snapshot_of.empty());
    EXPECT_EQ(module.OS_snapshots_list().size(), 1u);  // the list is kept
    // The entry stays in the list, yet a second removal issues no further umount or destroy, as
    // the counts show.
    EXPECT_TRUE(module.remove_all_OS_snapshots());     // nothing left to do
    EXPECT_EQ(ran("dbdctl destroy 0"), 1u);
    EXPECT_EQ(ran("umount "), 1u);
}

TEST_F(SnapshotService, AFailedUnmountIsReportedAndItsDirectoryStays) {
    std::string mount_path = (dir / "op/mnt/data").string();
    std::string device, mountpoint;
    ASSERT_TRUE(module.create_OS_snapshot_multiple(origin + "/data", device, true, mount_path, mountpoint));
    // Making umount fail leaves both the fake mount table and the directory as they were.
    fake.rules[7].code = 32;
    fake.rules[7].output = "umount: target is busy";
    EXPECT_FALSE(module.remove_all_OS_snapshots());
    EXPECT_EQ(log.count("Error: ", ": command: umount -lf " + mount_path + "; result: umount: target is busy"), 1u);
    EXPECT_EQ(mounted, std::set<std::string>{mount_path});
    EXPECT_TRUE(fs::is_directory(mount_path));
}

TEST_F(SnapshotService, Ext4IsMountedWithoutNouuidOnTheDefaultPath) {
    // With ext4 reported, the nouuid option is left out.
    fake.rules[3].output = R"({"blockdevices":[{"name":"sda1","fstype":"ext4"}]})";
    std::string mount_path, device, mountpoint;
    ASSERT_TRUE(module.create_OS_snapshot_multiple(origin + "/data", device, true, mount_path, mountpoint));
    // An empty mount path is filled in with the operation directory followed by the task id.
    EXPECT_EQ(mount_path, dir.string() + "/op/42");
    EXPECT_EQ(mount_command(), "mount -o ro,nosuid,nodev,norecovery /dev/datto0 " + dir.string() + "/op/42");
}

TEST_F(SnapshotService, ScriptsRunAroundTheCreationWithTheirArgument) {
    write_script("hook.sh", "echo \"$1\" >> /opt/kelvara/log/hook.out");
    // The after script is given as /tmp/hook.sh; every run appends its first argument to hook.out,
    // which records the phases that ran and their order.
    module.set_scripts("/opt/kelvara/scripts/hook.sh", "/tmp/hook.sh", "/opt/kelvara/scripts/hook.sh");
    std::string mount_path, device, mountpoint;
    ASSERT_TRUE(module.create_OS_snapshot_multiple(origin + "/data", device, true, mount_path, mountpoint));
    EXPECT_EQ(kv_test::read_file("/opt/kelvara/log/hook.out"), "before\nafter\n");
    EXPECT_EQ(log.count("Info: ", "Run script '/opt/kelvara/scripts/hook.sh' before snapshot creation"), 1u);
    EXPECT_EQ(log.count("Info: ", "Run script '/tmp/hook.sh' after snapshot creation"), 1u);

    // A failed creation runs the error script.
    module.remove_all_OS_snapshots();
    // Failing the dbdctl commands makes creation fail after the before script, so the error script
    // runs in place of the after script.
    fake.rules[5].code = 1;
    // Cleared so that the default mount path is chosen again.
    mount_path.clear();
    EXPECT_FALSE(module.create_OS_snapshot_multiple(origin + "/data", device, true, mount_path, mountpoint));
    EXPECT_EQ(kv_test::read_file("/opt/kelvara/log/hook.out"), "before\nafter\nbefore\nerror\n");
    EXPECT_EQ(log.count("Info: ", "Run script '/opt/kelvara/scripts/hook.sh' after snapshot creation failed"), 1u);
}

TEST_F(SnapshotService, FailuresLeaveNoSnapshotAndTheDefectFlagSet) {
    struct Case {
        char const* name;
        std::function<void(SnapshotService&, std::string&)> arrange;
        char const* message;
        bool made;  // the snapshot was made before the failure
    };
    // Each case runs on a rebuilt fixture. In "zero size" the device reports 2000 bytes as a
    // string: 10% is 200 bytes, under half a sector, so the size rounds to zero and creation is
    // refused, while "-1" can't be converted at all. made is true only where setup-snapshot ran
    // before the failure.
    std::vector<Case> const cases = {
        {"not used", [](SnapshotService& t, std::string&) { t.module.use_OS_snapshot = false; },
         "Info: Snapshots are not used", false},
        {"lvm on a partition", [](SnapshotService& t, std::string&) { t.module.OS_snapshot_type = "lvm"; },
         "Warning: Unable to use LVM snapshot for non-LVM volume: part, skip", false},
        {"zero size", [](SnapshotService& t, std::string&) {
             t.fake.rules[2].output = R"({"blockdevices":[{"name":"sda1","type":"part","size":"2000"}]})";
         }, ": unable to create a snapshot with a size of zero", false},
        {"size not a number", [](SnapshotService& t, std::string&) {
             t.fake.rules[2].output = R"({"blockdevices":[{"name":"sda1","type":"part","size":"-1"}]})";
         }, ": can't convert -1 to uintmax_t", false},
        {"lsblk empty", [](SnapshotService& t, std::string&) {
             t.fake.rules[2].output = R"({"blockdevices":[]})";
         }, ": array is empty", false},
        {"lsblk fails", [](SnapshotService& t, std::string&) { t.fake.rules[3].code = 32; },
         "Error: Can't get block device info: /dev/sda1", false},
        {"mount directory exists", [](SnapshotService&, std::string& path) { fs::create_directories(path); },
         ": Create directory failed: ", true},
        {"mount fails", [](SnapshotService& t, std::string&) { t.fake.rules[6].code = 32; },
         ": command: mount -o ro,nosuid,nodev,norecovery,nouuid /dev/datto0", true},
        {"before script fails", [](SnapshotService& t, std::string&) {
             write_script("before.sh", "exit 1");
             t.module.set_scripts("/opt/kelvara/scripts/before.sh", "", "");
         }, "Warning: Script returns code is not NULL", false},
        {"after script fails", [](SnapshotService& t, std::string&) {
             write_script("after.sh", "exit 4");
             t.module.set_scripts("", "/opt/kelvara/scripts/after.sh", "");
         }, "Info: Script returned code: 4", true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the rules before SetUp lets it add them again at the same indexes the cases
        // use.
        TearDown();
        fake.rules.clear();
        fake.commands.clear();
        log.clear();
        module.set_scripts("", "", "");
        SetUp();
        std::string mount_path = (dir / "op/mnt").string();
        // The arrangement may change rules, flags or scripts, or create the mount directory
        // itself.
        c.arrange(*this, mount_path);
        // Reset so that the flag reflects only this attempt.
        module.defect = false;
        std::string device, mountpoint;
        EXPECT_FALSE(module.create_OS_snapshot_multiple(origin + "/data", device, true, mount_path, mountpoint));
        EXPECT_TRUE(module.OS_snapshots_list().empty());
        EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
        // defect is raised exactly when snapshots were enabled, so the "not used" case leaves it
        // false.
        EXPECT_EQ(module.defect, module.use_OS_snapshot);
        EXPECT_EQ(ran("dbdctl setup-snapshot"), c.made ? 1u : 0u);
        // Any snapshot set up before the failure has been destroyed again.
        EXPECT_EQ(snapshot_of, "");
        // Nothing stays mounted on, or made for, the mount path.
        EXPECT_TRUE(mounted.empty());
        // In the pre-created directory case the directory belongs to the test, so only the other
        // cases check that the service removed what it made.
        if (c.made && std::string(c.name) != "mount directory exists") {
            EXPECT_FALSE(fs::exists(mount_path));
        }
        // Only a snapshot that was mounted is unmounted again.
        EXPECT_EQ(ran("umount -lf " + mount_path), std::string(c.name) == "after script fails" ? 1u : 0u);
    }
}

namespace {

// The mount table's options of the mount on `path`, "" when none.
std::string mount_options(std::string const& path) {
    // Reads /proc/mounts four fields at a time and skips the rest of each line; a later entry on
    // the same target overrides an earlier one, so the top mount wins. Targets are compared as the
    // table writes them, with spaces escaped.
    std::ifstream mounts("/proc/mounts");
    std::string found;
    for (std::string device, target, type, options, rest; mounts >> device >> target >> type >> options;) {
        std::getline(mounts, rest);
        if (target == path) found = options;
    }
    return found;
}

}  // namespace

// The snapshot service mounts and unmounts for real here: a tmpfs stands for
// the snapshot device, mounted with the options the service asks for.
class RealMounts : public SnapshotService {
public:
    // The fixture's runner is kept for every command but mount and umount, which run for real here
    // and are recorded in commands rather than by the fake or its mount table.
    void SetUp() override {
        SnapshotService::SetUp();
        module.mount_table_reader = default_mount_table_reader();  // the mounts are real
        auto fake_runner = module.snapshot_command_runner;
        module.snapshot_command_runner = [this, fake_runner](std::string const& command,
                                                             std::string& output) -> unsigned {
            if (command.rfind("mount ", 0) == 0) {
                commands.push_back(command);
                // The options are the word after "mount -o ", which starts at index 9, cut before
                // ",norecovery": ro,nosuid,nodev,norecovery,nouuid becomes ro,nosuid,nodev, which
                // a tmpfs accepts.
                std::string options = command.substr(9, command.find(' ', 9) - 9);
                options = options.substr(0, options.find(",norecovery"));
                // The tmpfs goes on target, set by the test, not on the path in the command; a
                // failure is reported as exit code 32.
                return std::system(("mount -t tmpfs -o " + options + " kv-snap '" + target + "'").c_str()) == 0 ? 0
                                                                                                             : 32;
            }
            if (command.rfind("umount ", 0) == 0) {
                commands.push_back(command);
                return umount_does_nothing ? 0 : std::system(command.c_str()) == 0 ? 0 : 32;
            }
            return fake_runner(command, output);
        };
    }
    std::string target;  // where the next mount goes
    // When set, the next umount reports success while the mount stays.
    bool umount_does_nothing = false;
    // The mount and umount commands in the order they were run.
    std::vector<std::string> commands;
};

TEST_F(RealMounts, SnapshotsAreMountedWithoutSetUserIdAndDevicesAndUnmountedByTheirRealPath) {
    // The path as the caller spells it, with an empty component.
    std::string mount_path = (dir / "op/mnt//data").string();
    // The tmpfs goes on the normalized path, and the checks below read the mount table there.
    target = (dir / "op/mnt/data").string();
    std::string device, mountpoint;
    ASSERT_TRUE(module.create_OS_snapshot_multiple(origin + "/data", device, true, mount_path, mountpoint));
    // The real mount table must show the snapshot mounted so that set-user-id bits and device
    // files take no effect.
    std::string const options = mount_options(target);
    EXPECT_NE(options.find("nosuid"), std::string::npos) << options;
    EXPECT_NE(options.find("nodev"), std::string::npos) << options;

    EXPECT_TRUE(module.remove_all_OS_snapshots()) << log.text();
    // After removal the target has no mount left in the table and its directory is gone.
    EXPECT_EQ(mount_options(target), "") << "the snapshot stayed mounted";
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(RealMounts, AnUnmountThatLeavesTheMountFails) {
    std::string mount_path = (dir / "op/mnt").string();
    target = mount_path;
    std::string device, mountpoint;
    ASSERT_TRUE(module.create_OS_snapshot_multiple(origin + "/data", device, true, mount_path, mountpoint));
    // The umount now claims success but leaves the tmpfs mounted, so the service must read the
    // real table to notice.
    umount_does_nothing = true;
    EXPECT_FALSE(module.remove_all_OS_snapshots());
    // The error names the path still mounted and the command that failed to unmount it, and the
    // directory is left in place.
    EXPECT_EQ(log.count("Error: ", target + " is still mounted after: umount -lf "), 1u) << log.text();
    EXPECT_TRUE(fs::exists(target));
    ::umount2(target.c_str(), MNT_DETACH);
}

// The owner of a mounted snapshot's files chooses where a link in it leads:
// a mount point below it is never made through one.
TEST_F(SnapshotService, MountPointsAreMadeOnlyBelowTheWorkDirectoryWithoutLinks) {
    // outside lies next to op, not below the work directory; no case may leave anything in it.
    fs::path const outside = dir / "outside";
    fs::create_directories(outside);
    fs::create_directories(dir / "op/mnt/ts1");
    // The attacker's step: as nobody, in a directory of theirs that the
    // snapshot shows, a link to a directory of root's.
    ASSERT_EQ(::chown((dir / "op/mnt/ts1").c_str(), 65534, 65534), 0);
    // The temporary directory is opened to others so that user 65534 can reach ts1.
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    // The link is made by user 65534 through setpriv, so it belongs to a user other than the one
    // running the service.
    std::string const attack = "setpriv --reuid=65534 --regid=65534 --clear-groups ln -s " + outside.string() +
                               " " + (dir / "op/mnt/ts1/x").string();
    ASSERT_EQ(std::system(attack.c_str()), 0);
    // The four paths go through the link, end at the link itself, climb out with "..", or lie
    // outside the work directory; each comes with the reason expected in the log.
    struct Case {
        char const* name;
        std::string mount_path;
        char const* problem;
    } const cases[] = {
        {"through a link", (dir / "op/mnt/ts1/x/ts2").string(), strerror(ENOTDIR)},
        {"the link itself", (dir / "op/mnt/ts1/x").string(), "File exists"},
        {"climbing out", (dir / "op/mnt/../../outside/ts2").string(), "the path holds \"..\""},
        {"outside the work directory", (outside / "ts2").string(), "not inside the work directory "},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        fake.commands.clear();
        std::string mount_path = c.mount_path, device, mountpoint;
        // Each must fail at making the mount directory, before any mount command, and leave
        // outside empty.
        EXPECT_FALSE(module.create_OS_snapshot_multiple(origin + "/data", device, true, mount_path, mountpoint));
        EXPECT_EQ(log.count("Error: ", ": Create directory failed: " + c.mount_path + ": " + c.problem), 1u)
            << log.text();
        EXPECT_EQ(mount_command(), "");
        EXPECT_TRUE(fs::is_empty(outside));
    }
}
