// Which configuration keys the upgrade merge treats as mandatory.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "postgresql/core/kv_config_option_presence.h"

using kv_postgresql_common::get_config_option_presence_type;
using kv_postgresql_common::options_presence;

// The 10 mandatory and 13 optional keys below add up to the table size of 23, so the two lists
// cover the table exactly. A key absent from the table, including a differently cased "PG_CTL", is
// looked up as optional, never as an error.
TEST(OptionPresence, Table) {
    std::set<std::string> const mandatory = {
        "username",        "password",       "port",           "archive_catalog",  "pg_ctl",
        "auto_remove_wal", "direct_restore", "postgresql_admin", "wal_wait_timeout", "wal_check_period"};
    std::set<std::string> const optional = {
        "dbname",         "use_secret_storage", "pg_log",         "pg_binary",
        "pg_waldump",     "patroni_host",       "patroni_port",   "patroni_node_type_for_backup",
        "patroni_switchover_timeout", "restore_target_action", "restore_target", "pg_probackup",
        "s3_interface"};
    // Fixing the size catches an entry that is added without being listed below.
    EXPECT_EQ(options_presence().size(), 23u);
    for (auto const& key : mandatory) EXPECT_EQ(get_config_option_presence_type(key), OPTION_MANDATORY) << key;
    for (auto const& key : optional) {
        // Each optional key is required to be in the table, so it is optional by its entry and not
        // by falling back as an unknown key.
        EXPECT_EQ(options_presence().count(key), 1u) << key;
        EXPECT_EQ(get_config_option_presence_type(key), OPTION_OPTIONAL) << key;
    }
    // Not in the table: optional.
    for (char const* key : {"store_wal", "sslmode", "sslkey", "no_such_key", "", "PG_CTL"}) {
        EXPECT_EQ(get_config_option_presence_type(key), OPTION_OPTIONAL) << key;
    }
    // The framework compares with 0.
    EXPECT_EQ(static_cast<int>(OPTION_MANDATORY), 0);
}
