// The PostgreSQL module's configuration record.
//
// One kv_pg_conf per engine.  It is built with the defaults below, filled
// from the module configuration file (kv_pg_conf_reader.h), possibly given
// credentials from the task's secret data (updateParamsByNames), and then
// read by the engines.  A plain copyable record; not thread-safe for
// concurrent writes, any number of concurrent readers.
#pragma once

#include <cstdint>
#include <map>
#include <string>

// Incremental backup subtype of the default engine.  The numbers are stored
// in backup history files and must not change.
enum class inc_mode : int { full = 0, unknown = 1, archive_wal = 2, page = 3, delta = 4, ptrack = 5 };

struct kv_pg_conf {
    std::string dbname = "postgres";
    std::string username;
    std::string password;
    std::string port = "5432";
    std::string host = "localhost";
    bool use_secret_storage = false;
    std::string archive_catalog;
    std::string pg_ctl;
    std::string pg_log;
    std::string pg_binary;
    std::string pg_waldump;
    std::string sslmode;
    std::string sslrootcert;
    std::string sslcert;
    std::string sslkey;
    bool auto_remove_wal = true;
    bool store_wal = true;
    bool direct_restore = false;
    std::string patroni_host;
    std::string patroni_port;
    uint32_t patroni_switchover_timeout = 10;
    std::string postgresql_admin = "postgres";
    bool connection_monitoring = true;
    uint32_t wal_wait_timeout = 10;
    // Never 0: the reader refuses 0, because waiting divides by it.
    uint32_t wal_check_period = 1;
    std::string patroni_node_type_for_backup;
    inc_mode incremental_subtype = inc_mode::archive_wal;
    std::string pg_probackup;
    std::string restore_target;
    std::string restore_target_action;
    std::string s3_interface;
    std::string pg_pro_backup_mode;
    uint32_t pg_pro_threads = 1;
    // Archive mode (WAL from the archive) unless the task asks for streaming.
    bool pg_pro_stream = false;

    // libpq keyword/value connection string for `host` and `port`:
    //   dbname='…' user='…' password='…' host=H port=P
    // followed, only when sslmode is set, by sslmode='…' and each non-empty
    // one of sslrootcert, sslcert, sslkey.  Quoted values have every quote
    // and backslash escaped with a backslash.  Host and port are written bare when they
    // are plain words and quoted the same way otherwise (empty, white space,
    // quote or backslash), so no value can add or change a keyword.  NUL
    // bytes, which libpq cannot carry, are left out of every value.
    // The result holds the password: never log it.
    std::string getConnectionString() const;
    // The same for another node (a Patroni member, the primary).
    std::string getConnectionString(std::string const& host, std::string const& port) const;

    // True when both patroni_host and patroni_port are non-empty.
    bool hasPatroniEndpoint() const;
    // Copies patroni_host and patroni_port out.
    void getPatroniEndpoint(std::string& host, std::string& port) const;

    // Sets the field named "username", "password" or "port" to `value` and
    // returns true; any other name changes nothing and returns false.
    // Nothing is logged.
    bool setConfField(std::string const& name, std::string const& value);
    // setConfField for every entry in key order; other names are skipped.
    // Used with the task's secret parameters when use_secret_storage is set.
    void updateParamsByNames(std::map<std::string, std::string> const& params);
};
