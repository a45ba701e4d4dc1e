// The snapshot providers and their factory, against a fake command runner:
// the commands they run and what they make of the system's answers.

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>

#include "fake_runner.h"
#include "snapshots/snapshot_dattobd.h"
#include "snapshots/snapshot_factory.h"
#include "snapshots/snapshot_lvm.h"
#include "tests/support/log_capture.h"

namespace fs = boost::filesystem;
using kv_test::FakeRunner;
using kv_test::LogCapture;

namespace {

// Prefix of the command that reads the dattobd driver's status; FakeRunner matches rules by
// prefix.
char const kStatus[] = "cat /proc/datto-info";

}  // namespace

// ---- factory ------------------------------------------------------------------

TEST(SnapshotFactory, ChoosesTheProviderOfTheTypeAndDevice) {
    LogCapture log;
    SnapshotFactory factory;
    // A device type that suits the snapshot type gives that provider and logs nothing.
    EXPECT_NE(dynamic_cast<SnapshotLVM*>(factory.createSnapshot("lvm", "lvm").get()), nullptr);
    EXPECT_NE(dynamic_cast<SnapshotDattobd*>(factory.createSnapshot("part", "dattobd").get()), nullptr);
    EXPECT_EQ(log.lines().size(), 0u);

    // An LVM snapshot of a plain partition gives nullptr and two warnings.
    EXPECT_EQ(factory.createSnapshot("part", "lvm"), nullptr);
    EXPECT_EQ(log.count("Warning: ", "Unable to use LVM snapshot for non-LVM volume: part, skip"), 1u);
    EXPECT_EQ(log.count("Warning: ", "SnapshotFactory:: it is impossible to determine the snapshot type. "
                                     "Block device type: part, snapshot type: lvm"),
              1u);
    // An empty or unknown snapshot type gives nullptr and one Error line. For the empty type the
    // message ends at the colon.
    for (char const* type : {"", "zfs"}) {
        log.clear();
        EXPECT_EQ(factory.createSnapshot("lvm", type), nullptr);
        // The log drops a line's trailing blank.
        EXPECT_EQ(log.count("Error: ", std::string("SnapshotFactory:: wrong value of OS snapshot type:") +
                                           (*type ? " " : "") + type),
                  1u)
            << log.text();
    }
}

// ---- LVM ------------------------------------------------------------------------

TEST(SnapshotLVM, CreateRunsLvcreateAndRemovesWhatItCannotRead) {
    LogCapture log;
    FakeRunner fake;
    // Both commands succeed, so the failure comes only from reading a snapshot device that does
    // not exist.
    fake.answer("/sbin/lvcreate ", 0);
    fake.answer("/sbin/lvremove ", 0);
    SnapshotLVM lvm(fake.runner());
    std::string snapshot_device;
    // There is no such device on a test machine: the provider cannot read
    // the snapshot and takes it away again.
    EXPECT_FALSE(lvm.create("/dev/dm-3", "vg0-pgdata", "/var/lib/pgsql", "42", 1073741824, snapshot_device));
    ASSERT_EQ(fake.commands.size(), 2u);
    // The origin path is /dev/mapper/<name> and the snapshot name appends "--kv--snap--<id>". The
    // size is given in bytes with a "B" suffix, and the snapshot name is single-quoted.
    EXPECT_EQ(fake.commands[0],
              "/sbin/lvcreate --size=1073741824B --snapshot --name '/dev/mapper/vg0-pgdata--kv--snap--42' "
              "/dev/mapper/vg0-pgdata");
    EXPECT_EQ(fake.commands[1], "/sbin/lvremove -y /dev/mapper/vg0-pgdata--kv--snap--42");
    // The snapshot path stays in the output argument even though the snapshot was removed.
    EXPECT_EQ(snapshot_device, "/dev/mapper/vg0-pgdata--kv--snap--42");
    EXPECT_EQ(log.count("Error: ", ": Unable to read LVM snapshot: /dev/mapper/vg0-pgdata--kv--snap--42. Error: "), 1u);
    EXPECT_EQ(log.count("Warning: ", "LVM snapshot has been deleted"), 1u);
}

TEST(SnapshotLVM, ANameWithAnApostropheStaysOneWord) {
    LogCapture log;
    FakeRunner fake;
    // lvcreate fails with code 5, and its output must reach the log.
    fake.answer("/sbin/lvcreate ", 5, "Insufficient free space");
    SnapshotLVM lvm(fake.runner());
    std::string snapshot_device;
    EXPECT_FALSE(lvm.create("/dev/dm-3", "vg0-it's", "/", "7", 512, snapshot_device));
    ASSERT_EQ(fake.commands.size(), 1u);
    // In the quoted name the apostrophe becomes '\'' (close, escaped quote, reopen). In the
    // unquoted origin it is backslash-escaped. Either way it stays one shell word. A failed
    // lvcreate is not followed by lvremove.
    EXPECT_EQ(fake.commands[0],
              "/sbin/lvcreate --size=512B --snapshot --name '/dev/mapper/vg0-it'\\''s--kv--snap--7' "
              "/dev/mapper/vg0-it\\'s");
    EXPECT_EQ(log.count("Error: ", ": Unable create LVM snapshot for /dev/mapper/vg0-it's"), 1u);
    EXPECT_EQ(log.count("Error: ", "Insufficient free space"), 1u);
    EXPECT_EQ(log.count("Warning: ", "LVM snapshot wasn't created"), 1u);
}

TEST(SnapshotLVM, RemoveWithoutASnapshotRunsNothing) {
    LogCapture log;
    FakeRunner fake;
    SnapshotLVM lvm(fake.runner());
    // Remove before any create runs no command and logs an error.
    EXPECT_FALSE(lvm.remove("/dev/dm-3"));
    EXPECT_TRUE(fake.commands.empty());
    EXPECT_EQ(log.count("Error: ", "SnapshotLVM: LVM snapshot path is empty, unable to remove LVM snapshot"), 1u);
}

// ---- dattobd --------------------------------------------------------------------

struct DattobdCase {
    // The name also becomes the gtest case name through the instantiation's last argument.
    char const* name;
    char const* status;       // output of cat /proc/datto-info
    unsigned status_code;
    bool check;                // result of check("/dev/sda1")
    char const* minor;         // dattobd_minor() after check
    char const* message;       // a log line that must be there ("" none)
};

class DattobdCheck : public ::testing::TestWithParam<DattobdCase> {};

TEST_P(DattobdCheck, ChoosesAFreeMinorOrRefuses) {
    DattobdCase const& c = GetParam();
    LogCapture log;
    FakeRunner fake;
    // The module is reported loaded in every case, so only the status output varies.
    fake.answer("/sbin/lsmod | grep ^dattobd", 0, "dattobd 40960 0\n");
    fake.answer(kStatus, c.status_code, c.status);
    SnapshotDattobd provider(fake.runner());
    EXPECT_EQ(provider.check("/dev/sda1"), c.check);
    EXPECT_EQ(provider.dattobd_minor(), c.minor);
    if (*c.message) {
        EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
    }
}

// The minor chosen is one past the largest listed: 0 and 3 give 4, and an empty list gives 0.
// Minors given as strings are read too. An existing snapshot of /dev/sda1 refuses and records its
// minor, 2. Malformed or unreadable status refuses and leaves the minor empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, DattobdCheck,
    ::testing::Values(
        DattobdCase{"NoSnapshots", R"({"version":"0.10","devices":[]})", 0, true, "0",
                    "Info: Free dattobd minor to create a snapshot: 0"},
        DattobdCase{"MinorsZeroAndThree",
                    R"({"version":"0.10","devices":[{"minor":0,"block_device":"/dev/sdb1"},)"
                    R"({"minor":3,"block_device":"/dev/sdc1"}]})",
                    0, true, "4", "Free dattobd minor to create a snapshot: 4"},
        DattobdCase{"MinorsAsStrings", R"({"devices":[{"minor":"3","block_device":"/dev/sdc1"}]})", 0, true, "4",
                    ""},
        DattobdCase{"SnapshotExists",
                    R"({"devices":[{"minor":0,"block_device":"/dev/sdb1"},{"minor":2,"block_device":"/dev/sda1"}]})",
                    0, false, "2",
                    "Warning: Can't create dattobd snapshot of the device /dev/sda1. The snapshot exists: "
                    "/dev/datto2\nWarning: You can remove it by hand if you are sure it is obsoleted. Command to "
                    "destroy the snapshot: dbdctl destroy 2"},
        DattobdCase{"NoDevicesMember", R"({"version":"0.10"})", 0, false, "",
                    "Error: Can't get free minor of dattobd to create snapshot"},
        DattobdCase{"DevicesNotAnArray", R"({"devices":{}})", 0, false, "", ": json value is not an array"},
        DattobdCase{"NotJson", "no such file", 0, false, "", ": json value is not an object"},
        DattobdCase{"EmptyObject", "{}", 0, false, "", ": json object value is empty"},
        DattobdCase{"EmptyElement", R"({"devices":[{}]})", 0, false, "", ": json object value is empty"},
        DattobdCase{"BadMinor", R"({"devices":[{"minor":"x","block_device":"/dev/sdc1"}]})", 0, false, "",
                    "can't convert x"},
        DattobdCase{"StatusUnreadable", "", 1, false, "",
                    "SnapshotDattobd::check: can't check weather dattobd snapshot exists for the device: /dev/sda1"}),
    [](::testing::TestParamInfo<DattobdCase> const& info) { return std::string(info.param.name); });

TEST(SnapshotDattobd, NotLoaded) {
    LogCapture log;
    FakeRunner fake;
    // lsmod exiting with 1 is taken to mean the module is not loaded.
    fake.answer("/sbin/lsmod | grep ^dattobd", 1);
    SnapshotDattobd provider(fake.runner());
    EXPECT_FALSE(provider.check("/dev/sda1"));
    EXPECT_EQ(log.count("Warning: ", "Dattobd is not ready or not installed"), 1u);
}

TEST(SnapshotDattobd, CreateAndRemoveWithTheCopyOnWriteFile) {
    LogCapture log;
    fs::path const dir = fs::temp_directory_path() / fs::unique_path("kv-dattobd-%%%%%%");
    fs::create_directories(dir);
    FakeRunner fake;
    fake.answer("/sbin/lsmod | grep ^dattobd", 0);
    fake.answer(kStatus, 0, R"({"devices":[{"minor":0,"block_device":"/dev/sdb1"}]})");
    // One prefix answers both setup-snapshot and destroy.
    fake.answer("dbdctl ", 0);
    SnapshotDattobd provider(fake.runner());
    ASSERT_TRUE(provider.check("/dev/sda1"));
    std::string snapshot_device;
    // 3 MiB plus 5 bytes gives "-f 3", so the size goes down to whole MiB. Minor 1 follows the
    // listed 0 and becomes both /dev/datto1 and the command's last argument. The copy-on-write
    // file sits in the mount directory, with its dot backslash-escaped in the command.
    ASSERT_TRUE(provider.create("/dev/sda1", "sda1", dir.string(), "42", 3 * 1048576 + 5, snapshot_device));
    EXPECT_EQ(snapshot_device, "/dev/datto1");
    std::string const cow = dir.string() + "/.kelvara_dattobd_42";
    EXPECT_EQ(provider.cow_file(), cow);
    EXPECT_EQ(fake.commands.back(), "dbdctl setup-snapshot -f 3 /dev/sda1 " + dir.string() +
                                        "/\\.kelvara_dattobd_42 1");
    // The fake dbdctl creates nothing, so the file is made here to check that remove deletes it.
    std::ofstream(cow) << "copy-on-write";

    // The driver now lists the snapshot: remove destroys it and the file.
    fake.rules[1].output = R"({"devices":[{"minor":0,"block_device":"/dev/sdb1"},{"minor":1,"block_device":"/dev/sda1"}]})";
    EXPECT_TRUE(provider.remove("/dev/sda1"));
    EXPECT_EQ(fake.commands.back(), "dbdctl destroy 1");
    EXPECT_FALSE(fs::exists(cow));
    EXPECT_EQ(log.count("Info: ", "Dattobd snapshot was destroyed: /dev/datto1"), 1u);

    // Gone from the driver: a second remove has nothing to do.
    fake.rules[1].output = R"({"devices":[{"minor":0,"block_device":"/dev/sdb1"}]})";
    std::size_t const before = fake.commands.size();
    EXPECT_TRUE(provider.remove("/dev/sda1"));
    // Once the driver no longer lists the device, remove only reads the status.
    EXPECT_EQ(fake.commands.size(), before + 1);  // only the status was read
    fs::remove_all(dir);
}

TEST(SnapshotDattobd, CopyOnWriteFileOnTheRootAndAFailingSetup) {
    LogCapture log;
    FakeRunner fake;
    // create is called without check, and only setup-snapshot is answered, failing with code 2.
    fake.answer("dbdctl setup-snapshot", 2, "ioctl failed");
    SnapshotDattobd provider(fake.runner());
    std::string snapshot_device;
    // 1048575 bytes is under one MiB and gives "-f 0". An empty mount directory puts the file at
    // the root. With no minor chosen by check, the last argument is an empty quoted word.
    EXPECT_FALSE(provider.create("/dev/sda1", "sda1", "", "9", 1048575, snapshot_device));
    EXPECT_EQ(provider.cow_file(), "/.kelvara_dattobd_9");
    EXPECT_EQ(fake.commands.back(), "dbdctl setup-snapshot -f 0 /dev/sda1 /\\.kelvara_dattobd_9 ''");
    EXPECT_EQ(log.count("Error: ", ": command: dbdctl setup-snapshot"), 1u);
    EXPECT_EQ(log.count("Error: ", "ioctl failed"), 1u);
}
