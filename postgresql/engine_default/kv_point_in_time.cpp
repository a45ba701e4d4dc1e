/*
 * Drives the point-in-time steps of a restore with the default engine. read_parameters turns the
 * module parameters into a RecoveryTarget and the wal_only flag; restore_only_wal, when asked,
 * narrows the archiver to the WAL archive through a granular list; check_reachable compares the
 * target with the range the restored files can reach. Once the server runs, wait_for_target polls
 * it through look until recovery stops as the target's action says, and after a promotion
 * retire_target_settings comments the target out of the live postgresql.auto.conf.
 */
#include "postgresql/engine_default/kv_point_in_time.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <pqxx/pqxx>

#include "logging/kv_log.h"
#include "postgresql/core/kv_postgresql_universal.h"
#include "postgresql/engine_default/kv_engine_postgresql.h"
#include "postgresql/toolkit/file_ownership.h"
#include "postgresql/toolkit/no_follow.h"
#include "postgresql/toolkit/pg_ctl.h"
#include "postgresql/toolkit/post_restore.h"
#include "postgresql/toolkit/recovery_reach.h"
#include "postgresql/toolkit/recovery_settings_file.h"
#include "postgresql/toolkit/server_queries.h"
#include "util/fd_write.h"

namespace kv_point_in_time {

namespace fs = std::filesystem;
using kv_postgresql_common::RecoveryTarget;
using kv_postgresql_common::UniqueFd;

bool read_parameters(KvPostgresqlUniversal* universal, RecoveryTarget& target, bool& wal_only) {
    // Returns whether the parameter was given, so an absent one can be told from an empty value;
    // the value is cleared first so nothing stale remains.
    auto lookup = [universal](char const* name, std::string& value) {
        if (!universal->common_has_special_param(name)) return false;
        value.clear();
        universal->common_find_special_param(name, value);
        return true;
    };
    std::string problem;
    if (!kv_postgresql_common::parse_recovery_target(lookup, target, problem)) {
        KvLogWrapper(KvLogLvl::Error) << "Can't restore: " << problem << std::endl;
        return false;
    }
    // wal_only is false when the parameter is absent; only the exact texts "true", "t", "false"
    // and "f" are accepted, so "yes" or "TRUE" is refused.
    wal_only = false;
    std::string value;
    if (lookup("wal_only", value)) {
        if (value != "true" && value != "t" && value != "false" && value != "f") {
            KvLogWrapper(KvLogLvl::Error) << "Can't restore: the module parameter \"wal_only\" must be true or "
                                          << "false: \"" << value << "\"" << std::endl;
            return false;
        }
        wal_only = value == "true" || value == "t";
    }
    return true;
}

bool restore_only_wal(KvPostgresqlUniversal* universal, kv_pg_conf const& conf) {
    std::string const archive = conf.archive_catalog;
    // The catalog becomes one line of the name list, so it must be absolute, longer than "/" alone
    // and free of line breaks. Example: "/wal_archive" is written as "wal_archive".
    if (archive.size() < 2 || archive.front() != '/' || archive.find('\n') != std::string::npos) {
        KvLogWrapper(KvLogLvl::Error) << "Can't restore only the WAL: the archive_catalog setting is not an "
                                      << "absolute path" << std::endl;
        return false;
    }
    std::string const directory = universal->common_reference_snapshot_directory_path();
    std::string const list = directory + "/wal_only.list";
    // The directory is opened without following a link and the list is made as a new 0600 file in
    // it; when the directory cannot be opened, out stays invalid and problem stays empty.
    UniqueFd const dir = kv_postgresql_common::open_directory_no_follow(directory);
    std::string problem;
    UniqueFd const out = dir.valid() ? kv_postgresql_common::replace_with_new_file(dir.get(), "wal_only.list", 0600,
                                                                                   problem)
                                     : UniqueFd();
    if (!out.valid() || !kelvara::write_all(out.get(), archive.substr(1) + "\n")) {
        KvLogWrapper(KvLogLvl::Error) << "Can't restore only the WAL: can't write " << list << " " << problem
                                      << std::endl;
        return false;
    }
    universal->common_get_options().granular_list = list;
    KvLogWrapper(KvLogLvl::Info) << "Only the WAL of this archive is restored: " << archive << std::endl;
    return true;
}

bool check_reachable(RecoveryTarget const& target, kv_pg_conf const& conf, std::string const& restore_directory,
                     std::string const& data_directory) {
    // Both paths are the live paths below the restore directory, e.g. "/restore" and
    // "/var/lib/pgsql/data" give "/restore/var/lib/pgsql/data".
    kv_postgresql_common::ReachableRange const range = kv_postgresql_common::read_reachable_range(
        restore_directory + data_directory, restore_directory + conf.archive_catalog);
    KvLogWrapper(KvLogLvl::Info) << "Recovery target: " << kv_postgresql_common::describe(target)
                                 << "; reachable from " << kv_postgresql_common::describe_earliest(range) << " to "
                                 << kv_postgresql_common::describe_latest(range) << std::endl;
    std::string problem;
    // When the target is refused, problem holds the reason, which the Error below reports.
    if (kv_postgresql_common::target_within_range(target, range, problem)) return true;
    KvLogWrapper(KvLogLvl::Error) << "Can't restore: " << problem << std::endl;
    return false;
}

namespace {

enum class Wait { recovering, stopped_at_target, server_down };

Wait look(KvEnginePostgreSQL* engine, RecoveryTarget const& target, kv_postgresql_common::RecoveryState& state) {
    try {
        // A refused connection throws and, like get_recovery_state returning false, falls through
        // to the pg_ctl check.
        if (kv_postgresql_common::get_recovery_state(engine->connectToDb(true), state)) {
            // promote is reached once recovery has ended, pause once recovery is still on but
            // paused; any other action, such as shutdown, counts as recovering until the server
            // goes down.
            if (target.action == "promote" && !state.in_recovery) return Wait::stopped_at_target;
            if (target.action == "pause" && state.in_recovery && state.paused) return Wait::stopped_at_target;
            return Wait::recovering;
        }
    } catch (std::exception const&) {
        // Not accepting connections (yet, or any more).
    }
    std::string output;
    unsigned const status =
        kv_postgresql_common::pg_ctl_status(engine->getConf(), fs::path(engine->getPgConfFile()).parent_path(), output);
    // A running server that does not answer queries keeps the wait going; any other pg_ctl status
    // counts as down.
    return status == kv_postgresql_common::PG_CTL_STATUS_RUNNING ? Wait::recovering : Wait::server_down;
}

// After a promotion the target would stay in the live settings and travel
// with every later backup; it is commented out there.
void retire_target_settings(KvEnginePostgreSQL* engine) {
    // For major versions where uses_recovery_conf holds, the live postgresql.auto.conf is left
    // untouched.
    if (kv_postgresql_common::uses_recovery_conf(engine->getPgVersion().major)) return;
    // The rewritten file is given the uid and gid of the administrator user named in the settings.
    std::pair<uid_t, gid_t> const admin = kv_postgresql_common::get_user_uid_gid(engine->getConf().postgresql_admin);
    std::string problem;
    auto edit = [](std::string const& text, std::string const&) {
        return kv_postgresql_common::without_recovery_target(text);
    };
    // A failed rewrite only warns: the server is already promoted, and wait_for_target still
    // returns true.
    if (!kv_postgresql_common::rewrite_auto_conf(engine->getDataDirectory(), edit, "", admin.first, admin.second,
                                                  problem))
        KvLogWrapper(KvLogLvl::Warning) << "The recovery target stays in " << engine->getDataDirectory()
                                        << "/postgresql.auto.conf: " << problem
                                        << "; comment it out before the next restart" << std::endl;
}

}  // namespace

bool wait_for_target(KvEnginePostgreSQL* engine, RecoveryTarget const& target) {
    KvLogWrapper(KvLogLvl::Info) << "Waiting for the recovery to reach the target ("
                                 << kv_postgresql_common::describe(target) << ", then " << target.action << ")"
                                 << std::endl;
    kv_postgresql_common::RecoveryState state;
    // There is no time limit: the loop ends only when the target is reached or the server stops.
    for (;;) {
        Wait const now = look(engine, target, state);
        if (now == Wait::stopped_at_target) break;
        if (now == Wait::server_down) {
            // With the shutdown action the server going down is how recovery ends at the target,
            // so it counts as success.
            if (target.action == "shutdown") {
                KvLogWrapper(KvLogLvl::Info) << "Recovery stopped at the recovery target and PostgreSQL shut down "
                                             << "(recovery_target_action shutdown)" << std::endl;
                return true;
            }
            KvLogWrapper(KvLogLvl::Error) << "PostgreSQL stopped before the recovery reached its target ("
                                          << kv_postgresql_common::describe(target) << "); see the server's log"
                                          << (engine->getConf().pg_log.empty() ? "" : " " + engine->getConf().pg_log)
                                          << std::endl;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // state holds the result of the last look, the one that saw the target reached, so the LSN and
    // time come from that check.
    KvLogWrapper(KvLogLvl::Info) << "Recovery stopped at the recovery target: LSN "
                                 << (state.replay_lsn.empty() ? "unknown" : state.replay_lsn) << ", time "
                                 << (state.replay_time.empty() ? "unknown" : state.replay_time)
                                 << (target.action == "pause" ? "; the server is paused in recovery"
                                                              : "; the server was promoted")
                                 << std::endl;
    if (target.action == "promote") retire_target_settings(engine);
    return true;
}

}  // namespace kv_point_in_time
