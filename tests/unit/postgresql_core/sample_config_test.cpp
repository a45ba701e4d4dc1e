// The shipped sample configuration and the user documentation agree with
// the reader: every key is there, and the sample holds the defaults.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config_file.h"
#include "conf_test_support.h"
#include "postgresql/core/kv_config_option_presence.h"
#include "postgresql/core/kv_pg_conf_reader.h"

using kv_conf_test::ConfTest;
using kv_conf_test::describe;
using kv_conf_test::whole_log;

namespace {

std::string const kSample = std::string(KV_REPO_ROOT) + "/etc/kv_module_postgresql.conf";
std::string const kDocs = std::string(KV_REPO_ROOT) + "/docs/configuration.md";

std::vector<std::string> const kFileKeys = {
    "dbname",        "username",       "password",          "port",
    "host",          "use_secret_storage", "archive_catalog", "pg_ctl",
    "pg_log",        "pg_binary",      "pg_waldump",        "sslmode",
    "sslrootcert",   "sslcert",        "sslkey",            "auto_remove_wal",
    "store_wal",     "direct_restore", "patroni_host",      "patroni_port",
    "patroni_switchover_timeout", "postgresql_admin", "wal_wait_timeout", "wal_check_period",
    "patroni_node_type_for_backup", "pg_probackup", "restore_target", "restore_target_action",
    "s3_interface"};

}  // namespace

TEST_F(ConfTest, SampleHoldsTheDefaultsWithoutWarnings) {
    kv_pg_conf conf;
    ASSERT_TRUE(kv_postgresql_common::load_kv_pg_config(kSample, conf));
    EXPECT_EQ(describe(conf), describe(kv_pg_conf{}));
    EXPECT_EQ(whole_log(), "");
}

// The upgrade merge reads the sample with the generic reader: it takes the
// set of keys from its variables, so every key must be an active line.
TEST(SampleConfig, EveryKeyIsAVariable) {
    kv_config::ConfigFile sample(kSample);
    size_t variables = 0;
    for (auto const& entry : sample) {
        if (entry->getType() == kv_config::ConfigEntityType::Variable) ++variables;
    }
    EXPECT_EQ(variables, kFileKeys.size());
    for (auto const& key : kFileKeys) EXPECT_TRUE(sample.variableExists(key)) << key;
    for (auto const& [key, presence] : kv_postgresql_common::options_presence()) {
        EXPECT_TRUE(sample.variableExists(key)) << key;
    }
}

TEST(Documentation, EveryKeyIsDocumented) {
    std::string const docs = kv_conf_test::read_file(kDocs);
    ASSERT_FALSE(docs.empty()) << kDocs;
    for (auto const& key : kFileKeys) EXPECT_NE(docs.find("| `" + key + "` |"), std::string::npos) << key;
}
