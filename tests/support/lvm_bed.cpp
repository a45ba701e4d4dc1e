#include "tests/support/lvm_bed.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace kv_test {

namespace {

std::string const kMapper = "/dev/mapper";
std::string const kSnapshotMark = "--kv--snap--";

void install(std::string const& name, std::string const& dir) {
    fs::copy_file(std::string(KV_LVM_SHIMS_DIR) + "/" + name, dir + "/" + name,
                  fs::copy_options::overwrite_existing);
    fs::permissions(dir + "/" + name, fs::perms(0755));
}

}  // namespace

LvmBed::LvmBed() {
    char dir[] = "/tmp/kv-lvm-bed.XXXXXX";
    if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = dir;
    try {
        // Every bed on the host holds /dev shared-locked while it uses
        // /dev/mapper: the host directory is removed only by the last one
        // (removing it would take the tmpfs away from every other
        // namespace's bed).
        dev_lock_ = ::open("/dev", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dev_lock_ < 0 || ::flock(dev_lock_, LOCK_SH) != 0) throw std::runtime_error("cannot lock /dev");
        if (!fs::exists(kMapper)) fs::create_directory(kMapper);
        run_or_throw("mount -t tmpfs -o mode=0755 kv-mapper " + kMapper);
        mapper_mounted_ = true;
        watchdog_.add("umount -l " + kMapper + "; flock -n -x /dev rmdir " + kMapper);
        watchdog_.add("rm -rf " + shell_word(dir_));

        // The system's sbin directory (/sbin is a link to /usr/sbin on
        // merged-/usr systems) gets the LVM tools from an overlay.
        sbin_ = fs::canonical("/sbin").string();
        for (char const* d : {"/upper", "/work", "/bin"}) fs::create_directory(dir_ + d);
        for (char const* tool : {"lvcreate", "lvremove", "lvscan"}) install(tool, dir_ + "/upper");
        run_or_throw("mount -t overlay kv-sbin -o lowerdir=" + sbin_ + ",upperdir=" + dir_ + "/upper,workdir=" +
                     dir_ + "/work " + shell_word(sbin_));
        sbin_overlaid_ = true;

        install("lsblk", dir_ + "/bin");
        char const* path = std::getenv("PATH");
        old_path_ = path == nullptr ? "/usr/sbin:/usr/bin:/sbin:/bin" : path;
        ::setenv("PATH", (dir_ + "/bin:" + old_path_).c_str(), 1);
        path_set_ = true;
    } catch (...) {
        undo();
        throw;
    }
}

LvmBed::~LvmBed() { undo(); }

void LvmBed::undo() noexcept {
    if (path_set_) ::setenv("PATH", old_path_.c_str(), 1);
    path_set_ = false;
    // Snapshots left behind: unmount what reads them, detach their loop
    // devices, remove their images (whether or not their links are still
    // there).
    for (std::string const& images : image_dirs_) {
        std::error_code ec;
        for (std::string const& line : loop_devices_backed_under(images)) {
            if (line.find("/snap-") == std::string::npos) continue;
            std::string const loop = line.substr(0, line.find(':'));
            std::system(("for m in $(findmnt -n -o TARGET -S " + loop + "); do umount -l \"$m\"; done; losetup -d " +
                         loop + " 2>/dev/null")
                            .c_str());
        }
        for (auto const& e : fs::directory_iterator(images, ec))
            if (e.path().filename().string().rfind("snap-", 0) == 0) fs::remove(e.path(), ec);
    }
    if (sbin_overlaid_ && std::system(("umount " + shell_word(sbin_) + " || umount -l " + shell_word(sbin_)).c_str()) == 0)
        sbin_overlaid_ = false;
    if (mapper_mounted_ && std::system(("umount " + kMapper + " || umount -l " + kMapper).c_str()) == 0)
        mapper_mounted_ = false;
    // Left on the host's /dev otherwise; a real device-mapper always has
    // its "control" node there, so an empty directory is the beds'.  The
    // last bed (the one that gets the lock exclusively) removes it.
    std::error_code ec;
    if (dev_lock_ >= 0) {
        if (!mapper_mounted_ && ::flock(dev_lock_, LOCK_EX | LOCK_NB) == 0 && fs::is_empty(kMapper, ec))
            fs::remove(kMapper, ec);
        ::close(dev_lock_);
        dev_lock_ = -1;
    }
    if (!dir_.empty() && !sbin_overlaid_) fs::remove_all(dir_, ec);
    watchdog_.disarm();
}

void LvmBed::mount_volume(LoopImage& image, std::string const& mapper_name, std::string const& dir) {
    std::string const link = kMapper + "/" + mapper_name;
    std::string const images = fs::path(image.image()).parent_path().string();
    if (std::find(image_dirs_.begin(), image_dirs_.end(), images) == image_dirs_.end()) {
        image_dirs_.push_back(images);
        watchdog_.add("for l in $(losetup -n -O NAME,BACK-FILE | awk -v p=" + shell_word(images + "/snap-") +
                      " 'index($2, p) == 1 {print $1}'); do losetup -d $l; done; rm -f " + shell_word(images) +
                      "/snap-*");
    }
    fs::create_symlink(image.device(), link);
    image.mount(dir, link);
}

std::vector<std::string> LvmBed::leftovers(std::string const& image_dir) const {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto const& e : fs::directory_iterator(kMapper, ec))
        if (e.path().string().find(kSnapshotMark) != std::string::npos)
            found.push_back("snapshot link " + e.path().string());
    for (auto const& e : fs::directory_iterator(image_dir, ec))
        if (e.path().filename().string().rfind("snap-", 0) == 0) found.push_back("snapshot image " + e.path().string());
    for (std::string const& loop : loop_devices_backed_under(image_dir))
        if (loop.find("/snap-") != std::string::npos) found.push_back("loop device " + loop);
    return found;
}

}  // namespace kv_test
