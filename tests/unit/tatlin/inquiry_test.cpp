/*
 * Tests reading a volume's WWID and serial from SCSI INQUIRY pages in three ways: the two parsers
 * over page bytes built by helpers, identifyDevice through a fixture transport that answers from
 * page files, and the real SG_IO transport on a plain file. identifyDevice returns a WWID and
 * serial pair, both empty on any failure, with one error line naming the step that failed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "snapshots/tatlin/scsi_inquiry.h"
#include "snapshots/tatlin/snapshot_tatlin.h"
#include "tests/support/tatlin_test_support.h"
#include "tests/support/inquiry_pages.h"
#include "tests/support/log_capture.h"

namespace {

using kelvara::modules_common::serial_from_vendor_page;
using kelvara::modules_common::wwid_from_identification_page;
using kv_test::Bytes;
using kv_test::Designator;
using kv_test::hex_bytes;
using kv_test::identification_page;

std::string const kWwid = "6145290123456789abcdef0011223344";

// Each other designator in these tests differs from this one in one of the first three fields,
// which shows that each field is checked.
Designator naa(std::string const& hex) { return {1, 0, 3, hex_bytes(hex)}; }

// The page is taken by value, so padding the copy gives the parser zeros past the page, as a real
// read would.
std::string wwid_of(Bytes page) {
    page.resize(256);  // the zeroed buffer the page is read into
    return wwid_from_identification_page(page.data(), page.size());
}

TEST(TatlinInquiryPages, TheWwidIsTheFirstBinaryNaaDesignatorOfProtocolZero) {
    Designator const t10{2, 0, 1, Bytes{'Y', 'A', 'D', 'R', 'O', ' ', ' ', ' ', 'T', 'A', 'T', 'L', 'I', 'N'}};
    Designator const sas_naa{1, 6, 3, hex_bytes("5000c500aabbccdd")};
    Designator const ascii_naa{2, 0, 3, hex_bytes("6145290000000000")};
    Designator const port{1, 0, 4, hex_bytes("00000001")};
    // In the second case the first matching designator wins over the later naa("6001"). A foreign
    // NAA is still returned here; only identifyDevice judges the vendor.
    struct Case {
        char const* name;
        Bytes page;
        std::string wwid;
    } const cases[] = {
        {"one NAA designator", identification_page({naa(kWwid)}), kWwid},
        {"several designators", identification_page({t10, sas_naa, ascii_naa, port, naa(kWwid), naa("6001")}), kWwid},
        {"another vendor's NAA", identification_page({naa("600a0b800011223344556677")}), "600a0b800011223344556677"},
        {"no NAA designator", identification_page({t10, port}), ""},
        {"no descriptor", identification_page({}), ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wwid_of(c.page), c.wwid);
    }
}

TEST(TatlinInquiryPages, ADesignatorBeyondThePageIsNotTaken) {
    // The page length says the page ends inside the NAA designator.
    Bytes truncated = identification_page({naa(kWwid)});
    // Byte 3 is the low byte of the page length. 12 bytes cannot hold even the WWID's 16.
    truncated[3] = 12;
    EXPECT_EQ(wwid_of(truncated), "");
    // A page length beyond the buffer: the walk stays inside the buffer.
    Bytes endless = identification_page({Designator{2, 0, 1, Bytes(240, 'x')}, naa(kWwid)});
    // Byte 2 is the high byte, so this puts the length far past 256. After the 240-byte
    // designator, the NAA designator would end beyond the buffer.
    endless[2] = 0x7F;
    EXPECT_EQ(wwid_of(endless), "");
    Bytes const short_page{0x00, 0x83};
    EXPECT_EQ(wwid_from_identification_page(short_page.data(), short_page.size()), "");
}

TEST(TatlinInquiryPages, TheSerialIsTheTextOfTheVendorPage) {
    Bytes page = kv_test::vendor_page("TTL2310A0042");
    page.resize(256);
    EXPECT_EQ(serial_from_vendor_page(page.data(), page.size()), "TTL2310A0042");
    // The result is capped at 252: the 256-byte buffer minus the 4-byte header.
    page[3] = 255;  // longer than the buffer: bounded by it
    EXPECT_EQ(serial_from_vendor_page(page.data(), page.size()).size(), 252u);
}

// INQUIRY on a plain-file device is answered from files in pages_, found through
// KV_TEST_INQUIRY_DIR. TearDown uninstalls the transport so later tests do not use it.
class TatlinIdentifyDevice : public ::testing::Test {
protected:
    void SetUp() override {
        kv_test::install_inquiry_fixture_transport();
        ::setenv("KV_TEST_INQUIRY_DIR", pages_.path().c_str(), 1);
        std::ofstream(device_) << "not a real disk";
    }
    void TearDown() override { kelvara::modules_common::set_scsi_inquiry_transport(nullptr); }

    kv_test::TempDir pages_;
    kv_test::TempDir devices_;
    // This is declared after devices_, and members are built in declaration order, so that
    // directory exists when the path is built.
    std::string const device_ = devices_ / "sdx";
};

TEST_F(TatlinIdentifyDevice, GivesTheWwidAndSerialOfAStorageVolume) {
    kv_test::write_inquiry_pages(pages_.path(), device_, identification_page({naa(kWwid)}),
                                 kv_test::vendor_page("TTL2310A0042"));
    auto const [wwid, serial] = SnapshotTatlin::identifyDevice(device_);
    EXPECT_EQ(wwid, kWwid);
    EXPECT_EQ(serial, "TTL2310A0042");
}

TEST_F(TatlinIdentifyDevice, EveryFailureGivesNothing) {
    // Each case fails at a different step: open, identification page, NAA designator, vendor
    // prefix, serial page. Cases with no page83 write no pages at all.
    struct Case {
        char const* name;
        std::string device;
        Bytes page83;
        Bytes page_c0;
        std::string message;
    } const cases[] = {
        {"no device", devices_ / "missing", {}, {}, "Failed to open device " + (devices_ / "missing") + " error: "},
        {"no identification page", device_, {}, {}, "Failed to request identificattion page from " + device_},
        {"no NAA", device_, identification_page({}), kv_test::vendor_page("S"),
         "Failed to find WWID in the identificattion page"},
        {"another vendor", device_, identification_page({naa("600a0b8000112233")}), kv_test::vendor_page("S"),
         "WWID: 600a0b8000112233 is not YADRO device"},
        {"no vendor page", device_, identification_page({naa(kWwid)}), {},
         "Failed to request storage serial page from " + device_},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // The directory is emptied per case so earlier pages cannot answer.
        std::filesystem::remove_all(pages_.path());
        std::filesystem::create_directory(pages_.path());
        if (!c.page83.empty()) kv_test::write_inquiry_pages(pages_.path(), c.device, c.page83, c.page_c0);
        kv_test::LogCapture log;
        auto const [wwid, serial] = SnapshotTatlin::identifyDevice(c.device);
        EXPECT_EQ(wwid, "");
        EXPECT_EQ(serial, "");
        EXPECT_EQ(log.count("Error: ", c.message), 1u) << log.text();
    }
}

TEST(TatlinScsiTransport, AFileIsNoScsiDevice) {
    // The real SG_IO transport, on something that is not a SCSI device.
    kv_test::TempDir dir;
    std::ofstream(dir / "plain") << "x";
    int const fd = ::open((dir / "plain").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    kv_test::LogCapture log;
    unsigned char buffer[256] = {};
    // The ioctl fails on a regular file, giving false and one logged error.
    EXPECT_FALSE(kelvara::modules_common::scsi_inq(fd, 0x83, buffer, sizeof buffer));
    ::close(fd);
    EXPECT_EQ(log.count("Error: ", "IOCTL failed error:"), 1u);
}

}  // namespace
