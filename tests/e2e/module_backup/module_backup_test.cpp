// Backups through the installed module and kvfd against a real PostgreSQL
// 15 server: chains restored with kvfd and recovered on a server of their
// own must hold the source's data; fallbacks to a full backup with their
// real causes; server mode; a failing archiver.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iostream>
#include <thread>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/module_backup/backup_harness.h"
#include "tests/support/pg_cluster.h"

namespace {

using kv_test::BackupHarness;
using kv_test::PgCluster;
using kv_test::RunResult;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace fs = std::filesystem;

std::string const kFull = "SET BACKUP TYPE TO FULL";

std::string without_leading_slash(std::string const& path) { return path.substr(1); }

using kv_test::segments;
using kv_test::wal_in;

std::string history_of(BackupHarness const& h, std::string const& name) {
    return kv_test::read_text(h.unpack_snapshot(name) + "/pg_backup_file.backup");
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
    // The backup start waits for a spread checkpoint: keep it short.  WAL
    // volume never forces checkpoints (the default max_wal_size): one that
    // recycles a just-archived segment also removes its archive_status
    // .done file, which the module waits for.
    o.settings = {{"checkpoint_timeout", "30s"}, {"checkpoint_completion_target", "0.1"}};
    return o;
}

// A full backup while pgbench writes, followed by two archive-WAL
// incrementals; the archive name carries a quote.
TEST(ModuleBackup, FullUnderLoadThenArchiveWalChainRecoversTheSource) {
    PgCluster pg(pg_options());
    pg.run_pgbench_init(2);
    BackupHarness h(pg);
    std::string const full = "full'1";

    RunResult f;
    {
        kv_test::PgbenchLoad load(pg);
        f = h.backup({"-1"}, full);
    }
    expect_success(f);
    // What the client daemon reads, in order.
    std::vector<std::string> tags;
    for (std::string const& line : f.plain) {
        std::string const tag = line.substr(0, line.find(':') + 1);
        if (tags.empty() || tags.back() != tag) tags.push_back(tag);
    }
    ASSERT_FALSE(tags.empty());
    EXPECT_EQ(tags.front(), "MODULE PID:");
    EXPECT_THAT(tags, Contains("KVFD PID:"));
    EXPECT_THAT(tags, Contains("Packed:"));
    std::vector<std::string> settings;
    for (std::string const& line : f.plain_starting("MODULE SETTING:"))
        settings.push_back(line.substr(15, line.find(':', 15) - 15));
    EXPECT_THAT(settings,
                ElementsAre("start_wal_location", "stop_wal_location", "config_file", "data_directory", "pg_version"));
    EXPECT_EQ(f.setting("data_directory"), pg.data_dir());
    EXPECT_EQ(f.setting("pg_version").substr(0, 3), "15.");
    EXPECT_THAT(f.plain, Contains("MAIN ARCHIVE FILENAME:" + h.archive(full)));
    EXPECT_THAT(f.plain, Contains("MAIN SNAPSHOT FILENAME:" + h.snapshot(full)));
    EXPECT_THAT(f.plain, Not(Contains(kFull)));
    // The work directory keeps the result files and nothing else.
    std::set<std::string> left;
    for (auto const& e : fs::directory_iterator(h.work())) left.insert(e.path().filename().string());
    EXPECT_THAT(left, ::testing::UnorderedElementsAre(full + ".kvfd", full + ".snap"));

    // The archive: the data directory without the excluded entries, an
    // empty pg_wal, and the WAL from start to stop.
    std::vector<std::string> const names = h.list_archive(full);
    std::string const data = without_leading_slash(pg.data_dir());
    for (char const* present : {"/global/pg_control", "/base", "/PG_VERSION", "/postgresql.conf", "/pg_wal", "/pg_xact"})
        EXPECT_THAT(names, Contains(data + present));
    for (std::string const& n : names) {
        EXPECT_EQ(n.rfind(data + "/pg_wal/", 0), std::string::npos) << n;
        for (char const* excluded : {"/postmaster.pid", "/postmaster.opts", "/pg_replslot", "/pg_stat_tmp",
                                     "/pg_subtrans", "/pg_notify", "/pg_serial", "/pg_snapshots", "/pg_dynshmem"})
            EXPECT_NE(n, data + excluded);
    }
    std::string const start = f.setting("start_wal_location");
    std::string const stop = f.setting("stop_wal_location");
    EXPECT_EQ(wal_in(names, pg.archive_dir()), segments(start, stop));
    // auto_remove_wal: the archived WAL up to the stop is gone.
    EXPECT_FALSE(fs::exists(pg.archive_dir() + "/" + stop));

    // The snapshot: backup label, tablespace map and the history file.
    std::string const snap = h.unpack_snapshot(full);
    EXPECT_THAT(kv_test::read_text(snap + "/backup_label"), HasSubstr("LABEL: " + full));
    EXPECT_TRUE(fs::exists(snap + "/tablespace_map"));
    std::string const history = kv_test::read_text(snap + "/pg_backup_file.backup");
    EXPECT_THAT(history, HasSubstr("LABEL: " + full + "\nSTART WAL LOCATION: "));
    EXPECT_THAT(history, HasSubstr("(file " + start + ")\nSTOP WAL LOCATION: "));
    EXPECT_THAT(history, HasSubstr("(file " + stop + ")\nINC MODE: full\nENGINE TYPE: postgresql\n"));

    // The full backup alone recovers to a consistent state.
    std::string const alone = h.recover_and_fingerprint({full}, full);
    std::string const sums = alone.substr(alone.find("sums ") + 5);
    EXPECT_EQ(sums.substr(0, sums.find('|')), sums.substr(sums.rfind('|') + 1)) << sums;

    // Two archive-WAL incrementals: exactly the WAL after the previous stop.
    pg.psql("UPDATE pgbench_accounts SET abalance = abalance + 7 WHERE aid % 97 = 0");
    RunResult const i1 = h.backup({"-2", "-s", h.snapshot(full)}, "inc1");
    expect_success(i1);
    EXPECT_THAT(i1.plain, Not(Contains(kFull)));
    EXPECT_EQ(i1.setting("start_wal_location"), stop);
    std::vector<std::string> expected = segments(stop, i1.setting("stop_wal_location"));
    expected.erase(expected.begin());
    EXPECT_EQ(wal_in(h.list_archive("inc1"), pg.archive_dir()), expected);
    EXPECT_THAT(history_of(h, "inc1"), HasSubstr("START WAL LOCATION: None (file " + stop + ")"));
    EXPECT_THAT(history_of(h, "inc1"), HasSubstr("INC MODE: archive_wal\n"));

    pg.psql("INSERT INTO pgbench_history SELECT 1, 1, aid, 3, now() FROM pgbench_accounts WHERE aid < 500");
    pg.psql("UPDATE pgbench_accounts SET abalance = abalance + 3 WHERE aid < 500");
    RunResult const i2 = h.backup({"-2", "-s", h.snapshot("inc1")}, "inc2");
    expect_success(i2);
    EXPECT_THAT(i2.plain, Not(Contains(kFull)));
    EXPECT_EQ(i2.setting("start_wal_location"), i1.setting("stop_wal_location"));

    EXPECT_EQ(h.recover_and_fingerprint({full, "inc1", "inc2"}, full), fingerprint(pg));
}

// A delta incremental stores only what changed and recovers the source.
TEST(ModuleBackup, DeltaHoldsOnlyTheChangesAndRecoversTheSource) {
    PgCluster pg(pg_options());
    pg.run_pgbench_init(3);
    BackupHarness h(pg);
    RunResult const f = h.backup({"-1"}, "full");
    expect_success(f);
    pg.psql("UPDATE pgbench_accounts SET abalance = abalance + 5 WHERE aid < 200");
    pg.psql("UPDATE pgbench_tellers SET tbalance = tbalance + 5");
    RunResult const d = h.backup({"-2", "-s", h.snapshot("full"), "-e", "incremental_subtype:delta"}, "delta");
    expect_success(d);
    EXPECT_THAT(d.plain, Not(Contains(kFull)));
    EXPECT_THAT(history_of(h, "delta"), HasSubstr("INC MODE: delta\nENGINE TYPE: postgresql\n"));
    EXPECT_TRUE(fs::exists(h.unpack_snapshot("delta") + "/tablespace_map.ref"));
    // The data directory is recorded whole; its WAL from the full backup's
    // stop to its own stop too, so every point between the two is reachable.
    std::vector<std::string> const names = h.list_archive("delta");
    EXPECT_THAT(names, Contains(without_leading_slash(pg.data_dir()) + "/global/pg_control"));
    std::vector<std::string> since_full = segments(f.setting("stop_wal_location"), d.setting("stop_wal_location"));
    since_full.erase(since_full.begin());
    EXPECT_EQ(wal_in(names, pg.archive_dir()), since_full);
    // Only changed blocks are stored: far less than the full archive.
    auto const full_size = fs::file_size(h.archive("full"));
    auto const delta_size = fs::file_size(h.archive("delta"));
    EXPECT_LT(delta_size * 3, full_size) << delta_size << " vs " << full_size;

    EXPECT_EQ(h.recover_and_fingerprint({"full", "delta"}, "delta"), fingerprint(pg));
}

// Every cause that turns an incremental request into a full backup.
TEST(ModuleBackup, IncrementalFallsBackToFullForEveryCause) {
    PgCluster pg(pg_options());
    pg.run_pgbench_init(1);
    BackupHarness h(pg);
    expect_success(h.backup({"-1"}, "base"));

    auto expect_full = [&](RunResult const& r, std::string const& name, std::string const& cause) {
        ASSERT_EQ(r.code, 0) << cause << "\n" << r.out << r.err;
        EXPECT_THAT(r.plain, Contains(kFull)) << cause;
        EXPECT_THAT(history_of(h, name), HasSubstr("INC MODE: full\n")) << cause;
        EXPECT_THAT(h.list_archive(name), Contains(without_leading_slash(pg.data_dir()) + "/global/pg_control"))
            << cause;
    };
    // A copy of the base snapshot with its history file changed.
    auto edited_snapshot = [&](std::string const& name, std::string const* history) {
        std::string const dir = h.unpack_snapshot("base");
        if (history == nullptr)
            fs::remove(dir + "/pg_backup_file.backup");
        else
            kv_test::write_text(dir + "/pg_backup_file.backup", *history);
        RunResult const r = kv_test::run_shell("cd " + kv_test::sh(dir) + " && tar czf " +
                                               kv_test::sh(h.snapshot(name)) + " .");
        EXPECT_EQ(r.code, 0) << r.err;
        return h.snapshot(name);
    };

    std::string const probackup = "LABEL: x\nbackup_id: RX1\nENGINE TYPE: pg_probackup\n";
    expect_full(h.backup({"-2", "-s", edited_snapshot("other-engine", &probackup)}, "c1"), "c1", "other engine");
    expect_full(h.backup({"-2", "-s", edited_snapshot("no-history", nullptr)}, "c2"), "c2", "no history");

    // Subtype change: archive_wal after c2 continues, delta after it may not.
    pg.psql("UPDATE pgbench_accounts SET abalance = 1 WHERE aid < 50");
    RunResult const a = h.backup({"-2", "-s", h.snapshot("c2")}, "a");
    expect_success(a);
    EXPECT_THAT(a.plain, Not(Contains(kFull)));
    expect_full(h.backup({"-2", "-s", h.snapshot("a"), "-e", "incremental_subtype:delta"}, "c3"), "c3",
                "subtype change");

    // A WAL segment missing from the archive breaks the chain.
    for (int i = 0; i < 3; ++i) {
        pg.psql("UPDATE pgbench_accounts SET abalance = abalance + 1 WHERE aid < 50");
        pg.psql("SELECT pg_switch_wal()");
    }
    // Wait (bounded) until the switched segments are archived.
    std::vector<std::string> const wal = kv_test::archived_segments(pg, 3);
    ASSERT_GE(wal.size(), 3u);
    fs::remove(pg.archive_dir() + "/" + wal[wal.size() / 2]);
    RunResult const c4 = h.backup({"-2", "-s", h.snapshot("c3")}, "c4");
    if (c4.code != 0) std::cerr << kv_test::read_text(pg.log_file()) << kv_test::run_shell("ls -la " + kv_test::sh(pg.archive_dir()) + " " + kv_test::sh(pg.data_dir() + "/pg_wal/archive_status")).out;
    expect_full(c4, "c4", "broken chain");

    // A tablespace created since the reference, outside the data directory.
    std::string const ts = pg.make_dir("ts1");
    pg.psql("CREATE TABLESPACE ts1 LOCATION '" + ts + "'");
    pg.psql("CREATE TABLE in_ts TABLESPACE ts1 AS SELECT 1 AS i");
    RunResult const c5 = h.backup({"-2", "-s", h.snapshot("c4")}, "c5");
    expect_full(c5, "c5", "new tablespace");
    EXPECT_THAT(h.list_archive("c5"), Contains(without_leading_slash(ts)));
    EXPECT_THAT(kv_test::read_text(h.unpack_snapshot("c5") + "/tablespace_map"), HasSubstr(ts));
}

// The server's owner repoints a tablespace's link at a directory of root's:
// the backup fails before the server starts a backup or anything is
// archived, and a sound tablespace is backed up again once it is put back.
TEST(ModuleBackup, ATablespaceLinkRepointedByTheServersOwnerIsRefused) {
    PgCluster pg(pg_options());
    std::string const ts = pg.make_dir("ts1");
    pg.psql("CREATE TABLESPACE ts1 LOCATION '" + ts + "'");
    pg.psql("CREATE TABLE in_ts TABLESPACE ts1 AS SELECT 1 AS i");
    std::string oid = pg.psql("SELECT oid FROM pg_tablespace WHERE spcname = 'ts1'");
    oid.erase(std::remove_if(oid.begin(), oid.end(), [](char c) { return !std::isdigit(static_cast<unsigned char>(c)); }),
              oid.end());
    std::string const root_only = "/opt/kelvara/var/root-only";
    fs::create_directories(root_only);
    fs::permissions(root_only, fs::perms::owner_all);
    kv_test::write_text(root_only + "/root-secret", "root's own\n");
    BackupHarness h(pg);

    // The attacker's step, as the server's owner.
    std::string const link = pg.data_dir() + "/pg_tblspc/" + oid;
    std::string output;
    ASSERT_EQ(pg.run_as_owner({"ln", "-sfn", root_only, link}, output), 0) << output;
    RunResult const r = h.backup({"-1"}, "stolen");
    EXPECT_EQ(r.code, 6) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("Tablespace location \"" + root_only +
                                 "\" can't be backed up: the directory is not owned by the PostgreSQL administrator"));
    EXPECT_FALSE(fs::exists(h.archive("stolen")));
    EXPECT_FALSE(fs::exists(h.snapshot("stolen")));

    ASSERT_EQ(pg.run_as_owner({"ln", "-sfn", ts, link}, output), 0) << output;
    expect_success(h.backup({"-1"}, "full"));
    EXPECT_THAT(h.list_archive("full"), Contains(without_leading_slash(ts)));
}

// Server mode: the archive goes to the media store under the archive name.
TEST(ModuleBackup, ServerModeStoresTheArchiveInTheMediaStore) {
    PgCluster pg(pg_options());
    pg.run_pgbench_init(1);
    BackupHarness h(pg);
    kv_test::write_text("/opt/kelvara/var/tasks//task_secret_T1", "secret\n");
    RunResult const r = kv_test::run_shell("/opt/kelvara/modules/kv_module_postgresql -1 -b postgresql -d " +
                                           kv_test::sh(h.work()) + " -n srv -m MEDIA1 -T T1");
    expect_success(r);
    EXPECT_TRUE(fs::is_regular_file("/opt/kelvara/var/media/MEDIA1/srv")) << r.out;
    EXPECT_THAT(r.plain, Contains("MAIN ARCHIVE FILENAME:" + h.snapshot("srv")));
    EXPECT_THAT(history_of(h, "srv"), HasSubstr("INC MODE: full\n"));
}

// A failing archiver: the server-side backup is stopped, no history is
// written, no WAL is removed from the archive, and the run fails with 6.
TEST(ModuleBackup, FailingArchiverKeepsWalAndWritesNoHistory) {
    PgCluster pg(pg_options());
    pg.run_pgbench_init(1);
    BackupHarness h(pg);
    expect_success(h.backup({"-1"}, "full"));
    pg.psql("UPDATE pgbench_accounts SET abalance = 2 WHERE aid < 50");
    pg.psql("SELECT pg_switch_wal()");

    fs::rename("/opt/kelvara/bin/kvfd", "/opt/kelvara/bin/kvfd.real");
    kv_test::write_text("/opt/kelvara/bin/kvfd", "#!/bin/sh\necho \"KVFD PID: $$\"\necho broken >&2\nexit 1\n");
    fs::permissions("/opt/kelvara/bin/kvfd", fs::perms::owner_all);

    auto archived = [&] {
        std::set<std::string> names;
        for (auto const& e : fs::directory_iterator(pg.archive_dir())) names.insert(e.path().filename());
        return names;
    };
    for (std::vector<std::string> args : {std::vector<std::string>{"-1"},
                                          std::vector<std::string>{"-2", "-s", h.snapshot("full")}}) {
        std::set<std::string> const before = archived();
        RunResult const r = h.backup(args, "failed");
        EXPECT_EQ(r.code, 6) << r.out << r.err;
        EXPECT_FALSE(fs::exists(h.snapshot("failed")));
        std::set<std::string> const after = archived();
        EXPECT_TRUE(std::includes(after.begin(), after.end(), before.begin(), before.end())) << args[0];
        EXPECT_THAT(r.plain_starting("MODULE SETTING:start_wal_location"), IsEmpty());
    }

    // The server holds no backup of the failed runs: a new one starts at once.
    fs::rename("/opt/kelvara/bin/kvfd.real", "/opt/kelvara/bin/kvfd");
    expect_success(h.backup({"-2", "-s", h.snapshot("full")}, "again"));
    EXPECT_EQ(h.recover_and_fingerprint({"full", "again"}, "full"), fingerprint(pg));
}

// ---- hostile archive and data directories ---------------------------------

std::string const kRealKvfd = "/opt/kelvara/bin/kvfd.real";
std::string const kVanishArmed = "/opt/kelvara/var/vanish.armed";
std::string const kVanished = "/opt/kelvara/var/vanished";
std::string const kListsSeen = "/opt/kelvara/var/lists.seen";

// Puts a wrapper in place of kvfd that keeps a copy of every list file it
// is given (-c or --add) in kListsSeen and, while kVanishArmed exists,
// deletes the first WAL file of `archive_dir` that the list names (noting
// it in kVanished and disarming itself) before it runs the real kvfd.
void install_kvfd_wrapper(std::string const& archive_dir) {
    fs::rename("/opt/kelvara/bin/kvfd", kRealKvfd);
    kv_test::write_text("/opt/kelvara/bin/kvfd",
                        "#!/bin/sh\n"
                        "list=; prev=\n"
                        "for a in \"$@\"; do\n"
                        "  case \"$prev\" in -c|--add) list=$a ;; esac\n"
                        "  prev=$a\n"
                        "done\n"
                        "if [ -n \"$list\" ] && [ -f \"$list\" ]; then\n"
                        "  cat \"$list\" >> " + kListsSeen + "\n"
                        "  if [ -f " + kVanishArmed + " ]; then\n"
                        "    victim=$(sed -n 's|^   \\(" + archive_dir + "/[0-9A-F]\\{24\\}\\) : .*|\\1|p' \"$list\" | head -n 1)\n"
                        "    if [ -n \"$victim\" ]; then\n"
                        "      rm -f \"$victim\" " + kVanishArmed + "\n"
                        "      printf '%s' \"$victim\" > " + kVanished + "\n"
                        "    fi\n"
                        "  fi\n"
                        "fi\n"
                        "exec " + kRealKvfd + " \"$@\"\n");
    fs::permissions("/opt/kelvara/bin/kvfd", fs::perms::owner_all);
}

std::set<std::string> archived(PgCluster const& pg) {
    std::set<std::string> names;
    for (auto const& e : fs::directory_iterator(pg.archive_dir())) names.insert(e.path().string());
    return names;
}

// A WAL file that vanishes between the module's listing of the archive
// directory and the archiver's read of it (the wrapper deletes it as the
// archiver starts): whatever the archiver reports, the backup fails with 6,
// leaves no snapshot, records nothing and removes no WAL file.  The next
// incremental cannot continue the broken chain and becomes a full backup,
// which recovers the source.
TEST(ModuleBackup, WalFileVanishingBeforeTheArchiverReadsItFailsTheBackup) {
    PgCluster pg(pg_options());
    pg.run_pgbench_init(1);
    BackupHarness h(pg);
    pg.psql("CHECKPOINT");
    expect_success(h.backup({"-1"}, "full"));
    install_kvfd_wrapper(pg.archive_dir());

    // The archive-WAL incremental loses the first segment after the full's
    // stop; the full backup loses its start segment, which it appends after
    // the data.
    struct Case {
        char const* name;
        std::vector<std::string> args;
    } const cases[] = {{"inc", {"-2", "-s", h.snapshot("full")}}, {"full2", {"-1"}}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        pg.psql("UPDATE pgbench_accounts SET abalance = abalance + 3 WHERE aid % 17 = 0");
        pg.psql("SELECT pg_switch_wal()");
        pg.psql("CHECKPOINT");
        kv_test::write_text(kVanishArmed, "");
        fs::remove(kVanished);
        std::set<std::string> before = archived(pg);
        RunResult const r = h.backup(c.args, c.name);
        std::string const victim = kv_test::read_text(kVanished);
        ASSERT_FALSE(victim.empty()) << "the wrapper deleted nothing\n" << r.out << r.err;
        EXPECT_EQ(r.code, 6) << r.out << r.err;
        EXPECT_FALSE(fs::exists(h.snapshot(c.name)));
        EXPECT_THAT(r.plain_starting("MODULE SETTING:"), IsEmpty());
        before.erase(victim);
        std::set<std::string> const after = archived(pg);
        EXPECT_TRUE(std::includes(after.begin(), after.end(), before.begin(), before.end()))
            << "WAL files were removed";
    }

    fs::remove(kVanishArmed);
    pg.psql("CHECKPOINT");
    RunResult const next = h.backup({"-2", "-s", h.snapshot("full")}, "next");
    ASSERT_EQ(next.code, 0) << next.out << next.err;
    // Logged as a Warning (standard output): the run itself succeeds.
    EXPECT_THAT(next.out, HasSubstr("Unable to determine wal files sequence"));
    EXPECT_THAT(next.plain, Contains(kFull));
    EXPECT_EQ(h.recover_and_fingerprint({"next"}, "next"), fingerprint(pg));
}

// Names with line breaks in the data directory.  At the top level (the
// entries the module lists) such a name would add lines of its own to the
// archiver's list: here one naming /srv, a root-only directory outside the
// data directory.  The entry is left out with a Warning that shows the name
// escaped, the run ends with the defect code 100, and the backup recovers
// the source.  Deeper down (the archiver walks those directories) a name
// that reads as the end of the file listing and a forged setting cannot end
// the listing the module prints.
TEST(ModuleBackup, NameWithALineBreakIsLeftOutAndTheBackupRecovers) {
    ASSERT_EQ(kv_test::run_shell("mount -t tmpfs -o mode=0700 kv-srv /srv").code, 0) << "needs a private namespace";
    kv_test::write_text("/srv/outside-secret", "secret");
    fs::permissions("/srv/outside-secret", fs::perms::owner_read | fs::perms::owner_write);

    PgCluster pg(pg_options());
    pg.run_pgbench_init(1);
    BackupHarness h(pg);
    install_kvfd_wrapper(pg.archive_dir());
    std::string const injected = "a : b\n   srv : srv\n   c : d";
    kv_test::write_text(pg.data_dir() + "/" + injected, "x");
    kv_test::write_text(pg.data_dir() + "/cr\r   srv : srv", "x");
    fs::create_directories(pg.data_dir() + "/kv_extra");
    kv_test::write_text(pg.data_dir() + "/kv_extra/x\nFILE LISTING END\nMODULE SETTING:pg_version:9.6", "x");

    pg.psql("CHECKPOINT");
    RunResult const r = h.backup({"-1", "-e", "file_list:true"}, "full");
    EXPECT_EQ(r.code, 100) << r.out << r.err;
    std::string const all = r.out + r.err;
    // (Warning lines fold runs of blanks.)
    EXPECT_THAT(all, HasSubstr("File left out of the backup: its name holds a line break: \"" + pg.data_dir() +
                               "/a : b\\n srv : srv\\n c : d\""));
    EXPECT_THAT(all, HasSubstr("File left out of the backup: its name holds a line break: \"" + pg.data_dir() +
                               "/cr\\r srv : srv\""));

    // Neither the list files nor the archive hold anything outside.
    EXPECT_THAT(kv_test::read_text(kListsSeen), Not(HasSubstr("   srv")));
    for (std::string const& name : h.list_archive("full")) EXPECT_NE(name.rfind("srv", 0), 0u) << name;

    // One end of the listing, the module's own; nothing after it but the
    // module's lines.
    auto const end = std::find(r.plain.begin(), r.plain.end(), "FILE LISTING END");
    ASSERT_NE(end, r.plain.end()) << r.out;
    EXPECT_EQ(std::count(r.plain.begin(), r.plain.end(), "FILE LISTING END"), 1) << r.out;
    EXPECT_EQ(std::count(end, r.plain.end(), "MODULE SETTING:pg_version:9.6"), 0) << r.out;
    EXPECT_EQ(r.setting("pg_version").substr(0, 3), "15.");

    EXPECT_EQ(h.recover_and_fingerprint({"full"}, "full"), fingerprint(pg));
    fs::remove_all(pg.data_dir() + "/kv_extra");
}

}  // namespace
