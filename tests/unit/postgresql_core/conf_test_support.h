// Helpers of the module configuration tests: files in the test's private
// /opt/kelvara and the log lines a routine wrote.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "logging/kv_log.h"
#include "postgresql/core/kv_pg_conf.h"

namespace kv_conf_test {

inline constexpr char const* kLog = "/opt/kelvara/log/conf_test.log";
inline constexpr char const* kConf = "/opt/kelvara/etc/kv_module_postgresql.conf";

inline std::string read_file(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(std::string const& path, std::string const& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Log lines without timestamp and colour, e.g. "... Warning ... text".
inline std::vector<std::string> log_lines() {
    static std::regex const colour("\033\\[[0-9;]*m");
    std::vector<std::string> lines;
    std::istringstream in(read_file(kLog));
    std::string line;
    while (std::getline(in, line)) {
        line = std::regex_replace(line, colour, "");
        if (!line.empty() && line.front() == '[') {
            auto end = line.find("] ");
            if (end != std::string::npos) line.erase(0, end + 2);
        }
        lines.push_back(line);
    }
    return lines;
}

inline std::string whole_log() {
    std::string all;
    for (auto const& l : log_lines()) all += l + "\n";
    return all;
}

// Every test case runs in its own process with a fresh /opt/kelvara
// (tests/support/isolated.sh); all levels go to kLog.
class ConfTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("KV_TEST_ROOT"), nullptr)
            << "run through ctest: /opt/kelvara must be the private test tree";
        write_file(KvLogStream::config_path, "log_level Debug\nlog_file_max_size 100\nlog_file_max_rotate 1\n");
        KvLogStream::read_config_once();
        KvLogStream::set_default_loggers(KvDestination::File(kLog));
        KvLogStream::set_log_level_logger(KvLogLvl::Error, KvDestination::File(kLog));
    }
};

// Every field of the record, one "name=value" per line, so that two records
// can be compared and a difference read in the failure message.
inline std::string describe(kv_pg_conf const& c) {
    std::ostringstream o;
    o << "dbname=" << c.dbname << "\nusername=" << c.username << "\npassword=" << c.password
      << "\nport=" << c.port << "\nhost=" << c.host << "\nuse_secret_storage=" << c.use_secret_storage
      << "\narchive_catalog=" << c.archive_catalog << "\npg_ctl=" << c.pg_ctl << "\npg_log=" << c.pg_log
      << "\npg_binary=" << c.pg_binary << "\npg_waldump=" << c.pg_waldump << "\nsslmode=" << c.sslmode
      << "\nsslrootcert=" << c.sslrootcert << "\nsslcert=" << c.sslcert << "\nsslkey=" << c.sslkey
      << "\nauto_remove_wal=" << c.auto_remove_wal << "\nstore_wal=" << c.store_wal
      << "\ndirect_restore=" << c.direct_restore << "\npatroni_host=" << c.patroni_host
      << "\npatroni_port=" << c.patroni_port << "\npatroni_switchover_timeout=" << c.patroni_switchover_timeout
      << "\npostgresql_admin=" << c.postgresql_admin << "\nconnection_monitoring=" << c.connection_monitoring
      << "\nwal_wait_timeout=" << c.wal_wait_timeout << "\nwal_check_period=" << c.wal_check_period
      << "\npatroni_node_type_for_backup=" << c.patroni_node_type_for_backup
      << "\nincremental_subtype=" << static_cast<int>(c.incremental_subtype) << "\npg_probackup=" << c.pg_probackup
      << "\nrestore_target=" << c.restore_target << "\nrestore_target_action=" << c.restore_target_action
      << "\ns3_interface=" << c.s3_interface << "\npg_pro_backup_mode=" << c.pg_pro_backup_mode
      << "\npg_pro_threads=" << c.pg_pro_threads << "\npg_pro_stream=" << c.pg_pro_stream << "\n";
    return o.str();
}

}  // namespace kv_conf_test
