// Reading the module configuration file into kv_pg_conf.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "conf_test_support.h"
#include "postgresql/core/kv_pg_conf_reader.h"

using kv_conf_test::ConfTest;
using kv_conf_test::describe;
using kv_conf_test::kConf;
using kv_conf_test::whole_log;
using kv_conf_test::write_file;
using kv_postgresql_common::load_kv_pg_config;

namespace {

// The value of one field as describe() writes it.
std::string field(kv_pg_conf const& conf, std::string const& name) {
    // Searching for "\n" + name + "=" keeps "port" from matching inside "patroni_port=". The first
    // field has no newline before it, so it is checked separately. For example, "port" finds
    // "\nport=5432\n" and returns "5432".
    std::string const text = describe(conf);
    auto at = text.find("\n" + name + "=");
    // An unknown name gives a marker value instead of throwing, so the comparison fails with a
    // readable message.
    if (text.rfind(name + "=", 0) == 0) at = 0;
    else if (at == std::string::npos) return "<no field " + name + ">";
    else at += 1;
    // `at` now points at the name itself; the value starts after "name=" and runs to the next
    // newline.
    auto begin = at + name.size() + 1;
    return text.substr(begin, text.find('\n', begin) - begin);
}

// Writes the text to the configuration file and loads it over `conf`, a default record unless one
// is given. Every load in these tests is expected to succeed.
kv_pg_conf load(std::string const& text, kv_pg_conf conf = {}) {
    write_file(kConf, text);
    EXPECT_TRUE(load_kv_pg_config(kConf, conf));
    return conf;
}

}  // namespace

// Flags print as 0 or 1, and incremental_subtype prints as its integer value.
TEST_F(ConfTest, DefaultsAreTheDocumentedOnes) {
    EXPECT_EQ(describe(kv_pg_conf{}),
              "dbname=postgres\nusername=\npassword=\nport=5432\nhost=localhost\nuse_secret_storage=0\n"
              "archive_catalog=\npg_ctl=\npg_log=\npg_binary=\npg_waldump=\nsslmode=\nsslrootcert=\nsslcert=\n"
              "sslkey=\nauto_remove_wal=1\nstore_wal=1\ndirect_restore=0\npatroni_host=\npatroni_port=\n"
              "patroni_switchover_timeout=10\npostgresql_admin=postgres\nconnection_monitoring=1\n"
              "wal_wait_timeout=10\nwal_check_period=1\npatroni_node_type_for_backup=\nincremental_subtype=2\n"
              "pg_probackup=\nrestore_target=\nrestore_target_action=\ns3_interface=\npg_pro_backup_mode=\n"
              "pg_pro_threads=1\npg_pro_stream=0\n");
}

// Comments, indented comments and blank lines change nothing. An unknown key is skipped without
// failing the load.
TEST_F(ConfTest, CommentsBlankLinesAndUnknownKeysLeaveTheDefaults) {
    kv_pg_conf const conf = load("# a comment\n\n   \n\t# indented comment\nno_such_key  some \t value\n");
    EXPECT_EQ(describe(conf), describe(kv_pg_conf{}));
    // The unknown key is reported by its name alone, the load goes on.
    EXPECT_NE(whole_log().find(std::string(kConf) + ": unable to load parameter at the line: \"no_such_key\" " +
                               "(unknown key; its value is not shown)"),
              std::string::npos)
        << whole_log();
    // The unknown key's value, "some", must not appear anywhere in the log.
    EXPECT_EQ(whole_log().find("some"), std::string::npos) << whole_log();
}

TEST_F(ConfTest, LineRules) {
    struct Case {
        std::string text;
        std::string field;
        std::string expected;
    };
    // Each case is loaded into a fresh default record, so a value that was not applied shows the
    // default.
    std::vector<Case> const cases = {
        // Empty values: stored for plain keys, ignored for host and admin.
        {"host\n", "host", "localhost"},
        {"host   db1.example\n", "host", "db1.example"},
        {"dbname\n", "dbname", ""},
        {"postgresql_admin\n", "postgresql_admin", "postgres"},
        {"postgresql_admin\tpgadm\n", "postgresql_admin", "pgadm"},
        // A "#" anywhere discards the whole line.
        {"password first\npassword abc#def\n", "password", "first"},
        {"pg_ctl /bin/true # the tool\n", "pg_ctl", ""},
        // Only the second word is the value.
        {"port 5433 extra words\n", "port", "5433"},
        // Tabs, surrounding blanks and a CR line end are white space.
        {"\t pg_waldump\t\t/usr/bin/pg_waldump \r\n", "pg_waldump", "/usr/bin/pg_waldump"},
        // Keys are case-sensitive.
        {"PG_CTL /bin/true\n", "pg_ctl", ""},
        // The last occurrence wins.
        {"archive_catalog /a\narchive_catalog /b\n", "archive_catalog", "/b"},
        {"sslmode require\nsslmode\n", "sslmode", ""},
        // A last line without newline is read.
        {"s3_interface minio", "s3_interface", "minio"},
        // Flags: exactly "yes" or "true".
        {"use_secret_storage yes\n", "use_secret_storage", "1"},
        {"use_secret_storage true\n", "use_secret_storage", "1"},
        {"use_secret_storage Yes\n", "use_secret_storage", "0"},
        {"store_wal 1\n", "store_wal", "0"},
        {"auto_remove_wal\n", "auto_remove_wal", "0"},
        {"direct_restore TRUE\n", "direct_restore", "0"},
        {"direct_restore true\n", "direct_restore", "1"},
    };
    // Only the one field named by the case is checked.
    for (auto const& c : cases) {
        kv_pg_conf const conf = load(c.text);
        EXPECT_EQ(field(conf, c.field), c.expected) << "file: " << c.text;
    }
}

// Each key gets the value "v_<key>", so a key stored in the wrong field shows up as a mismatch.
// The absence of any "unable to load" line shows every key was recognised.
TEST_F(ConfTest, EveryFileKeyReachesItsField) {
    std::vector<std::string> const keys = {
        "dbname",       "username",        "password",     "port",           "host",
        "archive_catalog", "pg_ctl",       "pg_log",       "pg_binary",      "pg_waldump",
        "sslmode",      "sslrootcert",     "sslcert",      "sslkey",         "patroni_host",
        "patroni_port", "postgresql_admin", "patroni_node_type_for_backup", "pg_probackup",
        "restore_target", "restore_target_action", "s3_interface"};
    std::string text;
    // One line per key; a later key cannot overwrite an earlier one because every key differs.
    for (auto const& k : keys) text += k + " v_" + k + "\n";
    kv_pg_conf const conf = load(text);
    for (auto const& k : keys) EXPECT_EQ(field(conf, k), "v_" + k);
    EXPECT_EQ(whole_log().find("unable to load"), std::string::npos) << whole_log();
}

// The number fields read an unsigned 32-bit value. Text after the digits is ignored ("30s" gives
// 30) and a leading "+" is accepted. A value that is not numeric or is missing gives the
// "incompatible" warning. A value above 4294967295, or a negative one, gives "out of range".
// Either way the field keeps its previous value, and the warning names that value.
TEST_F(ConfTest, NumbersAndTheirWarnings) {
    // Shared middles of the two warning texts; each case puts the key before them and the kept
    // value after.
    std::string const incompatible = "\" parameter has incompatible value. Using default ";
    std::string const out_of_range = "\" parameter is out of range. Using default ";
    struct Case {
        std::string text;
        std::string field;
        std::string expected;
        std::string warning;  // empty: no warning at all
    };
    std::vector<Case> const cases = {
        {"wal_wait_timeout 30s\n", "wal_wait_timeout", "30", ""},
        {"wal_wait_timeout +7\n", "wal_wait_timeout", "7", ""},
        {"wal_wait_timeout 0\n", "wal_wait_timeout", "0", ""},
        {"wal_wait_timeout 4294967295\n", "wal_wait_timeout", "4294967295", ""},
        {"wal_wait_timeout abc\n", "wal_wait_timeout", "10", "wal_wait_timeout" + incompatible + "wal_wait_timeout 10"},
        {"wal_wait_timeout\n", "wal_wait_timeout", "10", "wal_wait_timeout" + incompatible + "wal_wait_timeout 10"},
        {"wal_wait_timeout 1234567890123456789012345\n", "wal_wait_timeout", "10",
         "wal_wait_timeout" + out_of_range + "wal_wait_timeout 10"},
        // Not wrapped to 32 bits, and not wrapped from a negative number.
        {"wal_wait_timeout 4294967296\n", "wal_wait_timeout", "10",
         "wal_wait_timeout" + out_of_range + "wal_wait_timeout 10"},
        {"wal_wait_timeout -1\n", "wal_wait_timeout", "10", "wal_wait_timeout" + out_of_range + "wal_wait_timeout 10"},
        // The warning names the value the field keeps, here an earlier one.
        {"wal_wait_timeout 20\nwal_wait_timeout x\n", "wal_wait_timeout", "20",
         "wal_wait_timeout" + incompatible + "wal_wait_timeout 20"},
        {"wal_check_period 5\n", "wal_check_period", "5", ""},
        // Waiting divides by the period: 0 is refused.
        {"wal_check_period 0\n", "wal_check_period", "1", "wal_check_period" + out_of_range + "wal_check_period 1"},
        {"wal_check_period -0\n", "wal_check_period", "1", "wal_check_period" + out_of_range + "wal_check_period 1"},
        {"wal_check_period 3\nwal_check_period 0\n", "wal_check_period", "3",
         "wal_check_period" + out_of_range + "wal_check_period 3"},
        {"patroni_switchover_timeout 0\n", "patroni_switchover_timeout", "0", ""},
        {"patroni_switchover_timeout x1\n", "patroni_switchover_timeout", "10",
         "patroni_switchover_timeout" + incompatible + "timeout 10"},
        {"patroni_switchover_timeout 99999999999999999999\n", "patroni_switchover_timeout", "10",
         "patroni_switchover_timeout" + out_of_range + "timeout 10"},
    };
    for (auto const& c : cases) {
        // The log is deleted before each case, so a warning left by an earlier case cannot satisfy
        // this one.
        std::filesystem::remove(kv_conf_test::kLog);
        kv_pg_conf const conf = load(c.text);
        EXPECT_EQ(field(conf, c.field), c.expected) << "file: " << c.text;
        std::string const log = whole_log();
        // An empty warning means the log must contain no configuration error at all.
        if (c.warning.empty()) {
            EXPECT_EQ(log.find("Configuration file error"), std::string::npos) << "file: " << c.text << log;
        } else {
            // The search starts at the opening quote before the key, so the warning must name this
            // key.
            EXPECT_NE(log.find("Configuration file error: \"" + c.warning), std::string::npos)
                << "file: " << c.text << "log: " << log;
        }
    }
}

// Loading does not reset the record: pg_ctl is replaced from the file, while username, which is
// absent from the file, keeps "kept".
TEST_F(ConfTest, LoadsOverTheRecordItIsGiven) {
    kv_pg_conf start;
    start.pg_ctl = "/from/before";
    start.username = "kept";
    kv_pg_conf const conf = load("pg_ctl /from/file\n", start);
    EXPECT_EQ(conf.pg_ctl, "/from/file");
    EXPECT_EQ(conf.username, "kept");
}

// A misspelt key may hold a password whatever its spelling: no unknown
// key's value reaches the log (nor standard output, which gets the same
// Warning).
TEST_F(ConfTest, UnknownKeyNeverLogsItsValue) {
    // Each spelling carries the value "hunter2", and the log is emptied first so only this load's
    // lines are searched.
    for (std::string const key : {"pasword", "Password", "passwd", "PASSWORD", "pw", "secret_key", "usr"}) {
        SCOPED_TRACE(key);
        write_file(kv_conf_test::kLog, "");
        kv_pg_conf const conf = load(key + " hunter2\n");
        // No misspelling is mapped to the password field.
        EXPECT_EQ(conf.password, "");
        std::string const log = whole_log();
        EXPECT_EQ(log.find("hunter"), std::string::npos) << log;
        // The warning names the key, so the user can still find the bad line.
        EXPECT_NE(log.find("unable to load parameter at the line: \"" + key + "\""), std::string::npos) << log;
    }
}

// A "#" in a password makes the line a comment: the Warning says so, and
// names neither part of the value.
TEST_F(ConfTest, PasswordCutAtHashIsReportedWithoutTheValue) {
    // A password line containing "#" is dropped and warned about, whether the "#" comes after a
    // space, at the value's start or right after the key. A username cut at "#" gives no such
    // warning, and a line that starts with "#" is a plain comment.
    struct {
        char const* text;
        bool warned;
    } const cases[] = {
        {"password hunter#2\n", true},
        {"password #hunter2\n", true},
        {"  password\thun#ter2  \n", true},
        {"password#hunter2\n", true},
        {"username hun#ter2\n", false},
        {"# password hunter2\n", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        write_file(kv_conf_test::kLog, "");
        kv_pg_conf const conf = load(c.text);
        // The password stays empty, so no part of the value before the "#" was kept either.
        EXPECT_EQ(conf.password, "");
        std::string const log = whole_log();
        EXPECT_EQ(log.find("hun"), std::string::npos) << log;
        EXPECT_EQ(log.find("ter2"), std::string::npos) << log;
        EXPECT_EQ(log.find("the value of \"password\" was cut at \"#\"") != std::string::npos, c.warned) << log;
    }
}

// An unopenable file returns false and leaves the record untouched. The log names the function,
// the path and the system error text.
TEST_F(ConfTest, UnreadableFileFailsWithTheReason) {
    kv_pg_conf conf;
    conf.pg_ctl = "/unchanged";
    EXPECT_FALSE(load_kv_pg_config("/opt/kelvara/etc/missing.conf", conf));
    EXPECT_EQ(conf.pg_ctl, "/unchanged");
    std::string const log = whole_log();
    EXPECT_NE(log.find("load_kv_pg_config("), std::string::npos) << log;
    EXPECT_NE(log.find(": Can't open: /opt/kelvara/etc/missing.conf; error: No such file or directory"),
              std::string::npos)
        << log;

    // A directory opens but holds no configuration.
    EXPECT_FALSE(load_kv_pg_config("/opt/kelvara/etc", conf));
    EXPECT_NE(whole_log().find("Can't read: /opt/kelvara/etc; error: Is a directory"), std::string::npos)
        << whole_log();
}

// The configuration name is the program's file name plus ".conf", placed under /opt/kelvara/etc
// wherever the program lies, whether the path is absolute, relative or a bare name.
TEST(PgConfigPath, FromTheProgramPath) {
    using kv_postgresql_common::kv_pg_config_path;
    EXPECT_EQ(kv_pg_config_path("/opt/kelvara/modules/kv_module_postgresql"),
              "/opt/kelvara/etc/kv_module_postgresql.conf");
    EXPECT_EQ(kv_pg_config_path("kv_module_postgresql"), "/opt/kelvara/etc/kv_module_postgresql.conf");
    EXPECT_EQ(kv_pg_config_path("./build/kv_module_x"), "/opt/kelvara/etc/kv_module_x.conf");
}
