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
// Should the test process die without its destructors, a CleanupWatchdog
// does the same.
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

// A process that outlives the test process to undo what it set up on the
// host (loop devices, images, directories on /dev) should the test die
// without running its destructors (a crash, a kill at a time-out).  It runs
// the shell commands given to add(), in order, once its owner is gone,
// unless disarm() was called: the owner's own clean-up has run then.  The
// process is detached from the test's process tree (a kill of the tree
// spares it) and holds no descriptor of the test's but its own pipe.
class CleanupWatchdog {
public:
    CleanupWatchdog();
    // Closes the pipe: the commands run now unless disarmed.
    ~CleanupWatchdog();
    CleanupWatchdog(CleanupWatchdog const&) = delete;
    CleanupWatchdog& operator=(CleanupWatchdog const&) = delete;

    void add(std::string const& command);
    void disarm();

private:
    int pipe_ = -1;  // write end
};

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
    CleanupWatchdog watchdog_;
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
