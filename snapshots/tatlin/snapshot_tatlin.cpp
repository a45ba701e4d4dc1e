/*
 * Provides snapshots made on the storage through its API. check and create both go through
 * checkDevice, which identifies the device, logs in once per WWID and remembers the device and the
 * WWID. create asks the storage for a resource copy, then polls this host for the copy's multipath
 * device, and keeps the copy in resource_copy so that remove can delete it later, also after a
 * failed create. remove accepts only the device that the last checkDevice succeeded for.
 */
#include "snapshots/tatlin/snapshot_tatlin.h"

#include "logging/kv_log.h"
#include "util/run_state.h"

bool SnapshotTatlin::check(std::string const& device) { return checkDevice(device); }

bool SnapshotTatlin::checkDevice(std::string const& device) {
    auto const [wwid, serial] = identifyDevice(device);
    if (wwid.empty() || serial.empty()) return false;
    // Already connected to this storage for this volume.
    if (wwid == device_wwid) return true;
    // A different WWID means a new login, possibly to another storage, and only a successful login
    // replaces device_path and device_wwid.
    TatlinAPI::ConnectInfo info;
    if (!findConnection(serial, info) || !api.connect(info)) return false;
    device_path = device;
    device_wwid = wwid;
    return true;
}

bool SnapshotTatlin::create(std::string const& device, std::string const& /*device_name*/,
                            std::string const& /*mountpoint*/, std::string const& /*snapshot_name*/,
                            uint64_t /*size*/, std::string& snapshot_device) {
    char const* const sig = __PRETTY_FUNCTION__;
    KvLogWrapper(KvLogLvl::Debug) << sig << "Creating snapshot of:" << device << std::endl;
    if (!checkDevice(device)) return false;
    resource_copy = api.makeResourceCopy(device_wwid);
    // An empty snapshot name means the copy failed; leftOver gives whatever part the API made, so
    // remove can still delete it.
    if (resource_copy.snapshot.empty()) {
        resource_copy = api.leftOver();  // for remove(), see left_behind()
        return false;
    }
    KvLogWrapper(KvLogLvl::Debug) << sig << "Copy snapshot:" << resource_copy.snapshot << std::endl;

    // Wait for the clone to appear on this host.
    uint64_t const attempts = api.getTimeout() / 5;
    snapshot_device.clear();
    // A shutdown ends the wait early and leaves snapshot_device empty.
    for (uint64_t attempt = 0; attempt < attempts && !kelvara::run_state::shutdown_stops_this_thread(); ++attempt) {
        snapshot_device = findDeviceByWWID(resource_copy.wwid);
        if (!snapshot_device.empty()) break;
        api.pause(5);
        KvLogWrapper(KvLogLvl::Info) << sig << "Rescanning bus for WWID:" << resource_copy.wwid << std::endl;
        rescanScsiBus();
    }
    if (!snapshot_device.empty()) {
        KvLogWrapper(KvLogLvl::Info) << sig << "Created snapshot:" << snapshot_device << std::endl;
        return true;
    }
    KvLogWrapper(KvLogLvl::Error) << sig << "Timeout waiting device connection" << std::endl;
    // Kept for remove() when the storage (or a shutdown) does not let it go.
    if (api.deleteResourceCopy(resource_copy)) resource_copy = {};
    return false;
}

bool SnapshotTatlin::left_behind() const { return !resource_copy.volume.empty() || !resource_copy.snapshot.empty(); }

bool SnapshotTatlin::remove(std::string const& device) {
    char const* const sig = __PRETTY_FUNCTION__;
    if (!left_behind()) {
        KvLogWrapper(KvLogLvl::Error) << sig << "Snapshot was not created" << std::endl;
        return false;
    }
    // device_path is the device of the last successful checkDevice, so a check of another device
    // in between makes this refuse.
    if (device != device_path) {
        KvLogWrapper(KvLogLvl::Error) << sig << "Snapshot was created for another device" << std::endl;
        return false;
    }
    if (!api.deleteResourceCopy(resource_copy)) return false;
    resource_copy = {};
    // The rescan lets this host drop the clone's device, which has now vanished.
    rescanScsiBus();
    return true;
}
