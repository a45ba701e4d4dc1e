/*
 * Builds SCSI INQUIRY vital product data pages and answers INQUIRY from page files instead of the
 * device. Tests call write_inquiry_pages with pages made by identification_page and vendor_page,
 * then install_inquiry_fixture_transport hands fixture_inquiry to the module. From then on, each
 * INQUIRY resolves its descriptor to a device path and copies the matching file into the caller's
 * buffer.
 */
#include "tests/support/inquiry_pages.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "logging/kv_log.h"
#include "snapshots/tatlin/scsi_inquiry.h"

namespace kv_test {

namespace {

// Slashes become underscores and any page other than 0x83 maps to ".c0", so "/dev/loop3" with page
// 0x83 gives "<dir>/_dev_loop3.83".
std::string page_file(std::string const& directory, std::string device, unsigned char page) {
    std::replace(device.begin(), device.end(), '/', '_');
    return directory + "/" + device + (page == 0x83 ? ".83" : ".c0");
}

bool fixture_inquiry(int fd, unsigned char page, unsigned char* buffer, unsigned length) {
    // The device path comes from /proc/self/fd, so the page files must be named after the path the
    // descriptor was opened with, not a resolved one; an unset variable or failed readlink falls
    // through to a failed INQUIRY.
    char const* directory = std::getenv("KV_TEST_INQUIRY_DIR");
    char device[4096];
    ssize_t const n =
        ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), device, sizeof device - 1);
    if (directory == nullptr || n <= 0) return false;
    std::ifstream in(page_file(directory, std::string(device, static_cast<std::size_t>(n)), page),
                     std::ios::binary);
    // A missing page file logs an error line and returns false, the same result as a failed
    // INQUIRY.
    if (!in) {
        KvLogWrapper(KvLogLvl::Error) << "IOCTL failed error:Inappropriate ioctl for device" << std::endl;
        return false;
    }
    Bytes const bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A file shorter than `length` leaves the rest of the buffer untouched; a longer one is cut at
    // `length`.
    std::copy_n(bytes.begin(), std::min<std::size_t>(bytes.size(), length), buffer);
    return true;
}

}  // namespace

// Reads two digits at a time, so an odd final digit is ignored; a non-hex pair makes std::stoi
// throw.
Bytes hex_bytes(std::string const& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes identification_page(std::vector<Designator> const& designators) {
    Bytes page{0x00, 0x83, 0, 0};
    for (Designator const& d : designators) {
        // Protocol 0 with code set 1 gives 0x01.
        page.push_back(static_cast<unsigned char>(d.protocol << 4 | d.code_set));
        page.push_back(d.type);  // association 0 (logical unit), PIV 0
        page.push_back(0);
        page.push_back(static_cast<unsigned char>(d.designator.size()));
        page.insert(page.end(), d.designator.begin(), d.designator.end());
    }
    // The length is written after all descriptors are added: one 16-byte descriptor gives 4 + 16 =
    // 20, so bytes 2-3 are 0x00, 0x14.
    std::size_t const length = page.size() - 4;
    page[2] = static_cast<unsigned char>(length >> 8);
    page[3] = static_cast<unsigned char>(length & 0xFF);
    return page;
}

Bytes vendor_page(std::string const& serial) {
    // The serial must fit in 255 bytes, since its length goes into the single byte 3.
    Bytes page{0x00, 0xC0, 0, static_cast<unsigned char>(serial.size())};
    page.insert(page.end(), serial.begin(), serial.end());
    return page;
}

void write_inquiry_pages(std::string const& directory, std::string const& device, Bytes const& page83,
                         Bytes const& page_c0) {
    std::ofstream(page_file(directory, device, 0x83), std::ios::binary)
        .write(reinterpret_cast<char const*>(page83.data()), static_cast<std::streamsize>(page83.size()));
    // An empty page_c0 writes no ".c0" file, so INQUIRY for page 0xC0 fails for that device.
    if (!page_c0.empty())
        std::ofstream(page_file(directory, device, 0xC0), std::ios::binary)
            .write(reinterpret_cast<char const*>(page_c0.data()), static_cast<std::streamsize>(page_c0.size()));
}

void install_inquiry_fixture_transport() {
    kelvara::modules_common::set_scsi_inquiry_transport(fixture_inquiry);
}

}  // namespace kv_test
