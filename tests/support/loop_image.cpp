/*
 * Sets up loop-device-backed ext4 images for tests and undoes them even when the test process
 * dies. Shell commands run through run_or_throw, with arguments quoted by shell_word. Each
 * LoopImage owns a CleanupWatchdog: a detached process that collects shell commands through a pipe
 * and runs them once the pipe reaches end of file, unless a disarm marker arrived first. The
 * constructor queues the detach and removal commands, and mount queues a lazy unmount. The
 * destructor does the same work itself and disarms last.
 */
#include "tests/support/loop_image.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kv_test {

namespace {

// Matches whole path components: "/tmp/x" accepts "/tmp/x" and "/tmp/x/a" but not "/tmp/xy".
bool lies_at_or_below(std::string const& path, std::string const& dir) {
    return path == dir || path.rfind(dir + "/", 0) == 0;
}

}  // namespace

// Each quote closes the quoting, adds an escaped quote and reopens it: "it's" becomes 'it'\''s'.
std::string shell_word(std::string const& word) {
    std::string q = "'";
    for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string run_or_throw(std::string const& command) {
    // Standard error is merged into the output and standard input is /dev/null, so no command
    // waits for input.
    FILE* pipe = ::popen(("(" + command + ") 2>&1 </dev/null").c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run: " + command);
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    int const status = ::pclose(pipe);
    // The status is pclose's raw wait status, so an exit code of 1 appears as 256.
    if (status != 0) throw std::runtime_error(command + " failed (" + std::to_string(status) + "): " + output);
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

namespace {
// The watchdog looks for this anywhere in what it read; if found, none of the queued commands run.
std::string const kDisarm = "#disarm";
}  // namespace

CleanupWatchdog::CleanupWatchdog() {
    int fds[2];
    // O_CLOEXEC keeps the write end out of programs the test later executes; an inherited copy
    // would hold back end of file until they exit.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_t const middle = ::fork();
    if (middle < 0) throw std::runtime_error("fork failed");
    if (middle == 0) {
        // Out of the test's session and process tree, keeping nothing of
        // the test open but the pipe.
        ::setsid();
        // Double fork: the intermediate child exits at once and the parent reaps it, so the
        // grandchild is reparented and leaves no zombie.
        if (::fork() != 0) ::_exit(0);
        // This also closes the grandchild's copy of the write end; otherwise its own read could
        // never reach end of file.
        for (int fd = 0; fd < 1024; ++fd)
            if (fd != fds[0]) ::close(fd);
        std::string script;
        char buffer[4096];
        // End of file comes only when every write end is closed, either by the owner's destructor
        // or by the kernel when the test process dies.
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) script.append(buffer, n);
        // With every descriptor closed, open returns 0 and the two dups give 1 and 2, so the shell
        // starts with all three on /dev/null.
        if (script.find(kDisarm) == std::string::npos) {
            ::open("/dev/null", O_RDWR);  // standard input, output, error
            ::dup(0);
            ::dup(0);
            ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        }
        ::_exit(0);
    }
    ::close(fds[0]);
    // Waiting for the intermediate child below returns as soon as it exits; the grandchild runs
    // on.
    pipe_ = fds[1];
    int status = 0;
    ::waitpid(middle, &status, 0);
}

// Closing the only write end lets the watchdog act now: it runs the commands, or exits if
// disarmed.
CleanupWatchdog::~CleanupWatchdog() {
    if (pipe_ >= 0) ::close(pipe_);
}

void CleanupWatchdog::add(std::string const& command) {
    // Each command ends in a newline, so the commands queued in order form a script run line by
    // line.
    std::string const line = command + " 2>/dev/null\n";
    if (::write(pipe_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        throw std::runtime_error("cannot reach the clean-up watchdog");
}

void CleanupWatchdog::disarm() {
    std::string const line = kDisarm + "\n";
    // A failed write is ignored, so the commands may still run later.
    if (::write(pipe_, line.data(), line.size()) < 0) return;
}

LoopImage::LoopImage(std::string image, int size_mb) : image_(std::move(image)) {
    // Refusing an existing file means the removals on failure and in the destructor delete only
    // what this object created.
    if (std::filesystem::exists(image_)) throw std::runtime_error(image_ + " exists already");
    try {
        // truncate makes a sparse file; -F makes mkfs.ext4 accept a regular file rather than a
        // block device.
        run_or_throw("truncate -s " + std::to_string(size_mb) + "M " + shell_word(image_) + " && mkfs.ext4 -q -F " +
                     shell_word(image_));
        // Another process may take the free device between the look-up and
        // the attach: try again.
        for (int attempt = 1; device_.empty(); ++attempt) {
            try {
                device_ = run_or_throw("losetup -f --show " + shell_word(image_));
            } catch (std::runtime_error const&) {
                // Five attempts in all, 200 ms apart; the fifth failure propagates.
                if (attempt == 5) throw;
                ::usleep(200000);
            }
        }
        // Only while the device still shows this image: a number given
        // back may be someone else's by then.
        watchdog_.add("case \"$(losetup -n -O BACK-FILE " + device_ + " | sed 's/ *$//')\" in " +
                      shell_word(image_) + "|" + shell_word(image_ + " (deleted)") + ") losetup -d " + device_ +
                      ";; esac");
        // Queued after the detach command, so the image is removed only after its device has been
        // let go.
        watchdog_.add("rm -f " + shell_word(image_));
    } catch (...) {
        // If the constructor throws, watchdog_ is destroyed undisarmed, and the commands already
        // queued run as well.
        std::filesystem::remove(image_);
        throw;
    }
}

// Order matters: unmount, then detach, then remove the image, and disarm last, so a crash at any
// earlier step still leaves the watchdog to finish.
LoopImage::~LoopImage() {
    try {
        umount();
    } catch (std::exception const&) {
        // A busy file system: detach it lazily so that the device goes once
        // its last user does.
        std::system(("umount -l " + shell_word(mount_dir_) + " 2>/dev/null").c_str());
    }
    // Errors are silenced so the destructor never throws; an empty device_ just makes losetup fail
    // quietly.
    std::system(("losetup -d " + shell_word(device_) + " 2>/dev/null").c_str());
    std::error_code ec;
    std::filesystem::remove(image_, ec);
    watchdog_.disarm();
}

void LoopImage::mount(std::string const& dir, std::string const& source) {
    std::filesystem::create_directories(dir);
    // An empty source mounts the loop device itself; mount_dir_ is set only once the mount
    // succeeds.
    run_or_throw("mount " + shell_word(source.empty() ? device_ : source) + " " + shell_word(dir));
    mount_dir_ = dir;
    watchdog_.add("umount -l " + shell_word(dir));
}

void LoopImage::umount() {
    // mount_dir_ is cleared only after a successful umount, so a failure leaves it for the
    // destructor's lazy unmount.
    if (mount_dir_.empty()) return;
    run_or_throw("umount " + shell_word(mount_dir_));
    mount_dir_.clear();
}

std::vector<std::string> loop_devices_backed_under(std::string const& dir) {
    std::vector<std::string> found;
    std::istringstream lines(run_or_throw("losetup -a"));
    // "/dev/loop3: [2049]:1234 (/tmp/x/data.img)"
    for (std::string line; std::getline(lines, line);) {
        std::size_t const open = line.find(" (");
        if (open == std::string::npos || line.back() != ')') continue;
        // The text between the first " (" and the final ")": "/tmp/x/data.img", or
        // "/tmp/x/data.img (deleted)" for a removed file.
        std::string backing = line.substr(open + 2, line.size() - open - 3);
        // A removed backing file is shown with " (deleted)" after its name.
        std::string const deleted = " (deleted)";
        // The suffix is stripped only when something precedes it, so a bare " (deleted)" is left
        // as it is.
        if (backing.size() > deleted.size() && backing.compare(backing.size() - deleted.size(), deleted.size(), deleted) == 0)
            backing.resize(backing.size() - deleted.size());
        if (lies_at_or_below(backing, dir)) found.push_back(line);
    }
    return found;
}

std::vector<std::string> mounts_under(std::string const& dir) {
    std::vector<std::string> found;
    std::ifstream mounts("/proc/self/mounts");
    // Reads the source and target fields, then discards the rest of the line; targets are compared
    // as the file shows them, escapes included.
    for (std::string source, target, rest; mounts >> source >> target && std::getline(mounts, rest);)
        if (lies_at_or_below(target, dir)) found.push_back(target);
    return found;
}

}  // namespace kv_test
