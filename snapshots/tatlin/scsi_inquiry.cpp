/*
 * Reads SCSI vital product data pages and takes identity fields from them. scsi_inq sends through
 * the transport stored in a process-wide atomic and falls back to the SG_IO ioctl when none is
 * stored, so captured pages can take the device's place at any time. The two parsers read only the
 * buffer and size they are given and return an empty string rather than read past either.
 */
#include "snapshots/tatlin/scsi_inquiry.h"

#include <scsi/sg.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "logging/kv_log.h"

namespace kelvara::modules_common {

namespace {

// Null selects the SG_IO transport; the atomic keeps installing and reading from different threads
// from racing.
std::atomic<ScsiInquiryTransport> installed{nullptr};

}  // namespace

bool scsi_inq(int fd, unsigned char page, unsigned char* buffer, unsigned length) {
    ScsiInquiryTransport const transport = installed.load();
    return (transport != nullptr ? transport : scsi_inq_sgio)(fd, page, buffer, length);
}

void set_scsi_inquiry_transport(ScsiInquiryTransport transport) { installed.store(transport); }

bool scsi_inq_sgio(int fd, unsigned char page, unsigned char* buffer, unsigned length) {
    // The allocation length is split big-endian over bytes 3 and 4, so 256 gives 0x01 and 0x00;
    // only the low 16 bits of length are sent.
    unsigned char command[6] = {0x12, 0x01, page, static_cast<unsigned char>((length >> 8) & 0xFF),
                                static_cast<unsigned char>(length & 0xFF), 0};
    unsigned char sense[32] = {};
    sg_io_hdr_t request;
    std::memset(&request, 0, sizeof request);
    request.interface_id = 'S';
    request.cmdp = command;
    request.cmd_len = sizeof command;
    request.dxfer_direction = SG_DXFER_FROM_DEV;
    request.dxferp = buffer;
    request.dxfer_len = length;
    request.sbp = sense;
    request.mx_sb_len = sizeof sense;
    request.timeout = 3000;
    // A failing ioctl means the request never reached the device; errors the device reports are
    // checked separately below.
    if (ioctl(fd, SG_IO, &request) < 0) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << "IOCTL failed error:" << std::strerror(errno)
                                      << std::endl;
        return false;
    }
    // The mask 0x7E drops the lowest and highest bits of the status byte before it is tested.
    unsigned const masked = request.status & 0x7E;
    if (masked != 0 || request.host_status != 0 || request.driver_status != 0) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << "Device reported error. Status(masked): "
                                      << masked << " Host status:" << request.host_status
                                      << " Driver status:" << request.driver_status << std::endl;
        return false;
    }
    return true;
}

std::string wwid_from_identification_page(unsigned char const* page, std::size_t size) {
    if (size < 4) return "";
    // The page length counts the bytes after the 4-byte header.
    std::size_t const end = std::min<std::size_t>(size, 4 + (page[2] * 256u + page[3]));
    // Bytes 2 and 3 give the big-endian page length, and the end is clamped to size; for example a
    // claimed length of 300 with size 256 gives end 256.
    for (std::size_t offset = 4; offset + 4 <= end;) {
        unsigned const code_set = page[offset] & 0x0F;
        unsigned const protocol = page[offset] >> 4;
        unsigned const type = page[offset + 1] & 0x0F;
        std::size_t const length = page[offset + 3];
        // A descriptor that is cut short ends the search with no result rather than reading past
        // end.
        if (offset + 4 + length > end) return "";
        if (code_set == 1 && protocol == 0 && type == 3) {
            static char const hex[] = "0123456789abcdef";
            std::string wwid;
            for (std::size_t i = offset + 4; i < offset + 4 + length; ++i) {
                wwid += hex[page[i] >> 4];
                wwid += hex[page[i] & 0x0F];
            }
            return wwid;
        }
        // Each descriptor is a 4-byte header followed by its designator.
        offset += length + 4;
    }
    return "";
}

std::string serial_from_vendor_page(unsigned char const* page, std::size_t size) {
    if (size < 4) return "";
    // The length is clamped to the bytes left after the header; for example a claimed 40 with size
    // 20 keeps 16 bytes.
    std::size_t const length = std::min<std::size_t>(page[3], size - 4);
    return std::string(reinterpret_cast<char const*>(page) + 4, length);
}

}  // namespace kelvara::modules_common
