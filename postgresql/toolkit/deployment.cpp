#include "postgresql/toolkit/deployment.h"

#include <unistd.h>

#include <boost/format.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "logging/kv_log.h"
#include "postgresql/toolkit/file_ownership.h"
#include "postgresql/toolkit/pg_ctl.h"
#include "postgresql/toolkit/post_restore.h"
#include "postgresql/toolkit/wal_archive_check.h"
#include "util/execute_command.h"
#include "util/run_state.h"
#include "util/quoting.h"

namespace kv_postgresql_common {

namespace fs = std::filesystem;

namespace {

std::string quoted_path(std::string const& path) { return kelvara::as_quoted(path, '"', '&'); }

std::string shell_word(std::string value) {
    kelvara_common::shield_string_for_command(value);
    return value;
}

// chown of one directory to the administrator; failures are only reported.
void give_directory_to(std::string const& routine, std::string const& directory, std::pair<uid_t, gid_t> ids) {
    if (::chown(directory.c_str(), ids.first, ids.second) == 0) return;
    int const error = errno;
    KvLogWrapper(KvLogLvl::Error) << routine << ":"
                                  << boost::str(boost::format(" chown directory \"%1%\" by %2%:%3% failed (%4%)") %
                                                directory % ids.first % ids.second % std::strerror(error))
                                  << std::endl;
}

// Whether the server that serves `config_directory` runs; false with an
// Error when pg_ctl cannot tell.
bool ask_running(kv_pg_conf const& conf, std::string const& config_directory, bool& running) {
    std::string output;
    unsigned const status = pg_ctl_status(conf, config_directory, output);
    if (status == PG_CTL_STATUS_RUNNING || status == PG_CTL_STATUS_NOT_RUNNING ||
        status == PG_CTL_STATUS_NO_DATA_DIRECTORY) {
        running = status == PG_CTL_STATUS_RUNNING;
        return true;
    }
    KvLogWrapper(KvLogLvl::Error) << "Can't find out whether PostgreSQL is running: pg_ctl status exited with "
                                  << status << ". " << output << std::endl;
    return false;
}

// A missing destination becomes an empty directory the server can use, so
// that the restored entries land in it and not in its parent.
void make_destination_directory(std::string const& destination, std::pair<uid_t, gid_t> ids) {
    fs::create_directories(destination);
    fs::permissions(destination, fs::perms::owner_all);
    if (::chown(destination.c_str(), ids.first, ids.second) != 0) {
        int const error = errno;
        throw std::runtime_error(boost::str(boost::format("chown directory \"%1%\" by %2%:%3% failed (%4%)") %
                                            destination % ids.first % ids.second % std::strerror(error)));
    }
}

}  // namespace

bool build_restore_map(kv_pg_conf const& conf, std::string const& data_directory,
                       std::string const& restore_directory, restore_map& map) {
    std::string const restored_data_directory = restore_directory + data_directory;
    if (!fs::is_directory(restored_data_directory)) {
        KvLogWrapper(KvLogLvl::Error) << "Can't find data_directory in the restored archive: " << restore_directory
                                      << std::endl;
        return false;
    }
    std::cout << "Found PostgreSQL DB data_directory in the restored archive: " << restored_data_directory
              << std::endl;
    map.emplace_back(restored_data_directory, data_directory);

    std::string const restored_archive = restore_directory + conf.archive_catalog;
    if (fs::exists(restored_archive)) {
        std::cout << "Found PostgreSQL DB archive WAL in the restored archive: " << restored_archive << std::endl;
    } else {
        KvLogWrapper(KvLogLvl::Error) << "Can't find archive WAL in the restored archive: " << restore_directory
                                      << std::endl;
        KvLogWrapper(KvLogLvl::Error) << "Create empty: " << quoted_path(restored_archive) << std::endl;
        fs::create_directories(restored_archive);
        chown_file_with_postgres_admin_user_group(conf.postgresql_admin, restored_archive);
    }
    map.emplace_back(restored_archive, conf.archive_catalog);

    return parse_tablespace_map_file(restore_directory + "/" + data_directory + "/" + "tablespace_map",
                                     restore_directory, restored_data_directory, map);
}

bool clear_destination(std::string const& destination) {
    std::error_code ec;
    fs::file_status const status = fs::symlink_status(destination, ec);
    if (ec || !fs::exists(status)) return true;
    auto report = [&](std::string const& path) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": can't delete: " << path << std::endl;
    };
    if (!fs::is_directory(status)) {
        fs::remove(destination, ec);
        if (ec) report(destination);
        return !ec;
    }
    bool all_removed = true;
    fs::directory_iterator it(destination, ec);
    if (ec) {
        report(destination);
        return false;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        kelvara::run_state::step_boundary();  // no removal once a shutdown has begun
        std::error_code remove_ec;
        fs::remove_all(it->path(), remove_ec);
        if (remove_ec) {
            report(it->path().string());
            all_removed = false;
        }
    }
    if (ec) {
        report(destination);
        all_removed = false;
    }
    return all_removed;
}

std::string move_command(std::string const& source, std::string const& target) {
    // ls -A lists hidden names too; xargs -d takes each line whole, without
    // reading quotes or backslashes in names; mv gets the name as an argument.
    std::string const from = shell_word(source);
    return "test -d " + from + " && ls -A " + from + " | xargs -d '\\n' -I {} mv " + from + "/{} " +
           shell_word(target);
}

std::string chown_command(uid_t uid, gid_t gid, std::string const& destination) {
    return "chown -R " + std::to_string(uid) + ":" + std::to_string(gid) + " " + shell_word(destination);
}

bool deployment(kv_pg_conf const& conf, kv_include_postgresql::pg_version const& version,
                std::string const& data_directory, std::string const& config_file,
                std::string const& restore_directory) {
    try {
        std::string const config_directory = fs::path(config_file).parent_path().string();
        std::cout << "Direct restore PostgreSQL database cluster: " << data_directory << "..." << std::endl;

        // What goes where.
        restore_map map;
        if (!build_restore_map(conf, data_directory, restore_directory, map)) return false;
        std::string const& restored_data_directory = map.front().first;
        std::string const wal_directory = wal_directory_name(version.major);

        // The restored copy must be usable before the live cluster is touched.
        if (!fs::exists(fs::symlink_status(fs::path(restored_data_directory) / wal_directory))) {
            KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << wal_directory << " doesn't exist. "
                                          << "Can't start PostgreSQL without " << wal_directory << std::endl;
            return false;
        }
        if (!check_archive_wal_files(map[1].first)) return false;
        std::pair<uid_t, gid_t> const admin = get_user_uid_gid(conf.postgresql_admin);
        bool running = false;
        if (!ask_running(conf, config_directory, running)) return false;

        // Stop the server that uses the live directories.
        if (running) {
            KvLogWrapper(KvLogLvl::Info) << "PostgreSQL is up now. Shutdown required" << std::endl;
            if (!postgres_stop(conf, config_directory)) return false;
        }

        // Empty the live locations.
        for (auto const& [source, destination] : map) {
            KvLogWrapper(KvLogLvl::Info) << "Remove PostgreSQL path: " << quoted_path(destination) << std::endl;
            clear_destination(destination);
        }

        // Move the restored files in and give them to the administrator.
        for (auto const& [source, destination] : map) {
            if (!fs::exists(fs::symlink_status(destination))) make_destination_directory(destination, admin);
            if (!fs::is_directory(fs::symlink_status(destination))) {
                KvLogWrapper(KvLogLvl::Error) << boost::str(boost::format("Can't move %1% to %2%") % source %
                                                            destination)
                                              << ": the destination is not a directory" << std::endl;
                return false;
            }
            KvLogWrapper(KvLogLvl::Info) << "Move all files from: " << quoted_path(source) << " to "
                                         << quoted_path(destination) << std::endl;
            std::string output;
            if (kelvara_common::execute_command(move_command(source, destination), output) != 0) {
                KvLogWrapper(KvLogLvl::Error)
                    << boost::str(boost::format("Can't move %1% to %2%") % source % destination) << std::endl;
                return false;
            }
            output.clear();
            if (kelvara_common::execute_command(chown_command(admin.first, admin.second, destination), output) !=
                0) {
                KvLogWrapper(KvLogLvl::Error) << "Can't chown: " << quoted_path(destination) << std::endl;
                return false;
            }
        }

        // A WAL directory kept elsewhere must exist where the link points.
        fs::path const live_wal = fs::path(data_directory) / wal_directory;
        if (fs::is_symlink(live_wal)) {
            KvLogWrapper(KvLogLvl::Debug4)
                << "'pg_wal' directory is symlink. Trying to find the directory that 'pg_wal' refers to" << std::endl;
            fs::path target = fs::read_symlink(live_wal);
            if (target.is_relative()) target = live_wal.parent_path() / target;
            if (!fs::exists(target)) {
                fs::create_directories(target);
                give_directory_to(__PRETTY_FUNCTION__, target.string(), admin);
            }
        }

        // Start; what is left of the restore directory is of no further use.
        bool const started = postgres_start(conf, config_directory);
        std::error_code ec;
        fs::remove_all(restore_directory, ec);
        KvLogWrapper(KvLogLvl::Info) << "Remove obsoleted: " << restore_directory << std::endl;
        return started;
    } catch (fs::filesystem_error const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
    }
    return false;
}

}  // namespace kv_postgresql_common
