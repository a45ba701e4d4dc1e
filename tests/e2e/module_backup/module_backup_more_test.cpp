// More backups through the installed module and kvfd against real servers:
// a full backup on each supported major (its start and stop statements),
// store_wal off followed by an archive-WAL incremental, an archive-WAL
// incremental with no WAL written since the reference, and a timeline
// change turning an incremental into a full backup.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/module_backup/backup_harness.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/require_major.h"

namespace {

using kv_test::BackupHarness;
using kv_test::PgCluster;
using kv_test::RunResult;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

namespace fs = std::filesystem;

std::string const kFull = "SET BACKUP TYPE TO FULL";
std::string const kKvfd = "/opt/kelvara/bin/kvfd";

std::string without_leading_slash(std::string const& path) { return path.substr(1); }

using kv_test::segments;
using kv_test::wal_in;

// The segment before `name` on its timeline.
std::string previous_segment(std::string const& name) {
    unsigned long long const v =
        std::stoull(name.substr(8, 8), nullptr, 16) * 256 + std::stoull(name.substr(22, 2), nullptr, 16) - 1;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%08llX000000%02llX", v / 256, v % 256);
    return name.substr(0, 8) + buf;
}

// "(file <segment>)" following `key` in a backup label or history text.
std::string file_after(std::string const& text, std::string const& key) {
    auto const at = text.find(key);
    if (at == std::string::npos) return "";
    auto const file = text.find("(file ", at);
    if (file == std::string::npos) return "";
    return text.substr(file + 6, 24);
}

// Names (files only) in a directory, sorted.
std::vector<std::string> files_in(std::string const& dir) {
    std::vector<std::string> names;
    for (auto const& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

std::string fingerprint(PgCluster const& pg) {
    return BackupHarness::data_fingerprint(pg, pg.socket_dir(), pg.port()) + "\nsums " +
           BackupHarness::balance_sums(pg, pg.socket_dir(), pg.port());
}

void expect_success(RunResult const& r) {
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("Error")));
}

PgCluster::Options pg_options() {
    PgCluster::Options o;
    // The backup start waits for a spread checkpoint: keep it short (and a
    // CHECKPOINT before each backup leaves it little to write).
    o.settings = {{"checkpoint_timeout", "30s"}, {"checkpoint_completion_target", "0.1"}};
    return o;
}

// ---- every supported major ---------------------------------------------------

class FullBackupPerMajor : public ::testing::TestWithParam<int> {};

TEST_P(FullBackupPerMajor, StartAndStopStatementsMakeACompleteFullBackup) {
    int const major = GetParam();
    KV_REQUIRE_MAJOR(major);
    PgCluster::Options options = pg_options();
    options.bin_dir = kv_test::pg_server_bin_dir(major);
    PgCluster pg(options);
    pg.run_pgbench_init(1);
    BackupHarness h(pg);
    std::string const work = h.work();
    std::string const name = "full" + std::to_string(major);

    pg.psql("CHECKPOINT");
    RunResult const f = h.backup({"-1"}, name);
    expect_success(f);
    EXPECT_THAT(f.plain, Not(Contains(kFull)));
    int const num = std::stoi(pg.psql("SHOW server_version_num"));
    EXPECT_EQ(f.setting("pg_version"), std::to_string(major) + "." + std::to_string(num % 10000));
    EXPECT_EQ(f.setting("data_directory"), pg.data_dir());

    // The snapshot: backup label and tablespace map from the stop statement.
    std::string const unpacked = work + "/unpacked";
    fs::create_directories(unpacked);
    RunResult const untar =
        kv_test::run_shell("tar xzf " + kv_test::sh(work + "/" + name + ".snap") + " -C " + kv_test::sh(unpacked));
    ASSERT_EQ(untar.code, 0) << untar.err;
    std::string const label = kv_test::read_text(unpacked + "/backup_label");
    EXPECT_THAT(label, HasSubstr("LABEL: " + name + "\n"));
    EXPECT_THAT(label, HasSubstr("BACKUP METHOD: streamed\n"));
    EXPECT_TRUE(fs::exists(unpacked + "/tablespace_map"));
    std::string const history = kv_test::read_text(unpacked + "/pg_backup_file.backup");
    EXPECT_THAT(history, HasSubstr("INC MODE: full\nENGINE TYPE: postgresql\n"));

    // The archive: the data directory and the WAL from start to stop.
    std::string const start = f.setting("start_wal_location");
    std::string const stop = f.setting("stop_wal_location");
    ASSERT_EQ(start.size(), 24u) << f.out;
    ASSERT_EQ(stop.size(), 24u) << f.out;
    EXPECT_EQ(file_after(label, "START WAL LOCATION:"), start);
    EXPECT_EQ(file_after(history, "STOP WAL LOCATION:"), stop);
    RunResult const listing = kv_test::run_shell(kKvfd + " -l " + kv_test::sh(work + "/" + name + ".kvfd") + " -v 0");
    ASSERT_EQ(listing.code, 0) << listing.err;
    std::vector<std::string> names;
    for (std::string const& line : listing.plain) names.push_back(line);
    std::sort(names.begin(), names.end());
    std::string const data = without_leading_slash(pg.data_dir());
    for (char const* present : {"/global/pg_control", "/PG_VERSION", "/base", "/pg_wal"})
        EXPECT_THAT(names, Contains(data + present));
    EXPECT_EQ(wal_in(names, pg.archive_dir()), segments(start, stop));
    // The server holds no backup any more: a second one starts at once.
    pg.psql("CHECKPOINT");
    expect_success(h.backup({"-1"}, "again"));
    // The archives recover a server of the same major.
    pg.psql("UPDATE pgbench_accounts SET abalance = abalance + 5 WHERE aid % 41 = 0");
    expect_success(h.backup({"-1"}, "last"));
    EXPECT_EQ(h.recover_and_fingerprint({"last"}, "last"), fingerprint(pg));
}

INSTANTIATE_TEST_SUITE_P(Majors, FullBackupPerMajor, ::testing::Values(10, 11, 12, 13, 14, 16),
                         [](auto const& info) { return "PG" + std::to_string(info.param); });

// ---- the checkpoint of the backup start ---------------------------------------

// The backup start says which checkpoint the server makes first; with
// fast_checkpoint:true the server's own log shows an immediate one.
TEST(ModuleBackupMore, BackupStartNamesItsCheckpointAndFastCheckpointIsImmediate) {
    PgCluster::Options options = pg_options();
    options.settings.push_back({"log_checkpoints", "on"});
    PgCluster pg(options);
    BackupHarness h(pg);

    RunResult const spread = h.backup({"-1"}, "spread");
    expect_success(spread);
    EXPECT_THAT(spread.out, HasSubstr("Info: Starting the backup on the server: it first waits for a spread "
                                      "checkpoint (checkpoint_completion_target 0.1 of checkpoint_timeout 30s), "
                                      "which can take minutes; module parameter fast_checkpoint:true makes it "
                                      "immediate\n"));
    EXPECT_THAT(kv_test::read_text(pg.log_file()), Not(HasSubstr("checkpoint starting: immediate force wait")));

    RunResult const fast = h.backup({"-1", "-e", "fast_checkpoint:true"}, "fast");
    expect_success(fast);
    EXPECT_THAT(fast.out, HasSubstr("Info: Starting the backup on the server with an immediate checkpoint "
                                    "(fast_checkpoint:true)\n"));
    EXPECT_THAT(kv_test::read_text(pg.log_file()), HasSubstr("checkpoint starting: immediate force wait"));
}

// ---- store_wal off -----------------------------------------------------------

// Without store_wal the full backup carries no WAL and leaves it in the
// archive directory; its history names the segment before its start as its
// stop, so the next archive-WAL incremental carries the full's WAL too and
// the two recover the source.
TEST(ModuleBackupMore, StoreWalOffFullThenArchiveWalCarriesTheFullsWal) {
    PgCluster pg(pg_options());
    pg.run_pgbench_init(1);
    BackupHarness h(pg, "store_wal no\n");

    pg.psql("CHECKPOINT");
    RunResult const f = h.backup({"-1"}, "full");
    expect_success(f);
    std::string const label = kv_test::read_text(h.unpack_snapshot("full") + "/backup_label");
    std::string const real_start = file_after(label, "START WAL LOCATION:");
    ASSERT_EQ(real_start.size(), 24u) << label;
    std::string const before_start = previous_segment(real_start);
    ASSERT_FALSE(before_start.empty());
    EXPECT_EQ(f.setting("start_wal_location"), before_start);
    EXPECT_EQ(f.setting("stop_wal_location"), before_start);
    std::string const history = kv_test::read_text(h.unpack_snapshot("full") + "/pg_backup_file.backup");
    EXPECT_EQ(file_after(history, "STOP WAL LOCATION:"), before_start);
    EXPECT_THAT(history, HasSubstr("INC MODE: full\n"));
    // No WAL in the archive, none removed from the archive directory.
    EXPECT_THAT(wal_in(h.list_archive("full"), pg.archive_dir()), IsEmpty());
    EXPECT_TRUE(fs::exists(pg.archive_dir() + "/" + real_start));

    pg.psql("UPDATE pgbench_accounts SET abalance = abalance + 11 WHERE aid % 53 = 0");
    RunResult const inc = h.backup({"-2", "-s", h.snapshot("full")}, "inc");
    expect_success(inc);
    EXPECT_THAT(inc.plain, Not(Contains(kFull)));
    EXPECT_EQ(inc.setting("start_wal_location"), before_start);
    std::string const inc_stop = inc.setting("stop_wal_location");
    ASSERT_EQ(inc_stop.size(), 24u) << inc.out;
    EXPECT_EQ(wal_in(h.list_archive("inc"), pg.archive_dir()), segments(real_start, inc_stop));
    EXPECT_THAT(kv_test::read_text(h.unpack_snapshot("inc") + "/pg_backup_file.backup"),
                HasSubstr("INC MODE: archive_wal\n"));
    // The incremental removed what it stored.
    EXPECT_FALSE(fs::exists(pg.archive_dir() + "/" + real_start));

    EXPECT_EQ(h.recover_and_fingerprint({"full", "inc"}, "full"), fingerprint(pg));
}

// store_wal off is refused with the delta subtype, before anything starts.
TEST(ModuleBackupMore, StoreWalOffIsRefusedWithDelta) {
    PgCluster pg(pg_options());
    BackupHarness h(pg, "store_wal no\n");
    RunResult const r = h.backup({"-1", "-e", "incremental_subtype:delta"}, "refused");
    EXPECT_NE(r.code, 0) << r.out << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr("Disabled store_wal could be only used with archive_wal"));
    EXPECT_FALSE(fs::exists(h.snapshot("refused")));
    EXPECT_THAT(r.plain_starting("MODULE SETTING:start_wal_location"), IsEmpty());
}

// ---- no WAL activity since the reference ----------------------------------------

// The server's WAL insert position.
std::string insert_lsn(PgCluster const& pg) { return pg.psql("SELECT pg_current_wal_insert_lsn()"); }

// An archive-WAL incremental right after a backup: no new segment.  With an
// empty archive directory it succeeds and stores nothing; a file left in the
// archive directory makes it fail.  The background writer may log a WAL
// record at any moment, which would make the WAL move on: a run during which
// the insert position moved does not test this case and is repeated.
TEST(ModuleBackupMore, ArchiveWalWithoutNewWal) {
    PgCluster pg(pg_options());
    pg.run_pgbench_init(1);
    BackupHarness h(pg);
    pg.psql("CHECKPOINT");
    RunResult const f = h.backup({"-1"}, "full");
    expect_success(f);

    // Nothing of the full's WAL is left in the archive directory, only what
    // the server archived after the stop segment (the stop's backup history
    // file is older than the stop segment's end and removed with it).
    std::string reference = "full";
    bool tested_empty = false;
    for (int attempt = 0; attempt < 5 && !tested_empty; ++attempt) {
        // Make a reference whose stop is the last switched segment.
        if (attempt > 0) {
            pg.psql("CHECKPOINT");
            reference = "ref" + std::to_string(attempt);
            expect_success(h.backup({"-2", "-s", h.snapshot("full")}, reference));
        }
        std::vector<std::string> leftovers = files_in(pg.archive_dir());
        std::string const lsn = insert_lsn(pg);
        std::string const name = "quiet" + std::to_string(attempt);
        RunResult const r = h.backup({"-2", "-s", h.snapshot(reference)}, name);
        if (insert_lsn(pg) != lsn) continue;  // the WAL moved on meanwhile
        ASSERT_THAT(leftovers, IsEmpty()) << "archive directory after " << reference;
        expect_success(r);
        EXPECT_THAT(r.plain, Not(Contains(kFull)));
        std::string const ref_stop =
            file_after(kv_test::read_text(h.unpack_snapshot(reference) + "/pg_backup_file.backup"), "STOP WAL LOCATION:");
        EXPECT_EQ(r.setting("start_wal_location"), ref_stop);
        EXPECT_EQ(r.setting("stop_wal_location"), ref_stop);
        EXPECT_THAT(wal_in(h.list_archive(name), pg.archive_dir()), IsEmpty());
        EXPECT_THAT(kv_test::read_text(h.unpack_snapshot(name) + "/pg_backup_file.backup"),
                    HasSubstr("INC MODE: archive_wal\n"));
        tested_empty = true;
    }
    ASSERT_TRUE(tested_empty) << "the WAL moved on during every attempt";

    bool tested_leftover = false;
    for (int attempt = 0; attempt < 5 && !tested_leftover; ++attempt) {
        pg.psql("CHECKPOINT");
        std::string const ref = "lref" + std::to_string(attempt);
        expect_success(h.backup({"-2", "-s", h.snapshot("full")}, ref));
        kv_test::write_text(pg.archive_dir() + "/000000010000000000000001.partial", "left over");
        std::string const lsn = insert_lsn(pg);
        std::string const name = "left" + std::to_string(attempt);
        RunResult const r = h.backup({"-2", "-s", h.snapshot(ref)}, name);
        fs::remove(pg.archive_dir() + "/000000010000000000000001.partial");
        if (insert_lsn(pg) != lsn) continue;
        EXPECT_NE(r.code, 0) << r.out << r.err;
        EXPECT_THAT(r.out + r.err, HasSubstr("archive directory is not empty"));
        EXPECT_FALSE(fs::exists(h.snapshot(name)));
        tested_leftover = true;
    }
    ASSERT_TRUE(tested_leftover) << "the WAL moved on during every attempt";
}

// ---- timeline change -----------------------------------------------------------

// A full backup of the primary, then its standby is promoted (new
// timeline): an incremental of the promoted server against the full taken
// on the old timeline becomes a full backup, which recovers the server.
TEST(ModuleBackupMore, TimelineChangeFallsBackToFull) {
    PgCluster pg(pg_options());
    pg.run_pgbench_init(1);
    {
        BackupHarness h(pg);
        pg.psql("CHECKPOINT");
        expect_success(h.backup({"-1"}, "old"));
        std::string const history = kv_test::read_text(h.unpack_snapshot("old") + "/pg_backup_file.backup");
        ASSERT_THAT(file_after(history, "STOP WAL LOCATION:"), StartsWith("00000001"));
    }
    std::unique_ptr<PgCluster> standby = pg.make_standby();
    std::string out;
    ASSERT_EQ(standby->run_as_owner({standby->options().bin_dir + "/pg_ctl", "promote", "-w", "-D",
                                     standby->data_dir()},
                                    out),
              0)
        << out;
    ASSERT_EQ(standby->psql("SELECT pg_is_in_recovery()"), "f");
    standby->psql("UPDATE pgbench_accounts SET abalance = abalance + 9 WHERE aid % 31 = 0");

    {
        BackupHarness hs(*standby);
        // The reference snapshot of the primary's full backup.
        ASSERT_TRUE(fs::exists(hs.snapshot("old")));
        standby->psql("CHECKPOINT");
        RunResult const r = hs.backup({"-2", "-s", hs.snapshot("old")}, "new");
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_THAT(r.plain, Contains(kFull));
        EXPECT_THAT(r.setting("stop_wal_location"), StartsWith("00000002"));
        std::string const history = kv_test::read_text(hs.unpack_snapshot("new") + "/pg_backup_file.backup");
        EXPECT_THAT(history, HasSubstr("INC MODE: full\n"));
        std::vector<std::string> const names = hs.list_archive("new");
        EXPECT_THAT(names, Contains(without_leading_slash(standby->data_dir()) + "/global/pg_control"));
        EXPECT_EQ(wal_in(names, standby->archive_dir()),
                  segments(r.setting("start_wal_location"), r.setting("stop_wal_location")));
        EXPECT_EQ(hs.recover_and_fingerprint({"new"}, "new"), fingerprint(*standby));
    }
    standby.reset();
}

}  // namespace
