// LVM logical volumes as the OS snapshot code sees them, on a machine with
// no device-mapper: loop images (loop_image.h) named /dev/mapper/<vg>-<lv>,
// and tool doubles (tests/support/lvm_shims) that make real point-in-time
// snapshots of them.  Needs root inside a private mount namespace
// (tests/support/isolated.sh).
//
//     kv_test::LvmBed lvm;
//     kv_test::LoopImage data(dir + "/data.img", 64);
//     lvm.mount_volume(data, "vg0-pgdata", "/srv/pg");
//     // the module now snapshots /srv/pg with "lvm" snapshots
//
// What the bed puts in place, all undone by the destructor:
// - a tmpfs on /dev/mapper (the directory is made when missing; being on the
//   host's /dev, the last bed on the host removes it again when empty);
// - an overlay on the system's sbin directory that adds lvcreate, lvremove
//   and lvscan doubles: lvcreate --snapshot freezes the origin's file system,
//   copies its image to "snap-<snapshot name>.img" beside it, thaws it,
//   attaches the copy read-only to a free loop device and links it under the
//   snapshot name; lvremove undoes exactly that; while the file
//   /dev/mapper/.hold-lvcreate exists lvcreate waits before it begins (its
//   pid in /dev/mapper/.held-lvcreate), for a test that signals the program
//   under test during a creation;
// - an lsblk double first in PATH that reports the loop devices linked in
//   /dev/mapper as type "lvm" under their mapper names.
// Snapshots the program under test left behind (their mounts, loop devices
// and images beside the volumes' images) are removed by the destructor too,
// but a test should check leftovers() itself first.
//
// Beds in several processes at once keep to their own namespaces; they
// share only the host's /dev/mapper directory, which a lock on /dev keeps
// in place while any of them runs.
#pragma once

#include <string>
#include <vector>

#include "tests/support/loop_image.h"

namespace kv_test {

class LvmBed {
public:
    // Throws std::runtime_error (after undoing what it did) when a step fails.
    LvmBed();
    ~LvmBed();
    LvmBed(LvmBed const&) = delete;
    LvmBed& operator=(LvmBed const&) = delete;

    // Links /dev/mapper/`mapper_name` (e.g. "vg0-pgdata") to the image's loop
    // device and mounts the image through that link on `dir`.
    void mount_volume(LoopImage& image, std::string const& mapper_name, std::string const& dir);

    // What snapshots left behind: snapshot links in /dev/mapper, snapshot
    // images in `image_dir`, loop devices of those images.  Empty when clean.
    std::vector<std::string> leftovers(std::string const& image_dir) const;

private:
    void undo() noexcept;

    std::string dir_;        // overlay layers and the lsblk double
    std::string sbin_;       // the real sbin directory, overlaid
    std::string old_path_;
    std::vector<std::string> image_dirs_;  // where the volumes' images are
    int dev_lock_ = -1;                     // /dev, shared-locked while in use
    CleanupWatchdog watchdog_;              // the same, should the test die
    bool mapper_mounted_ = false;
    bool sbin_overlaid_ = false;
    bool path_set_ = false;
};

}  // namespace kv_test
