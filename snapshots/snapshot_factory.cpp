/*
 * Maps a snapshot type name to a new provider. The LVM and dattobd providers get the factory's
 * command runner, so a runner given here reaches both of them.
 */
#include "snapshots/snapshot_factory.h"

#include "logging/kv_log.h"
#include "snapshots/snapshot_dattobd.h"
#include "snapshots/snapshot_lvm.h"
#include "snapshots/tatlin/snapshot_tatlin.h"
#include "util/execute_command.h"

SnapshotCommandRunner default_snapshot_command_runner() {
    // The command's exit status is the runner's result, so a nonzero value means failure to every
    // provider.
    return [](std::string const& command, std::string& output) {
        return kv_utils_common::execute_command(command, output);
    };
}

SnapshotFactory::SnapshotFactory(SnapshotCommandRunner runner) : runner_(std::move(runner)) {}

std::unique_ptr<Snapshot> SnapshotFactory::createSnapshot(std::string const& block_device_type,
                                                          std::string const& snapshot_type) const {
    // An "lvm" request on any other block device type logs two warnings and yields no provider.
    if (snapshot_type == "lvm") {
        if (block_device_type == "lvm") return std::make_unique<SnapshotLVM>(runner_);
        KvLogWrapper(KvLogLvl::Warning) << "Unable to use LVM snapshot for non-LVM volume: " << block_device_type
                                        << ", skip" << std::endl;
        KvLogWrapper(KvLogLvl::Warning) << "SnapshotFactory:: it is impossible to determine the snapshot type. "
                                        << "Block device type: " << block_device_type
                                        << ", snapshot type: " << snapshot_type << std::endl;
        return nullptr;
    }
    if (snapshot_type == "dattobd") return std::make_unique<SnapshotDattobd>(runner_);
    // SnapshotTatlin is made without the factory's runner.
    if (snapshot_type == "tatlin") return std::make_unique<SnapshotTatlin>();
    KvLogWrapper(KvLogLvl::Error) << "SnapshotFactory:: wrong value of OS snapshot type: " << snapshot_type
                                  << std::endl;
    return nullptr;
}
