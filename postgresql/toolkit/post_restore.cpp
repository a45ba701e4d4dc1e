#include "postgresql/toolkit/post_restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/replace.hpp>
#include <boost/format.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "logging/kv_log.h"
#include "postgresql/toolkit/file_ownership.h"
#include "postgresql/toolkit/no_follow.h"
#include "postgresql/toolkit/recovery_settings_file.h"
#include "util/fd_write.h"
#include "util/quoting.h"

namespace kv_postgresql_common {

namespace fs = std::filesystem;

namespace {

// The archive directory as it must stand in a restore or cleanup command:
// one shell word, with "%" doubled for the server's placeholder expansion.
std::string archive_in_command(std::string archive) {
    kelvara_common::shield_string_for_command(archive);
    boost::replace_all(archive, "%", "%%");
    return archive;
}

}  // namespace

bool uses_recovery_conf(int major) { return major >= 9 && major <= 11; }

std::string wal_directory_name(int major) { return major < 10 ? "pg_xlog" : "pg_wal"; }

std::string recovery_conf_text(std::string const& archive_catalog) {
    std::string const archive = archive_in_command(archive_catalog);
    return "restore_command = " + kelvara_common::configuration_string("cp " + archive + "/%f %p") + "\n" +
           "archive_cleanup_command = " + kelvara_common::configuration_string("/usr/bin/pg_archivecleanup " + archive + "/ %r") +
           "\n";
}

std::vector<std::string> const& run_time_directories() {
    static std::vector<std::string> const names = {"pg_replslot", "pg_dynshmem", "pg_notify",  "pg_serial",
                                                   "pg_snapshots", "pg_stat_tmp", "pg_subtrans", "pg_commit_ts",
                                                   "pg_stat",      "pg_tblspc",   "pg_twophase"};
    return names;
}

bool post_restore(kv_pg_conf const& conf, kv_include_postgresql::pg_version const& version,
                  std::string const& restored_data_directory, std::string const& recovery_settings) {
    try {
        // Every entry below is reached through the directory itself, and none
        // is followed when it is a link: the copy holds what the backed-up
        // data directory held, links to files of the host included.
        UniqueFd const data = open_directory_no_follow(restored_data_directory);
        if (!data.valid()) {
            int const error = errno;
            throw std::runtime_error("can't open the restored data directory " +
                                     kelvara::as_quoted(restored_data_directory) + ": " + std::strerror(error));
        }

        // An old recovery.done would only confuse whoever looks at the copy.
        std::string const done = (fs::path(restored_data_directory) / "recovery.done").string();
        struct stat st {};
        if (::fstatat(data.get(), "recovery.done", &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
            ::unlinkat(data.get(), "recovery.done", 0) != 0) {
            int const error = errno;
            KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ":" << " can't delete \"" << done << "\" ("
                                          << std::strerror(error) << ")" << std::endl;
        }

        std::pair<uid_t, gid_t> const admin = get_user_uid_gid(conf.postgresql_admin);

        // The recovery settings, in a new file: whatever the copy holds at
        // that name is removed (a link, never what it points to) or refused.
        bool const conf_file = uses_recovery_conf(version.major);
        std::string const name = conf_file ? "recovery.conf" : "recovery.signal";
        std::string const recovery = (fs::path(restored_data_directory) / name).string();
        {
            std::string problem;
            UniqueFd const out = replace_with_new_file(data.get(), name, 0644, problem);
            if (!out.valid()) throw std::runtime_error("can't create \"" + recovery + "\": " + problem);
            if (conf_file &&
                !kelvara::write_all(out.get(), recovery_conf_text(conf.archive_catalog) + recovery_settings))
                throw std::runtime_error("can't create \"" + recovery + "\"");
            if (::fchown(out.get(), admin.first, admin.second) != 0) {
                int const error = errno;
                KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ":" << " can't chown file \"" << recovery
                                              << "\": error: " << std::strerror(error) << std::endl;
            }
        }

        // From 12 on the recovery target goes where the server reads its
        // settings.
        if (!conf_file && !recovery_settings.empty()) {
            std::string problem;
            if (!rewrite_auto_conf(restored_data_directory, &with_recovery_target, recovery_settings, admin.first,
                                   admin.second, problem))
                throw std::runtime_error("can't write the recovery target into \"" + restored_data_directory +
                                         "/postgresql.auto.conf\": " + problem);
        }

        // The run-time directories a backup leaves out.  An entry of that
        // name, whatever it is, is left as it is.
        for (std::string const& dir_name : run_time_directories()) {
            if (::mkdirat(data.get(), dir_name.c_str(), 0700) != 0) {
                int const error = errno;
                if (error == EEXIST) continue;
                throw std::runtime_error("can't create directory " +
                                         kelvara::as_quoted(restored_data_directory + "/" + dir_name) + ": " +
                                         std::strerror(error));
            }
            std::string problem;
            if (!own_directory_at(data.get(), dir_name, admin.first, admin.second, 0700, problem)) {
                KvLogWrapper(KvLogLvl::Error)
                    << __PRETTY_FUNCTION__ << ":"
                    << boost::str(boost::format(" chown directory \"%1%\" by %2%:%3% failed (%4%)") %
                                  (restored_data_directory + "/" + dir_name) % admin.first % admin.second % problem)
                    << std::endl;
            }
        }
        return true;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
    }
    return false;
}

}  // namespace kv_postgresql_common
