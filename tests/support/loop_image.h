// Real block devices for tests on a machine without spare disks: an ext4
// file system in a sparse image file, attached to a free loop device and
// mounted.  Needs root and a private mount namespace (tests/support/
// isolated.sh), so that the mounts vanish with the test process even when
// it dies.
//
//     kv_test::LoopImage data(dir + "/data.img", 64);   // mkfs.ext4 + losetup
//     data.mount(dir + "/mnt");                          // through data.device()
//     data.mount(dir + "/mnt", "/dev/mapper/vg0-data");  // or through a link to it
//     ...
//     // destructor: umount, losetup -d, image removed
//
// Leak checks for what a test (or the program under test) may leave behind:
// loop_devices_backed_under(dir) and mounts_under(dir).
//
// Errors: every step that fails throws std::runtime_error with the command
// and its output.  The destructor never throws.
#pragma once

#include <string>
#include <vector>

namespace kv_test {

class LoopImage {
public:
    // Creates the sparse image of `size_mb` megabytes (which must not exist),
    // makes an ext4 file system in it and attaches it to a free loop device.
    LoopImage(std::string image, int size_mb);
    // Unmounts, detaches the loop device and removes the image.
    ~LoopImage();
    LoopImage(LoopImage const&) = delete;
    LoopImage& operator=(LoopImage const&) = delete;

    // Mounts the file system on `dir` (created when missing) through
    // `source`: a path that leads to the loop device (e.g. a link to it),
    // by default the loop device itself.
    void mount(std::string const& dir, std::string const& source = "");
    // Unmounts it; no-op when it is not mounted.
    void umount();

    std::string const& image() const { return image_; }
    // "/dev/loopN".
    std::string const& device() const { return device_; }
    // Where it is mounted; empty when it is not.
    std::string const& mount_dir() const { return mount_dir_; }

private:
    std::string image_;
    std::string device_;
    std::string mount_dir_;
};

// `word` in single quotes for /bin/sh.
std::string shell_word(std::string const& word);

// Runs `command` through /bin/sh; throws std::runtime_error with its output
// unless it exits with 0.  Returns standard output without the final
// newlines.
std::string run_or_throw(std::string const& command);

// "losetup -a" lines of the loop devices whose backing file lies in `dir`.
std::vector<std::string> loop_devices_backed_under(std::string const& dir);

// Mount targets (as /proc/self/mounts shows them) at `dir` or below it.
std::vector<std::string> mounts_under(std::string const& dir);

}  // namespace kv_test
