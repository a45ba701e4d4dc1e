// The framework's OS snapshot service: the device under a path, its lsblk
// facts, and the creation, mounting, unmounting and removal of snapshots.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/erase.hpp>
#include <boost/filesystem.hpp>
#include <boost/json.hpp>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "framework/module_universal.h"
#include "logging/kv_log.h"
#include "snapshots/snapshot_factory.h"
#include "util/quoting.h"
#include "util/run_state.h"

namespace fs = boost::filesystem;
namespace json = boost::json;

namespace {

std::string shielded(std::string s) {
    kelvara_common::shield_string_for_command(s);
    return s;
}

std::string without_newlines(std::string s) {
    boost::algorithm::erase_all(s, "\n");
    return s;
}

// A path as /proc/mounts writes it: space, tab, newline and backslash as
// octal escapes.
std::string mounts_escaped(std::string const& path) {
    std::string out;
    for (char c : path) {
        switch (c) {
            case ' ': out += "\\040"; break;
            case '\t': out += "\\011"; break;
            case '\n': out += "\\012"; break;
            case '\\': out += "\\134"; break;
            default: out += c;
        }
    }
    return out;
}

// A value as JSON text without its double quotes: a string and a number
// read the same.
std::string plain(json::value const& v) {
    std::string text = json::serialize(v);
    boost::algorithm::erase_all(text, "\"");
    return text;
}

// The first element of "blockdevices" of an lsblk -J answer, or nullptr
// after logging why.
json::object const* first_block_device(std::string const& output, json::value& document, char const* routine) {
    json::error_code ec;
    document = json::parse(output, ec);
    auto fail = [&](char const* message) -> json::object const* {
        KvLogWrapper(KvLogLvl::Error) << routine << message << std::endl;
        return nullptr;
    };
    if (ec || !document.is_object()) return fail(": json value is not an object");
    if (document.as_object().empty()) return fail(": json object value is empty");
    auto const devices = document.as_object().find("blockdevices");
    if (devices == document.as_object().end() || !devices->value().is_array())
        return fail(": json value is not an array");
    json::array const& list = devices->value().as_array();
    if (list.empty()) return fail(": array is empty");
    if (!list.front().is_object()) return fail(": json value is not an object");
    if (list.front().as_object().empty()) return fail(": json object value is empty");
    return &list.front().as_object();
}

// Runs `command`; a failure is logged as ⟨routine⟩ ": command: " + command
// and the output.  The output with its newlines removed, "" on failure.
std::string run_for_line(SnapshotCommandRunner const& runner, char const* routine, std::string const& command,
                         bool& ok) {
    std::string output;
    ok = runner(command, output) == 0;
    if (!ok) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": command: " << command << std::endl;
        KvLogWrapper(KvLogLvl::Error) << output << std::endl;
        return "";
    }
    return without_newlines(output);
}

// Creates the directory `path` below the existing directory `base` one
// component at a time, each opened without following a link, so that a link
// met on the way (in a snapshot mounted below `base`, say) leads nowhere
// else.  Components between `base` and the last may exist; the last must
// not.  A ".." or a path outside `base` is refused.  False with `problem`.
bool make_mount_directory(std::string const& base, std::string const& path, std::string& problem) {
    if (base.empty() || path.compare(0, base.size() + 1, base + "/") != 0) {
        problem = "not inside the work directory " + base;
        return false;
    }
    std::vector<std::string> names;
    std::istringstream rest(path.substr(base.size() + 1));
    for (std::string name; std::getline(rest, name, '/');) {
        if (name == "..") {
            problem = "the path holds \"..\"";
            return false;
        }
        if (!name.empty() && name != ".") names.push_back(name);
    }
    if (names.empty()) {
        problem = "the path names the work directory itself";
        return false;
    }
    int dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (std::size_t i = 0; dir >= 0 && i < names.size(); ++i) {
        bool const last = i + 1 == names.size();
        if (::mkdirat(dir, names[i].c_str(), 0700) != 0 && (last || errno != EEXIST)) break;
        int const next = ::openat(dir, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int const error = errno;
        ::close(dir);
        dir = next;
        errno = error;
        if (last && dir >= 0) {
            ::close(dir);
            return true;
        }
    }
    problem = std::strerror(errno);
    if (dir >= 0) ::close(dir);
    return false;
}

// The path with every link resolved, or the path itself when it can't be.
std::string canonical_or_same(std::string const& path) {
    boost::system::error_code ec;
    fs::path const canonical = fs::canonical(path, ec);
    return ec ? path : canonical.string();
}

std::string member(json::object const& o, char const* name) {
    auto const it = o.find(name);
    return it == o.end() ? "" : plain(it->value());
}

}  // namespace

std::string KvModuleUniversal::get_mountpoint(std::string const& path) {
    bool ok = false;
    return run_for_line(snapshot_command_runner, __PRETTY_FUNCTION__,
                        "stat -c %m -- " + kelvara_common::shell_single_quoted(path), ok);
}

MountTableReader default_mount_table_reader() {
    return [](std::string& table) {
        std::ifstream mounts("/proc/mounts");
        if (!mounts.is_open()) return false;
        table.assign(std::istreambuf_iterator<char>(mounts), std::istreambuf_iterator<char>());
        return true;
    };
}

namespace {

// The device of the last mount on `mountpoint` in the mount table `table`
// (the one in effect), or nullopt when none is listed there.
std::optional<std::string> mounted_device(std::string const& table, std::string const& mountpoint) {
    std::istringstream mounts(table);
    std::string const wanted = mounts_escaped(mountpoint);
    std::optional<std::string> device;
    for (std::string line; std::getline(mounts, line);) {
        std::size_t const first = line.find(' ');
        if (first == std::string::npos) continue;
        std::size_t const second = line.find(' ', first + 1);
        if (line.compare(first + 1, second == std::string::npos ? std::string::npos : second - first - 1, wanted) !=
            0)
            continue;
        device = line.substr(0, first);
    }
    return device;
}

}  // namespace

bool KvModuleUniversal::is_mounted_on(std::string const& path) const {
    std::string table;
    if (!mount_table_reader(table)) throw std::runtime_error("can't open /proc/mounts");
    return mounted_device(table, path).has_value();
}

std::string KvModuleUniversal::get_block_device(std::string const& mountpoint, bool resolve) {
    std::string table;
    if (!mount_table_reader(table)) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": can't open /proc/mounts" << std::endl;
        return "";
    }
    std::optional<std::string> const device = mounted_device(table, mountpoint);
    if (!device) {
        KvLogWrapper(KvLogLvl::Error) << "Mount point " << mountpoint << " not found in '/proc/mounts'" << std::endl;
        return "";
    }
    if (!resolve) return *device;
    bool ok = false;
    return run_for_line(snapshot_command_runner, __PRETTY_FUNCTION__,
                        "realpath " + kelvara_common::shell_single_quoted(*device), ok);
}

bool KvModuleUniversal::get_block_device_info(std::string const& device, block_device_info& info) {
    auto run_lsblk = [&](char const* flags, json::value& document) -> json::object const* {
        std::string const command =
            std::string("lsblk ") + flags + " " + kelvara_common::shell_single_quoted(device);
        std::string output;
        if (snapshot_command_runner(command, output) != 0) {
            KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": command: " << command << std::endl;
            KvLogWrapper(KvLogLvl::Error) << output << std::endl;
            return nullptr;
        }
        return first_block_device(output, document, __PRETTY_FUNCTION__);
    };

    json::value document;
    json::object const* facts = run_lsblk("-bJ", document);
    if (facts == nullptr) return false;
    info.type = member(*facts, "type");
    info.name = member(*facts, "name");
    std::string const size = member(*facts, "size");
    try {
        std::size_t used = 0;
        if (size.empty() || size.find_first_not_of("0123456789") != std::string::npos)
            throw std::invalid_argument(size);
        info.size = std::stoull(size, &used);
    } catch (std::exception const&) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": can't convert " << size << " to uintmax_t"
                                      << std::endl;
        return false;
    }

    json::value fs_document;
    json::object const* fs_facts = run_lsblk("-bfJ", fs_document);
    if (fs_facts == nullptr) return false;
    info.fstype = member(*fs_facts, "fstype");
    return true;
}

uint64_t KvModuleUniversal::calculate_OS_snapshot_size(uint64_t device_size) const {
    double const part = std::round(static_cast<double>(OS_snapshot_size_percent) * device_size / 100.0);
    return static_cast<uint64_t>(std::round(part / 512.0) * 512.0);
}

bool KvModuleUniversal::create_OS_snapshot_multiple(std::string const& resource_path, std::string& snapshot_device,
                                                    bool mount, std::string& mount_path, std::string& mountpoint) {
    if (!use_OS_snapshot) {
        KvLogWrapper(KvLogLvl::Info) << "Snapshots are not used " << std::endl;
        return false;
    }
    // From the creation until the snapshot is recorded (or removed again) a
    // shutdown waits: it removes only what is recorded.  The commands of the
    // creation are killed by the shutdown, so the step soon ends.
    kelvara::run_state::UnbrokenStep step;
    defect = true;

    std::string origin_mountpoint = mountpoint;
    std::string device = snapshot_device;
    if (snapshot_device.empty()) {
        origin_mountpoint = get_mountpoint(resource_path);
        device = origin_mountpoint.empty() ? "" : get_block_device(origin_mountpoint, true);
    }
    KvLogWrapper(KvLogLvl::Info) << "Resource mountpoint: " << origin_mountpoint << std::endl;
    KvLogWrapper(KvLogLvl::Info) << "Resource is located at the block device: " << device << std::endl;
    if (reuse_OS_snapshot(device, mount, snapshot_device, mount_path, mountpoint)) return true;

    block_device_info info;
    if (device.empty() || !get_block_device_info(device, info)) {
        KvLogWrapper(KvLogLvl::Error) << "Can't get block device info: " << device << std::endl;
        return false;
    }
    uint64_t const size = calculate_OS_snapshot_size(info.size);
    KvLogWrapper(KvLogLvl::Info) << "Block device " << device << ", name: " << info.name << ", size: " << info.size
                                 << " bytes" << std::endl;
    KvLogWrapper(KvLogLvl::Info) << "Expected OS snapshot size: " << size << " bytes" << std::endl;
    KvLogWrapper(KvLogLvl::Info) << "Try to use snapshot to make a backup: " << OS_snapshot_type << std::endl;
    if (size == 0) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": unable to create a snapshot with a size of zero"
                                      << std::endl;
        return false;
    }

    std::unique_ptr<Snapshot> provider =
        SnapshotFactory(snapshot_command_runner).createSnapshot(info.type, OS_snapshot_type);
    if (!provider || !provider->check(device)) return false;

    std::string const before = script_before_snapshot();
    if (!before.empty()) {
        KvLogWrapper(KvLogLvl::Info) << "Run script '" << before << "' before snapshot creation" << std::endl;
        if (!run_script(before, "before")) return false;
    }

    // Recorded before it is made: whatever of it exists is removed by the
    // clean-up of a shutdown, whichever command the shutdown cuts short.
    Snapshot& made = *provider;
    OS_snapshots.push_back(OsSnapshot{std::move(provider), "", device, origin_mountpoint, ""});
    std::size_t const record = OS_snapshots.size() - 1;
    if (!made.create(device, info.name, origin_mountpoint, options_.task_id, size, snapshot_device)) {
        if (!made.left_behind()) OS_snapshots.erase(OS_snapshots.begin() + record);
        std::string const error_script = script_error_snapshot();
        if (!error_script.empty()) {
            KvLogWrapper(KvLogLvl::Info) << "Run script '" << error_script << "' after snapshot creation failed"
                                         << std::endl;
            run_script(error_script, "error");
        }
        return false;
    }
    OS_snapshots[record].snapshot_device = snapshot_device;

    if (mount) {
        // The snapshot holds the files of others: no set-user-ID program and
        // no device node of it counts.
        std::string options = "-o ro,nosuid,nodev,norecovery";
        if (info.fstype == "xfs") options += ",nouuid";
        bool const mounted = mount_OS_snapshot_multiple(snapshot_device, mount_path, options);
        // A mount cut short by a shutdown may have been made all the same.
        if (mounted || kelvara::run_state::shutdown_requested()) OS_snapshots[record].mount_path = mount_path;
        if (!mounted) return discard_OS_snapshot(record);
    }

    std::string const after = script_after_snapshot();
    if (!after.empty()) {
        KvLogWrapper(KvLogLvl::Info) << "Run script '" << after << "' after snapshot creation" << std::endl;
        if (!run_script(after, "after")) return discard_OS_snapshot(record);
    }

    mountpoint = origin_mountpoint;
    defect = false;
    return true;
}

bool KvModuleUniversal::reuse_OS_snapshot(std::string const& device, bool mount, std::string& snapshot_device,
                                          std::string& mount_path, std::string& mountpoint) {
    for (OsSnapshot const& s : OS_snapshots) {
        if (device.empty() || s.device != device || s.snapshot_device.empty() || mount == s.mount_path.empty())
            continue;
        KvLogWrapper(KvLogLvl::Info) << "The snapshot of " << device << " made for this run serves again: "
                                     << s.snapshot_device << std::endl;
        snapshot_device = s.snapshot_device;
        mount_path = s.mount_path;
        mountpoint = s.origin_mountpoint;
        defect = false;
        return true;
    }
    return false;
}

bool KvModuleUniversal::discard_OS_snapshot(std::size_t record) {
    // During a shutdown the commands would be killed: the record stays for
    // the shutdown's clean-up.
    if (kelvara::run_state::shutdown_requested()) return false;
    OsSnapshot& s = OS_snapshots[record];
    bool const unmounted = umount_OS_snapshot_multiple(s.mount_path);
    if (unmounted && s.snapshot->remove(s.device)) OS_snapshots.erase(OS_snapshots.begin() + record);
    return false;
}

bool KvModuleUniversal::mount_OS_snapshot_multiple(std::string const& snapshot_device, std::string& mount_path,
                                                   std::string const& options) {
    std::string const& work = options_.tmp_operation_directory;
    if (mount_path.empty()) mount_path = work + "/" + options_.task_id;
    std::string problem;
    boost::system::error_code ec;
    fs::create_directories(work, ec);
    if (!make_mount_directory(work, mount_path, problem)) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": Create directory failed: " << mount_path << ": "
                                      << problem << std::endl;
        return false;
    }
    std::string const command = "mount " + options + " " + shielded(snapshot_device) + " " + shielded(mount_path);
    std::string output;
    if (snapshot_command_runner(command, output) != 0) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": command: " << command << "; result: " << output
                                      << std::endl;
        // The directory made for the mount goes with it.
        fs::remove(mount_path, ec);
        return false;
    }
    KvLogWrapper(KvLogLvl::Info) << "Mount: " << mount_path << ", block device: " << snapshot_device << std::endl;
    return true;
}

bool KvModuleUniversal::umount_OS_snapshot_multiple(std::string const& mount_path) {
    try {
        if (mount_path.empty() || !fs::exists(mount_path)) return true;
        // The mount table lists the path with its links resolved.
        std::string const canonical = canonical_or_same(mount_path);
        if (!is_mounted_on(canonical)) return true;
        std::string const device = get_block_device(canonical, true);
        // By mount path rather than by device: the device may be mounted
        // elsewhere too, and only this mount is ours.
        std::string const command = "umount -lf " + shielded(canonical);
        std::string output;
        if (snapshot_command_runner(command, output) != 0) {
            KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": command: " << command
                                          << "; result: " << output << std::endl;
            return false;
        }
        if (is_mounted_on(canonical)) {
            KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << canonical
                                          << " is still mounted after: " << command << std::endl;
            return false;
        }
        // Only the emptied directory: a file left in it means that something
        // is still mounted there, which must not be deleted through.
        fs::remove(canonical);
        KvLogWrapper(KvLogLvl::Info) << "Unmount successful: " << mount_path << ", block device: " << device
                                     << "; remove obsoleted: " << mount_path << std::endl;
        return true;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
        return false;
    }
}

bool KvModuleUniversal::remove_all_OS_snapshots() {
    if (!use_OS_snapshot) return true;
    bool all = true;
    for (OsSnapshot& s : OS_snapshots) {
        bool const unmounted = umount_OS_snapshot_multiple(s.mount_path);
        bool const removed = s.snapshot->remove(s.device);
        if (unmounted && removed) s.snapshot_device.clear();  // serves no path any more
        all = all && unmounted && removed;
    }
    return all;
}
