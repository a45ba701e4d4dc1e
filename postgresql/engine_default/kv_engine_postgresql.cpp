/*
 * Implements the default engine's host check and the gates used around listing, backup and
 * restore. check_client validates the configuration and the server in a fixed order on the
 * engine's connection, returning 0 only when every step passes and 2 on the first refusal or
 * exception. The gates consult Patroni's view of this node, and before_restore also reads the
 * point-in-time parameters before anything is unpacked.
 */
#include "postgresql/engine_default/kv_engine_postgresql.h"
#include "postgresql/engine_default/kv_point_in_time.h"

#include <chrono>
#include <iostream>
#include <set>
#include <thread>

#include "postgresql/core/kv_postgresql_universal.h"
#include "postgresql/core/kv_pg_conf_validity.h"
#include "postgresql/toolkit/server_queries.h"

using namespace kv_module_postgresql;

namespace {


}  // namespace

KvEnginePostgreSQL::KvEnginePostgreSQL(std::string const& engine_type) : KvEngineBase(engine_type) {}

void KvEnginePostgreSQL::usage_custom() {}

int KvEnginePostgreSQL::check_client(bool const& verbose) {
    // Each step stores its query text here before it runs, so the sql_error handler can log which
    // step's query failed.
    std::string query;
    try {
        // This is checked before any connection is made, so a missing setting fails without
        // touching the server.
        if (conf_.archive_catalog.empty()) {
            KvLogWrapper(KvLogLvl::Error) << "archive_catalog is not set in the module configuration: it names "
                                             "the directory where archive_command puts the WAL segments"
                                          << std::endl;
            return 2;
        }
        patroni_.patroniClusterInfoInit(verbose);
        if (!reconnectWithRetries(KvLogLvl::Error)) return 2;
        if (verbose)
            KvLogWrapper(KvLogLvl::Info) << "Module version: " << get_full_module_version() << std::endl;

        query = "SHOW wal_level; SHOW archive_mode; SHOW archive_command";
        if (!kv_postgresql_common::check_archive_mode(db_connection_)) {
            KvLogWrapper(KvLogLvl::Error) << "You must turn PostgreSQL archive mode on" << std::endl;
            return 2;
        }
        // A failure that a later success followed was transient; the last
        // attempt failing is worth a look, not a refusal.
        query = "SELECT ... FROM pg_stat_archiver";
        std::string archiving_failure;
        // Neither outcome refuses the host: a failed lookup and a recorded failure without a
        // message both pass silently.
        if (kv_postgresql_common::last_archiving_failed(db_connection_, archiving_failure) &&
            !archiving_failure.empty())
            KvLogWrapper(KvLogLvl::Warning)
                << "The server's last WAL archiving attempt failed: " << archiving_failure
                << "; check that archive_command copies into " << conf_.archive_catalog
                << " (the server log says why it failed)" << std::endl;
        query = "SHOW server_version";
        if (!kv_include_postgresql::get_pg_version(db_connection_, version_, verbose)) return 2;
        // For example, 9.5 (major 9, minor 5) is refused here; 9.6 passes both checks because the
        // next test rejects only majors other than 9 that lie outside 10 to 16; 17.0 is refused by
        // the next test.
        if (version_.major == 9 && version_.minor <= 5) {
            KvLogWrapper(KvLogLvl::Error) << "Unsupported major PostgreSQL version: " << "9." << version_.minor
                                          << std::endl;
            return 2;
        }
        if (version_.major != 9 && (version_.major < 10 || version_.major > 16)) {
            KvLogWrapper(KvLogLvl::Error) << "Unsupported PostgreSQL version: " << version_.major << "."
                                          << version_.minor << std::endl;
            return 2;
        }
        query = "SHOW config_file";
        std::string config_file;
        // The file name is used only to tell the user where restore_command must be defined.
        if (!kv_include_postgresql::show_config_file(db_connection_, config_file)) {
            KvLogWrapper(KvLogLvl::Error) << "Unable to determine PostgreSQL m_config_file" << std::endl;
            return 2;
        }
        query = "SHOW data_directory";
        if (!setupDataDirectory()) return 2;
        // restore_command became a server setting in PostgreSQL 12; older servers keep it outside
        // the server configuration, so they skip this check.
        if (version_.major >= 12) {
            query = "SHOW restore_command";
            std::string restore_command;
            if (!kv_postgresql_common::show_restore_command(db_connection_, restore_command)) {
                KvLogWrapper(KvLogLvl::Error) << "Unable to determine PostgreSQL restore_command" << std::endl;
                return 2;
            }
            if (restore_command.empty()) {
                KvLogWrapper(KvLogLvl::Error) << "You MUST define restore_command in the " << config_file << std::endl;
                return 2;
            }
        }
        if (verbose) KvLogWrapper(KvLogLvl::Info) << "PostgreSQL data directory: " << data_directory_ << std::endl;
        query = "SELECT pg_tablespace_location(oid) FROM pg_tablespace";
        std::set<std::string> tablespaces;
        // The set removes duplicate locations and orders them for the verbose listing; a failed
        // query refuses the host.
        if (!kv_postgresql_common::get_tablespaces(db_connection_, tablespaces)) return 2;
        if (verbose)
            for (std::string const& t : tablespaces) KvLogWrapper(KvLogLvl::Info) << "Tablespace: " << t << std::endl;
        return 0;
    } catch (pqxx::sql_error const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": Database error: " << e.what() << " query: " << query
                                      << std::endl;
    } catch (pqxx::broken_connection const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": can't connect to the database: " << e.what()
                                      << std::endl;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": Unexpected error: " << e.what() << std::endl;
    }
    return 2;
}

bool KvEnginePostgreSQL::resourceListable() {
    // A node outside Patroni can always be listed; a member only when Patroni permits a backup on
    // it.
    return !patroni_.isPatroniMember(false) || patroni_.isBackupPermitted();
}

bool KvEnginePostgreSQL::resource_exists() {
    // The check applies only when patroni_node_type_for_backup is configured; an empty setting
    // always passes.
    if (!conf_.patroni_node_type_for_backup.empty() && !patroni_.isBackupPermitted()) {
        KvLogWrapper(KvLogLvl::Error)
            << "Backup does not permitted with current patroni configuration! Please check your config file!"
            << std::endl;
        return false;
    }
    return true;
}

void KvEnginePostgreSQL::load_custom_module_parameters() {
    std::string value;
    // Only the exact values "t" and "true" enable monitoring, so "1" or "TRUE" disable it. A
    // missing parameter, or a missing universal object, leaves the configured value unchanged.
    if (universal_ != nullptr && universal_->common_find_special_param("connection_monitoring", value))
        conf_.connection_monitoring = value == "t" || value == "true";
}

bool KvEnginePostgreSQL::isPgConfValid() { return kv_postgresql_common::is_postgresql_engine_conf_valid(conf_); }

bool KvEnginePostgreSQL::before_restore() {
    // A Patroni member that may not be backed up refuses the restore without logging anything
    // here.
    if (patroni_.isPatroniMember(false) && !patroni_.isBackupPermitted()) return false;
    // A point in time that cannot be recovered to is refused before the
    // archive is unpacked, let alone the server stopped.
    if (universal_ == nullptr) return true;
    if (!kv_point_in_time::read_parameters(universal_, recovery_target_, wal_only_)) return false;
    // Short-circuit: restore_only_wal runs only when read_parameters set wal_only_; otherwise the
    // restore goes ahead.
    return !wal_only_ || kv_point_in_time::restore_only_wal(universal_, conf_);
}

