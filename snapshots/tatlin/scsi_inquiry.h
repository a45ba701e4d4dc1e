// SCSI INQUIRY of vital product data pages: the one routine through which
// the Tatlin provider reaches a device, and the reading of the two pages it
// asks for.
#pragma once

#include <cstddef>
#include <string>

namespace kelvara::modules_common {

// Sends INQUIRY with EVPD set for `page` to the open device `fd` and reads
// up to `length` bytes into `buffer`.  False on failure (logged at Error).
using ScsiInquiryTransport = bool (*)(int fd, unsigned char page, unsigned char* buffer,
                                      unsigned length);

// Through the installed transport; the SCSI generic SG_IO request unless a
// test has installed another.
bool scsi_inq(int fd, unsigned char page, unsigned char* buffer, unsigned length);

// SG_IO: 6-byte INQUIRY, 32-byte sense buffer, 3000 ms.
bool scsi_inq_sgio(int fd, unsigned char page, unsigned char* buffer, unsigned length);

// Replaces the transport for the rest of the process (null: SG_IO again).
// For test builds that read captured pages instead of a device.
void set_scsi_inquiry_transport(ScsiInquiryTransport transport);

// The WWID of a device identification page (0x83) of `size` bytes: the
// designator of the first descriptor with code set 1 (binary), protocol
// identifier 0 and designator type 3 (NAA), as lower-case hexadecimal.
// Empty when there is none, or when a descriptor reaches beyond the page.
std::string wwid_from_identification_page(unsigned char const* page, std::size_t size);

// The storage's serial number from its vendor page (0xC0): byte 3 gives the
// length of the text that starts at byte 4 (bounded by `size`).
std::string serial_from_vendor_page(unsigned char const* page, std::size_t size);

}  // namespace kelvara::modules_common
