// The default engine's restore steps: after the archive is unpacked, after
// the last archive of a chain, and the deployment.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "logging/kv_log.h"
#include "postgresql/core/kv_postgresql_universal.h"
#include "postgresql/engine_default/kv_engine_postgresql.h"
#include "postgresql/engine_default/kv_point_in_time.h"
#include "postgresql/toolkit/copy_with_owner.h"
#include "postgresql/toolkit/deployment.h"
#include "postgresql/toolkit/restored_copy.h"
#include "util/quoting.h"

namespace {

namespace fs = std::filesystem;

// The module parameter `name` when it is given and not empty.
bool module_parameter(KvPostgresqlUniversal* universal, char const* name, std::string& value) {
    // An absent or empty parameter gives false, so callers keep their current value rather than
    // take an empty one.
    return universal->common_find_special_param(name, value) && !value.empty();
}

// The hooks need the module object; it is set before any operation runs.
bool has_module(KvPostgresqlUniversal* universal, char const* routine) {
    if (universal != nullptr) return true;
    KvLogWrapper(KvLogLvl::Error) << routine << ": the engine is not attached to the module" << std::endl;
    return false;
}

// What sits at a path, examined without following a link.
enum class Entry { missing, regular, other };

// lstat makes a symbolic link count as other, even one pointing at a regular file. Only ENOENT
// means missing; any other error throws, and the callers' catch turns that into a false result.
Entry entry_at(std::string const& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return Entry::missing;
        throw std::runtime_error("can't examine " + kelvara::as_quoted(path) + ": " + std::strerror(errno));
    }
    return S_ISREG(st.st_mode) ? Entry::regular : Entry::other;
}

// Only names the kind for an error message; a path that can no longer be examined is reported as
// gone.
std::string kind_of(std::string const& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "gone";
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (S_ISDIR(st.st_mode)) return "a directory";
    return "not a regular file";
}

// A file saved with the backup is only ever taken from a regular file: the
// content of what a link points to must not reach the restored copy.
bool refuse_snapshot_file(std::string const& path, char const* routine) {
    KvLogWrapper(KvLogLvl::Error) << routine << ": the snapshot's " << fs::path(path).filename().string()
                                  << " is not a regular file: " << kelvara::as_quoted(path) << " is "
                                  << kind_of(path) << std::endl;
    return false;
}

// Same message as refuse_snapshot_file but for a file in the restored copy; both return false so
// callers can return the call directly.
bool refuse_restored_file(std::string const& path, char const* routine) {
    KvLogWrapper(KvLogLvl::Error) << routine << ": the restored " << fs::path(path).filename().string()
                                  << " is not a regular file: " << kelvara::as_quoted(path) << " is "
                                  << kind_of(path) << std::endl;
    return false;
}

}  // namespace

// Brings the snapshot's tablespace_map and backup_label into the restored data directory, after
// the data_directory parameter, when given, has replaced data_directory_. A file missing from the
// snapshot is skipped; a non-regular one, or a failed copy, returns false.
bool KvEnginePostgreSQL::after_restore() {
    if (!has_module(universal_, __PRETTY_FUNCTION__)) return false;
    try {
        std::string value;
        if (module_parameter(universal_, "data_directory", value)) data_directory_ = value;
        std::string const& restore_directory = universal_->common_get_options().tmp_operation_directory;
        // Plain concatenation: restore directory "/tmp/r" and data directory "/var/lib/pg/data"
        // give "/tmp/r/var/lib/pg/data".
        std::string const restored_data_directory = restore_directory + data_directory_;
        std::string const reference = universal_->common_reference_snapshot_directory_path();
        // A run that restores only the WAL leaves the data files, and the
        // label that belongs to them, of the backup restored before.
        if (wal_only_) return true;
        std::string const map = reference + "/tablespace_map";
        std::string const label = reference + "/backup_label";
        // The files are written into the copy only through real directories.
        if ((entry_at(map) != Entry::missing || entry_at(label) != Entry::missing) &&
            !kv_postgresql_common::restored_path_is_plain(restore_directory, data_directory_, __PRETTY_FUNCTION__))
            return false;

        // The tablespace map saved with the backup, unless the copy has one.
        std::string const map_copy = restored_data_directory + "/tablespace_map";
        // skip_existing keeps a map already in the copy. When the copy reports false, a regular
        // file now at map_copy is taken as that kept map, and anything else fails. A non-regular
        // entry at map_copy is refused before any copy is tried.
        switch (entry_at(map)) {
            case Entry::missing:
                break;
            case Entry::other:
                return refuse_snapshot_file(map, __PRETTY_FUNCTION__);
            case Entry::regular:
                if (entry_at(map_copy) == Entry::other) return refuse_restored_file(map_copy, __PRETTY_FUNCTION__);
                if (kv_postgresql_common::copy_file_with_uid_gid(map, map_copy, fs::copy_options::skip_existing)) {
                    KvLogWrapper(KvLogLvl::Info) << "File " << map << " copied to " << restored_data_directory
                                                 << std::endl;
                } else if (entry_at(map_copy) == Entry::regular) {
                    KvLogWrapper(KvLogLvl::Info) << "File " << map << " " << "is not copied :" << " already exists"
                                                 << " in " << restored_data_directory << std::endl;
                } else {
                    KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": Can't copy " << map << " to "
                                                  << restored_data_directory << std::endl;
                    return false;
                }
                break;
        }

        // The backup label written at the stop of the backup.
        switch (entry_at(label)) {
            case Entry::missing:
                break;
            case Entry::other:
                return refuse_snapshot_file(label, __PRETTY_FUNCTION__);
            case Entry::regular:
                // overwrite_existing lets the backup's label replace any label already in the
                // copy.
                if (!kv_postgresql_common::copy_file_with_uid_gid(label, restored_data_directory + "/backup_label",
                                                                  fs::copy_options::overwrite_existing)) {
                    KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": Can't copy " << label << " to "
                                                  << restored_data_directory << std::endl;
                    return false;
                }
                KvLogWrapper(KvLogLvl::Info) << __PRETTY_FUNCTION__ << ": Copied " << label << " to "
                                             << restored_data_directory << std::endl;
                break;
        }
        return true;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
    }
    return false;
}

// Fills a RestoreTarget and hands it to finish_restored_copy. pg_version comes only from the
// module parameter and stays empty without it, and deploy is the opposite of the
// without-deployment option.
bool KvEnginePostgreSQL::after_restore_last_file() {
    if (!has_module(universal_, __PRETTY_FUNCTION__)) return false;
    try {
        std::string value;
        if (module_parameter(universal_, "data_directory", value)) data_directory_ = value;
        kv_postgresql_common::RestoreTarget target;
        module_parameter(universal_, "pg_version", target.pg_version);
        target.data_directory = data_directory_;
        target.restore_directory = universal_->common_get_options().tmp_operation_directory;
        target.deploy = !universal_->common_get_without_deployment_restore();
        // Recovery settings and the reachability check are added only for a named target whose
        // pg_version parses. An unreachable target fails before the copy is finished, while a
        // version that does not parse leaves both out.
        if (recovery_target_.named()) {
            kv_include_postgresql::pg_version major;
            if (kv_postgresql_common::parse_restore_version(target.pg_version, major)) {
                target.recovery_settings = kv_postgresql_common::recovery_target_settings(recovery_target_, major.major);
                if (!kv_point_in_time::check_reachable(recovery_target_, conf_, target.restore_directory,
                                                       data_directory_))
                    return false;
            }
        }
        return kv_postgresql_common::finish_restored_copy(conf_, target, version_, __PRETTY_FUNCTION__);
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
    }
    return false;
}

// Refuses Patroni members, lets the config_file parameter replace pg_conf_file_, deploys, and then
// waits for a named recovery target only, whose wait result becomes the result. The bool argument
// is unused.
bool KvEnginePostgreSQL::deployment(bool const&) {
    if (!has_module(universal_, __PRETTY_FUNCTION__)) return false;
    try {
        if (patroni_.isPatroniMember(false)) {
            KvLogWrapper(KvLogLvl::Error) << "Deployment for patroni cluster is not available yet." << std::endl;
            return false;
        }
        std::string value;
        if (module_parameter(universal_, "config_file", value)) pg_conf_file_ = value;
        if (!kv_postgresql_common::deployment(conf_, version_, data_directory_, pg_conf_file_,
                                              universal_->common_get_options().tmp_operation_directory))
            return false;
        return !recovery_target_.named() || kv_point_in_time::wait_for_target(this, recovery_target_);
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
    }
    return false;
}
