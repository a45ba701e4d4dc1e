// A restore through the archiver: the restore directory, the snapshot file,
// the kvfd restore command and the clean-up.

#include <sys/stat.h>

#include <boost/algorithm/string.hpp>
#include <cerrno>
#include <cstring>
#include <boost/filesystem.hpp>

#include "framework/module_universal.h"
#include "logging/kv_log.h"
#include "util/execute_command.h"
#include "util/quoting.h"

namespace fs = boost::filesystem;

namespace {

// Runs one restore through the kvfd archiver, using the work directory held in
// options_.tmp_operation_directory. define_restore_directory extends that path in place with
// "<name>.rest" and creates or checks the directory, and the later steps work below the path it
// leaves there. unpack_snapshot_file unpacks a .snap archive into a private "<stem>.snap_dir"
// beside it and records the first .meta file it finds as options_.reference_snapshot_file.
// make_restore then builds and runs the kvfd command (apply_replica is the same run with -E).
// close_restore and remove_reference_snapshot_directory remove what was unpacked.
// restore_directory_found_ tells handle_shutdown_signal to keep a directory that already existed.
std::string sh(std::string const& value) { return kelvara_common::shell_word(value); }

// The part of an autonomous archive's file name that names its restore
// directory: the text after the first "_full_" (any case) up to the next one,
// or the whole stem.
std::string restore_name_of_archive(std::string const& archive_name) {
    // Only the last extension is dropped: "a_FULL_db1_full_2.tar.gz" gives the stem
    // "a_FULL_db1_full_2.tar". The search runs on a lower-cased copy, but the text is cut from the
    // original stem, so its case is kept.
    std::string const stem = fs::path(archive_name).stem().string();
    std::string const lower = boost::to_lower_copy(stem);
    size_t const first = lower.find("_full_");
    if (first == std::string::npos) return stem;
    // 6 is the length of "_full_". For "host_FULL_db1_full_2": first is 4, begin is 10, next is
    // 13, and the result is "db1". With no second "_full_", the rest of the stem is returned.
    size_t const begin = first + 6;
    size_t const next = lower.find("_full_", begin);
    return stem.substr(begin, next == std::string::npos ? std::string::npos : next - begin);
}


// An existing directory the restore works in must be one: a link there would
// lead the restore's writes elsewhere.
bool is_real_directory(char const* sig, std::string const& path) {
    boost::system::error_code ec;
    // symlink_status does not follow links, so a link to a directory reports as a link and is
    // refused. A missing path sets ec and is reported as "not a directory".
    fs::file_status const status = fs::symlink_status(path, ec);
    if (!ec && fs::is_directory(status)) return true;
    KvLogWrapper(KvLogLvl::Error) << sig << ": " << kelvara::as_quoted(path) << " is "
                                  << (fs::is_symlink(status) ? "a symbolic link" : "not a directory")
                                  << "; the restore does not use it" << std::endl;
    return false;
}

// The restore directory's name is one name below the work directory.
bool is_plain_name(char const* sig, std::string const& name) {
    // An empty name, any '/', "." or ".." is refused, so that appending "/" + name + ".rest" stays
    // one level below the work directory.
    if (!name.empty() && name.find('/') == std::string::npos && name != "." && name != "..") return true;
    KvLogWrapper(KvLogLvl::Error) << sig << ": " << kelvara::as_quoted(name)
                                  << " can't name a directory below the work directory" << std::endl;
    return false;
}

// Creates `path` (parents as needed) readable by root only, or takes the
// existing directory; a link or other entry at `path` is refused.  The
// restored files below it are the whole cluster, and no other account may
// reach them (or change them under the restore) before they are deployed.
// `found` (when given) tells whether the directory was there before.
bool make_private_directory(char const* sig, std::string const& path, bool* found = nullptr) {
    fs::path const directory(path);
    // The parents get the default mode and may throw filesystem_error. Both callers catch that.
    // Only the last component is made with 0700.
    if (directory.has_parent_path()) fs::create_directories(directory.parent_path());
    // mkdir does not follow or replace anything at the path. A link, file or directory already
    // there makes it fail with EEXIST. On success `found` is left as the caller had it.
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    // Set on every mkdir failure, before errno is examined, so a failing call also reports the
    // directory as found.
    if (found != nullptr) *found = true;
    if (errno != EEXIST) {
        KvLogWrapper(KvLogLvl::Error) << sig << ": can't create " << kelvara::as_quoted(path) << ": "
                                      << std::strerror(errno) << std::endl;
        return false;
    }
    // An existing real directory is taken with whatever mode it already has; only a new one is
    // made 0700.
    return is_real_directory(sig, path);
}

}  // namespace

int KvModuleUniversal::define_restore_directory() {
    char const* const sig = "virtual int KvModuleUniversal::define_restore_directory()";
    try {
        // Patch mode works in a directory that an earlier run left behind. It is never created
        // here, and it must already be a real directory.
        if (!options_.archive_to_patch.empty()) {
            if (!is_plain_name(sig, options_.archive_to_patch)) return 1;
            options_.tmp_operation_directory += "/" + options_.archive_to_patch + ".rest";
            // symlink_status lets a dangling link count as existing, so it reaches
            // is_real_directory and is refused there instead of being reported as missing.
            if (!fs::exists(fs::symlink_status(options_.tmp_operation_directory))) {
                KvLogWrapper(KvLogLvl::Error) << sig << ": catalog 'archive to patch' doesn't exist: "
                                              << options_.tmp_operation_directory << std::endl;
                return 1;
            }
            // Set before the directory check, so handle_shutdown_signal keeps the directory on a
            // shutdown even when the check below fails.
            restore_directory_found_ = true;
            return is_real_directory(sig, options_.tmp_operation_directory) ? 0 : 1;
        }
        // Only an autonomous run without client-defined storages derives the name from the
        // archive's file name (record_id when archive_name is empty). Every other run uses
        // record_id as it is, so record_id "42" gives "<work>/42.rest".
        std::string const name = options_.autonomous && client_defined_storages_.empty()
                                     ? restore_name_of_archive(options_.archive_name.empty() ? options_.record_id
                                                                                              : options_.archive_name)
                                     : options_.record_id;
        if (!is_plain_name(sig, name)) return 1;
        options_.tmp_operation_directory += "/" + name + ".rest";
        // restore_directory_found_ becomes true when a directory of that name existed. A shutdown
        // then keeps it for a new run of the step.
        return make_private_directory(sig, options_.tmp_operation_directory, &restore_directory_found_) ? 0 : 1;
    } catch (fs::filesystem_error const& e) {
        KvLogWrapper(KvLogLvl::Error) << sig << ": filesystem error: " << e.what() << std::endl;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << sig << ": exception: " << e.what() << std::endl;
    }
    // Reached only after one of the caught exceptions; every failure returns 1, success returns 0.
    return 1;
}

int KvModuleUniversal::unpack_snapshot_file(std::string const& path) {
    char const* const sig = "int KvModuleUniversal::unpack_snapshot_file(const string&)";
    KvLogWrapper(KvLogLvl::Debug) << sig << " : " << "unpacking: " << path << std::endl;
    fs::path const file(path);
    // A .meta path is already the reference snapshot file: nothing is unpacked, and no .snap_dir
    // is made.
    if (file.extension() == ".meta") {
        options_.reference_snapshot_file = path;
        return 0;
    }
    if (file.extension() != ".snap") {
        KvLogWrapper(KvLogLvl::Error) << "Invalid snapshot file extension: " << kelvara::as_quoted(path) << std::endl;
        return 12;
    }
    try {
        // The directory sits in the restore directory and is named after the archive's stem:
        // "s1.snap" gives "<work>/s1.rest/s1.snap_dir" when the work directory is
        // "<work>/s1.rest".
        reference_snapshot_directory = options_.tmp_operation_directory + "/" + file.stem().string() + ".snap_dir";
        if (fs::exists(fs::symlink_status(reference_snapshot_directory))) {
            if (!is_real_directory(sig, reference_snapshot_directory)) {
                // Cleared so that the member no longer names the refused entry.
                reference_snapshot_directory.clear();
                return 12;
            }
            KvLogWrapper(KvLogLvl::Warning) << sig << ": Removing already existing directory "
                                            << reference_snapshot_directory << std::endl;
            // A leftover directory from an earlier run is emptied, so tar extracts into a fresh
            // tree and stale files cannot supply the .meta chosen below.
            fs::remove_all(reference_snapshot_directory);
        }
        if (!make_private_directory(sig, reference_snapshot_directory)) return 12;

        // Both paths go through shell_word because the command is run by a shell. xz means tar
        // unpacks the file as gzip.
        std::string const command = "/bin/tar xzf " + sh(path) + " -C " + sh(reference_snapshot_directory);
        std::string output;
        unsigned const status = kv_utils_common::execute_command(command, output);
        if (status != 0) {
            KvLogWrapper(KvLogLvl::Error) << sig << ": command: '" << command << "' returned code: " << status
                                          << " result: " << output << std::endl;
            return 12;
        }
        // tar gives the directory the mode of the snapshot's "." entry.
        fs::permissions(reference_snapshot_directory, fs::owner_all);
        // A verification checks the snapshot file itself afterwards: it is
        // the one kept in the storage, never removed.
        if (!(options_.autonomous && client_defined_storages_.empty()) &&
            options_.operation != OP_VERIFY_IN_CLIENT_DEFINED_STORAGE) {
            // Besides verification, an autonomous run without client-defined storages also keeps
            // the .snap file. In every other case it is deleted once unpacked.
            KvLogWrapper(KvLogLvl::Info) << "Removing obsolete snapshot file: " << path << std::endl;
            fs::remove(path);
        }
        // Only the top level of the unpacked tree is searched. directory_iterator order is
        // unspecified, so with several .meta files any one of them may be taken.
        for (fs::directory_iterator it(reference_snapshot_directory), end; it != end; ++it) {
            if (it->path().extension() == ".meta") {
                options_.reference_snapshot_file = it->path().string();
                return 0;
            }
        }
        // Reached only when the archive held no top-level .meta. The tar output is logged at debug
        // level to show what it did unpack.
        KvLogWrapper(KvLogLvl::Debug) << sig << ": command: '" << command << "' returned code: " << status
                                      << " result: " << output << std::endl;
        KvLogWrapper(KvLogLvl::Error) << sig << "Snapshot doesn't contain any metafile!" << std::endl;
        return 12;
    } catch (fs::filesystem_error const& e) {
        KvLogWrapper(KvLogLvl::Error) << sig << ": filesystem error: " << e.what() << std::endl;
        return 12;
    }
}

bool KvModuleUniversal::make_restore(bool replica) {
    char const* const sig = "bool KvModuleUniversal::make_restore(const bool&)";
    try {
        // A hash length of 256 selects -2, and every other value selects -5. The surrounding
        // spaces keep it a separate word.
        std::string const length = hash_length == 256 ? " -2 " : " -5 ";
        std::string command =
            "/opt/kelvara/bin/kvfd -a " + sh(hash_algorithm) + length + " -b " + std::to_string(block_size);
        // This branch passes the path of the task secret file (get_task_secret returns a path) and
        // the metafile that unpack_snapshot_file stored. That call must therefore come first.
        if (!options_.autonomous) {
            command += " -R " + sh(options_.record_id) + " -M " + sh(options_.media_server) + " -T " +
                       sh(options_.task_id) + " -s " + sh(get_task_secret()) + " -m " +
                       sh(options_.reference_snapshot_file);
        } else if (!client_defined_storages_.empty()) {
            ClientDefinedArchiveInfo info;
            // Only archive types 1 and 3 pass. Type 3 ends the restore as a success without
            // running kvfd.
            if (!split_client_defined_archive_name(options_.archive_name, info) ||
                (info.type != 1 && info.type != 3)) {
                KvLogWrapper(KvLogLvl::Error) << sig << ": unsupported client defined storage here: "
                                              << options_.archive_name << std::endl;
                return false;
            }
            if (info.type == 3) {
                KvLogWrapper(KvLogLvl::Info) << "Module default storage. Skipping kvfd run." << std::endl;
                return true;
            }
            // archive_name is replaced in place by the split name, so any later reader of it sees
            // info.name.
            options_.archive_name = info.name;
            KvLogWrapper(KvLogLvl::Info) << "Rename restored object to: " << options_.archive_name << std::endl;
            command += " -r " + sh(options_.archive_name);
        } else {
            // Here record_id is a file path. fs::exists follows links, and an error from it throws
            // filesystem_error, which is caught below.
            if (!fs::exists(options_.record_id)) {
                KvLogWrapper(KvLogLvl::Error) << sig << ": file " << options_.record_id << " doesn't exist"
                                              << std::endl;
                return false;
            }
            options_.archive_name = options_.record_id;
            command += " -r " + sh(options_.archive_name);
        }
        command += " -d " + sh(options_.tmp_operation_directory);
        // Any algorithm name other than "nocrypt" needs a key file that exists. Both checks fail
        // before kvfd is started.
        if (options_.crypto_algorithm != "nocrypt") {
            if (options_.key_file.empty()) {
                KvLogWrapper(KvLogLvl::Error) << sig << ": you must define key file" << std::endl;
                return false;
            }
            if (!fs::exists(options_.key_file)) {
                KvLogWrapper(KvLogLvl::Error) << sig << ": there is no key file: " << options_.key_file << std::endl;
                return false;
            }
            command += " -C " + sh(options_.crypto_algorithm) + " -k " + sh(options_.key_file);
        }
        if (replica) command += " -E ";
        // A parallelism of 1 adds no -p, so kvfd's own default applies.
        if (options_.parallelism != 1) command += " -p " + std::to_string(options_.parallelism);
        if (!options_.granular_list.empty()) command += " -f " + sh(options_.granular_list);
        add_kvfd_options_to_command(command);
        // Merges kvfd's error stream into the captured output, so the failure log below carries
        // its messages.
        command += " 2>&1";

        std::string output;
        std::string progress;
        // kvfd_pid is the same atomic that send_signal_to_kvfd reads when a pause or shutdown is
        // forwarded to the archiver.
        bool const ok = run_kvfd_command(command, output, kvfd_pid, progress);
        if (!ok) {
            KvLogWrapper(KvLogLvl::Error) << sig << ": " << command << std::endl;
            KvLogWrapper(KvLogLvl::Error) << "kvfd out: " << output << std::endl;
        } else if (!replica) {
            KvLogWrapper(KvLogLvl::Info) << "The archive '" << options_.record_id << "' has been unpacked successfully"
                                         << std::endl;
        }
        return ok;
    } catch (fs::filesystem_error const& e) {
        KvLogWrapper(KvLogLvl::Error) << sig << ": filesystem error: " << e.what() << std::endl;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << sig << ": std exception: " << e.what() << std::endl;
    }
    return false;
}

// Same command with -E. A replica logs no "unpacked successfully" line.
bool KvModuleUniversal::apply_replica() { return make_restore(true); }

// The snapshot directory is always removed. The restore directory is removed only for OP_RESTORE
// with both last and remove_tmp_directory set. The bool argument is not used.
void KvModuleUniversal::close_restore(bool) {
    remove_reference_snapshot_directory();
    if (options_.operation != OP_RESTORE || !last || !remove_tmp_directory) return;
    try {
        KvLogWrapper(KvLogLvl::Info) << "Remove temporary operation directory: " << options_.tmp_operation_directory
                                     << std::endl;
        fs::remove_all(options_.tmp_operation_directory);
    } catch (fs::filesystem_error const& e) {
        KvLogWrapper(KvLogLvl::Error) << "virtual void KvModuleUniversal::close_restore(bool)"
                                      << ": boost::filesystem: " << e.what() << std::endl;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << "virtual void KvModuleUniversal::close_restore(bool)"
                                      << ": exception: " << e.what() << std::endl;
    }
}

// Errors are logged and never thrown, so handle_shutdown_signal and close_restore can both call
// this. An empty or missing path does nothing.
void KvModuleUniversal::remove_reference_snapshot_directory() {
    try {
        std::string const path = reference_snapshot_directory_path();
        if (path.empty() || !fs::exists(path)) return;
        KvLogWrapper(KvLogLvl::Info) << "Remove obsolete snapshot directory: " << path << std::endl;
        fs::remove_all(path);
    } catch (fs::filesystem_error const& e) {
        KvLogWrapper(KvLogLvl::Error) << "void KvModuleUniversal::remove_reference_snapshot_directory()"
                                      << ": boost::filesystem: " << e.what() << std::endl;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << "void KvModuleUniversal::remove_reference_snapshot_directory()"
                                      << ": exception: " << e.what() << std::endl;
    }
}
