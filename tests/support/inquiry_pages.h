// SCSI INQUIRY vital product data pages built as the SCSI standard lays them
// out, and a transport that answers INQUIRY from such pages kept in files,
// for the Tatlin provider's tests (this machine has no SCSI devices).
#pragma once

#include <string>
#include <vector>

namespace kv_test {

using Bytes = std::vector<unsigned char>;

// One designation descriptor of the device identification page.
struct Designator {
    unsigned char code_set;  // 1 binary, 2 ASCII
    unsigned char protocol;  // protocol identifier (0 = Fibre Channel)
    unsigned char type;      // 1 T10 vendor, 2 EUI-64, 3 NAA, 8 SCSI name
    Bytes designator;
};

// A designator from hexadecimal text ("6145290..." → 0x61, 0x45, ...).
Bytes hex_bytes(std::string const& hex);

// Page 0x83: 4-byte header (page length in bytes 2-3 counts what follows
// it), then the descriptors.
Bytes identification_page(std::vector<Designator> const& designators);
// Page 0xC0 of the storage: the serial's length in byte 3, the serial from
// byte 4.
Bytes vendor_page(std::string const& serial);

// The transport reads the pages of a device from the directory named by the
// environment variable KV_TEST_INQUIRY_DIR: the file named after the device
// path (each '/' written as '_') with ".83" or ".c0" appended.  A missing
// file makes the INQUIRY fail.
void write_inquiry_pages(std::string const& directory, std::string const& device, Bytes const& page83,
                         Bytes const& page_c0);
// Installs that transport for the rest of the process.
void install_inquiry_fixture_transport();

}  // namespace kv_test
