/*
 * Makes an LVM snapshot with lvcreate and takes it away with lvremove, both run through the
 * injected runner. create() records the snapshot's mapper path, and remove() acts only on that
 * recorded path, ignoring its device argument. So remove() has something to remove only after a
 * create() whose lvcreate succeeded.
 */
#include "snapshots/snapshot_lvm.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "logging/kv_log.h"
#include "util/quoting.h"

namespace {

std::string shielded(std::string s) {
    kelvara_common::shield_string_for_command(s);
    return s;
}

}  // namespace

SnapshotLVM::SnapshotLVM(SnapshotCommandRunner runner) : runner_(std::move(runner)) {}

// Accepts every device: whether a snapshot can be made is found out only when lvcreate runs.
bool SnapshotLVM::check(std::string const&) { return true; }

bool SnapshotLVM::create(std::string const& device, std::string const& device_name, std::string const&,
                         std::string const& snapshot_name, uint64_t size, std::string& snapshot_device) {
    // The device-mapper form of "<lv>-kv-snap-<name>": every dash of a
    // logical volume name is doubled in its mapper name.
    std::string const origin = "/dev/mapper/" + device_name;
    // Example: mapper name "vg0-data" and task "t1" give "/dev/mapper/vg0-data--kv--snap--t1".
    snapshot_path_ = origin + "--kv--snap--" + snapshot_name;

    // The size goes to lvcreate in bytes, marked by the "B" suffix.
    std::string const command = "/sbin/lvcreate --size=" + std::to_string(size) + "B --snapshot --name " +
                                kelvara_common::shell_single_quoted(snapshot_path_) + " " + shielded(origin);
    std::string output;
    if (runner_(command, output) != 0) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": Unable create LVM snapshot for " << origin
                                      << std::endl;
        KvLogWrapper(KvLogLvl::Error) << "Command: " << command << std::endl;
        KvLogWrapper(KvLogLvl::Error) << output << std::endl;
        KvLogWrapper(KvLogLvl::Warning) << "LVM snapshot wasn't created" << std::endl;
        // Cleared so that a later remove() refuses instead of running lvremove on a snapshot that
        // was never made.
        snapshot_path_.clear();
        return false;
    }
    KvLogWrapper(KvLogLvl::Info) << "The snapshot was created: " << snapshot_path_ << std::endl;
    snapshot_device = snapshot_path_;

    // Opening the new device for reading confirms the snapshot can be read. If it cannot, the
    // snapshot is removed at once so the failed create leaves nothing behind, while
    // snapshot_device keeps the path set above.
    std::ifstream probe(snapshot_path_, std::ios::binary);
    if (!probe.is_open()) {
        int const error = errno;
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": Unable to read LVM snapshot: " << snapshot_path_
                                      << ". Error: " << std::strerror(error) << std::endl;
        remove(device);
        KvLogWrapper(KvLogLvl::Warning) << "LVM snapshot has been deleted" << std::endl;
        return false;
    }
    return true;
}

bool SnapshotLVM::remove(std::string const&) {
    if (snapshot_path_.empty()) {
        KvLogWrapper(KvLogLvl::Error) << "SnapshotLVM: LVM snapshot path is empty, unable to remove LVM snapshot"
                                      << std::endl;
        return false;
    }
    std::string const command = "/sbin/lvremove -y " + shielded(snapshot_path_);
    std::string output;
    if (runner_(command, output) != 0) {
        KvLogWrapper(KvLogLvl::Error) << "SnapshotLVM: command: " << command << std::endl;
        KvLogWrapper(KvLogLvl::Error) << output << std::endl;
        return false;
    }
    KvLogWrapper(KvLogLvl::Info) << "LVM snapshot was removed: " << snapshot_path_ << std::endl;
    return true;
}
