// What every engine shares: the module configuration, the database
// connection with its one reconnect, SQL execution with quoted arguments,
// the server-side start and stop of a backup, and the data directory.
#pragma once

#include <boost/format.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <pqxx/pqxx>
#include <string>

#include "logging/kv_log.h"
#include "postgresql/core/kv_engine_interface.h"
#include "postgresql/core/kv_pg_conf.h"
#include "postgresql/core/kv_postgresql_constants.h"
#include "postgresql/patroni/patroni.h"
#include "postgresql/toolkit/pg_version.h"

class KvPostgresqlUniversal;

using KvDbConnection = std::shared_ptr<pqxx::connection>;

class KvEngineBase : public KvEngineInterface {
public:
    explicit KvEngineBase(std::string engine_type);
    ~KvEngineBase() override = default;

    // Prints 2.2.0.<build tag>.
    std::string get_full_module_version() override;
    // "Database".
    int list_header_labels() override;
    // Quiet readiness check, then "PostgreSQL <major>.<minor>"; 2 when the
    // check fails.
    int list_all_resources() override;
    // Whether a server that passed the readiness check is listed (a Patroni
    // member only where Patroni permits a backup).
    virtual bool resourceListable() { return true; }
    int list_all_resources_with_header_labels() override;
    // The archiver options of an autonomous backup (file_list, numeric_owner).
    void autonomous_options() override;
    // Error "No archiving capability".
    void make_archiving() override;
    int need_esign_for_operation(KvModuleOperations operation) override;
    int delete_from_client_defined_storage(std::vector<std::pair<int, std::string>> list) override;
    int verify_in_client_defined_storage() override;
    int check_supported_client_defined_storage(int type) override;
    ConfigOptionPresenceType get_config_option_presence_type(std::string const& key) override;
    // Whether the configuration lets this engine work (pg_ctl defined and present).
    virtual bool isPgConfValid();

    bool setUniversal(KvPostgresqlUniversal* universal);
    // Reads /opt/kelvara/etc/<program file name>.conf into the record and
    // validates it.  False when the file cannot be opened or is not valid.
    bool loadModuleConfig(std::string const& program_path);
    // Credentials (username, password, port) from the task's secret data.
    void updateModuleParams(std::map<std::string, std::string> const& params);
    // Takes a copy of another engine's configuration; false when it is not
    // valid for this engine.
    bool setPgConf(kv_pg_conf const& conf);

    // Opens the connection when there is none (or always with force).
    // Connection failures propagate as pqxx::broken_connection.
    KvDbConnection connectToDb(bool force);

    // A new connection with the configured credentials, opened as
    // kv_postgresql_common::connect_with_retries does (MAX_ATTEMPTS_CONNECT_DB
    // attempts for a server that is starting or unreachable, none more for a
    // refused login); nullptr after the reason was logged at `failure_level`.
    KvDbConnection openConnectionWithRetries(KvLogLvl::Level failure_level) const;
    // Makes such a connection the engine's connection; false when none opened.
    bool reconnectWithRetries(KvLogLvl::Level failure_level);

    // Runs `format` with each argument quoted as an SQL literal by the
    // connection and substituted for %1%, %2%, ...  A broken connection is
    // retried once on a fresh connection (KV_DB_COMMAND_RECONNECT); when that
    // fails too the result is KV_DB_COMMAND_FAILED and `result` is unchanged.
    // On a Patroni member a second failure is first checked for a leader
    // switchover, once a second, at most patroni_switchover_timeout times; a
    // switchover ends the run (SIGTERM) and the result is FAILED at once.
    // SQL errors propagate.  Calls from several threads are serialised.
    template <typename... Args>
    int executeSqlCommandSingleNontransaction(std::string const& format, pqxx::result& result,
                                              Args const&... args);

    // Starts the backup on the server and returns its start LSN, or "" on
    // failure (logged).  The checkpoint is the server's spread one unless the
    // module parameter fast_checkpoint is true; an Info line says which
    // before the statement, and another every 10 s while it waits.
    // On a Patroni replica (the backup starts on the leader) the local
    // server has first replayed the start and made a restartpoint there
    // (catchUpLocalReplica).
    std::string pgStartBackup();
    // The first column of the stop statement's first row, or "" on failure.
    std::string pgStopBackup();
    // Reads data_directory from the local server (never from a Patroni
    // leader elsewhere).
    bool setupDataDirectory();
    // The connection to the local server: the run's connection, or on a
    // Patroni member whose leader is another server, one of its own to the
    // configured host and port.  Connection failures propagate.
    KvDbConnection connectToLocalServer();
    // On a Patroni member whose local server is a replica: waits (at most
    // wal_wait_timeout) until it has replayed the leader's start checkpoint,
    // then makes a restartpoint there.  True otherwise or when done; false
    // with an Error.
    bool catchUpLocalReplica(std::string const& start_lsn);
    // <snapshot directory>/pg_backup_file.backup of this run.
    std::string get_pg_backup_file_name() const;

    // Called from the thread that handles a termination: asks the server, on
    // a connection of its own, to cancel what the module's session runs
    // (a backup start waiting for a spread checkpoint, say), so that the
    // server does not go on with the work of a run that is ending.
    void cancelOwnStatement();

    std::string getEngineType() const { return engine_type_; }
    KvDbConnection getDbConnection() const { return db_connection_; }
    kv_include_postgresql::pg_version& getPgVersion() { return version_; }
    kv_pg_conf& getConf() { return conf_; }
    std::string const& getDataDirectory() const { return data_directory_; }
    std::string const& getPgConfFile() const { return pg_conf_file_; }
    std::string const& getPgBackupFileFromRefSnapshot() const { return ref_backup_file_; }
    KvPostgresqlUniversal* getUniversal() const { return universal_; }
    kv_module_postgresql::Patroni& getPatroni() { return patroni_; }

protected:
    kv_module_postgresql::Patroni patroni_;
    KvDbConnection db_connection_;
    KvDbConnection local_connection_;
    kv_include_postgresql::pg_version version_;
    kv_pg_conf conf_;
    std::string data_directory_;
    std::string pg_conf_file_;
    std::string ref_backup_file_;
    KvPostgresqlUniversal* universal_ = nullptr;
    std::string engine_type_;

private:
    // The server process of db_connection_, for cancelOwnStatement; 0 when
    // there is no connection.
    std::atomic<int> backend_pid_{0};
    void noteBackend();
    pqxx::result run_statement(std::string const& text);
    // The module parameter fast_checkpoint: true for "true" or "t"; any value
    // other than those and "false"/"f" is warned about and means false.
    bool fastCheckpointRequested() const;
    // The Info line before the start statement: the immediate checkpoint, or
    // the spread one with checkpoint_completion_target and checkpoint_timeout.
    void announceBackupStart(bool fast);
    // After the connection broke twice: on a Patroni member, whether a
    // leader switchover explains it (then the run is being terminated).
    // Logs Debug "<routine>: DB connection broken. Checking Patroni
    // switchover..." before each check.
    bool switchoverDuringBrokenConnection(std::string const& routine);
    std::recursive_mutex sql_mutex_;
};

template <typename... Args>
int KvEngineBase::executeSqlCommandSingleNontransaction(std::string const& format, pqxx::result& result,
                                                        Args const&... args) {
    std::lock_guard<std::recursive_mutex> lock(sql_mutex_);
    auto build = [&](KvDbConnection const& c) {
        boost::format f(format);
        ((f % c->quote(std::string(args))), ...);
        return f.str();
    };
    std::string text;
    try {
        text = build(connectToDb(false));
        result = run_statement(text);
        return kv_module_postgresql::KV_DB_COMMAND_SUCCESSFUL;
    } catch (pqxx::broken_connection const&) {
    }
    try {
        KvDbConnection c = connectToDb(true);
        if (text.empty()) text = build(c);
        result = run_statement(text);
        return kv_module_postgresql::KV_DB_COMMAND_RECONNECT;
    } catch (pqxx::broken_connection const& e) {
        if (!switchoverDuringBrokenConnection(__PRETTY_FUNCTION__))
            KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": can't connect to the database: " << e.what()
                                          << std::endl;
    }
    return kv_module_postgresql::KV_DB_COMMAND_FAILED;
}
