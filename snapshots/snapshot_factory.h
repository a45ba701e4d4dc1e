// Chooses the snapshot provider of a run.
//
// A provider registers by one branch in SnapshotFactory::createSnapshot
// (snapshot_factory.cpp) keyed by its snapshot type name, and by its source
// file in snapshots/CMakeLists.txt.
#pragma once

#include <memory>
#include <string>

#include "snapshots/snapshot.h"

class SnapshotFactory {
public:
    explicit SnapshotFactory(SnapshotCommandRunner runner = default_snapshot_command_runner());

    // The provider for `snapshot_type` ("lvm", "dattobd", "tatlin") on a
    // device of lsblk type `block_device_type`; null (logged) when none
    // applies: "lvm" wants an "lvm" device, an unknown type gives an Error.
    std::unique_ptr<Snapshot> createSnapshot(std::string const& block_device_type,
                                             std::string const& snapshot_type) const;

private:
    SnapshotCommandRunner runner_;
};
