// One snapshot made and recorded by the framework's snapshot service.
#pragma once

#include <memory>
#include <string>

#include "snapshots/snapshot.h"

struct OsSnapshot {
    // The provider that made the snapshot; it keeps what removing it needs.
    std::unique_ptr<Snapshot> snapshot;
    // Where the snapshot is mounted ("" when it was not mounted).
    std::string mount_path;
    // The origin block device (resolved path, for example /dev/dm-3).
    std::string device;
    // Where the origin's file system is mounted.
    std::string origin_mountpoint;
    // The block device through which the snapshot is read ("" until it is
    // made).
    std::string snapshot_device;
};
