// Point-in-time restores through the installed module onto a real
// PostgreSQL 15: one chain (a full backup and two delta backups, rows
// committed between them, a DROP TABLE between the two deltas) is restored
// again and again to points before and after the drop, reached by time,
// restore point, LSN, xid and "immediate"; points between the two deltas
// are reached from the first delta plus the second one's WAL (wal_only).
// Targets the chain cannot reach, and values that do not parse, are refused
// with the live server untouched.  One case on PostgreSQL 11 (recovery.conf).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/module_backup/backup_harness.h"
#include "tests/e2e/module_restore/restored_server.h"
#include "tests/support/pg_cluster.h"

namespace {

using kv_test::Backup;
using kv_test::Module;
using kv_test::PgCluster;
using kv_test::restore_step;
using kv_test::RunResult;
using kv_test::take_backup;
using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

PgCluster::Options pg_options(int major) {
    PgCluster::Options o;
    if (major != 15) o.bin_dir = kv_test::pg_server_bin_dir(major);
    o.settings = {{"checkpoint_timeout", "30s"}, {"checkpoint_completion_target", "0.1"}, {"TimeZone", "UTC"},
                  {"log_timezone", "UTC"}};
    return o;
}

// One restore run of a chain: which backup, and the extra parameters.
struct Step {
    Backup const* backup;
    std::string extra;
};

// Restores the steps in order (the last one with last:true, deploying);
// returns the last run, or the first that failed.
RunResult restore(Module const& h, std::vector<Step> const& steps) {
    fs::remove_all(kv_test::kRestoreWork);
    RunResult r;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        r = restore_step(h, *steps[i].backup, steps.front().backup->name, i + 1 == steps.size(), true,
                         steps[i].extra);
        if (r.code != 0) return r;
    }
    return r;
}

std::string postmaster_pid(PgCluster const& pg) {
    std::string const text = kv_test::read_text(pg.data_dir() + "/postmaster.pid");
    return text.substr(0, text.find('\n'));
}

// The chain and the points noted while it was made.
struct Chain {
    std::unique_ptr<PgCluster> pg;
    std::unique_ptr<Module> h;
    Backup full, delta1, delta2;
    std::string before_full;   // a time before the full backup started
    std::string before_drop;   // a time after batch 3 committed, before the DROP
    std::string lsn_batch3;    // the insert position right after batch 3
    std::string xid_batch3;    // the transaction of batch 3
};

class PointInTime : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        c_ = new Chain;
        c_->pg = std::make_unique<PgCluster>(pg_options(15));
        PgCluster& pg = *c_->pg;
        c_->h = std::make_unique<Module>(pg);
        pg.psql("CREATE TABLE pitr (id int, batch int)");
        pg.psql("INSERT INTO pitr SELECT g, 1 FROM generate_series(1, 100) g");
        c_->before_full = pg.psql("SELECT clock_timestamp()");
        c_->full = take_backup(pg, *c_->h, "full", {"-1"});
        pg.psql("INSERT INTO pitr SELECT g, 2 FROM generate_series(101, 200) g");
        c_->delta1 = take_backup(pg, *c_->h, "delta1",
                                 {"-2", "-s", c_->h->snapshot("full"), "-e", "incremental_subtype:delta"});
        // The server records a backup's stop time in whole seconds; the
        // points below lie at least a second after the delta's stop.
        pg.psql("SELECT pg_sleep(1.1)");
        c_->xid_batch3 = pg.psql("WITH batch AS (INSERT INTO pitr SELECT g, 3 FROM generate_series(201, 300) g "
                                 "RETURNING 1) SELECT txid_current() FROM (SELECT count(*) FROM batch) b");
        c_->lsn_batch3 = pg.psql("SELECT pg_current_wal_insert_lsn()");
        pg.psql("SELECT pg_create_restore_point('before_drop')");
        c_->before_drop = pg.psql("SELECT clock_timestamp()");
        pg.psql("SELECT pg_sleep(0.05)");
        pg.psql("DROP TABLE pitr");
        pg.psql("CREATE TABLE later AS SELECT 1 AS x");
        pg.psql("SELECT pg_create_restore_point('after_drop')");
        pg.psql("CREATE TABLE latest AS SELECT 1 AS x");
        c_->delta2 = take_backup(pg, *c_->h, "delta2",
                                 {"-2", "-s", c_->h->snapshot("delta1"), "-e", "incremental_subtype:delta"});
    }
    static void TearDownTestSuite() {
        { kv_test::StartedByModule stop{*c_->pg}; }
        delete c_;
        c_ = nullptr;
    }
    void SetUp() override { ASSERT_FALSE(c_->full.result.out.empty() || c_->delta2.result.code != 0); }

    // The chain up to the first delta, then the second delta's WAL with the
    // target.
    RunResult restore_between_deltas(std::string const& target) {
        return restore(*c_->h, {{&c_->full, ""}, {&c_->delta1, ""}, {&c_->delta2, "wal_only:true," + target}});
    }
    std::string rows() { return c_->pg->psql("SELECT count(*) || ':' || max(batch) FROM pitr"); }
    std::string has_table(std::string const& name) {
        return c_->pg->psql("SELECT count(*) FROM pg_class WHERE relname = '" + name + "'");
    }

    // The cases, run in this order on the one chain.
    void UnreachableOrUnreadableTargetsAreRefusedWithTheServerUntouched();
    void TimeJustBeforeTheDropBringsTheTableBack();
    void ALaterPointAfterAnEarlierRestoreWasPromoted();
    void RestorePointLsnAndXid();
    void ImmediateStopsAtTheEndOfTheLastBackup();
    void PauseLeavesTheServerInRecoveryAtTheTarget();

    static Chain* c_;
};

Chain* PointInTime::c_ = nullptr;

// Refusals come first, while the source server still runs: nothing may be
// stopped, moved or removed.
void PointInTime::UnreachableOrUnreadableTargetsAreRefusedWithTheServerUntouched() {
    PgCluster& pg = *c_->pg;
    pg.psql("CREATE TABLE untouched AS SELECT 42 AS x");
    std::string const pid = postmaster_pid(pg);
    struct Case {
        std::vector<Step> steps;
        char const* error;
    };
    std::vector<Case> const cases = {
        {{{&c_->full, "recovery_target_time:" + c_->before_full}}, "earlier than the end of the restored backup"},
        {{{&c_->full, ""}, {&c_->delta1, ""}, {&c_->delta2, "recovery_target_lsn:FF/0"}},
         "later than the WAL the restored archives carry"},
        {{{&c_->full, "recovery_target_lsn:12345"}}, "X/Y"},
        {{{&c_->full, "recovery_target_name:x'y"}}, "restore point name"},
        {{{&c_->full, "recovery_target_time:2026-13-01 00:00:00+00"}}, "time zone"},
        {{{&c_->full, "recovery_target:immediate,recovery_target_xid:5"}}, "two recovery targets"},
        {{{&c_->full, "recovery_target:immediate,recovery_target_action:restart"}}, "promote, pause or shutdown"},
    };
    for (Case const& c : cases) {
        RunResult const r = restore(*c_->h, c.steps);
        EXPECT_EQ(r.code, 7) << r.out << r.err;
        EXPECT_THAT(r.out + r.err, HasSubstr(c.error));
        EXPECT_THAT(r.out + r.err, Not(HasSubstr("Shutdown required")));
        EXPECT_EQ(postmaster_pid(pg), pid);
        EXPECT_EQ(pg.psql("SELECT x FROM untouched"), "42");
    }
    RunResult const refused = restore(*c_->h, {{&c_->full, "recovery_target_lsn:FF/0"}});
    EXPECT_THAT(refused.out + refused.err, HasSubstr("the earliest reachable point is LSN "));
}

void PointInTime::TimeJustBeforeTheDropBringsTheTableBack() {
    RunResult const r = restore_between_deltas("recovery_target_time:" + c_->before_drop);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(rows(), "300:3");
    EXPECT_EQ(has_table("later"), "0");
    EXPECT_THAT(r.out, HasSubstr("Recovery stopped at the recovery target: LSN "));
    // The server was promoted and takes writes; the target no longer stands
    // in its settings.
    c_->pg->psql("INSERT INTO pitr VALUES (0, 0)");
    EXPECT_THAT(kv_test::read_text(c_->pg->data_dir() + "/postgresql.auto.conf"),
                Not(HasSubstr("\nrecovery_target_time")));
}

// After the promotion above the archive's newest timeline branched before
// the point now asked for; the backup's own timeline is followed.
void PointInTime::ALaterPointAfterAnEarlierRestoreWasPromoted() {
    RunResult const r = restore_between_deltas("recovery_target_name:after_drop");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(has_table("pitr"), "0");
    EXPECT_EQ(has_table("later"), "1");
    EXPECT_EQ(has_table("latest"), "0");
}

void PointInTime::RestorePointLsnAndXid() {
    struct Case {
        std::string target;
        std::string rows;
    };
    for (Case const& c : std::vector<Case>{{"recovery_target_name:before_drop", "300:3"},
                                           {"recovery_target_lsn:" + c_->lsn_batch3, "300:3"},
                                           {"recovery_target_xid:" + c_->xid_batch3, "300:3"},
                                           {"recovery_target_xid:" + c_->xid_batch3 +
                                                ",recovery_target_inclusive:false",
                                            "200:2"}}) {
        RunResult const r = restore_between_deltas(c.target);
        ASSERT_EQ(r.code, 0) << c.target << "\n" << r.out << r.err;
        EXPECT_EQ(rows(), c.rows) << c.target;
    }
}

void PointInTime::ImmediateStopsAtTheEndOfTheLastBackup() {
    RunResult const r = restore(*c_->h, {{&c_->full, ""}, {&c_->delta1, "recovery_target:immediate"}});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(rows(), "200:2");
}

void PointInTime::PauseLeavesTheServerInRecoveryAtTheTarget() {
    RunResult const r =
        restore_between_deltas("recovery_target_name:before_drop,recovery_target_action:pause");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(c_->pg->psql("SELECT pg_is_in_recovery()"), "t");
    EXPECT_EQ(rows(), "300:3");
}

// Every case restores the same chain; ctest runs each test in a process of
// its own, so they share the server and the chain as one test.
TEST_F(PointInTime, OneChainRestoredToEveryKindOfTarget) {
    {
        SCOPED_TRACE("UnreachableOrUnreadableTargetsAreRefusedWithTheServerUntouched");
        UnreachableOrUnreadableTargetsAreRefusedWithTheServerUntouched();
    }
    {
        SCOPED_TRACE("TimeJustBeforeTheDropBringsTheTableBack");
        TimeJustBeforeTheDropBringsTheTableBack();
    }
    {
        SCOPED_TRACE("ALaterPointAfterAnEarlierRestoreWasPromoted");
        ALaterPointAfterAnEarlierRestoreWasPromoted();
    }
    {
        SCOPED_TRACE("RestorePointLsnAndXid");
        RestorePointLsnAndXid();
    }
    {
        SCOPED_TRACE("ImmediateStopsAtTheEndOfTheLastBackup");
        ImmediateStopsAtTheEndOfTheLastBackup();
    }
    {
        SCOPED_TRACE("PauseLeavesTheServerInRecoveryAtTheTarget");
        PauseLeavesTheServerInRecoveryAtTheTarget();
    }
}

// PostgreSQL 11 reads its recovery target from recovery.conf.
TEST(PointInTimeOn11, TargetWrittenIntoRecoveryConf) {
    if (!kv_test::has_pg_server_programs(kv_test::pg_server_bin_dir(11))) {
        char const* allow = std::getenv("KV_ALLOW_MISSING_PG_MAJORS");
        if (allow != nullptr && std::string(allow) == "1") GTEST_SKIP() << "no PostgreSQL 11";
        FAIL() << "PostgreSQL 11: no server programs (run scripts/install-pg-majors.sh)";
    }
    PgCluster pg(pg_options(11));
    Module h(pg);
    pg.psql("CREATE TABLE pitr AS SELECT generate_series(1, 10) AS id");
    Backup const full = take_backup(pg, h, "full", {"-1"});
    pg.psql("INSERT INTO pitr SELECT generate_series(11, 20)");
    pg.psql("SELECT pg_create_restore_point('before_drop')");
    pg.psql("DROP TABLE pitr");
    Backup const inc = take_backup(pg, h, "inc", {"-2", "-s", h.snapshot("full")});
    ASSERT_FALSE(HasFailure());

    RunResult const r = restore(h, {{&full, ""}, {&inc, "recovery_target_name:before_drop"}});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    kv_test::StartedByModule started{pg};
    EXPECT_EQ(pg.psql("SELECT count(*) FROM pitr"), "20");
    EXPECT_THAT(kv_test::read_text(pg.data_dir() + "/recovery.done"),
                HasSubstr("recovery_target_name = 'before_drop'\nrecovery_target_action = 'promote'\n"));
}

}  // namespace
