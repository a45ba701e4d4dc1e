// LVM copy-on-write snapshots (lvcreate --snapshot / lvremove).
#pragma once

#include <string>

#include "snapshots/snapshot.h"

class SnapshotLVM : public Snapshot {
public:
    explicit SnapshotLVM(SnapshotCommandRunner runner = default_snapshot_command_runner());

    // Always true: lvcreate itself tells whether the volume group has room.
    bool check(std::string const& device) override;
    // Creates /dev/mapper/<device_name>--kv--snap--<snapshot_name> of `size`
    // bytes; `snapshot_device` is that path.  When the new snapshot cannot
    // be opened for reading it is removed again and the result is false.
    bool create(std::string const& device, std::string const& device_name, std::string const& mountpoint,
                std::string const& snapshot_name, uint64_t size, std::string& snapshot_device) override;
    // lvremove of the snapshot made by create (the argument is not used);
    // false when none was made or lvremove fails.
    bool remove(std::string const& device) override;

    std::string const& snapshot_path() const { return snapshot_path_; }

private:
    SnapshotCommandRunner runner_;
    std::string snapshot_path_;
};
