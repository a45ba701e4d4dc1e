// The LVM bed the SuperB tests stand on: a volume named under /dev/mapper
// is reported by lsblk as an LVM volume, an lvcreate snapshot of it is a
// real point-in-time copy that mounts read-only, and lvremove plus the
// bed's own teardown leave no mount, loop device, image or link behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "tests/support/lvm_bed.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string slurp(std::string const& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(LvmBed, SnapshotIsAPointInTimeCopyAndLeavesNothingBehind) {
    char temp[] = "/tmp/kv-lvm-bed-test.XXXXXX";
    ASSERT_NE(::mkdtemp(temp), nullptr);
    std::string const dir = temp;
    {
        auto lvm = std::make_unique<kv_test::LvmBed>();
        kv_test::LoopImage origin(dir + "/origin.img", 16);
        lvm->mount_volume(origin, "vg0-data", dir + "/origin");
        std::ofstream(dir + "/origin/file") << "before";

        EXPECT_THAT(kv_test::run_or_throw("lsblk -bJ " + origin.device()),
                    testing::AllOf(HasSubstr("\"name\": \"vg0-data\""), HasSubstr("\"type\": \"lvm\"")));
        EXPECT_THAT(kv_test::run_or_throw("/sbin/lvscan --version"), HasSubstr("LVM version"));
        std::string const snapshot = "/dev/mapper/vg0-data--kv--snap--7";
        kv_test::run_or_throw("/sbin/lvcreate --size=1048576B --snapshot --name '" + snapshot +
                              "' /dev/mapper/vg0-data");
        std::ofstream(dir + "/origin/file") << "after";
        fs::create_directory(dir + "/snap");
        kv_test::run_or_throw("mount -o ro,norecovery " + snapshot + " " + dir + "/snap");
        EXPECT_EQ(slurp(dir + "/snap/file"), "before");
        EXPECT_EQ(slurp(dir + "/origin/file"), "after");
        EXPECT_THAT(lvm->leftovers(dir), testing::SizeIs(3));  // link, image, loop device

        kv_test::run_or_throw("umount " + dir + "/snap");
        kv_test::run_or_throw("/sbin/lvremove -y " + snapshot);
        EXPECT_THAT(lvm->leftovers(dir), IsEmpty());

        // A snapshot the program under test forgot is the bed's to remove.
        kv_test::run_or_throw("/sbin/lvcreate --size=1048576B --snapshot --name '" + snapshot +
                              "' /dev/mapper/vg0-data && mount -o ro,norecovery " + snapshot + " " + dir + "/snap");
        lvm.reset();
        EXPECT_THAT(kv_test::mounts_under(dir), testing::ElementsAre(dir + "/origin"));
    }
    EXPECT_THAT(kv_test::mounts_under(dir), IsEmpty());
    EXPECT_THAT(kv_test::loop_devices_backed_under(dir), IsEmpty());
    // No empty /dev/mapper stays on the host once no bed uses it (a real
    // device-mapper's holds its "control" node).
    int const dev = ::open("/dev", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (::flock(dev, LOCK_EX | LOCK_NB) == 0) {
        EXPECT_FALSE(fs::exists("/dev/mapper") && fs::is_empty("/dev/mapper"));
    }
    ::close(dev);
    EXPECT_FALSE(fs::exists("/sbin/lvcreate"));
    for (auto const& e : fs::recursive_directory_iterator(dir)) EXPECT_TRUE(e.is_directory()) << e.path();
    fs::remove_all(dir);
}

}  // namespace
