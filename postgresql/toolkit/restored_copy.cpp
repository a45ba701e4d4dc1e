#include "postgresql/toolkit/restored_copy.h"

#include <exception>
#include <filesystem>

#include "logging/kv_log.h"
#include "postgresql/toolkit/deployment_swap.h"
#include "postgresql/toolkit/no_follow.h"
#include "postgresql/toolkit/post_restore.h"
#include "util/quoting.h"

namespace kv_postgresql_common {

namespace fs = std::filesystem;

bool parse_restore_version(std::string const& text, kv_include_postgresql::pg_version& version) {
    try {
        kv_include_postgresql::pg_version const parsed = kv_include_postgresql::split_pg_version(text);
        if (parsed.major < 9 || text.find_first_not_of("0123456789.") != std::string::npos) return false;
        version = parsed;
        return true;
    } catch (std::exception const&) {
        return false;
    }
}

bool restored_path_is_plain(std::string const& restore_directory, std::string const& data_directory,
                            char const* routine) {
    std::string problem;
    if (is_plain_directory_below(restore_directory, data_directory, problem)) return true;
    KvLogWrapper(KvLogLvl::Error) << routine << ": the restored data directory is unusable: " << problem
                                  << std::endl;
    return false;
}

bool finish_restored_copy(kv_pg_conf const& conf, RestoreTarget const& target,
                          kv_include_postgresql::pg_version& version, char const* routine) {
    // Which recovery file to write and where the WAL directory is depend on
    // the version; a guess would give a copy the server cannot start.
    if (target.pg_version.empty()) {
        KvLogWrapper(KvLogLvl::Error) << "Can't restore: the module parameter \"pg_version\" is missing. "
                                      << "The restore needs the PostgreSQL version of the backup." << std::endl;
        return false;
    }
    if (!parse_restore_version(target.pg_version, version)) {
        KvLogWrapper(KvLogLvl::Error) << "Can't restore: the module parameter \"pg_version\" is not a "
                                      << "PostgreSQL version: " << kelvara::as_quoted(target.pg_version) << std::endl;
        return false;
    }
    std::string const& data_directory = target.data_directory;
    if (target.deploy && data_directory.empty()) {
        KvLogWrapper(KvLogLvl::Error) << "Can't deploy: the module parameter \"data_directory\" is missing. "
                                      << "The deployment needs the data directory of the backup." << std::endl;
        return false;
    }
    if (!data_directory.empty() && data_directory.front() != '/') {
        KvLogWrapper(KvLogLvl::Error) << "Can't restore: the module parameter \"data_directory\" is not an "
                                      << "absolute path: " << kelvara::as_quoted(data_directory) << std::endl;
        return false;
    }
    // A deployment that a killed run began took its copy as it was then;
    // what this run unpacked again is not deployed and needs no settings.
    if (target.deploy && fs::exists(fs::symlink_status(deployment_journal_path(target.restore_directory)))) {
        KvLogWrapper(KvLogLvl::Info) << "An unfinished deployment of " << target.restore_directory
                                     << " is found; its restored copy is already prepared" << std::endl;
        return true;
    }
    if (!restored_path_is_plain(target.restore_directory, data_directory, routine)) return false;
    // A copy without its recovery settings would not recover from the
    // archive; one with a hostile entry at their name is not deployed.
    if (!post_restore(conf, version, target.restore_directory + data_directory, target.recovery_settings)) {
        KvLogWrapper(KvLogLvl::Error) << "Can't execute post restore procedure" << std::endl;
        return false;
    }
    if (!target.deploy) {
        KvLogWrapper(KvLogLvl::Info) << "The archive was restored without deployment: " << target.restore_directory
                                     << std::endl;
        KvLogWrapper(KvLogLvl::Info) << "Archive WALs: " << target.restore_directory << conf.archive_catalog
                                     << std::endl;
    }
    return true;
}

}  // namespace kv_postgresql_common
