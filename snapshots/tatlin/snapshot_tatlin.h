// Snapshots on a Tatlin storage system: the storage takes a snapshot of the
// volume behind a multipath device, clones it and presents the clone to this
// host, where it is read as a block device of its own.  The provider of the
// snapshot type "tatlin".
#pragma once

#include <string>
#include <utility>

#include "snapshots/snapshot.h"
#include "snapshots/tatlin/tatlin_api.h"

// Connection file: a JSON list (array, or object whose member names are
// ignored) of entries {"serial", "host", "login", "password", optional
// "timeout" (seconds, default 120), optional "ca_file", optional "insecure"
// (true: no certificate check, plain HTTP allowed)}, one per storage.
inline constexpr char const* kConnectionConfigFilename = "/opt/kelvara/etc/tatlin.conf";
// WWID prefix (lower-case hexadecimal) of the storage's volumes.
inline constexpr char const* kYadroVendorId = "6145290";

class SnapshotTatlin : public Snapshot {
public:
    using TatlinAPI = kelvara::modules_common::TatlinAPI;

    SnapshotTatlin() = default;
    // With `pause` in place of sleeping (tests).
    explicit SnapshotTatlin(TatlinAPI::Pause pause) : api(std::move(pause)) {}

    // True when the device is a volume of a storage named in the connection
    // file and the storage accepted the login.
    bool check(std::string const& device) override;
    // Copy of the volume on the storage; `snapshot_device` receives the
    // clone's device once it has appeared on this host (at most
    // timeout / 5 rescans, 5 seconds apart).  On failure nothing made here
    // stays on the storage, unless the storage or a shutdown kept it from
    // being deleted (left_behind()).  Only `device` and `snapshot_device`
    // are used.
    bool create(std::string const& device, std::string const& device_name,
                std::string const& mountpoint, std::string const& snapshot_name, uint64_t size,
                std::string& snapshot_device) override;
    // Deletes the copy made by `create` for `device` (or what a failed
    // create left of it) and rescans the bus.
    bool remove(std::string const& device) override;
    // After a failed create: part of the copy is still on the storage (its
    // deletion failed or a shutdown cut it short).
    bool left_behind() const override;

    bool checkDevice(std::string const& device);

    // (WWID, storage serial) of the device through SCSI INQUIRY pages 0x83
    // and 0xC0; both empty on failure (logged) or when the WWID is not the
    // storage's.
    static std::pair<std::string, std::string> identifyDevice(std::string const& device);
    // The entry of the connection file for the serial.  Warns when the file
    // can be read by users other than its owner.
    static bool findConnection(std::string const& serial, TatlinAPI::ConnectInfo& info);
    // "/dev/" + the kernel name of the multipath device with the WWID, from
    // `multipath -ll`; empty when it is not there.
    static std::string findDeviceByWWID(std::string const& wwid);
    // rescan-scsi-bus.sh over all hosts, removing vanished devices and
    // updating multipath maps.  A failure is a Warning.
    static void rescanScsiBus();

private:
    TatlinAPI::ResourceCopy resource_copy;
    TatlinAPI api;
    std::string device_path;
    std::string device_wwid;
};
