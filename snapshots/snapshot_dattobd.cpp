/*
 * Drives the dattobd kernel module through shell commands run by the injected runner. The driver's
 * state is read as JSON from /proc/datto-info, snapshots are made with dbdctl setup-snapshot, and
 * they are taken away with dbdctl destroy. check() must run before create(), because it picks the
 * minor number that create() uses. remove() ignores that stored minor and looks the device up in
 * the driver's status again. The object keeps two pieces of state: the chosen minor, and the path
 * of the copy-on-write file, whose being set is what left_behind() reports.
 */
#include "snapshots/snapshot_dattobd.h"

#include <boost/algorithm/string/erase.hpp>
#include <boost/filesystem.hpp>
#include <boost/json.hpp>
#include <set>

#include "logging/kv_log.h"
#include "util/quoting.h"

namespace json = boost::json;

namespace {

char const kStatusCommand[] = "cat /proc/datto-info";

// Takes its argument by value and returns the shielded copy, so the caller's string is left
// unchanged and a temporary can be quoted inside one expression.
std::string shielded(std::string s) {
    kelvara_common::shield_string_for_command(s);
    return s;
}

// A value as JSON text without its double quotes: a string and a number
// read the same.
std::string plain(json::value const& v) {
    // Example: the string "7" serializes as "\"7\"" and the number 7 as "7". Both end as 7, so a
    // minor or a device path compares alike whichever JSON type the driver wrote.
    std::string text = json::serialize(v);
    boost::algorithm::erase_all(text, "\"");
    return text;
}

// The driver's status object, or nullptr after logging why (`routine` is the
// caller's signature).  `status` holds the parsed document.
json::object const* read_status(SnapshotCommandRunner const& runner, char const* routine, json::value& status) {
    std::string output;
    if (runner(kStatusCommand, output) != 0) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": command: " << kStatusCommand << std::endl;
        KvLogWrapper(KvLogLvl::Error) << output << std::endl;
        return nullptr;
    }
    json::error_code ec;
    status = json::parse(output, ec);
    // A parse error and a non-object document are reported alike. An empty object is a failure
    // too, so every caller gets an object with at least one member.
    if (ec || !status.is_object()) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": json value is not an object" << std::endl;
        return nullptr;
    }
    if (status.as_object().empty()) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": json object value is empty" << std::endl;
        return nullptr;
    }
    // The pointer points into the caller's `status`, so it is valid only while that value lives
    // and is not reassigned.
    return &status.as_object();
}

// The element of "devices" as a non-empty object, or nullptr (logged).
json::object const* device_entry(json::value const& element, char const* routine) {
    if (!element.is_object()) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": json value is not an object" << std::endl;
        return nullptr;
    }
    if (element.as_object().empty()) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": json object value is empty" << std::endl;
        return nullptr;
    }
    return &element.as_object();
}

}  // namespace

SnapshotDattobd::SnapshotDattobd(SnapshotCommandRunner runner) : runner_(std::move(runner)) {}

bool SnapshotDattobd::is_dattobd_ready() {
    std::string output;
    return runner_("/sbin/lsmod | grep ^dattobd", output) == 0;
}

bool SnapshotDattobd::is_dattobd_snapshot_exists(std::string const& device, bool& exists, std::string& minor) {
    exists = false;
    json::value status;
    json::object const* top = read_status(runner_, __PRETTY_FUNCTION__, status);
    if (top == nullptr) return false;
    auto const devices = top->find("devices");
    // A status without a "devices" member means the driver tracks no device, so the lookup
    // succeeds with exists false.
    if (devices == top->end()) return true;
    if (!devices->value().is_array()) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": json value is not an array" << std::endl;
        return false;
    }
    for (json::value const& element : devices->value().as_array()) {
        json::object const* entry = device_entry(element, __PRETTY_FUNCTION__);
        // One malformed element before the match fails the whole lookup instead of being skipped.
        if (entry == nullptr) return false;
        auto const block_device = entry->find("block_device");
        if (block_device == entry->end() || plain(block_device->value()) != device) continue;
        auto const found_minor = entry->find("minor");
        // An entry without "minor" still counts as found, with an empty minor.
        minor = found_minor == entry->end() ? "" : plain(found_minor->value());
        exists = true;
        return true;
    }
    return true;
}

bool SnapshotDattobd::get_dattobd_free_minor(std::string& minor) {
    json::value status;
    json::object const* top = read_status(runner_, __PRETTY_FUNCTION__, status);
    if (top == nullptr) return false;
    auto const devices = top->find("devices");
    // Unlike the lookup above, a missing "devices" member is a failure here, and it is not logged.
    if (devices == top->end()) return false;
    if (!devices->value().is_array()) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": json value is not an array" << std::endl;
        return false;
    }
    std::set<long long> in_use;
    for (json::value const& element : devices->value().as_array()) {
        json::object const* entry = device_entry(element, __PRETTY_FUNCTION__);
        if (entry == nullptr) return false;
        auto const found_minor = entry->find("minor");
        if (found_minor == entry->end()) continue;
        std::string const text = plain(found_minor->value());
        try {
            std::size_t used = 0;
            long long const value = std::stoll(text, &used);
            // A partial parse such as "3a" or a negative value is turned into the same failure as
            // a non-number, so one bad entry fails the whole call.
            if (used != text.size() || value < 0) throw std::invalid_argument(text);
            in_use.insert(value);
        } catch (std::exception const&) {
            KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": can't convert " << text << " to a minor number"
                                          << std::endl;
            return false;
        }
    }
    // Gaps are not reused: with minors 0 and 2 in use the result is "3". An empty array gives "0".
    minor = in_use.empty() ? "0" : std::to_string(*in_use.rbegin() + 1);
    return true;
}

bool SnapshotDattobd::check(std::string const& device) {
    if (!is_dattobd_ready()) {
        KvLogWrapper(KvLogLvl::Warning) << "Dattobd is not ready or not installed" << std::endl;
        return false;
    }
    bool exists = false;
    // When a snapshot exists, this fills dattobd_minor_ with its minor, which is used only in the
    // warnings below. The free-minor step later overwrites it.
    if (!is_dattobd_snapshot_exists(device, exists, dattobd_minor_)) {
        KvLogWrapper(KvLogLvl::Error)
            << "SnapshotDattobd::check: can't check weather dattobd snapshot exists for the device: " << device
            << std::endl;
        return false;
    }
    if (exists) {
        KvLogWrapper(KvLogLvl::Warning) << "Can't create dattobd snapshot of the device " << device
                                        << ". The snapshot exists: /dev/datto" << dattobd_minor_ << std::endl;
        KvLogWrapper(KvLogLvl::Warning)
            << "You can remove it by hand if you are sure it is obsoleted. Command to destroy the snapshot: "
            << "dbdctl destroy " << dattobd_minor_ << std::endl;
        return false;
    }
    // The free minor is chosen only after the device is known to have no snapshot, and it is kept
    // for create().
    if (!get_dattobd_free_minor(dattobd_minor_)) {
        KvLogWrapper(KvLogLvl::Error) << "Can't get free minor of dattobd to create snapshot" << std::endl;
        return false;
    }
    KvLogWrapper(KvLogLvl::Info) << "Free dattobd minor to create a snapshot: " << dattobd_minor_ << std::endl;
    return true;
}

bool SnapshotDattobd::create(std::string const& device, std::string const&, std::string const& mountpoint,
                             std::string const& snapshot_name, uint64_t size, std::string& snapshot_device) {
    // dbdctl takes the copy-on-write size in MiB, and the division truncates. For example,
    // 1610612736 bytes gives 1536, and anything under 1 MiB gives 0.
    uint64_t const cow_mb = size / 1048576;
    // Example: mountpoint "/data" and task "t1" give "/data/.kelvara_dattobd_t1", and an empty
    // mountpoint puts the file under "/". cow_file_ is set before the command runs, so
    // left_behind() answers true even when the setup fails.
    cow_file_ = mountpoint.empty() ? "/" : mountpoint;
    if (cow_file_.back() != '/') cow_file_ += '/';
    cow_file_ += ".kelvara_dattobd_" + snapshot_name;

    // device_name is not used. Each variable part is shielded for the shell, and the minor is the
    // one check() stored, which is empty if check() was not called.
    std::string const command = "dbdctl setup-snapshot -f " + std::to_string(cow_mb) + " " + shielded(device) +
                                " " + shielded(cow_file_) + " " + shielded(dattobd_minor_);
    std::string output;
    if (runner_(command, output) != 0) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": command: " << command << std::endl;
        KvLogWrapper(KvLogLvl::Error) << output << std::endl;
        return false;
    }
    snapshot_device = "/dev/datto" + dattobd_minor_;
    KvLogWrapper(KvLogLvl::Info) << "Dattobd snapshot was created: " << snapshot_device << std::endl;
    return true;
}

bool SnapshotDattobd::remove(std::string const& device) {
    bool exists = false;
    std::string minor;
    // When the device has no snapshot, or the status cannot be read, the call answers true without
    // destroying anything and without deleting the copy-on-write file.
    if (!is_dattobd_snapshot_exists(device, exists, minor) || !exists) return true;
    std::string const command = "dbdctl destroy " + shielded(minor);
    std::string output;
    if (runner_(command, output) != 0) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": command: " << command << std::endl;
        KvLogWrapper(KvLogLvl::Error) << output << std::endl;
        return false;
    }
    if (!cow_file_.empty()) {
        try {
            // symlink_status makes a dangling link count as present, and remove then deletes the
            // link itself. A failure here only produces a warning: the snapshot is already
            // destroyed, so remove() still answers true.
            if (boost::filesystem::exists(boost::filesystem::symlink_status(cow_file_)))
                boost::filesystem::remove(cow_file_);
        } catch (std::exception const& e) {
            KvLogWrapper(KvLogLvl::Warning) << "Failed to remove temporary snapshot file " << cow_file_
                                            << ". Exception: " << e.what() << std::endl;
        }
    }
    KvLogWrapper(KvLogLvl::Info) << "Dattobd snapshot was destroyed: /dev/datto" << minor << std::endl;
    return true;
}
