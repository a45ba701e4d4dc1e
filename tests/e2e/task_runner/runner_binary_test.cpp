// The kv_task_runner binary against a fake module script (fake_module.h):
// command lines, catalog bookkeeping, chains, restore steps, failures and
// signal relay.  Each case runs in its own /opt/kelvara (isolated.sh), where
// the runner keeps its default catalog and task files.
#include "backup_catalog.h"
#include "fake_module.h"
#include "framework/task_cipher.h"

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace kv_test;
using kv_task_runner::BackupCatalog;
using kv_task_runner::BackupRecord;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The runner's default catalog under the isolated root. records() reads it directly to check what
// each run stored.
std::string const kCatalog = "/opt/kelvara/var/task_runner";

// Each test gets a fresh fake module. backup() and restore() prepend the module path and the
// resource "PostgreSQL 15", which contains a blank and is passed as a single argument. They also
// pass FAKE_DIR so the script finds its step files.
class RunnerTest : public ::testing::Test {
protected:
    RunResult backup(std::vector<std::string> extra) {
        std::vector<std::string> args{"backup", "--module", fake.path(), "--resource", "PostgreSQL 15"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_runner(args, fake.env());
    }
    RunResult restore(std::vector<std::string> extra) {
        std::vector<std::string> args{"restore", "--module", fake.path(), "--resource", "PostgreSQL 15"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_runner(args, fake.env());
    }
    // A new catalog object is built on each call, so the result reflects whatever runner processes
    // have written since.
    std::vector<BackupRecord> records() const { return BackupCatalog(kCatalog).list(); }

    // Value following `flag` in a call's arguments; empty when absent.
    std::string arg_after(int call, std::string const& flag) const {
        auto const args = fake.call_args(call);
        // The loop stops one element short of the end, so a flag in last place gives empty instead
        // of reading past the arguments. The first occurrence wins.
        for (size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == flag) return args[i + 1];
        return {};
    }
    bool has_arg(int call, std::string const& a) const {
        auto const args = fake.call_args(call);
        // Only whole argument elements match, not substrings.
        return std::find(args.begin(), args.end(), a) != args.end();
    }
    // The "signals" file is polled every 10 ms for exactly the expected text, for up to a minute.
    // Because the match is exact, an extra or reordered signal fails.
    bool wait_for_signal_log(std::string const& expected) const {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (fake.file("signals") != expected) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    FakeModule fake;
};

// The first test prints only the first two of these settings, and the restore test prints all
// three.
std::vector<std::string> const kSettings1{"MODULE SETTING:data_directory:/pg/data", "MODULE SETTING:pg_version:15",
                                          "MODULE SETTING:start_wal_location:0/2000028"};

// One full backup is followed by three --incr runs. Step 3 prints "SET BACKUP TYPE TO FULL", so
// the third record becomes a full backup that starts a new chain, and the fourth chains onto it.
TEST_F(RunnerTest, BackupsFormChainsAndIncrementalsGetACopyOfTheReferenceSnapshot) {
    fake.script_step(1, {"KVFD PID: 99", "Packed: 1 of 2", "Packed: 2 of 2", kSettings1[0], kSettings1[1]}, {}, 0);
    fake.script_step(2, {"MODULE SETTING:stop_wal_location:0/3000000"}, {}, 0);
    fake.script_step(3, {"SET BACKUP TYPE TO FULL"}, {}, 0);
    fake.script_step(4, {}, {}, 0);
    RunResult const full = backup({"--full"});
    ASSERT_EQ(full.code, 0) << full.out << full.err;
    EXPECT_THAT(full.out, HasSubstr("setting pg_version = 15"));
    EXPECT_THAT(full.out, HasSubstr("Packed: 2 of 2"));
    for (int i = 0; i < 3; ++i) {
        RunResult const r = backup({"--incr", "--subtype", "delta"});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
    }
    // The module is called exactly once per backup.
    ASSERT_EQ(fake.calls(), 4);
    auto const recs = records();
    ASSERT_EQ(recs.size(), 4u);

    // The command lines.
    EXPECT_THAT(fake.call_args(1), ElementsAre("-1", "-b", "PostgreSQL 15", "-d", kCatalog + "/files/" + recs[0].id,
                                               "-n", "kvtr-" + recs[0].id, "-m", "local", "-T", recs[0].task_id));
    // Call 2 is the first --incr, so it must carry "-2" and the subtype as a module parameter.
    EXPECT_TRUE(has_arg(2, "-2"));
    EXPECT_EQ(arg_after(2, "-e"), "incremental_subtype:delta");
    // The reference snapshot is a copy: the module deleted it, the catalog
    // still has the original.
    EXPECT_EQ(fake.file("call_2.refsnap"), "snapshot of kvtr-" + recs[0].id + "\n");
    EXPECT_EQ(fake.file("call_3.refsnap"), "snapshot of kvtr-" + recs[1].id + "\n");
    EXPECT_EQ(fake.file("call_4.refsnap"), "snapshot of kvtr-" + recs[2].id + "\n");
    // The -s path is a temporary copy, not the catalog's own snapshot file, which the fake would
    // otherwise have deleted.
    EXPECT_NE(arg_after(2, "-s"), recs[0].snapshot_file);
    for (auto const& r : recs) {
        EXPECT_TRUE(fs::is_regular_file(r.snapshot_file)) << r.snapshot_file;
        // The fake writes <d>/<n>.snap with -d set to files/<id> and -n set to "kvtr-<id>", which
        // gives this path.
        EXPECT_EQ(r.snapshot_file, kCatalog + "/files/" + r.id + "/kvtr-" + r.id + ".snap");
        // The temporary reference copy must be gone after each run.
        EXPECT_FALSE(fs::exists(kCatalog + "/files/" + r.id + "/reference"));
        EXPECT_EQ(r.media, "local");
        EXPECT_FALSE(r.autonomous);
    }

    // Types and chains; "SET BACKUP TYPE TO FULL" starts a new chain.
    struct Expect {
        // The third record was requested as incremental but stored as full, with its own id as
        // chain and no parent.
        std::string requested, type, chain, parent;
    } const expect[] = {{"full", "full", recs[0].id, ""},
                        {"incremental", "incremental", recs[0].id, recs[0].id},
                        {"incremental", "full", recs[2].id, ""},
                        {"incremental", "incremental", recs[2].id, recs[2].id}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(recs[i].requested_type, expect[i].requested) << i;
        EXPECT_EQ(recs[i].type, expect[i].type) << i;
        EXPECT_EQ(recs[i].chain, expect[i].chain) << i;
        EXPECT_EQ(recs[i].parent, expect[i].parent) << i;
    }
    // Only the settings each call printed are stored. Step 1 printed two of the three lines.
    EXPECT_EQ(recs[0].settings, (std::map<std::string, std::string>{{"data_directory", "/pg/data"},
                                                                      {"pg_version", "15"}}));
    EXPECT_EQ(recs[1].settings, (std::map<std::string, std::string>{{"stop_wal_location", "0/3000000"}}));
    EXPECT_EQ(recs[1].subtype, "delta");

    // list runs without FAKE_DIR and does not call the module.
    RunResult const list = run_runner({"list"}, {});
    EXPECT_EQ(list.code, 0);
    for (auto const& r : recs) EXPECT_THAT(list.out, HasSubstr(r.id));
    EXPECT_TRUE(fs::is_empty("/opt/kelvara/var/tasks")) << "task files are removed after each run";
}

// --subtype names the chain's subtype, for the full backup that starts it
// too; --fast-checkpoint asks the module for an immediate checkpoint.
TEST_F(RunnerTest, SubtypeAndFastCheckpointReachTheModule) {
    // A misspelled subtype is a usage error (64), reported before the module is ever run.
    RunResult const wrong = backup({"--full", "--subtype", "pgae"});
    EXPECT_EQ(wrong.code, 64);
    EXPECT_THAT(wrong.out + wrong.err,
                HasSubstr("--subtype \"pgae\" is not one of archive_wal, delta, page, ptrack"));
    EXPECT_EQ(fake.calls(), 0);

    RunResult const full = backup({"--full", "--subtype", "page", "--fast-checkpoint"});
    ASSERT_EQ(full.code, 0) << full.out << full.err;
    EXPECT_TRUE(has_arg(1, "-1"));
    // The chain subtype goes to the full backup too, as incremental_subtype, with
    // fast_checkpoint:true after it.
    EXPECT_EQ(arg_after(1, "-e"), "incremental_subtype:page,fast_checkpoint:true");
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0].subtype, "page");
}

// Without -v the runner shows the module's steps and warnings as they come,
// with the elapsed time, and why an incremental became a full backup.
TEST_F(RunnerTest, StepsWarningsAndTheReasonOfAFullBackupAreShown) {
    // The empty step 1 makes the first full backup. Step 2 mixes step lines, a warning, the
    // forced-full marker, an archiver pid and progress, all for the incremental that follows.
    fake.script_step(1, {}, {}, 0);
    fake.script_step(2,
                     {"[t] Info: Set incremental subtype to delta",
                      "[t] Info: Starting the backup on the server: it first waits for a spread checkpoint",
                      "[t] Info: Waiting for the server's checkpoint to start the backup: 10 s",
                      "[t] Warning: Incremental subtype of previous backup archive_wal != current subtype delta",
                      "SET BACKUP TYPE TO FULL", "KVFD PID: 77", "Packed: 1 of 2"},
                     {}, 0);
    ASSERT_EQ(backup({"--full"}).code, 0);
    RunResult const r = backup({"--incr", "--subtype", "delta"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    // The elapsed-time prefix is matched as any number of seconds, since the timing of the run is
    // not fixed.
    EXPECT_THAT(r.out, ::testing::ContainsRegex("\\[[0-9]+s\\] Starting the backup on the server: it first waits"));
    EXPECT_THAT(r.out, ::testing::ContainsRegex("\\[[0-9]+s\\] Waiting for the server's checkpoint"));
    EXPECT_THAT(r.out, ::testing::ContainsRegex(
                           "\\[[0-9]+s\\] Warning: Incremental subtype of previous backup archive_wal != current"));
    EXPECT_THAT(r.out, ::testing::ContainsRegex("\\[[0-9]+s\\] archiving the data"));
    EXPECT_THAT(r.out, ::testing::ContainsRegex("\\[[0-9]+s\\] Packed: 1 of 2"));
    // The warning printed before the marker is given as the reason the backup became full.
    EXPECT_THAT(r.out, HasSubstr("the module turned this backup into a full backup (SET BACKUP TYPE TO FULL): "
                                 "Incremental subtype of previous backup archive_wal != current subtype delta"));
    EXPECT_THAT(r.out, Not(HasSubstr("Set incremental subtype to delta"))) << "not a step";
}

// The record and the output name each file for what it is: in server mode
// the archive is in the media store, and a signature only when there is one.
TEST_F(RunnerTest, ResultFilesAreNamedForWhatTheyAre) {
    // No step is scripted, so the fake prints its three result-file lines, including a signature
    // name, without making a signature.
    RunResult const r = backup({"--full"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_EQ(records().size(), 1u);
    BackupRecord const b = records()[0];
    // In server mode the record points at the media store, not at the work directory.
    EXPECT_EQ(b.archive_file, "/opt/kelvara/var/media/local/kvtr-" + b.id);
    EXPECT_EQ(b.sign_file, "") << "the module named a signature file that was not made";
    EXPECT_THAT(r.out, HasSubstr("archive: /opt/kelvara/var/media/local/kvtr-" + b.id + "\n"));
    EXPECT_THAT(r.out, HasSubstr("snapshot file: " + b.snapshot_file + "\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("archive: " + b.snapshot_file)));
}

// What a failed run left in the media store under its archive name goes;
// everything else there stays.
TEST_F(RunnerTest, AFailedRunLeavesNothingInTheMediaStore) {
    // The wait lets the test read the call's -m and -n and plant files before the module fails
    // with 6.
    fake.make_step_wait(1);
    fake.script_step(1, {}, {"[t] Error: Backup failed"}, 6);
    RunnerProcess p({"backup", "--module", fake.path(), "--resource", "r", "--full"}, fake.env());
    // ready_1 is created only after call_1.args is written, so arg_after can read it from here on.
    ASSERT_TRUE(wait_for_file(fake.dir() + "/ready_1"));
    std::string const media = "/opt/kelvara/var/media/" + arg_after(1, "-m");
    std::string const name = arg_after(1, "-n");
    // The media directory may not exist yet, because this run has put nothing there.
    fs::create_directories(media);
    // Two files carry the run's archive name (plain and partial) and one belongs to another
    // archive. Only the first two must be removed.
    for (std::string const& f : {name, name + ".kvfd-partial.4242", std::string("kvtr-other")})
        std::ofstream(media + "/" + f) << "archive bytes";
    // Creating "release" lets the fake go on, print its error and exit with 6.
    std::ofstream(fake.dir() + "/release");
    RunResult const r = p.wait();
    EXPECT_EQ(r.code, 6);
    EXPECT_FALSE(fs::exists(media + "/" + name));
    EXPECT_FALSE(fs::exists(media + "/" + name + ".kvfd-partial.4242"));
    EXPECT_TRUE(fs::exists(media + "/kvtr-other"));
    EXPECT_THAT(r.out, HasSubstr("removed what the failed run left: " + media + "/" + name));
    EXPECT_TRUE(records().empty());
}

// With no earlier backup of the resource, the runner sends "-1" without "-s" and records a full
// backup.
TEST_F(RunnerTest, AnIncrementalWithoutAnEarlierBackupBecomesFull) {
    RunResult const r = backup({"--incr"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("taking a full backup instead"));
    EXPECT_TRUE(has_arg(1, "-1"));
    EXPECT_FALSE(has_arg(1, "-s"));
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0].type, "full");
}

// A value containing a comma and a colon survives because secrets travel in the task files, not in
// -e.
TEST_F(RunnerTest, TaskFilesCarryTheSecretsEnciphered) {
    RunResult const r = backup({"--full", "--secret", "password=pa,ss:word", "--secret", "username=bk"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    std::string const secret = fake.file("call_1.secret");
    ASSERT_FALSE(secret.empty());
    ASSERT_EQ(secret.back(), '\n');
    std::string const specials = fake.file("call_1.specials");
    ASSERT_FALSE(specials.empty());
    // The fake's copy ends with a newline that is not part of the ciphertext, so it is cut off.
    // The deciphered text is then read up to the first NUL.
    std::string const text = kv_task_cipher::text_up_to_nul(
        kv_task_cipher::decipher_module_specials(secret.substr(0, secret.size() - 1), specials));
    auto const o = boost::json::parse(text).as_object();
    EXPECT_EQ(o.at("password").as_string(), "pa,ss:word");
    EXPECT_EQ(o.at("username").as_string(), "bk");
    EXPECT_EQ(arg_after(1, "-T"), records()[0].task_id);
    EXPECT_TRUE(fs::is_empty("/opt/kelvara/var/tasks"));
}

// The three backups store different settings.
TEST_F(RunnerTest, RestoreRunsTheWholeChainWithEachBackupsSettings) {
    fake.script_step(1, kSettings1, {}, 0);
    fake.script_step(2, {"MODULE SETTING:data_directory:/pg/data", "MODULE SETTING:stop_wal_location:0/4"}, {}, 0);
    fake.script_step(3, {"MODULE SETTING:data_directory:/pg/data", "MODULE SETTING:stop_wal_location:0/5"}, {}, 0);
    ASSERT_EQ(backup({"--full"}).code, 0);
    ASSERT_EQ(backup({"--incr"}).code, 0);
    ASSERT_EQ(backup({"--incr"}).code, 0);
    auto const recs = records();
    ASSERT_EQ(recs.size(), 3u);

    // The restore overrides data_directory and adds an engine parameter, which makes module calls
    // 4 to 6.
    RunResult const r = restore({"--data-directory", "/new/data", "-e", "engine:postgresql"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_EQ(fake.calls(), 6);
    std::string const first = "kvtr-" + recs[0].id;
    struct Expect {
        int call;
        size_t backup;
        std::string patch;
        std::string params;
    } const expect[] = {
        {4, 0, "", "data_directory:/new/data,pg_version:15,start_wal_location:0/2000028,engine:postgresql"},
        {5, 1, first, "data_directory:/new/data,stop_wal_location:0/4,engine:postgresql"},
        {6, 2, first, "data_directory:/new/data,stop_wal_location:0/5,engine:postgresql,last:true"},
    };
    for (auto const& e : expect) {
        EXPECT_EQ(arg_after(e.call, "-r"), "kvtr-" + recs[e.backup].id) << e.call;
        EXPECT_EQ(arg_after(e.call, "-m"), "local") << e.call;
        EXPECT_EQ(arg_after(e.call, "-i"), e.patch) << e.call;
        EXPECT_EQ(arg_after(e.call, "-e"), e.params) << e.call;
        EXPECT_FALSE(has_arg(e.call, "--autonomous"));
        // -M names a copy of the backup's snapshot file.
        EXPECT_EQ(fake.file("call_" + std::to_string(e.call) + ".snap"), "snapshot of kvtr-" + recs[e.backup].id + "\n");
        EXPECT_NE(arg_after(e.call, "-M"), recs[e.backup].snapshot_file);
    }
    // Every step of one restore works in the same -d directory.
    EXPECT_EQ(arg_after(4, "-d"), arg_after(6, "-d"));
    for (auto const& b : recs) EXPECT_TRUE(fs::is_regular_file(b.snapshot_file)) << "the catalog keeps its snapshots";
    EXPECT_THAT(r.out, HasSubstr("[3/3]"));
    EXPECT_THAT(r.out, HasSubstr("deployed into /new/data"));

    // Up to the middle backup, without deployment.
    RunResult const mid = restore({"--backup", recs[1].id, "--no-deploy"});
    ASSERT_EQ(mid.code, 0) << mid.out << mid.err;
    ASSERT_EQ(fake.calls(), 8);
    EXPECT_EQ(arg_after(7, "-e"),
              "data_directory:/pg/data,pg_version:15,start_wal_location:0/2000028,without_deployment_restore:yes");
    EXPECT_EQ(arg_after(8, "-e"), "data_directory:/pg/data,stop_wal_location:0/4,without_deployment_restore:yes,last:true");
    EXPECT_THAT(mid.out, HasSubstr("without deployment: the files are in"));
}

// Autonomous runs get "--autonomous" instead of "-m". The fake then also writes <d>/<n>.kvfd,
// which becomes the record's archive file.
TEST_F(RunnerTest, AutonomousBackupsRestoreFromTheirArchiveFiles) {
    ASSERT_EQ(backup({"--full", "--autonomous"}).code, 0);
    ASSERT_EQ(backup({"--incr", "--autonomous"}).code, 0);
    auto const recs = records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_TRUE(has_arg(1, "--autonomous"));
    EXPECT_FALSE(has_arg(1, "-m"));
    for (auto const& b : recs) {
        EXPECT_TRUE(b.autonomous);
        EXPECT_EQ(b.archive_file, kCatalog + "/files/" + b.id + "/kvtr-" + b.id + ".kvfd");
        EXPECT_TRUE(fs::is_regular_file(b.archive_file));
    }
    RunResult const r = restore({});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    // In autonomous restore, -r takes the archive file path, while -i still names the first backup
    // as "kvtr-<id>".
    EXPECT_EQ(arg_after(3, "-r"), recs[0].archive_file);
    EXPECT_EQ(arg_after(4, "-r"), recs[1].archive_file);
    EXPECT_TRUE(has_arg(3, "--autonomous"));
    EXPECT_EQ(arg_after(4, "-i"), "kvtr-" + recs[0].id);
}

// Each failing case is one module call, so call counts the steps. Stderr carries colour codes. The
// runner's output must hold the reason text for the code, both error lines without colour, and the
// module's log path.
TEST_F(RunnerTest, AFailedBackupEndsWithTheModulesReasonAndIsNotRecorded) {
    struct Case {
        int code;
        std::string reason;
    } const cases[] = {{6, "exit code 6 (backup or replica creation failed)"},
                       {2, "exit code 2 (configuration not loaded"},
                       {14, "exit code 14 (wrong combination of options"}};
    int call = 0;
    for (auto const& c : cases) {
        ++call;
        fake.script_step(call, {"[t] Info: working"},
                         {"[t] \033[31mError:\033[0m first", "[t] Error: Backup failed: the reason " + std::to_string(c.code)},
                         c.code);
        RunResult const r = backup({"--full"});
        EXPECT_EQ(r.code, c.code);
        EXPECT_THAT(r.out, HasSubstr(c.reason));
        EXPECT_THAT(r.out, HasSubstr("[t] Error: Backup failed: the reason " + std::to_string(c.code)));
        EXPECT_THAT(r.out, HasSubstr("[t] Error: first")) << "colour codes are removed";
        EXPECT_THAT(r.out, HasSubstr("/opt/kelvara/log/fake_module.log"));
    }
    EXPECT_TRUE(records().empty());
    // The files directory was never created or was emptied again: failed runs leave no work files.
    EXPECT_TRUE(!fs::exists(kCatalog + "/files") || fs::is_empty(kCatalog + "/files"));
}

// Control characters left in the module's lines (other than colour codes)
// reach neither the terminal nor the catalog raw: they are shown escaped.
TEST_F(RunnerTest, ControlCharactersOfTheModulesLinesAreShownEscaped) {
    // Escape sequences are put both in an Info line and in a listing line. With -v the Info line
    // must be printed with \033 and \007 spelled out, and the listing file must store the escaped
    // form.
    fake.script_step(1, {"[t] Info: title \033]0;owned\007 set", "FILE LISTING START:", "data/x\033]2;t\007",
                         "FILE LISTING END"},
                     {}, 0);
    RunResult const r = backup({"--full", "-v"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("[t] Info: title \\033]0;owned\\007 set"));
    // No raw BEL byte may reach the output anywhere.
    EXPECT_THAT(r.out, Not(HasSubstr("\007")));
    ASSERT_EQ(records().size(), 1u);
    std::ifstream listing(records()[0].listing_file);
    std::string line;
    std::getline(listing, line);
    EXPECT_EQ(line, "data/x\\033]2;t\\007");
}

// Exit 100 still makes the fake write its results, and the runner keeps the record with that code
// while reporting a defect.
TEST_F(RunnerTest, ADefectIsRecordedAndReported) {
    fake.script_step(1, {}, {}, 100);
    RunResult const r = backup({"--full"});
    EXPECT_EQ(r.code, 100);
    EXPECT_THAT(r.out, HasSubstr("defect"));
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0].exit_code, 100);
}

// The backups are calls 1 to 3 and the restore starts at call 4. Step 5, the second archive, fails
// with 7, so the third archive is never run and is counted as not restored.
TEST_F(RunnerTest, ARestoreThatFailsMidwayStopsTheChain) {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(backup({i == 0 ? "--full" : "--incr"}).code, 0);
    fake.script_step(5, {}, {"[t] Error: kvfd failed: block mismatch"}, 7);
    RunResult const r = restore({"--data-directory", "/d"});
    EXPECT_EQ(r.code, 7);
    EXPECT_EQ(fake.calls(), 5) << "the last archive is not tried";
    EXPECT_THAT(r.out, HasSubstr("exit code 7 (restore or replica application failed)"));
    EXPECT_THAT(r.out, HasSubstr("block mismatch"));
    EXPECT_THAT(r.out, HasSubstr("1 later archive(s) were not restored"));
}

// A setting value containing a comma cannot be joined into -e, so the restore exits with 70 before
// any module call. The message names the key and quotes ",".
TEST_F(RunnerTest, ASettingTheModuleCannotReceiveStopsTheRestoreBeforeAnyRun) {
    fake.script_step(1, {"MODULE SETTING:config_file:/etc/pg/a,b.conf"}, {}, 0);
    ASSERT_EQ(backup({"--full"}).code, 0);
    RunResult const r = restore({});
    EXPECT_EQ(r.code, 70);
    EXPECT_THAT(r.out, HasSubstr("config_file"));
    EXPECT_THAT(r.out, HasSubstr("\",\""));
    EXPECT_EQ(fake.calls(), 1);
}

TEST_F(RunnerTest, RestoreRefusesWhatTheCatalogLacks) {
    ASSERT_EQ(backup({"--full"}).code, 0);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } const cases[] = {
        {{"--backup", "nope"}, "no backup nope"},
        {{"--backup", records()[0].id, "--resource", "other"}, "is a backup of \"PostgreSQL 15\""},
    };
    for (auto const& c : cases) {
        std::vector<std::string> args{"restore", "--module", fake.path()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The default resource is added only when a case does not give its own, so the second case
        // restores the backup under another resource.
        if (std::find(c.args.begin(), c.args.end(), "--resource") == c.args.end())
            args.insert(args.end(), {"--resource", "PostgreSQL 15"});
        RunResult const r = run_runner(args, fake.env());
        EXPECT_EQ(r.code, 70) << c.message;
        EXPECT_THAT(r.out, HasSubstr(c.message));
    }
    // Neither refusal runs the module: only the backup's call is counted.
    EXPECT_EQ(fake.calls(), 1);
}

// Each relayed signal is waited for in the log before the next is sent, so the order is fixed.
// SIGTERM makes the fake exit with 17, the runner ends with the same code, and no record is kept.
TEST_F(RunnerTest, SignalsReachTheModule) {
    fake.make_step_wait(1);
    RunnerProcess p({"backup", "--module", fake.path(), "--resource", "r", "--full"}, fake.env());
    ASSERT_TRUE(wait_for_file(fake.dir() + "/ready_1"));
    p.signal(SIGTSTP);
    ASSERT_TRUE(wait_for_signal_log("TSTP\n")) << fake.file("signals");
    p.signal(SIGCONT);
    ASSERT_TRUE(wait_for_signal_log("TSTP\nCONT\n")) << fake.file("signals");
    p.signal(SIGTERM);
    RunResult const r = p.wait();
    EXPECT_EQ(fake.file("signals"), "TSTP\nCONT\nTERM\n");
    EXPECT_EQ(r.code, 17);
    EXPECT_THAT(r.out, HasSubstr("sent SIGTSTP to the module"));
    EXPECT_THAT(r.out, HasSubstr("exit code 17 (ended by SIGINT, SIGTERM or SIGSEGV)"));
    EXPECT_TRUE(records().empty());
}

TEST_F(RunnerTest, SigintFromTheTerminalReachesTheModuleToo) {
    fake.make_step_wait(1);
    RunnerProcess p({"backup", "--module", fake.path(), "--resource", "r", "--full"}, fake.env());
    ASSERT_TRUE(wait_for_file(fake.dir() + "/ready_1"));
    // SIGINT sent to the runner must also reach the module, which logs it and exits with 17.
    p.signal(SIGINT);
    RunResult const r = p.wait();
    EXPECT_EQ(fake.file("signals"), "INT\n");
    EXPECT_EQ(r.code, 17);
    EXPECT_THAT(r.out, HasSubstr("sent SIGINT to the module"));
}

// No fake module is used here. Usage errors end with 64. Help, with or without arguments, ends
// with 0. list on the empty isolated catalog reports that there are no backups.
TEST(RunnerCommandLine, UsageErrorsAndHelp) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string text;
    } const cases[] = {
        {{"--help"}, 0, "kv_task_runner backup  --resource R"},
        {{}, 0, "Exit status"},
        {{"backup", "--help"}, 0, "--subtype"},
        {{"restore", "--help"}, 0, "--no-deploy"},
        {{"backup", "--full"}, 64, "--resource is required"},
        {{"backup", "--resource", "r"}, 64, "exactly one of --full and --incr"},
        {{"backup", "--resource", "r", "--full", "--incr"}, 64, "exactly one of --full and --incr"},
        {{"backup", "--resource", "r", "--full", "--autonomous", "--media", "m"}, 64, "exclude each other"},
        {{"backup", "--resource", "r", "--full", "--media", "a/b"}, 64, "plain name"},
        {{"backup", "--resource", "r", "--full", "--secret", "nokey"}, 64, "KEY=VALUE"},
        {{"backup", "--resource", "r", "--full", "-e", "bare"}, 64, "not key:value"},
        {{"backup", "--resource", "r", "--full", "--bogus"}, 64, "bogus"},
        {{"restore"}, 64, "--resource is required"},
        {{"frobnicate"}, 64, "unknown subcommand"},
        {{"list"}, 0, "no backups"},
    };
    for (auto const& c : cases) {
        RunResult const r = run_runner(c.args, {});
        EXPECT_EQ(r.code, c.code) << r.out << r.err;
        EXPECT_THAT(r.out + r.err, HasSubstr(c.text));
    }
}

TEST(RunnerCommandLine, AModuleThatCannotRunIsReported) {
    // A module path that cannot be executed ends with 127, and the path is named in the message.
    RunResult const r = run_runner({"backup", "--module", "/nonexistent/module", "--resource", "r", "--full"}, {});
    EXPECT_EQ(r.code, 127);
    EXPECT_THAT(r.out, HasSubstr("cannot execute /nonexistent/module"));
}

}  // namespace
