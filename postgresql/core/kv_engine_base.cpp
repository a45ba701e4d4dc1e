/*
 * Implements what every PostgreSQL engine shares: loading and validating the module configuration,
 * the listing hooks, one cached server connection guarded by a recursive mutex, and the
 * server-side start and stop of a backup. Statements go through
 * executeSqlCommandSingleNontransaction, which runs run_statement on the connection from
 * connectToDb. Each new connection records its backend pid, so cancelOwnStatement can cancel the
 * running statement from another thread. pgStartBackup reads fast_checkpoint, announces the
 * checkpoint kind and runs the start statement; on a Patroni replica it waits in
 * catchUpLocalReplica before returning the start LSN. setUniversal must come before pgStartBackup
 * and get_pg_backup_file_name, which dereference universal_.
 */
#include "postgresql/core/kv_engine_base.h"

#include <boost/filesystem.hpp>
#include <chrono>
#include <iostream>
#include <thread>

#include "postgresql/core/kv_postgresql_universal.h"
#include "postgresql/toolkit/backup_statements.h"
#include "postgresql/toolkit/refused_right.h"
#include "postgresql/toolkit/replica_catch_up.h"
#include "postgresql/core/kv_pg_conf_reader.h"
#include "postgresql/core/kv_pg_conf_validity.h"
#include "postgresql/toolkit/server_connect.h"
#include "postgresql/toolkit/server_queries.h"
#include "util/periodic_note.h"
#include "util/quoting.h"
#include "util/version.h"

using namespace kv_module_postgresql;

namespace {
// Build tag of this module, appended to the framework version.
char const* const kBuildTag = "783f09d";
}  // namespace

// patroni_ keeps a pointer to this engine's conf_, so it reads the record as it changes; setPgConf
// re-points it after a copy.
KvEngineBase::KvEngineBase(std::string engine_type) : patroni_(&conf_), engine_type_(std::move(engine_type)) {}

std::string KvEngineBase::get_full_module_version() {
    // The framework's version string, then a dot, then this module's build tag.
    return kelvara::version_current_string + "." + kBuildTag;
}

int KvEngineBase::list_header_labels() {
    std::cout << "Database" << std::endl;
    return 0;
}

int KvEngineBase::list_all_resources() {
    bool usable = false;
    {
        // Standard output carries the listing alone; why the server cannot
        // be listed still reaches the log and standard error.
        KvLogStream::read_config_once();  // its level must not replace the one set here
        // The level is lowered to errors only for the readiness check and restored on both the
        // normal and the exceptional path, so an exception from check_client or resourceListable
        // still leaves the caller's level in place.
        int const saved_level = KvLogStream::global_log_level_;
        KvLogStream::global_log_level_ = KvLogLvl::ErrorMask;
        try {
            // resourceListable runs only when check_client returned 0.
            usable = check_client(false) == 0 && resourceListable();
        } catch (...) {
            KvLogStream::global_log_level_ = saved_level;
            throw;
        }
        KvLogStream::global_log_level_ = saved_level;
    }
    // Exit code 2 means nothing is listed; otherwise version_ is printed as it stands after the
    // check.
    if (!usable) return 2;
    std::cout << "PostgreSQL " << version_.major << "." << version_.minor << std::endl;
    return 0;
}

int KvEngineBase::list_all_resources_with_header_labels() {
    list_header_labels();
    std::cout << "----" << std::endl;
    // The header and separator are printed even when the listing then returns 2.
    return list_all_resources();
}

void KvEngineBase::autonomous_options() {
    std::cout << "file_list" << " " << ": boolean" << " " << "Save listing of files in the archive" << std::endl;
    std::cout << "numeric_owner" << " " << ": boolean" << " "
              << "Use uid and gid in the archive file list instead of username and groupname" << std::endl;
}

void KvEngineBase::make_archiving() {
    KvLogWrapper(KvLogLvl::Error) << "No archiving capability" << std::endl;
}

int KvEngineBase::need_esign_for_operation(KvModuleOperations) { return NOT_IMPLEMENTED; }

int KvEngineBase::delete_from_client_defined_storage(std::vector<std::pair<int, std::string>>) {
    return NOT_IMPLEMENTED;
}

int KvEngineBase::verify_in_client_defined_storage() { return NOT_IMPLEMENTED; }

int KvEngineBase::check_supported_client_defined_storage(int) { return NOT_IMPLEMENTED; }

ConfigOptionPresenceType KvEngineBase::get_config_option_presence_type(std::string const& key) {
    return kv_postgresql_common::get_config_option_presence_type(key);
}

bool KvEngineBase::isPgConfValid() { return kv_postgresql_common::is_engine_base_conf_valid(conf_); }

bool KvEngineBase::setUniversal(KvPostgresqlUniversal* universal) {
    universal_ = universal;
    return true;
}

bool KvEngineBase::loadModuleConfig(std::string const& program_path) {
    std::string const path =
        "/opt/kelvara/etc/" + boost::filesystem::path(program_path).filename().string() + ".conf";
    // A file that cannot be loaded returns false before any validation.
    if (!kv_postgresql_common::load_kv_pg_config(path, conf_)) return false;
    return isPgConfValid();
}

void KvEngineBase::updateModuleParams(std::map<std::string, std::string> const& params) {
    conf_.updateParamsByNames(params);
}

bool KvEngineBase::setPgConf(kv_pg_conf const& conf) {
    // The copy is kept even when validation below returns false.
    conf_ = conf;
    patroni_.setConf(&conf_);
    // After the copy, patroni_ is pointed at this engine's conf_ again and its checks are reset,
    // so the Patroni state follows the new settings.
    patroni_.resetChecks();
    return isPgConfValid();
}

KvDbConnection KvEngineBase::connectToDb(bool force) {
    // Recursive, because executeSqlCommandSingleNontransaction and other methods already hold
    // sql_mutex_ when they call this.
    std::lock_guard<std::recursive_mutex> lock(sql_mutex_);
    // Otherwise the cached connection is returned as is, even one that has since broken;
    // executeSqlCommandSingleNontransaction reacts to that by calling again with force.
    if (!db_connection_ || force) {
        KvLogWrapper(KvLogLvl::Info) << __PRETTY_FUNCTION__ << " : " << "Initiate connection with database."
                                     << std::endl;
        // The old connection is released before the new one is built, so if construction throws,
        // db_connection_ stays null and the next call opens a connection again.
        db_connection_.reset();
        db_connection_ = std::make_shared<pqxx::connection>(conf_.getConnectionString());
        // Records the new session's pid for cancelOwnStatement.
        noteBackend();
    }
    return db_connection_;
}

void KvEngineBase::noteBackend() {
    // Any failure to read the pid leaves 0, which cancelOwnStatement treats as no session to
    // cancel.
    int pid = 0;
    try {
        if (db_connection_) pid = db_connection_->backendpid();
    } catch (std::exception const&) {
    }
    // Atomic, so the termination thread can read it without taking sql_mutex_.
    backend_pid_ = pid;
}

void KvEngineBase::cancelOwnStatement() {
    // Read without sql_mutex_, because the statement to cancel runs while that mutex is held.
    int const pid = backend_pid_.load();
    if (pid == 0) return;
    try {
        // A short login: the run is ending and must not hang here.
        auto const connection = std::make_shared<pqxx::connection>(conf_.getConnectionString() + " connect_timeout=5");
        // A second connection is needed because the module's own session is busy with the
        // statement being cancelled.
        if (kv_postgresql_common::cancel_backend(connection, pid))
            KvLogWrapper(KvLogLvl::Info) << "Cancelled the statement of the module's server session (pid " << pid
                                         << ")" << std::endl;
    } catch (std::exception const& e) {
        // The failure is only logged; the ending run goes on.
        KvLogWrapper(KvLogLvl::Warning) << "Could not cancel the statement of the module's server session (pid "
                                        << pid << "): " << e.what() << std::endl;
    }
}

KvDbConnection KvEngineBase::openConnectionWithRetries(KvLogLvl::Level failure_level) const {
    kv_postgresql_common::ConnectTarget const target{conf_.getConnectionString(), conf_.host, conf_.port,
                                                     conf_.username, conf_.dbname};
    return kv_postgresql_common::connect_with_retries(target, MAX_ATTEMPTS_CONNECT_DB, failure_level);
}

bool KvEngineBase::reconnectWithRetries(KvLogLvl::Level failure_level) {
    KvLogWrapper(KvLogLvl::Info) << __PRETTY_FUNCTION__ << " : " << "Initiate connection with database."
                                 << std::endl;
    // The retries run before sql_mutex_ is taken, so other threads' statements are not blocked
    // while connecting; only the swap below is locked.
    KvDbConnection connection = openConnectionWithRetries(failure_level);
    // On failure the previous connection, if any, stays in place.
    if (!connection) return false;
    std::lock_guard<std::recursive_mutex> lock(sql_mutex_);
    db_connection_ = std::move(connection);
    noteBackend();
    return true;
}

bool KvEngineBase::switchoverDuringBrokenConnection(std::string const& routine) {
    // A host outside Patroni gets false at once, so the caller logs the connection error.
    if (!patroni_.isPatroniMember(false)) return false;
    // The first check runs immediately and the next ones one second apart: with
    // patroni_switchover_timeout 3 the checks happen at about 0, 1 and 2 s. With 0 nothing is
    // checked and the result is false.
    for (uint32_t check = 0; check < conf_.patroni_switchover_timeout; ++check) {
        if (check > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
        KvLogWrapper(KvLogLvl::Debug) << routine << ": " << "DB connection broken. Checking Patroni switchover..."
                                      << std::endl;
        // A false answer from makeSwitchoverCheck ends the polling with true, and the caller then
        // skips its Error.
        if (!patroni_.makeSwitchoverCheck()) return true;
    }
    return false;
}

pqxx::result KvEngineBase::run_statement(std::string const& text) {
    try {
        // A nontransaction runs each statement outside an explicit transaction block, so nothing
        // is left open around it.
        pqxx::nontransaction work(*db_connection_);
        return work.exec(text);
    } catch (pqxx::sql_error const& e) {
        // Every statement of the engines runs here: a right the role lacks
        // is explained once, whichever step asked.
        kv_postgresql_common::report_refused_right(e);
        // Rethrown after the report, so callers still see and handle the SQL error.
        throw;
    }
}

bool KvEngineBase::fastCheckpointRequested() const {
    std::string value;
    // Without a universal object, or when the parameter is absent, the spread checkpoint is used.
    if (universal_ == nullptr || !universal_->common_find_special_param(KV_PG_SETTING_FAST_CHECKPOINT, value))
        return false;
    // Matching is case-sensitive: "TRUE" is neither accepted value, draws the warning and means
    // false.
    if (value == "true" || value == "t") return true;
    if (value != "false" && value != "f")
        KvLogWrapper(KvLogLvl::Warning) << KV_PG_SETTING_FAST_CHECKPOINT << " has wrong value: "
                                        << kelvara::as_quoted(value)
                                        << "; valid values: true, false; the server's spread checkpoint is used"
                                        << std::endl;
    return false;
}

void KvEngineBase::announceBackupStart(bool fast) {
    if (fast) {
        KvLogWrapper(KvLogLvl::Info) << "Starting the backup on the server with an immediate checkpoint ("
                                     << KV_PG_SETTING_FAST_CHECKPOINT << ":true)" << std::endl;
        // An immediate checkpoint needs no server settings in the message, so no statement is
        // sent.
        return;
    }
    // Printed for a setting that could not be read.
    std::string target = "?";
    std::string timeout = "?";
    try {
        // The lock is held across both SHOW statements, so no other thread's statement runs
        // between them on the shared connection.
        std::lock_guard<std::recursive_mutex> lock(sql_mutex_);
        kv_include_postgresql::show("SHOW checkpoint_completion_target", connectToDb(false), target);
        kv_include_postgresql::show("SHOW checkpoint_timeout", connectToDb(false), timeout);
    } catch (std::exception const&) {
        // The statement below reports a server that cannot be reached.
    }
    KvLogWrapper(KvLogLvl::Info) << "Starting the backup on the server: it first waits for a spread checkpoint "
                                    "(checkpoint_completion_target "
                                 << target << " of checkpoint_timeout " << timeout
                                 << "), which can take minutes; module parameter " << KV_PG_SETTING_FAST_CHECKPOINT
                                 << ":true makes it immediate" << std::endl;
}

std::string KvEngineBase::pgStartBackup() {
    // Read first, because the text of the start statement depends on both the major version and
    // the checkpoint kind.
    bool const fast = fastCheckpointRequested();
    std::string const query = kv_postgresql_common::pg_start_backup(version_.major, fast);
    KvLogWrapper(KvLogLvl::Debug) << __PRETTY_FUNCTION__ << " : " << "Start backup for DB version:" << " "
                                  << version_.major << std::endl;
    try {
        announceBackupStart(fast);
        pqxx::result result;
        int status = KV_DB_COMMAND_FAILED;
        {
            // The note logs every 10 s while it is in scope; the inner block ends right after the
            // statement, so the notes stop once the server answers.
            kelvara::PeriodicNote const waiting(std::chrono::seconds(10), [](long long seconds) {
                KvLogWrapper(KvLogLvl::Info) << "Waiting for the server's checkpoint to start the backup: "
                                             << seconds << " s" << std::endl;
            });
            // archive_name is passed as the statement's argument, quoted by the connection before
            // substitution.
            status = executeSqlCommandSingleNontransaction(query, result,
                                                          universal_->common_get_options().archive_name);
        }
        // A connection that broke twice has already been logged inside the call.
        if (status == KV_DB_COMMAND_FAILED) return "";
        if (result.empty()) {
            KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << query << ": empty result" << std::endl;
            return "";
        }
        // The first column of the first row holds the start LSN.
        std::string const value = result[0][0].c_str();
        KvLogWrapper(KvLogLvl::Debug) << __PRETTY_FUNCTION__ << ": " << query << " pg_start_backup result: " << value
                                      << std::endl;
        // Started on the leader while this host's replica is read: nothing
        // is read before the replica's files have reached the start.
        if (!catchUpLocalReplica(value)) return "";
        return value;
    } catch (pqxx::sql_error const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": sql error:" << e.what() << " query: " << query
                                      << std::endl;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
    }
    return "";
}

std::string KvEngineBase::pgStopBackup() {
    std::string const query = kv_postgresql_common::pg_stop_backup(version_.major);
    KvLogWrapper(KvLogLvl::Debug) << __PRETTY_FUNCTION__ << " : " << "Stop backup for DB version:" << " "
                                  << version_.major << std::endl;
    try {
        // The server answers once it has switched to a new segment; the
        // callers wait for the stop segment in the archive directory.
        pqxx::result result;
        // Unlike the start, no argument is passed.
        int const status = executeSqlCommandSingleNontransaction(query, result);
        // An empty result gives "" here without an Error of its own.
        if (status == KV_DB_COMMAND_FAILED || result.empty()) return "";
        std::string const value = result[0][0].c_str();
        KvLogWrapper(KvLogLvl::Debug) << __PRETTY_FUNCTION__ << ": " << query << " pg_stop_backup result: " << value
                                      << std::endl;
        return value;
    } catch (pqxx::sql_error const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": sql error: " << e.what() << " query: " << query
                                      << std::endl;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
    }
    return "";
}

KvDbConnection KvEngineBase::connectToLocalServer() {
    std::lock_guard<std::recursive_mutex> lock(sql_mutex_);
    patroni_db_node const local = patroni_.localServer();
    if (local.port.empty() || (local.host == conf_.host && local.port == conf_.port)) return connectToDb(false);
    // The separate connection is kept across calls and reopened only when it is absent or closed.
    if (!local_connection_ || !local_connection_->is_open())
        local_connection_ = std::make_shared<pqxx::connection>(conf_.getConnectionString(local.host, local.port));
    return local_connection_;
}

bool KvEngineBase::setupDataDirectory() {
    try {
        // The files are read on this host: the local server's directory,
        // whichever server the run's statements go to.
        KvDbConnection const connection = connectToLocalServer();
        std::lock_guard<std::recursive_mutex> lock(sql_mutex_);
        // On success show_data_directory has filled data_directory_.
        if (kv_include_postgresql::show_data_directory(connection, data_directory_)) return true;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
    }
    KvLogWrapper(KvLogLvl::Error) << "Unable to determine PostgreSQL data_directory" << std::endl;
    return false;
}

bool KvEngineBase::catchUpLocalReplica(std::string const& start_lsn) {
    // Outside Patroni the backup is read from the server that started it, so there is nothing to
    // wait for.
    if (!patroni_.isPatroniMember(false)) return true;
    try {
        KvDbConnection const local = connectToLocalServer();
        std::lock_guard<std::recursive_mutex> lock(sql_mutex_);
        bool in_recovery = false;
        // Not knowing the local server's recovery state counts as failure.
        if (!kv_postgresql_common::query_in_recovery(local, in_recovery)) return false;
        // A local server not in recovery is the one that ran the start, so its files already
        // include it.
        if (!in_recovery) return true;
        // The checkpoint is read on the run's connection, where the backup started, and the local
        // replica must replay up to it.
        std::string const checkpoint =
            kv_postgresql_common::query_checkpoint_location(connectToDb(false), version_.major);
        if (checkpoint.empty()) return false;
        // The wait is bounded by wal_wait_timeout and polled every wal_check_period.
        return kv_postgresql_common::catch_up_standby(local, version_.major, start_lsn, checkpoint,
                                                      conf_.wal_wait_timeout, conf_.wal_check_period);
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
    }
    return false;
}

std::string KvEngineBase::get_pg_backup_file_name() const {
    // universal_ must already be set; it is dereferenced without a check.
    return universal_->common_snapshot_directory_path() + "/" + PG_BACKUP_FILE_NAME + ".backup";
}
