// A point-in-time copy of one volume: snapshot, clone, presentation.
#include "logging/kv_log.h"
#include "snapshots/tatlin/tatlin_api.h"

namespace kelvara::modules_common {

// Polls every 5 seconds until every snapshot of the volume is ready or info.timeout seconds are
// counted; with the default 120 that is at most 25 checks, one up front and 24 after a pause each.
bool TatlinAPI::waitSnapshotsReady(std::string const& volume_id) {
    bool ready = checkExistingSnapshotsReady(volume_id);
    for (uint64_t waited = 0; !ready && waited < info.timeout; waited += 5) {
        pause(5);
        ready = checkExistingSnapshotsReady(volume_id);
    }
    return ready;
}

TatlinAPI::ResourceCopy TatlinAPI::makeResourceCopy(std::string const& wwid) {
    char const* const sig = __PRETTY_FUNCTION__;
    KvLogWrapper(KvLogLvl::Info) << sig << "Making copy for wwid " << wwid << std::endl;
    // Cleared first, so leftOver describes only this call; makeVolumeClone may fill its volume
    // later in the call.
    left_over_ = {};
    DeviceInfo origin;
    for (DeviceInfo const& volume : listVolumes()) {
        if (volume.wwid == wwid) {
            origin = volume;
            break;
        }
    }
    if (origin.id.empty()) {
        KvLogWrapper(KvLogLvl::Error) << sig << "Device with " << wwid << " not found" << std::endl;
        return {};
    }
    // A volume listed without an addressing member has it empty and is refused here as well.
    if (origin.addressing != "indirect") {
        KvLogWrapper(KvLogLvl::Error) << sig << "Volume adressing is " << origin.addressing
                                      << " Can not make a copy. Indirect adressing is required"
                                      << std::endl;
        return {};
    }
    // Also refuses when the snapshot list cannot be read, before anything is made.
    if (!checkExistingSnapshotsReady(origin.id)) {
        KvLogWrapper(KvLogLvl::Error) << sig << "Not ready snapshots exists. Aborting cloning" << std::endl;
        return {};
    }

    std::string const snapshot = makeVolumeSnapshot(origin.id);
    if (snapshot.empty()) return {};
    // From here on a failure deletes what this call made; what it cannot
    // delete is left over.
    auto discard = [&](ResourceCopy const& copy) -> ResourceCopy {
        if (!copy.volume.empty() && !deleteVolume(copy.volume)) left_over_.volume = copy.volume;
        // discard only runs after makeVolumeSnapshot returned an id, so the snapshot is always
        // named; the volume is skipped when no clone exists.
        if (!deleteSnapshot(copy.snapshot)) left_over_.snapshot = copy.snapshot;
        return {};
    };
    if (!waitSnapshotsReady(origin.id)) {
        KvLogWrapper(KvLogLvl::Error) << sig << "Timeout waiting for snapshot" << std::endl;
        return discard({"", "", snapshot});
    }
    DeviceInfo const clone = makeVolumeClone(origin, snapshot);
    // A clone that timed out was already deleted or recorded by makeVolumeClone, so only the
    // snapshot is discarded here.
    if (clone.id.empty()) return discard({"", "", snapshot});
    ResourceCopy const copy{clone.wwid, clone.id, snapshot};
    if (!connectVolume(clone.id, origin.hosts, origin.ports)) return discard(copy);
    KvLogWrapper(KvLogLvl::Info) << sig << "Copy created:" << clone.id << " Copy WWID:" << clone.wwid
                                 << std::endl;
    return copy;
}

bool TatlinAPI::deleteResourceCopy(ResourceCopy const& copy) {
    // The && stops at the first failed delete, so the snapshot is not tried when the volume delete
    // fails.
    return (copy.volume.empty() || deleteVolume(copy.volume)) &&
           (copy.snapshot.empty() || deleteSnapshot(copy.snapshot));
}

}  // namespace kelvara::modules_common
