// A provider of point-in-time snapshots of a block device.
//
// The framework's snapshot service (KvModuleUniversal::create_OS_snapshot_multiple)
// asks SnapshotFactory for the provider of the run's snapshot type, then
//
//     if (p->check(device) && p->create(device, name, mountpoint, task_id, size, snapshot_device))
//         ... read the snapshot through snapshot_device ...
//     p->remove(device);
//
// One provider object makes at most one snapshot and keeps what it needs to
// remove it.  A provider reports every failure in the log and answers false;
// it throws nothing.  Destroying a provider never removes its snapshot.
//
// Providers reach the operating system only through a SnapshotCommandRunner
// (given at construction), so that a test can answer in the system's place.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Runs one shell command line; appends its standard output and error to
// `output` and returns its exit status (0 = success).
using SnapshotCommandRunner = std::function<unsigned(std::string const& command, std::string& output)>;

// The silent runner of the module (kv_utils_common::execute_command).
SnapshotCommandRunner default_snapshot_command_runner();

class Snapshot {
public:
    virtual ~Snapshot() = default;

    // Whether a snapshot of `device` (origin block device) can be made now.
    virtual bool check(std::string const& device) = 0;
    // Makes the snapshot.  `device`: origin block device; `device_name`: its
    // lsblk name (the mapper name of an LVM volume); `mountpoint`: where the
    // origin file system is mounted; `snapshot_name`: the task identifier;
    // `size`: bytes of copy-on-write space.  On success `snapshot_device` is
    // the block device through which the snapshot is read; on failure it is
    // unspecified and nothing is left on the system.
    virtual bool create(std::string const& device, std::string const& device_name, std::string const& mountpoint,
                        std::string const& snapshot_name, uint64_t size, std::string& snapshot_device) = 0;
    // Removes the snapshot made by this object.
    virtual bool remove(std::string const& device) = 0;
    // After a create that failed: whether part of the snapshot is left that
    // remove() takes away.  Only a create cut short by a shutdown (its
    // commands killed, its storage calls ended early) leaves anything.
    virtual bool left_behind() const { return false; }
};
