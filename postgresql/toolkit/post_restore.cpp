#include "postgresql/toolkit/post_restore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/replace.hpp>
#include <boost/format.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "logging/kv_log.h"
#include "postgresql/toolkit/file_ownership.h"
#include "util/quoting.h"

namespace kv_postgresql_common {

namespace fs = std::filesystem;

namespace {

// A value as a single-quoted string of a server configuration file.
std::string configuration_string(std::string value) {
    boost::replace_all(value, "\\", "\\\\");
    boost::replace_all(value, "'", "''");
    return "'" + value + "'";
}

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
    return "restore_command = " + configuration_string("cp " + archive + "/%f %p") + "\n" +
           "archive_cleanup_command = " + configuration_string("/usr/bin/pg_archivecleanup " + archive + "/ %r") +
           "\n";
}

std::vector<std::string> const& run_time_directories() {
    static std::vector<std::string> const names = {"pg_replslot", "pg_dynshmem", "pg_notify",  "pg_serial",
                                                   "pg_snapshots", "pg_stat_tmp", "pg_subtrans", "pg_commit_ts",
                                                   "pg_stat",      "pg_tblspc",   "pg_twophase"};
    return names;
}

bool post_restore(kv_pg_conf const& conf, kv_include_postgresql::pg_version const& version,
                  std::string const& restored_data_directory) {
    try {
        // An old recovery.done would only confuse whoever looks at the copy.
        fs::path const done = fs::path(restored_data_directory) / "recovery.done";
        std::error_code ec;
        if (fs::exists(done, ec)) {
            if (!fs::remove(done, ec) && ec)
                KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ":" << " can't delete \"" << done.string()
                                              << "\" (" << ec.message() << ")" << std::endl;
        }

        std::pair<uid_t, gid_t> const admin = get_user_uid_gid(conf.postgresql_admin);

        // The recovery settings.
        bool const conf_file = uses_recovery_conf(version.major);
        std::string const recovery =
            (fs::path(restored_data_directory) / (conf_file ? "recovery.conf" : "recovery.signal")).string();
        {
            std::ofstream out(recovery, std::ios::binary | std::ios::trunc);
            if (!out) throw std::runtime_error("can't create \"" + recovery + "\"");
            if (conf_file) out << recovery_conf_text(conf.archive_catalog);
            out.close();
            if (!out) throw std::runtime_error("can't create \"" + recovery + "\"");
        }
        if (::chown(recovery.c_str(), admin.first, admin.second) != 0) {
            int const error = errno;
            KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ":" << " can't chown file \"" << recovery
                                          << "\": error: " << std::strerror(error) << std::endl;
        }
        if (::chmod(recovery.c_str(), 0644) != 0) {
            int const error = errno;
            KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ":" << " can't chmod file \"" << recovery
                                          << "\": error: " << std::strerror(error) << std::endl;
        }

        // The run-time directories a backup leaves out.
        for (std::string const& name : run_time_directories()) {
            fs::path const dir = fs::path(restored_data_directory) / name;
            if (fs::exists(fs::symlink_status(dir))) continue;
            fs::create_directories(dir);
            fs::permissions(dir, fs::perms::owner_all);
            if (::chown(dir.c_str(), admin.first, admin.second) != 0) {
                int const error = errno;
                KvLogWrapper(KvLogLvl::Error)
                    << __PRETTY_FUNCTION__ << ":"
                    << boost::str(boost::format(" chown directory \"%1%\" by %2%:%3% failed (%4%)") % dir.string() %
                                  admin.first % admin.second % std::strerror(error))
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
