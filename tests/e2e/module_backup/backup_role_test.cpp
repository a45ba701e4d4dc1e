// Backups through a role without superuser rights, made from the blocks of
// docs/preparing_the_server.md as a user pastes them: the role's SQL, its
// pg_hba.conf line and its module configuration lines.  With every
// documented right the host check, full, archive-WAL and delta backups
// succeed and their chains recover the source (the block for 15 and later
// on 15, the one for 10 to 14 on 14); without one of them the run
// fails with an Error naming what the server refused.  The cases on 15
// share one server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/module_backup/backup_harness.h"
#include "tests/support/documented_settings.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/require_major.h"
#include "tests/support/text_file.h"

namespace {

using kv_test::BackupHarness;
using kv_test::PgCluster;
using kv_test::RunResult;
using ::testing::HasSubstr;
using ::testing::Not;

std::string const kRoleBlock = "backup role block, 15 and later";
std::string const kRoleBlock10To14 = "backup role block, 10 to 14";
std::string const kHbaBlock = "backup role pg_hba line";
std::string const kConfigBlock = "backup role configuration";
std::string const kModule = "/opt/kelvara/modules/kv_module_postgresql";

// The server of every case, made on first use and stopped after the last.
std::unique_ptr<PgCluster> shared_server;

class SharedServer : public ::testing::Environment {
public:
    void TearDown() override { shared_server.reset(); }
};
::testing::Environment* const kSharedServer = ::testing::AddGlobalTestEnvironment(new SharedServer);

PgCluster::Options server_options() {
    PgCluster::Options o;
    // TCP logins need a password, the superuser's included.
    o.password = "superuser-" + std::to_string(std::random_device{}());
    // The backup start waits for a spread checkpoint: keep it short.
    o.settings = {{"checkpoint_timeout", "30s"}, {"checkpoint_completion_target", "0.1"}};
    return o;
}

PgCluster& server() {
    if (!shared_server) {
        shared_server = std::make_unique<PgCluster>(server_options());
        shared_server->run_pgbench_init(1);
    }
    return *shared_server;
}

struct Role {
    std::string name;
    std::string password;
};

// Creates `role` with `sql` (a role block of the documentation with the
// role's name and password in it), puts the documented pg_hba.conf line for
// it first and reloads the server.
void create_role(PgCluster& pg, Role const& role, std::string const& sql) {
    pg.psql(sql);
    std::string const hba_path = pg.data_dir() + "/pg_hba.conf";
    std::string const hba = kv_test::documented_role_text(kHbaBlock, role.name, role.password);
    std::string const rest = kv_test::read_text(hba_path);
    std::ofstream(hba_path, std::ios::trunc) << hba << rest;
    ASSERT_EQ(pg.psql("SELECT count(*) FROM pg_hba_file_rules WHERE error IS NULL AND '" + role.name +
                      "' = ANY(user_name)"),
              "1")
        << hba;
    pg.reload();
    // The role logs in over TCP with its password and no other.
    std::string out;
    int const rc = pg.run_as_owner({pg.options().client_bin_dir + "/psql", "-X", "-h", "127.0.0.1", "-p",
                                    std::to_string(pg.port()), "-U", role.name, "-d", "postgres", "-Atc", "SELECT 1"},
                                   out, {"PGPASSWORD=" + role.password});
    ASSERT_EQ(rc, 0) << out << kv_test::read_text(pg.log_file());
}

Role new_role(std::string const& name) { return {name, "secret-" + std::to_string(std::random_device{}())}; }

// The module configuration lines of the documentation for `role`.
std::string config_for(Role const& role) {
    return kv_test::documented_role_text(kConfigBlock, role.name, role.password);
}

// The documented SQL with the lines containing `left_out` removed; fails
// the test when no line contained it.
std::string role_sql_without(Role const& role, std::string const& left_out) {
    std::istringstream in(kv_test::documented_role_text(kRoleBlock, role.name, role.password));
    std::string sql;
    bool removed = false;
    for (std::string line; std::getline(in, line);) {
        if (line.find(left_out) != std::string::npos)
            removed = true;
        else
            sql += line + "\n";
    }
    EXPECT_TRUE(removed) << "the documented role block has no line with " << left_out;
    return sql;
}

std::string fingerprint(PgCluster const& pg) {
    return BackupHarness::data_fingerprint(pg, pg.socket_dir(), pg.port()) + "\nsums " +
           BackupHarness::balance_sums(pg, pg.socket_dir(), pg.port());
}

void expect_success(RunResult const& r, Role const& role) {
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("Error")));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(role.password)));
}

// Creates the role of the documentation's `block` on `pg` and checks the
// host and backs up through it: a full and an archive-WAL incremental, a
// full and a delta incremental; each chain recovers the source.
void back_up_through_the_documented_role(PgCluster& pg, std::string const& block) {
    Role const role = new_role(kv_test::kDocumentedRole);
    ASSERT_NO_FATAL_FAILURE(create_role(pg, role, kv_test::documented_role_text(block, role.name, role.password)));
    ASSERT_EQ(pg.psql("SELECT rolsuper FROM pg_roles WHERE rolname = '" + role.name + "'"), "f");
    BackupHarness h(pg, config_for(role));

    ASSERT_NO_FATAL_FAILURE(expect_success(kv_test::run_shell(kModule + " -t"), role));

    pg.psql("CHECKPOINT");
    ASSERT_NO_FATAL_FAILURE(expect_success(h.backup({"-1"}, "full"), role));
    pg.psql("UPDATE pgbench_accounts SET abalance = abalance + 7 WHERE aid % 41 = 0");
    ASSERT_NO_FATAL_FAILURE(expect_success(h.backup({"-2", "-s", h.snapshot("full")}, "inc"), role));
    EXPECT_THAT(kv_test::read_text(h.unpack_snapshot("inc") + "/pg_backup_file.backup"),
                HasSubstr("INC MODE: archive_wal\n"));
    EXPECT_EQ(h.recover_and_fingerprint({"full", "inc"}, "full"), fingerprint(pg));

    ASSERT_NO_FATAL_FAILURE(expect_success(h.backup({"-1"}, "full2"), role));
    pg.psql("UPDATE pgbench_accounts SET abalance = abalance - 3 WHERE aid % 37 = 0");
    ASSERT_NO_FATAL_FAILURE(expect_success(
        h.backup({"-2", "-s", h.snapshot("full2"), "-e", "incremental_subtype:delta"}, "delta"), role));
    EXPECT_THAT(kv_test::read_text(h.unpack_snapshot("delta") + "/pg_backup_file.backup"),
                HasSubstr("INC MODE: delta\n"));
    EXPECT_EQ(h.recover_and_fingerprint({"full2", "delta"}, "delta"), fingerprint(pg));
}

TEST(BackupRole, DocumentedRoleChecksTheHostAndItsBackupsRecoverTheSource) {
    back_up_through_the_documented_role(server(), kRoleBlock);
}

// The block for 10 to 14 (pg_start_backup and pg_stop_backup), on 14.
TEST(BackupRole, DocumentedRoleOfTenToFourteenOnFourteen) {
    KV_REQUIRE_MAJOR(14);
    PgCluster::Options o = server_options();
    o.bin_dir = kv_test::pg_server_bin_dir(14);
    PgCluster pg(o);
    pg.run_pgbench_init(1);
    back_up_through_the_documented_role(pg, kRoleBlock10To14);
}

// A role block without one of its grants: the first step that needs it
// fails, and its Error carries the server's refusal, which names what was
// refused; the steps before it succeed.  One test over the table, so that
// the cases share the server under ctest too.
enum class Step { Check, Full, Incremental };

struct MissingRight {
    char const* tag;
    char const* left_out;  // text of the block's line left out
    Step fails;            // the first step that needs the right
    char const* refusal;   // the server's message in its Error
};

std::string const kRefused = "Error: The server refused the module's role a right: ";

std::vector<MissingRight> const kMissingRights = {
    {"read_all_settings", "GRANT pg_read_all_settings", Step::Check,
     "must be superuser or have privileges of pg_read_all_settings"},
    {"backup_start", "pg_backup_start(", Step::Full, "permission denied for function pg_backup_start"},
    {"backup_stop", "pg_backup_stop(", Step::Full, "permission denied for function pg_backup_stop"},
    // A full backup's stop closes its WAL segment itself; an archive-WAL
    // incremental closes the current one with pg_switch_wal.
    {"switch_wal", "pg_switch_wal(", Step::Incremental, "permission denied for function pg_switch_wal"},
};

TEST(BackupRole, WithoutOneOfTheGrantsTheFirstStepNeedingItFailsWithAnErrorNamingTheRefusal) {
    PgCluster& pg = server();
    for (MissingRight const& c : kMissingRights) {
        SCOPED_TRACE(c.tag);
        Role const role = new_role(std::string("kv_without_") + c.tag);
        create_role(pg, role, role_sql_without(role, c.left_out));
        BackupHarness h(pg, config_for(role));
        std::string const full = std::string("full_without_") + c.tag;

        for (Step step : {Step::Check, Step::Full, Step::Incremental}) {
            RunResult const r = step == Step::Check  ? kv_test::run_shell(kModule + " -t")
                                : step == Step::Full ? h.backup({"-1"}, full)
                                                     : h.backup({"-2", "-s", h.snapshot(full)}, full + "_inc");
            EXPECT_THAT(r.out + r.err, Not(HasSubstr(role.password)));
            if (step != c.fails) {
                ASSERT_EQ(r.code, 0) << r.out << r.err;
                continue;
            }
            EXPECT_NE(r.code, 0) << r.out << r.err;
            EXPECT_THAT(r.out + r.err, HasSubstr("Error")) << r.out << r.err;
            EXPECT_THAT(r.out + r.err, HasSubstr(kRefused + c.refusal)) << r.out << r.err;
            break;
        }
    }
}

}  // namespace
