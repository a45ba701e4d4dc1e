// What the Tatlin provider learns from this host: the device's identity, the
// storage's connection entry, the clone's multipath device.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "logging/kv_log.h"
#include "snapshots/tatlin/scsi_inquiry.h"
#include "snapshots/tatlin/snapshot_tatlin.h"
#include "util/execute_command.h"
#include "util/quoting.h"

namespace {

using kelvara::modules_common::TatlinAPI;

// Closes the descriptor when it goes out of scope, so every early return of identifyDevice
// releases it; a negative value is held without being closed.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(Descriptor const&) = delete;
    Descriptor& operator=(Descriptor const&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// A file that cannot be opened throws, which findConnection catches and logs.
std::string read_whole_file(char const* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("can't read ") + path + ": " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// This is only a warning, and the file is read whatever its mode; if stat fails, no warning is
// given.
void warn_if_readable_by_others(char const* path) {
    struct stat st;
    if (::stat(path, &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0)
        KvLogWrapper(KvLogLvl::Warning) << path
                                        << " holds the storage passwords and can be read by users other "
                                           "than its owner; restrict it with: chmod 600 "
                                        << path << std::endl;
}

}  // namespace

std::pair<std::string, std::string> SnapshotTatlin::identifyDevice(std::string const& device) {
    char const* const sig = __PRETTY_FUNCTION__;
    // O_NONBLOCK keeps the open from waiting on a device that is not ready; only ioctls are
    // issued, so read-only access is enough.
    Descriptor const fd(::open(device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        KvLogWrapper(KvLogLvl::Error) << sig << "Failed to open device " << device
                                      << " error: " << std::strerror(errno) << std::endl;
        return {};
    }
    // 256 bytes are requested and parsed; the parsers clamp any longer claimed page length to this
    // size.
    unsigned char page[256] = {};
    if (!kelvara::modules_common::scsi_inq(fd.get(), 0x83, page, sizeof page)) {
        KvLogWrapper(KvLogLvl::Error) << sig << "Failed to request identificattion page from " << device
                                      << std::endl;
        return {};
    }
    std::string const wwid = kelvara::modules_common::wwid_from_identification_page(page, sizeof page);
    if (wwid.empty()) {
        KvLogWrapper(KvLogLvl::Error) << sig << "Failed to find WWID in the identificattion page" << std::endl;
        return {};
    }
    // A WWID that does not begin with kYadroVendorId belongs to other storage, and its serial page
    // is never read.
    if (wwid.compare(0, std::strlen(kYadroVendorId), kYadroVendorId) != 0) {
        KvLogWrapper(KvLogLvl::Error) << sig << "WWID: " << wwid << " is not YADRO device" << std::endl;
        return {};
    }
    // Clearing the buffer keeps bytes of page 0x83 from being read as part of a shorter serial
    // page.
    std::memset(page, 0, sizeof page);
    if (!kelvara::modules_common::scsi_inq(fd.get(), 0xC0, page, sizeof page)) {
        KvLogWrapper(KvLogLvl::Error) << sig << "Failed to request storage serial page from " << device
                                      << std::endl;
        return {};
    }
    return {wwid, kelvara::modules_common::serial_from_vendor_page(page, sizeof page)};
}

bool SnapshotTatlin::findConnection(std::string const& serial, TatlinAPI::ConnectInfo& info) {
    char const* const sig = __PRETTY_FUNCTION__;
    try {
        warn_if_readable_by_others(kConnectionConfigFilename);
        // The whole file is parsed on every call; a parse error, a missing member or a wrong type
        // throws and ends in the catch below with false.
        boost::json::value const document = boost::json::parse(read_whole_file(kConnectionConfigFilename));
        std::vector<boost::json::value> entries;
        // For an object, the member names are dropped and the values are taken in order, so both
        // layouts are searched the same way.
        if (document.is_object()) {
            for (auto const& member : document.get_object()) entries.push_back(member.value());
        } else {
            for (auto const& element : document.as_array()) entries.push_back(element);
        }
        for (boost::json::value const& element : entries) {
            boost::json::object const& entry = element.as_object();
            // The first entry with a matching serial wins, and later duplicates are never read;
            // each entry before it must be an object with a string serial, or the search throws.
            if (entry.at("serial").as_string() != serial) continue;
            info.host = entry.at("host").as_string();
            info.login = entry.at("login").as_string();
            info.password = entry.at("password").as_string();
            // A missing timeout means 120 seconds; one that is not a number throws.
            info.timeout = entry.contains("timeout") ? entry.at("timeout").to_number<uint64_t>() : 120;
            info.ca_file = entry.contains("ca_file") ? std::string(entry.at("ca_file").as_string()) : "";
            info.insecure = entry.contains("insecure") && entry.at("insecure").as_bool();
            return true;
        }
        // The serial comes from the device, so it passes through escape_line before it is logged.
        KvLogWrapper(KvLogLvl::Error) << sig << ": Connection for serial: " << kelvara::escape_line(serial)
                                      << " not found." << std::endl;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << sig << ": json parsing failed: " << e.what() << std::endl;
    }
    return false;
}

std::string SnapshotTatlin::findDeviceByWWID(std::string const& wwid) {
    char const* const sig = __PRETTY_FUNCTION__;
    KvLogWrapper(KvLogLvl::Debug) << sig << "Looking for wwid:" << wwid << std::endl;
    // The multipath map carries the WWID with a leading 3, as in the line format below, so both
    // the grep pattern and the marker start with it.
    std::string pattern = "3" + wwid;
    // The pattern becomes part of a shell pipeline, so it is quoted for the shell first.
    kelvara_common::shield_string_for_command(pattern);
    std::string output;
    if (kv_utils_common::execute_command("multipath -ll | grep " + pattern, output) != 0) {
        KvLogWrapper(KvLogLvl::Debug) << sig << "Failed to get device list. " << output << std::endl;
        return "";
    }
    // A map line: "<map name> (3<wwid>) <kernel name> <vendor>,<product>".
    std::string const marker = " (3" + wwid + ") ";
    // The marker includes the closing parenthesis and the spaces, so a WWID that is a prefix of a
    // longer one does not match; for example " (3abc) " is not found in " (3abcd) ".
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::size_t const at = line.find(marker);
        if (at == std::string::npos) continue;
        std::size_t const start = at + marker.size();
        std::size_t const end = line.find(' ', start);
        // A line with no space after the name, or with an empty name, is skipped.
        if (end == std::string::npos || end == start) continue;
        std::string const name = line.substr(start, end - start);
        // A name that contains a slash or is ".." is skipped, so the result names an entry
        // directly under /dev.
        if (name.find('/') != std::string::npos || name == "..") continue;
        KvLogWrapper(KvLogLvl::Debug) << sig << "wwid:" << wwid << " found at:" << name << std::endl;
        return "/dev/" + name;
    }
    KvLogWrapper(KvLogLvl::Debug) << sig << "wwid:" << wwid << " not found." << std::endl;
    return "";
}

void SnapshotTatlin::rescanScsiBus() {
    std::string output;
    // Nothing is returned; after a failed rescan, create goes on polling until its attempts run
    // out.
    unsigned const code = kv_utils_common::execute_command("rescan-scsi-bus.sh -a -r -m", output);
    if (code != 0)
        KvLogWrapper(KvLogLvl::Warning) << __PRETTY_FUNCTION__ << " Rescan failed with code: " << code
                                        << " Output:" << output << std::endl;
}
