#include "postgresql/toolkit/deployment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/format.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "logging/kv_log.h"
#include "postgresql/toolkit/deployment_swap.h"
#include "postgresql/toolkit/file_ownership.h"
#include "postgresql/toolkit/no_follow.h"
#include "postgresql/toolkit/pg_ctl.h"
#include "postgresql/toolkit/post_restore.h"
#include "postgresql/toolkit/wal_archive_check.h"
#include "util/execute_command.h"
#include "util/run_state.h"
#include "util/quoting.h"

namespace kv_postgresql_common {

namespace fs = std::filesystem;

namespace {

using kelvara::quoted_path;

using kelvara_common::shell_word;

// Gives one directory (not a link) to the administrator; failures are only
// reported.
void give_directory_to(std::string const& routine, std::string const& directory, std::pair<uid_t, gid_t> ids) {
    UniqueFd const fd = open_directory_no_follow(directory);
    if (fd.valid() && ::fchown(fd.get(), ids.first, ids.second) == 0) return;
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

// A tablespace directory that exists on the host is one the server made:
// a real directory owned by the administrator.  Anything else (a system
// directory named by a crafted map) is never cleared nor given away.
bool is_tablespace_destination_usable(std::string const& destination, uid_t admin) {
    struct stat st {};
    if (::lstat(destination.c_str(), &st) != 0) return errno == ENOENT;
    if (S_ISLNK(st.st_mode)) return true;  // replaced by a directory, its target untouched
    if (S_ISDIR(st.st_mode) && st.st_uid == admin) return true;
    KvLogWrapper(KvLogLvl::Error) << "Can't deploy a tablespace into " << quoted_path(destination)
                                  << ": it is not a directory owned by the PostgreSQL administrator" << std::endl;
    return false;
}

// Stops the server that serves `config_directory` when it runs.
bool stop_when_running(kv_pg_conf const& conf, std::string const& config_directory) {
    bool running = false;
    if (!ask_running(conf, config_directory, running)) return false;
    if (!running) return true;
    KvLogWrapper(KvLogLvl::Info) << "PostgreSQL is up now. Shutdown required" << std::endl;
    return postgres_stop(conf, config_directory);
}

// A WAL directory kept elsewhere must exist where the link points.
void make_wal_link_target(std::string const& data_directory, std::string const& wal_directory,
                          std::pair<uid_t, gid_t> admin) {
    UniqueFd const data_held = open_directory_no_follow(data_directory);
    if (!data_held.valid()) throw std::runtime_error(quoted_path(data_directory) + " is not a directory");
    struct stat wal_status {};
    if (::fstatat(data_held.get(), wal_directory.c_str(), &wal_status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(wal_status.st_mode))
        return;
    KvLogWrapper(KvLogLvl::Debug4) << "'pg_wal' directory is symlink. Trying to find the directory that 'pg_wal' "
                                      "refers to"
                                   << std::endl;
    std::vector<char> buffer(static_cast<std::size_t>(wal_status.st_size) + 1);
    ssize_t const length = ::readlinkat(data_held.get(), wal_directory.c_str(), buffer.data(), buffer.size());
    if (length < 0 || static_cast<std::size_t>(length) >= buffer.size())
        throw std::runtime_error("can't read the link " + quoted_path(data_directory + "/" + wal_directory));
    fs::path target(std::string(buffer.data(), static_cast<std::size_t>(length)));
    if (target.is_relative()) target = fs::path(held_path(data_held)) / target;
    if (!fs::exists(target)) {
        fs::create_directories(target);
        give_directory_to(__PRETTY_FUNCTION__, target.string(), admin);
    }
}

// The server is stopped and the journal written: every restored copy goes
// in place (or, when one can't, every earlier copy goes back), becomes the
// administrator's, and the server starts.  The set-aside copies, the journal
// and the restore directory are removed only once the server has started.
bool put_in_place_and_start(kv_pg_conf const& conf, std::string const& config_directory,
                            std::string const& wal_directory, std::string const& restore_directory,
                            restore_map const& map, std::pair<uid_t, gid_t> admin) {
    try {
        swap_in(map);
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << "Can't put the restored cluster in place: " << e.what() << std::endl;
        if (undo_swaps(map)) {
            remove_deployment_journal(restore_directory);
            KvLogWrapper(KvLogLvl::Error) << "The deployment is undone: the earlier cluster is back in place"
                                          << std::endl;
        } else {
            KvLogWrapper(KvLogLvl::Error) << "The deployment can't be undone: the earlier directories are kept "
                                             "beside the live ones with the suffix .kv-set-aside"
                                          << std::endl;
        }
        return false;
    }
    hand_over(map, admin);
    make_wal_link_target(map.front().second, wal_directory, admin);

    if (!postgres_start(conf, config_directory)) {
        KvLogWrapper(KvLogLvl::Error) << "The restored cluster is in place but did not start; the earlier "
                                         "directories are kept beside the live ones with the suffix .kv-set-aside"
                                      << std::endl;
        return false;
    }
    drop_set_aside(map);
    remove_deployment_journal(restore_directory);
    std::error_code ec;
    fs::remove_all(restore_directory, ec);
    KvLogWrapper(KvLogLvl::Info) << "Remove obsoleted: " << restore_directory << std::endl;
    return true;
}

}  // namespace

bool build_restore_map(kv_pg_conf const& conf, std::string const& data_directory,
                       std::string const& restore_directory, restore_map& map) {
    std::string const restored_data_directory = restore_directory + data_directory;
    if (!fs::is_directory(fs::symlink_status(restored_data_directory))) {
        KvLogWrapper(KvLogLvl::Error) << "Can't find data_directory in the restored archive: " << restore_directory
                                      << std::endl;
        return false;
    }
    // Nothing is taken from outside the restore directory: every component
    // on the way to a restored directory is a real directory.
    std::string problem;
    if (data_directory.empty() || data_directory.front() != '/' ||
        !is_plain_directory_below(restore_directory, data_directory, problem)) {
        KvLogWrapper(KvLogLvl::Error) << "The restored data directory is unusable: "
                                      << (problem.empty() ? quoted_path(data_directory) + " is not an absolute path"
                                                          : problem)
                                      << std::endl;
        return false;
    }
    std::cout << "Found PostgreSQL DB data_directory in the restored archive: " << restored_data_directory
              << std::endl;
    map.emplace_back(restored_data_directory, data_directory);

    std::string const restored_archive = restore_directory + conf.archive_catalog;
    if (fs::exists(fs::symlink_status(restored_archive))) {
        std::cout << "Found PostgreSQL DB archive WAL in the restored archive: " << restored_archive << std::endl;
    } else {
        KvLogWrapper(KvLogLvl::Error) << "Can't find archive WAL in the restored archive: " << restore_directory
                                      << std::endl;
        KvLogWrapper(KvLogLvl::Error) << "Create empty: " << quoted_path(restored_archive) << std::endl;
        fs::create_directories(restored_archive);
        chown_file_with_postgres_admin_user_group(conf.postgresql_admin, restored_archive);
    }
    if (conf.archive_catalog.empty() || conf.archive_catalog.front() != '/' ||
        !is_plain_directory_below(restore_directory, conf.archive_catalog, problem)) {
        KvLogWrapper(KvLogLvl::Error) << "The restored WAL archive is unusable: "
                                      << (problem.empty() ? quoted_path(conf.archive_catalog) +
                                                                " is not an absolute path"
                                                          : problem)
                                      << std::endl;
        return false;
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
    // find hands every entry (hidden names, and names holding a newline,
    // included) to mv as an argument of its own; no name is ever split into
    // lines or read by a shell.
    std::string const from = shell_word(source);
    return "test -d " + from + " && find " + from + " -mindepth 1 -maxdepth 1 -exec mv -t " + shell_word(target) +
           " -- {} +";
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
        // Without the version the layout of the copy is unknown.
        if (version.major < 9) {
            KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": unknown PostgreSQL version " << version.major
                                          << "." << version.minor << "; nothing is deployed" << std::endl;
            return false;
        }
        std::string const wal_directory = wal_directory_name(version.major);

        // A deployment of this restore directory that a killed run began is
        // finished (or undone) from its journal; the restore directory may
        // no longer hold the pairs already put in place.
        restore_map unfinished;
        if (read_deployment_journal(restore_directory, unfinished)) {
            KvLogWrapper(KvLogLvl::Warning) << "Found an unfinished deployment of " << quoted_path(restore_directory)
                                            << ": finishing it" << std::endl;
            std::pair<uid_t, gid_t> const admin = get_user_uid_gid(conf.postgresql_admin);
            if (!stop_when_running(conf, config_directory)) return false;
            return put_in_place_and_start(conf, config_directory, wal_directory, restore_directory, unfinished,
                                          admin);
        }

        struct stat restore_status {};
        if (::lstat(restore_directory.c_str(), &restore_status) != 0 || !S_ISDIR(restore_status.st_mode)) {
            KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": the restore directory "
                                          << quoted_path(restore_directory) << " is not a directory" << std::endl;
            return false;
        }

        // What goes where.
        restore_map map;
        if (!build_restore_map(conf, data_directory, restore_directory, map)) return false;
        std::string const& restored_data_directory = map.front().first;

        // The restored copy must be usable before the live cluster is touched.
        if (!fs::exists(fs::symlink_status(fs::path(restored_data_directory) / wal_directory))) {
            KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << wal_directory << " doesn't exist. "
                                          << "Can't start PostgreSQL without " << wal_directory << std::endl;
            return false;
        }
        if (!check_archive_wal_files(map[1].first)) return false;
        std::pair<uid_t, gid_t> const admin = get_user_uid_gid(conf.postgresql_admin);
        for (std::size_t i = 2; i < map.size(); ++i)
            if (!is_tablespace_destination_usable(map[i].second, admin.first)) return false;
        for (auto const& [source, destination] : map) {
            std::string const obstacle = set_aside_obstacle(destination);
            if (obstacle.empty()) continue;
            KvLogWrapper(KvLogLvl::Error) << "Can't deploy into " << quoted_path(destination) << ": " << obstacle
                                          << std::endl;
            return false;
        }

        // Stop the server that uses the live directories, then record what
        // goes where before the first of them is set aside.
        if (!stop_when_running(conf, config_directory)) return false;
        write_deployment_journal(restore_directory, map);
        return put_in_place_and_start(conf, config_directory, wal_directory, restore_directory, map, admin);
    } catch (fs::filesystem_error const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
    }
    return false;
}

}  // namespace kv_postgresql_common
