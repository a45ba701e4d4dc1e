/*
 * Tests SnapshotTatlin, which copies a host's volume on the storage and finds the copy as a local
 * multipath device. The host is faked: HostShims replace the multipath and rescan tools, recording
 * calls and taking output and exit codes from files, and a fixture transport answers INQUIRY from
 * page files. findConnection maps a storage serial to its URL and credentials through the file at
 * kConnectionConfigFilename. The TatlinProvider fixture joins these with a FakeTatlin whose hooks
 * add and drop the clone's map line, so a full check, create and remove cycle runs without a real
 * device.
 */
#include "snapshots/tatlin/snapshot_tatlin.h"
#include "snapshots/snapshot_factory.h"
#include "snapshots/tatlin/scsi_inquiry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "tests/support/tatlin_test_support.h"
#include "tests/support/fake_tatlin.h"
#include "tests/support/inquiry_pages.h"
#include "tests/support/log_capture.h"

namespace {

using kelvara::modules_common::TatlinAPI;
using ::testing::IsEmpty;

std::string const kWwid = "6145290123456789abcdef0011223344";
std::string const kSerial = "TTL2310A0042";

TEST(TatlinHost, TheFactoryMakesTheProviderForAnyDeviceType) {
    kv_test::LogCapture log;
    // Every device type paired with the provider name gives a SnapshotTatlin, and none of them
    // logs anything.
    for (char const* type : {"mpath", "disk", "lvm"})
        EXPECT_NE(dynamic_cast<SnapshotTatlin*>(SnapshotFactory().createSnapshot(type, "tatlin").get()), nullptr);
    EXPECT_THAT(log.lines(), IsEmpty());
}

TEST(TatlinHost, FindsTheMultipathDeviceOfAWwid) {
    kv_test::HostShims shims;
    // The multipath shim prints maps. In each line the WWID follows the 3 inside the parentheses,
    // and the line's dm name becomes the /dev path.
    kv_test::write_file(shims / "maps",
               "mpatha (3" + kWwid + ") dm-3 YADRO,TATLIN\n"
               "size=10G features='0' hwhandler='1 alua' wp=rw\n"
               "mpathb (36145290000000000000000000000b00b) dm-4 YADRO,TATLIN UNIFIED\n");
    kv_test::LogCapture log(KvLogLvl::InfoMask | KvLogLvl::DebugMask);
    EXPECT_EQ(SnapshotTatlin::findDeviceByWWID(kWwid), "/dev/dm-3");
    EXPECT_EQ(SnapshotTatlin::findDeviceByWWID("6145290000000000000000000000b00b"), "/dev/dm-4");
    EXPECT_EQ(SnapshotTatlin::findDeviceByWWID("6145290000000000000000000000ffff"), "");
    // Three lookups give three multipath calls and a single debug line.
    EXPECT_EQ(log.count("Debug: ", "Failed to get device list."), 1u);
    EXPECT_EQ(kv_test::lines_of(shims / "multipath.calls"), 3u);
    // A WWID is one word of the command, whatever it holds.
    EXPECT_EQ(SnapshotTatlin::findDeviceByWWID("x'; touch " + (shims / "owned") + "; '"), "");
    // The quotes would close a shell string. The absence of the owned file shows the WWID stayed
    // one argument.
    EXPECT_FALSE(std::filesystem::exists(shims / "owned"));
}

TEST(TatlinHost, AFailedRescanIsAWarning) {
    kv_test::HostShims shims;
    // The shim exits with this code and writes its arguments to rescans. The failure is only
    // logged as a warning.
    kv_test::write_file(shims / "rescan.status", "3\n");
    kv_test::LogCapture log;
    SnapshotTatlin::rescanScsiBus();
    EXPECT_EQ(log.count("Warning: ", " Rescan failed with code: 3 Output:"), 1u);
    std::ifstream calls(shims / "rescans");
    std::string args;
    std::getline(calls, args);
    EXPECT_EQ(args, "-a -r -m");
}

TEST(TatlinConnectionFile, FindsTheEntryOfTheSerial) {
    // Entries may be an array or an object of named entries. An absent timeout gives 120 and an
    // absent ca_file gives an empty path. One bad entry fails the whole file even when a later
    // entry has the serial, and a negative timeout is refused.
    struct Case {
        char const* name;
        std::string text;
        bool found;
        TatlinAPI::ConnectInfo info;
        char const* message;
    } const cases[] = {
        {"array, second entry",
         R"([{"serial": "A", "host": "https://a", "login": "u", "password": "p"},
             {"serial": "TTL2310A0042", "host": "https://t:8443", "login": "admin", "password": "pw"}])",
         true, {"https://t:8443", "admin", "pw", 120, ""}, ""},
        {"object, timeout and CA file",
         R"({"one": {"serial": "TTL2310A0042", "host": "https://t", "login": "admin", "password": "pw",
                     "timeout": 30, "ca_file": "/opt/kelvara/keys/tatlin-ca.pem"}})",
         true, {"https://t", "admin", "pw", 30, "/opt/kelvara/keys/tatlin-ca.pem"}, ""},
        {"no entry", R"([{"serial": "A", "host": "h", "login": "u", "password": "p"}])", false, {},
         ": Connection for serial: TTL2310A0042 not found."},
        {"entry without serial", R"([{"host": "h"}, {"serial": "TTL2310A0042"}])", false, {},
         ": json parsing failed: "},
        {"entry without password", R"([{"serial": "TTL2310A0042", "host": "h", "login": "u"}])", false, {},
         ": json parsing failed: "},
        {"negative timeout",
         R"([{"serial": "TTL2310A0042", "host": "h", "login": "u", "password": "p", "timeout": -5}])", false, {},
         ": json parsing failed: "},
        {"not JSON", "serial=TTL2310A0042", false, {}, ": json parsing failed: "},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the one fixed path the provider reads.
        kv_test::write_file(kConnectionConfigFilename, c.text);
        kv_test::LogCapture log;
        TatlinAPI::ConnectInfo info;
        ASSERT_EQ(SnapshotTatlin::findConnection(kSerial, info), c.found);
        if (c.found) {
            EXPECT_EQ(info.host, c.info.host);
            EXPECT_EQ(info.login, c.info.login);
            EXPECT_EQ(info.password, c.info.password);
            EXPECT_EQ(info.timeout, c.info.timeout);
            EXPECT_EQ(info.ca_file, c.info.ca_file);
        } else {
            EXPECT_EQ(log.count("Error: ", c.message), 1u) << log.text();
        }
    }
    // A missing file is reported through the same parsing-failed message.
    std::filesystem::remove(kConnectionConfigFilename);
    kv_test::LogCapture log;
    TatlinAPI::ConnectInfo info;
    EXPECT_FALSE(SnapshotTatlin::findConnection(kSerial, info));
    EXPECT_EQ(log.count("Error: ", ": json parsing failed: can't read /opt/kelvara/etc/tatlin.conf"), 1u);
}

TEST(TatlinConnectionFile, AFileOthersCanReadIsWarnedAbout) {
    std::string const text = R"([{"serial": "TTL2310A0042", "host": "h", "login": "u", "password": "p"}])";
    // Only 0600 is silent. 0640 and 0644 each warn once, and the entry is still used.
    for (mode_t mode : {0600, 0640, 0644}) {
        SCOPED_TRACE(mode);
        kv_test::write_file(kConnectionConfigFilename, text, mode);
        kv_test::LogCapture log;
        TatlinAPI::ConnectInfo info;
        EXPECT_TRUE(SnapshotTatlin::findConnection(kSerial, info));
        EXPECT_EQ(log.count("Warning: ", "can be read by users other than its owner"), mode == 0600 ? 0u : 1u);
    }
}

// A storage volume on this host (a plain file answering INQUIRY from
// captured pages), its storage faked, the host's tools shimmed.
class TatlinProvider : public ::testing::Test {
protected:
    // The device's pages carry kWwid and kSerial. The connection file points that serial at the
    // fake with insecure set, so no TLS is needed.
    void SetUp() override {
        kv_test::install_inquiry_fixture_transport();
        ::setenv("KV_TEST_INQUIRY_DIR", pages_.path().c_str(), 1);
        kv_test::write_file(device_, "origin volume");
        kv_test::write_inquiry_pages(pages_.path(), device_,
                                     kv_test::identification_page({{1, 0, 3, kv_test::hex_bytes(kWwid)}}),
                                     kv_test::vendor_page(kSerial));
        write_connection_file(120);
    }
    void TearDown() override {
        EXPECT_THAT(storage_.violations(), IsEmpty());
        kelvara::modules_common::set_scsi_inquiry_transport(nullptr);
    }
    void write_connection_file(int timeout) {
        kv_test::write_file(kConnectionConfigFilename,
                   boost::json::serialize(boost::json::array{{{"serial", kSerial},
                                                              {"host", storage_.url()},
                                                              {"login", "admin"},
                                                              {"password", "pw"},
                                                              {"timeout", timeout},
                                                              {"insecure", true}}}));
    }
    // The storage presents a clone by writing its multipath map line into
    // the shims' "pending" file, which the next rescan makes visible.
    boost::json::object storage_config() {
        // The hook's shell expands $FAKE_CLONE_WWID, so that variable must be in the hook's
        // environment.
        std::string const present = "echo \"mpathz (3$FAKE_CLONE_WWID) dm-9 YADRO,TATLIN\" >> " + (shims_ / "pending");
        // touch makes sure maps exists for sed -i, which then drops the clone's line.
        std::string const gone = "touch " + (shims_ / "maps") + " && sed -i \"/$FAKE_CLONE_WWID/d\" " + (shims_ / "maps");
        return {{"users", {{"admin", "pw"}}},
                {"volumes", {kv_test::fake_volume("vol-1", "naa." + kWwid)}},
                {"snapshot_ready_after", 2},
                {"clone_ready_after", 2},
                {"on_present", {"/bin/sh", "-c", present}},
                {"on_delete", {"/bin/sh", "-c", gone}}};
    }
    // Counts volumes beyond the one origin plus all snapshots: 2 after a create (snapshot and
    // clone), 0 after removal.
    std::size_t made_on_storage() {
        auto const state = storage_.state();
        return state.at("volumes").as_array().size() - 1 + state.at("snapshots").as_array().size();
    }

    kv_test::TempDir pages_;
    kv_test::TempDir devices_;
    // This comes before storage_, whose config uses shims_ paths; members are built in declaration
    // order.
    kv_test::HostShims shims_;
    std::string const device_ = devices_ / "dm-1";
    kv_test::FakeTatlin storage_{storage_config()};
    std::vector<unsigned> pauses_;
    // Pauses are recorded rather than slept, so bounded waits finish at once and can be counted.
    SnapshotTatlin provider_{[this](unsigned seconds) { pauses_.push_back(seconds); }};
};

TEST_F(TatlinProvider, CreatesAndRemovesACopyOnTheStorage) {
    kv_test::LogCapture log;
    ASSERT_TRUE(provider_.check(device_));
    std::string snapshot_device;
    ASSERT_TRUE(provider_.create(device_, "dm-1", "/pgdata", "42", 1 << 20, snapshot_device));
    // dm-9 comes from the map line that the on_present hook wrote.
    EXPECT_EQ(snapshot_device, "/dev/dm-9");
    EXPECT_EQ(made_on_storage(), 2u);
    EXPECT_EQ(kv_test::lines_of(shims_ / "rescans"), 1u);
    EXPECT_EQ(pauses_.size(), 3u);  // snapshot ready, clone ready, device seen
    EXPECT_EQ(log.count("Info: ", "Created snapshot:/dev/dm-9"), 1u);

    // A device other than the copied one is refused, and the copy stays.
    EXPECT_FALSE(provider_.remove(devices_ / "dm-2"));
    EXPECT_EQ(log.count("Error: ", "Snapshot was created for another device"), 1u);
    EXPECT_TRUE(provider_.remove(device_));
    EXPECT_EQ(made_on_storage(), 0u);
    EXPECT_EQ(kv_test::lines_of(shims_ / "rescans"), 2u);
    EXPECT_EQ(kv_test::lines_of(shims_ / "maps"), 0u);
    // Only one login for check and create.
    auto const requests = storage_.requests();
    // check and create share one session, so there is a single login.
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](std::string const& r) { return r.rfind("POST /api/v1/login", 0) == 0; }),
              1);
}

TEST_F(TatlinProvider, CheckRefusesWhatItCannotSnapshot) {
    // The first case has a foreign WWID and the second a serial absent from the connection file.
    // Both fail before any request is sent.
    struct Case {
        char const* name;
        std::string wwid;
        std::string serial;
        char const* message;
    } const cases[] = {
        {"another vendor's volume", "600a0b800011223344556677", kSerial, "is not YADRO device"},
        {"storage not in the connection file", kWwid, "TTL0000", ": Connection for serial: TTL0000 not found."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        kv_test::write_inquiry_pages(pages_.path(), device_,
                                     kv_test::identification_page({{1, 0, 3, kv_test::hex_bytes(c.wwid)}}),
                                     kv_test::vendor_page(c.serial));
        kv_test::LogCapture log;
        // A fresh provider is used so that no session from the fixture's provider carries over.
        SnapshotTatlin provider([](unsigned) {});
        EXPECT_FALSE(provider.check(device_));
        EXPECT_EQ(log.count("Error: ", c.message), 1u);
    }
    EXPECT_THAT(storage_.requests(), IsEmpty());
}

TEST_F(TatlinProvider, ACloneThatNeverAppearsIsDeletedAfterTheBoundedWait) {
    // Without on_present the clone is made, but its map line never appears.
    storage_.command({{"cmd", "set"}, {"on_present", boost::json::array{}}});
    kv_test::LogCapture log;
    // Preset so the test shows that a failed create clears it.
    std::string snapshot_device = "stale";
    EXPECT_FALSE(provider_.create(device_, "dm-1", "/pgdata", "42", 1 << 20, snapshot_device));
    EXPECT_EQ(snapshot_device, "");
    // Timeout 120: 24 looks, each followed by a 5-second pause and a rescan.
    EXPECT_EQ(kv_test::lines_of(shims_ / "multipath.calls"), 24u);
    EXPECT_EQ(kv_test::lines_of(shims_ / "rescans"), 24u);
    // 2 readiness pauses plus one per look gives 26.
    EXPECT_EQ(pauses_.size(), 2u + 24u);
    EXPECT_EQ(log.count("Error: ", "Timeout waiting device connection"), 1u);
    // The timeout cleanup deleted the clone and the snapshot, so remove finds no copy.
    EXPECT_EQ(made_on_storage(), 0u);
    EXPECT_FALSE(provider_.remove(device_));
    EXPECT_EQ(log.count("Error: ", "Snapshot was not created"), 1u);

    // A shorter timeout in the connection file shortens the wait.
    write_connection_file(10);
    // Cleared so that only the new provider's looks are counted: 10 / 5 = 2.
    std::filesystem::remove(shims_ / "multipath.calls");
    SnapshotTatlin provider([](unsigned) {});
    EXPECT_FALSE(provider.create(device_, "dm-1", "/pgdata", "42", 1 << 20, snapshot_device));
    EXPECT_EQ(kv_test::lines_of(shims_ / "multipath.calls"), 2u);
    EXPECT_EQ(made_on_storage(), 0u);
}

}  // namespace
