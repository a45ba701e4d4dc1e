// Whether a configuration is usable by each engine.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "conf_test_support.h"
#include "postgresql/core/kv_pg_conf_validity.h"

using kv_conf_test::ConfTest;
using kv_conf_test::whole_log;
using kv_conf_test::write_file;

namespace {

// The test writes this path and kProbackup as empty files. The passing cases only need the paths
// to exist, because a missing path fails with "doesn't exist".
std::string const kPgCtl = "/opt/kelvara/bin/pg_ctl";
std::string const kProbackup = "/opt/kelvara/bin/pg_probackup";

}  // namespace

TEST_F(ConfTest, ValidityPerEngine) {
    write_file(kPgCtl, "");
    write_file(kProbackup, "");
    // The link's target is never created, so a link that points at nothing must be reported
    // exactly like a missing path.
    std::filesystem::create_symlink("/opt/kelvara/bin/nowhere", "/opt/kelvara/bin/dangling");

    struct Case {
        std::string name;
        std::string pg_ctl;
        std::string pg_probackup;
        std::string node_type;
        std::string engine;
        bool valid;
        std::vector<std::string> messages;  // in this order, each on its own line
    };
    // These cases set the rules for each engine. With "superb", only pg_ctl is checked and node
    // type "bogus" passes. "postgresql" and "default" also need the node type to be empty or
    // exactly leader, async or sync, checked before pg_ctl. "pg_probackup" skips the node type but
    // checks pg_probackup first and then pg_ctl.
    std::vector<Case> const cases = {
        {"base ok", kPgCtl, "", "bogus", "superb", true, {}},
        {"base no pg_ctl", "", "", "", "superb", false, {"Please define pg_ctl"}},
        {"base missing pg_ctl", "/opt/kelvara/bin/none", "", "", "superb", false,
         {"Wrong value pg_ctl", "/opt/kelvara/bin/none doesn't exist"}},
        {"base dangling link", "/opt/kelvara/bin/dangling", "", "", "superb", false,
         {"Wrong value pg_ctl", "/opt/kelvara/bin/dangling doesn't exist"}},
        {"default ok", kPgCtl, "", "", "postgresql", true, {}},
        {"default leader", kPgCtl, "", "leader", "postgresql", true, {}},
        {"default async", kPgCtl, "", "async", "default", true, {}},
        {"default sync", kPgCtl, "", "sync", "postgresql", true, {}},
        // Checked before pg_ctl, case-sensitive.
        {"default bad node type", "", "", "Leader", "postgresql", false,
         {"Configuration file error: \"patroni_node_type_for_backup\" parameter has incompatible value: Leader. "
          "Acceptable values: leader/async/sync."}},
        {"default no pg_ctl", "", "", "sync", "postgresql", false, {"Please define pg_ctl"}},
        {"probackup ok, node type not checked", kPgCtl, kProbackup, "bogus", "pg_probackup", true, {}},
        {"probackup undefined", kPgCtl, "", "", "pg_probackup", false, {"Please define pg_probackup"}},
        {"probackup missing", kPgCtl, "/opt/kelvara/bin/nope", "", "pg_probackup", false,
         {"Wrong value pg_probackup in the conf file", "/opt/kelvara/bin/nope doesn't exist"}},
        {"probackup then base", "", kProbackup, "", "pg_probackup", false, {"Please define pg_ctl"}},
    };
    // The log is deleted before each case, so log_lines() holds only what this one call wrote.
    // Leftover lines from the previous case would break the count check.
    for (auto const& c : cases) {
        std::filesystem::remove(kv_conf_test::kLog);
        kv_pg_conf conf;
        conf.pg_ctl = c.pg_ctl;
        conf.pg_probackup = c.pg_probackup;
        conf.patroni_node_type_for_backup = c.node_type;
        EXPECT_EQ(kv_postgresql_common::is_pg_conf_valid(conf, c.engine), c.valid) << c.name;

        auto const lines = kv_conf_test::log_lines();
        // ASSERT ends the test at the first count mismatch. Otherwise the loop below would index
        // c.messages past its end whenever more lines were logged than expected.
        ASSERT_EQ(lines.size(), c.messages.size()) << c.name << "\n" << whole_log();
        for (size_t i = 0; i < lines.size(); ++i) {
            auto const& line = lines[i];
            auto const& message = c.messages[i];
            // Only the tail of each line is compared, so whatever the logger writes before the
            // message is ignored. For example, a line ending in "Please define pg_ctl" matches
            // that message whatever comes before it.
            EXPECT_TRUE(line.size() >= message.size() && line.compare(line.size() - message.size(), message.size(), message) == 0)
                << c.name << ": line \"" << line << "\" does not end with \"" << message << "\"";
        }
    }
}
