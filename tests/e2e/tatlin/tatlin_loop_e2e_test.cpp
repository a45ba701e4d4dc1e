// The Tatlin provider end to end on this host: the origin volume is an ext4
// file system on a loop device, the fake storage's clone a frozen copy of its
// image on another loop device; the provider finds the clone through the
// multipath stand-in and the copy is mounted and read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "snapshots/tatlin/scsi_inquiry.h"
#include "snapshots/tatlin/snapshot_tatlin.h"
#include "tests/support/fake_tatlin.h"
#include "tests/support/inquiry_pages.h"
#include "tests/support/tatlin_test_support.h"

namespace {

// The same WWID goes into the origin device's identification page and into the fake storage's
// volume, which ties the loop device to vol-1.
std::string const kWwid = "6145290123456789abcdef00112233e2";
// The serial appears in both the vendor page and the connection config entry.
std::string const kSerial = "TTL2310A0042";

// Runs the command through the shell with stderr merged into the output. A nonzero exit records a
// failure without stopping the test. Trailing newlines are dropped so that output such as the
// losetup device path can be used directly. If popen fails, an empty string is returned.
std::string run(std::string const& command) {
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[512];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    int const status = ::pclose(pipe);
    if (status != 0) ADD_FAILURE() << command << ": " << output;
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

// An ext4 file system in an image file, attached to a loop device and
// mounted; all undone at the end.
class LoopVolume {
public:
    // Creates a 32M image, formats it as ext4, attaches it to the first free loop device and
    // mounts it. These steps need root privileges.
    explicit LoopVolume(kv_test::TempDir const& dir) : image_(dir / "origin.img"), mount_(dir / "origin") {
        run("truncate -s 32M " + image_ + " && mkfs.ext4 -q " + image_);
        device_ = run("losetup -f --show " + image_);
        std::filesystem::create_directory(mount_);
        run("mount " + device_ + " " + mount_);
    }
    // Errors are discarded so that cleanup still runs after a partial setup. The volume is
    // unmounted before the loop device is detached.
    ~LoopVolume() {
        std::system(("umount " + mount_ + " 2>/dev/null; losetup -d " + device_ + " 2>/dev/null").c_str());
    }
    std::string const& image() const { return image_; }
    std::string const& mount() const { return mount_; }
    std::string const& device() const { return device_; }

private:
    std::string image_, mount_, device_;
};

TEST(TatlinLoopE2E, TheCloneIsAPointInTimeCopyAndGoesAwayAfterwards) {
    kv_test::TempDir dir, pages;
    kv_test::HostShims shims;
    LoopVolume origin(dir);
    // Inquiry answers are read from files in the pages directory named by KV_TEST_INQUIRY_DIR.
    kv_test::install_inquiry_fixture_transport();
    ::setenv("KV_TEST_INQUIRY_DIR", pages.path().c_str(), 1);
    kv_test::write_inquiry_pages(pages.path(), origin.device(),
                                 kv_test::identification_page({{1, 0, 3, kv_test::hex_bytes(kWwid)}}),
                                 kv_test::vendor_page(kSerial));

    std::string const hook = std::string(KV_TATLIN_CLONE_HOOK);
    // When the clone is presented, the hook receives the origin image, its mount point and the
    // shims path. On deletion it receives only the shims path.
    kv_test::FakeTatlin storage({{"users", {{"admin", "pw"}}},
                                 {"volumes", {kv_test::fake_volume("vol-1", kWwid)}},
                                 {"snapshot_ready_after", 1},
                                 {"clone_ready_after", 1},
                                 {"on_present", {hook, "present", origin.image(), origin.mount(), shims.path()}},
                                 {"on_delete", {hook, "delete", shims.path()}}});
    kv_test::write_file(kConnectionConfigFilename,
                        boost::json::serialize(boost::json::array{{{"serial", kSerial},
                                                                   {"host", storage.url()},
                                                                   {"login", "admin"},
                                                                   {"password", "pw"},
                                                                   {"timeout", 20},
                                                                   {"insecure", true}}}));

    // The file written before create must appear in the copy, and the one written after it must
    // not. That shows the clone is a point-in-time copy.
    kv_test::write_file(origin.mount() + "/before", "in the copy");
    SnapshotTatlin provider([](unsigned) {});
    ASSERT_TRUE(provider.check(origin.device()));
    std::string snapshot_device;
    ASSERT_TRUE(provider.create(origin.device(), "loop", origin.mount(), "42", 1 << 20, snapshot_device));
    // The snapshot must be a loop device other than the origin.
    ASSERT_EQ(snapshot_device.rfind("/dev/loop", 0), 0u) << snapshot_device;
    ASSERT_NE(snapshot_device, origin.device());
    kv_test::write_file(origin.mount() + "/after", "not in the copy");

    std::string const copy = dir / "copy";
    std::filesystem::create_directory(copy);
    // The copy is an unclean ext4 image, so norecovery skips the journal replay that a read-only
    // mount could not perform.
    run("mount -o ro,norecovery " + snapshot_device + " " + copy);
    EXPECT_TRUE(std::filesystem::exists(copy + "/before"));
    EXPECT_FALSE(std::filesystem::exists(copy + "/after"));
    run("umount " + copy);

    // After removal the storage keeps its one volume, holds no snapshots and has recorded no
    // protocol violations.
    EXPECT_TRUE(provider.remove(origin.device()));
    auto const state = storage.state();
    EXPECT_EQ(state.at("volumes").as_array().size(), 1u);
    EXPECT_THAT(state.at("snapshots").as_array(), ::testing::IsEmpty());
    EXPECT_THAT(storage.violations(), ::testing::IsEmpty());
    // No loop device is left on a clone image, and no image is left.
    EXPECT_EQ(run("losetup -a").find(shims.path()), std::string::npos);
    // No clone image may remain in the shims directory.
    for (auto const& entry : std::filesystem::directory_iterator(shims.path()))
        EXPECT_NE(entry.path().filename().string().rfind("clone-", 0), 0u) << entry.path();
}

}  // namespace
