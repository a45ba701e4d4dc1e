// Which backups a point-in-time restore through the runner picks, on a
// catalog of two chains with known ends.
#include "target_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace kv_task_runner;
using ::testing::HasSubstr;

namespace {

// Builds a record with only id, type and parent set. An empty parent marks the root of a chain,
// where the parent walk in chain_up_to stops.
BackupRecord record(std::string const& id, std::string const& type, std::string const& parent) {
    BackupRecord r;
    r.id = id;
    r.type = type;
    r.parent = parent;
    return r;
}

// Chain A: full a1 (ends 0/1000000, 10:00), a2 (0/2000000, 11:00), a3 (0/3000000, 12:00);
// chain B: full b1 (0/5000000, 14:00), b2 (0/6000000, 15:00).
struct Catalog {
    // Chain A comes before chain B. Each incremental names the backup just before it in its own
    // chain as its parent.
    std::vector<BackupRecord> backups = {record("a1", "full", ""), record("a2", "incremental", "a1"),
                                         record("a3", "incremental", "a2"), record("b1", "full", ""),
                                         record("b2", "incremental", "b1")};
    // Maps each id to a pair. The first number is shifted left 24 bits to give the end LSN, and
    // the second is the end hour in UTC. For a2, 2 << 24 is 0x2000000, which matches the text
    // "0/2000000". The two forms agree only while the first number is one hex digit, as it is for
    // every entry here.
    std::map<std::string, std::pair<int, int>> ends = {
        {"a1", {1, 10}}, {"a2", {2, 11}}, {"a3", {3, 12}}, {"b1", {5, 14}}, {"b2", {6, 15}}};

    // Hands the catalog to plan_target_restore with two callbacks: one gives a backup's end, the
    // other gives the chain that leads to an id. An empty backup_id is passed on unchanged.
    std::vector<PlannedRun> plan(TargetRequest const& t, std::string const& backup_id = "") const {
        auto end_of = [this](BackupRecord const& r) {
            BackupEnd e;
            e.lsn = static_cast<std::uint64_t>(ends.at(r.id).first) << 24;
            e.stop_lsn = "0/" + std::to_string(ends.at(r.id).first) + "000000";
            e.time_micros = (1765584000ll + ends.at(r.id).second * 3600ll) * 1000000;  // 2025-12-13 hh:00 UTC
            e.time = r.id;
            return e;
        };
        // Follows parent links upward from id and inserts each record at the front. For "a3" it
        // visits a3, then a2, then a1, and returns a1 a2 a3, full backup first.
        auto chain_up_to = [this](std::string const& id) {
            std::vector<BackupRecord> chain;
            for (std::string at = id; !at.empty();) {
                for (BackupRecord const& r : backups)
                    if (r.id == at) {
                        chain.insert(chain.begin(), r);
                        at = r.parent;
                        break;
                    }
            }
            return chain;
        };
        return plan_target_restore(backups, t, backup_id, end_of, chain_up_to);
    }
};

// Joins the run ids with single spaces and tags a run that replays only that backup's WAL with
// "(wal)". An empty plan gives an empty string.
std::string describe(std::vector<PlannedRun> const& runs) {
    std::string text;
    for (PlannedRun const& r : runs) text += (text.empty() ? "" : " ") + r.backup.id + (r.wal_only ? "(wal)" : "");
    return text;
}

TEST(TargetPlan, PicksTheBackupsUpToTheTargetAndTheNextOnesWal) {
    Catalog const c;
    struct Case {
        TargetRequest target;
        std::string runs;
    };
    // For 0/2800000, the target lies past a2's end (0/2000000) and before a3's (0/3000000). So a1
    // and a2 are restored and only a3's WAL is replayed. A target exactly at a2's end needs no WAL
    // run. A time of 13:30+02 is 11:30 UTC, which also falls between a2 (11:00) and a3 (12:00).
    for (Case const& k : std::vector<Case>{
             {{"lsn", "0/2800000", "", false}, "a1 a2 a3(wal)"},
             {{"lsn", "0/2000000", "", false}, "a1 a2"},
             {{"lsn", "0/5800000", "", false}, "b1 b2(wal)"},
             {{"time", "2025-12-13 10:30:00+00", "", false}, "a1 a2(wal)"},
             {{"time", "2025-12-13 13:30:00+02", "", false}, "a1 a2 a3(wal)"},
             {{"name", "before_drop", "", false}, "b1 b2(wal)"},
             {{"xid", "741", "", false}, "a1 a2(wal) a3(wal)"},
             {{"immediate", "", "", false}, "b1 b2"},
         }) {
        // Only the xid case names a backup. With a3 named, the expected plan replays the WAL of a2
        // and a3 after a1.
        std::string const backup_id = k.target.kind == "xid" ? "a3" : "";
        EXPECT_EQ(describe(c.plan(k.target, backup_id)), k.runs) << k.target.kind << " " << k.target.value;
    }
}

TEST(TargetPlan, RefusesWhatNoBackupReaches) {
    Catalog const c;
    struct Case {
        TargetRequest target;
        char const* reason;
    };
    // 0/800000 lies below a1's end, 0/4000000 falls between a3 (0/3000000) and b1 (0/5000000), and
    // 0/7000000 lies past b2, the last backup. "tomorrow" carries no zone, and "restart" is not an
    // accepted action.
    for (Case const& k : std::vector<Case>{
             {{"lsn", "0/800000", "", false}, "before the end of the first full backup a1"},
             {{"lsn", "0/4000000", "", false}, "after the end of backup a3"},  // between the chains
             {{"lsn", "0/7000000", "", false}, "it is the last backup"},
             {{"time", "2025-12-13 16:00:00Z", "", false}, "after the end of backup b2"},
             {{"time", "tomorrow", "", false}, "time zone"},
             {{"lsn", "0/1000000", "restart", false}, "promote, pause or shutdown"},
         }) {
        // A plan that returns normally fails the case. An exception of another type escapes the
        // loop and fails the test.
        try {
            c.plan(k.target);
            ADD_FAILURE() << k.target.kind << " " << k.target.value << " was not refused";
        } catch (TargetRefused const& e) {
            EXPECT_THAT(e.what(), HasSubstr(k.reason));
        }
    }
}

TEST(TargetPlan, ModuleParametersOfTheTarget) {
    // Entries come out as comma-separated key:value pairs. A fourth field of true yields
    // recovery_target_inclusive:false.
    EXPECT_EQ(target_module_params({"time", "2025-12-13 10:30:00+00", "pause", true}),
              "recovery_target_action:pause,recovery_target_inclusive:false,"
              "recovery_target_time:2025-12-13 10:30:00+00");
    // With an empty action and a false fourth field, only the target entry is written.
    EXPECT_EQ(target_module_params({"immediate", "", "", false}), "recovery_target:immediate");
}

}  // namespace
