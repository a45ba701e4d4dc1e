// Snapshots through the dattobd kernel module (dbdctl, /proc/datto-info).
//
// The copy-on-write file of a snapshot lives on the origin file system
// itself: <mountpoint>/.kelvara_dattobd_<snapshot name>.
#pragma once

#include <string>

#include "snapshots/snapshot.h"

class SnapshotDattobd : public Snapshot {
public:
    explicit SnapshotDattobd(SnapshotCommandRunner runner = default_snapshot_command_runner());

    // The driver is loaded, `device` has no snapshot yet, and a free minor
    // number was found (kept for create).
    bool check(std::string const& device) override;
    // dbdctl setup-snapshot with the minor chosen by check; `snapshot_device`
    // is /dev/datto<minor>.
    bool create(std::string const& device, std::string const& device_name, std::string const& mountpoint,
                std::string const& snapshot_name, uint64_t size, std::string& snapshot_device) override;
    // dbdctl destroy of the snapshot the driver has for `device`, then the
    // copy-on-write file is deleted; true when the device has no snapshot.
    bool remove(std::string const& device) override;
    // Once a setup was tried: a setup-snapshot cut short may have made the
    // snapshot, and remove() finds it through the driver (check() made sure
    // the device had none before).
    bool left_behind() const override { return !cow_file_.empty(); }

    // The driver module is loaded.
    bool is_dattobd_ready();
    // Looks `device` up in /proc/datto-info: `exists` and its `minor`.
    // False when the status cannot be read or is malformed (logged).
    bool is_dattobd_snapshot_exists(std::string const& device, bool& exists, std::string& minor);
    // One more than the largest minor in use ("0" when none is); false when
    // the status cannot be read or has no "devices" member.
    bool get_dattobd_free_minor(std::string& minor);

    std::string const& dattobd_minor() const { return dattobd_minor_; }
    std::string const& cow_file() const { return cow_file_; }

private:
    SnapshotCommandRunner runner_;
    std::string dattobd_minor_;
    std::string cow_file_;
};
