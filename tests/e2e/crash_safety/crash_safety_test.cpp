// Kills and faults at chosen moments of backups and restores, with the
// installed module, the project's kvfd and one real PostgreSQL 15 server
// shared by the cases (run in order, in one process).
//
// The moments are reached with gates: a program the module runs (cp,
// pg_ctl, tar, kvfd) is replaced, by a bind mount in the test's own mount
// namespace, with a script that passes through to the real program unless
// the gate is armed for the arguments of this call.  Armed, it records its
// pid and either holds (until released, so the test kills the module in
// the moment) or runs the program under a file-size limit (a write that
// fails midway).
//
// The oracles: the earlier cluster (byte for byte) or the complete restored
// one is on disk after a kill; the gate's process dies with the module; a
// new run of the same step finishes the work and the server then holds the
// data of the backup; a failed backup leaves none of its files; no WAL
// leaves the archive directory before the backup exists.

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/module_backup/backup_harness.h"
#include "tests/e2e/module_backup/module_run.h"
#include "tests/e2e/module_restore/restored_server.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/text_file.h"

namespace {

namespace fs = std::filesystem;

using kv_test::Backup;
using kv_test::eventually;
using kv_test::gone;
using kv_test::kRestoreWork;
using kv_test::ModuleRun;
using kv_test::PgCluster;
using kv_test::RunResult;
using kv_test::sh;
using ::testing::HasSubstr;
using ::testing::Not;

// Outside /opt/kelvara (root-only): pg_ctl's gate runs as the cluster's owner.
std::string const kGates = "/tmp/kv-crash-gates-" + std::to_string(::getpid());

// A program replaced by a gate script for the life of the object.
class Gate {
public:
    explicit Gate(std::string const& program)
        : program_(fs::canonical(program).string()), base_(kGates + "/" + fs::path(program).filename().string()) {
        fs::create_directories(kGates);
        fs::permissions(kGates, fs::perms::all);  // pg_ctl runs as the cluster's owner
        fs::copy_file(program_, base_ + ".real", fs::copy_options::overwrite_existing);
        std::string const b = sh(base_);
        kv_test::write_text(
            base_,
            "#!/bin/sh\n"
            "if [ -f " + b + ".armed ] && read w a n < " + b + ".armed && case \" $* \" in *\" $w \"*) true;; "
            "*) false;; esac && rm " + b + ".armed 2>/dev/null; then\n"
            "  echo $$ > " + b + ".reached\n"
            "  if [ \"$a\" = fsize ]; then ulimit -f $n; else\n"
            "    while [ ! -e " + b + ".release ]; do sleep 0.05; done\n"
            "  fi\n"
            "fi\n"
            "exec " + b + ".real \"$@\"\n");
        fs::permissions(base_, fs::perms(0755));
        mounted_ = ::mount(base_.c_str(), program_.c_str(), nullptr, MS_BIND, nullptr) == 0;
        EXPECT_TRUE(mounted_) << "can't bind the gate over " << program_;
    }
    ~Gate() {
        release();
        if (mounted_) ::umount2(program_.c_str(), MNT_DETACH);
        for (char const* suffix : {"", ".real", ".armed", ".reached", ".release"}) fs::remove(base_ + suffix);
    }
    // The next call whose arguments hold the word `word` holds until the
    // gate is released.
    void hold(std::string const& word) { arm(word + " hold"); }
    // The next call whose arguments hold `word` can write no file beyond
    // `blocks` 512-byte blocks (SIGXFSZ beyond that), as on a full disk.
    void limit_file_size(std::string const& word, int blocks = 256) {
        arm(word + " fsize " + std::to_string(blocks));
    }
    // The pid of the held call, once it is there (0 when it never came).
    pid_t reached() {
        pid_t pid = 0;
        eventually(
            [&] {
                std::string const text = fs::exists(base_ + ".reached") ? kv_test::read_text(base_ + ".reached") : "";
                if (text.empty() || text.back() != '\n') return false;
                pid = std::stoi(text);
                return true;
            },
            300);
        return pid;
    }
    void release() { kv_test::write_text(base_ + ".release", ""); }

private:
    void arm(std::string const& line) {
        fs::remove(base_ + ".reached");
        fs::remove(base_ + ".release");
        kv_test::write_text(base_ + ".armed", line + "\n");
        fs::permissions(base_ + ".armed", fs::perms(0666));
    }

    std::string program_;
    std::string base_;
    bool mounted_ = false;
};

// Every file below `dir` with its md5, in name order.
std::string tree_digest(std::string const& dir) {
    return kv_test::run_shell("cd " + sh(dir) + " && find . -type f -print0 | sort -z | xargs -0 -r md5sum").out;
}

std::vector<std::string> names_in(std::string const& dir) {
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Kills the module (SIGKILL) once the run reaches the held gate; then the
// held call must end with it, before the gate lets anything through.
void kill_module_at(Gate& gate, ModuleRun& run, std::string const& what) {
    pid_t const held = gate.reached();
    ASSERT_GT(held, 0) << run.out();
    kill(run.pid(), SIGKILL);
    run.wait();
    EXPECT_TRUE(eventually([&] { return gone(held); })) << what << " outlived the module";
    gate.release();
}

class CrashSafety : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        PgCluster::Options o;
        o.settings = {{"checkpoint_timeout", "30s"}, {"checkpoint_completion_target", "0.1"}};
        pg_ = new PgCluster(o);
        pg_->run_pgbench_init(1);
        module_ = new kv_test::Module(*pg_, "wal_wait_timeout 60\n");
    }
    static void TearDownTestSuite() {
        delete module_;
        delete pg_;  // also stops a server the module started on its data directory
        module_ = nullptr;
        pg_ = nullptr;
        fs::remove_all(kGates);
    }
    void TearDown() override { start_server(); }

    static std::string fingerprint() {
        return kv_test::BackupHarness::data_fingerprint(*pg_, pg_->socket_dir(), pg_->port());
    }
    static void change_data(std::string const& delta) {
        pg_->psql("UPDATE pgbench_accounts SET abalance = abalance + " + delta + " WHERE aid % 13 = 0");
    }
    static int pg_ctl(std::string const& action) {
        std::string out;
        std::vector<std::string> argv = {pg_->options().bin_dir + "/pg_ctl", "-D", pg_->data_dir()};
        if (action == "stop") argv.insert(argv.end(), {"-m", "fast", "-w"});
        if (action == "start") argv.insert(argv.end(), {"-w", "-l", pg_->root() + "/restored.log"});
        argv.push_back(action);
        return pg_->run_as_owner(argv, out);
    }
    static bool server_runs() { return pg_ctl("status") == 0; }
    static void stop_server() {
        if (server_runs()) pg_ctl("stop");
    }
    static void start_server() {
        if (!server_runs()) pg_ctl("start");
    }
    static std::vector<std::string> restore_args(Backup const& b, std::string const& first, bool last) {
        std::vector<std::string> args = {"-r", module_->archive(b.name), "-M", module_->snapshot(b.name),
                                         "-d", kRestoreWork, "--autonomous"};
        if (b.name != first) args.insert(args.end(), {"-i", first});
        args.insert(args.end(), {"-e", kv_test::params_of(b, last, true)});
        return args;
    }
    static std::string log() { return kv_test::read_text("/opt/kelvara/log/kv_module_postgresql.log"); }

    static PgCluster* pg_;
    static kv_test::Module* module_;
};

PgCluster* CrashSafety::pg_ = nullptr;
kv_test::Module* CrashSafety::module_ = nullptr;

// Killed while the restored data directory is copied into place (the
// restore directory lies on another file system): the earlier data
// directory is whole beside its place, the restored copy whole in the
// restore directory, the copy dies with the module; the same step run again
// finishes the deployment and the server holds the backup's data.
TEST_F(CrashSafety, RestoreKilledWhileCopyingIntoPlaceIsFinishedByANewRun) {
    Backup const full = kv_test::take_backup(*pg_, *module_, "copied", {"-1"});
    ASSERT_FALSE(HasFailure());
    std::string const at_backup = fingerprint();
    change_data("5");
    stop_server();
    std::string const earlier = tree_digest(pg_->data_dir());

    fs::create_directories(kRestoreWork);
    ASSERT_EQ(::mount("kv-restore", kRestoreWork.c_str(), "tmpfs", 0, "mode=0700"), 0);
    std::string const restore_dir = kv_test::restore_dir_of(full.name);
    {
        Gate cp("/usr/bin/cp");
        cp.hold(pg_->data_dir() + ".kv-partial");
        ModuleRun run(restore_args(full, full.name, true));
        kill_module_at(cp, run, "the copy");
        ASSERT_FALSE(HasFatalFailure());

        EXPECT_EQ(tree_digest(pg_->data_dir() + ".kv-set-aside"), earlier) << "the earlier cluster is not whole";
        EXPECT_FALSE(fs::exists(pg_->data_dir()));
        EXPECT_TRUE(fs::exists(restore_dir + pg_->data_dir() + "/PG_VERSION"));
        EXPECT_TRUE(fs::exists(restore_dir + ".deploy"));
    }

    RunResult const again = kv_test::restore_step(*module_, full, full.name, true, true);
    EXPECT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_THAT(log(), HasSubstr("Found an unfinished deployment of"));
    ASSERT_TRUE(kv_test::wait_for_end_of_recovery(*pg_, pg_->root() + "/restored.log"));
    EXPECT_EQ(fingerprint(), at_backup);
    EXPECT_FALSE(fs::exists(pg_->data_dir() + ".kv-set-aside"));
    EXPECT_FALSE(fs::exists(pg_->data_dir() + ".kv-partial"));
    EXPECT_FALSE(fs::exists(restore_dir + ".deploy"));
    EXPECT_FALSE(fs::exists(restore_dir));
    ::umount2(kRestoreWork.c_str(), MNT_DETACH);
}

// Killed while pg_ctl starts the deployed cluster: pg_ctl dies with the
// module and starts nothing, the earlier cluster is still set aside, and a
// new run of the step starts the restored one and removes the set-aside
// copy.
TEST_F(CrashSafety, RestoreKilledWhileStartingTheServerIsFinishedByANewRun) {
    Backup const full = kv_test::take_backup(*pg_, *module_, "started", {"-1"});
    ASSERT_FALSE(HasFailure());
    std::string const at_backup = fingerprint();
    change_data("7");
    {
        Gate pg_ctl_gate(pg_->options().bin_dir + "/pg_ctl");
        pg_ctl_gate.hold("start");
        ModuleRun run(restore_args(full, full.name, true));
        kill_module_at(pg_ctl_gate, run, "pg_ctl");
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_FALSE(server_runs()) << "the server was started after the module died";
        EXPECT_TRUE(fs::exists(pg_->data_dir() + ".kv-set-aside/PG_VERSION"));
        EXPECT_TRUE(fs::exists(pg_->data_dir() + "/PG_VERSION"));
    }

    RunResult const again = kv_test::restore_step(*module_, full, full.name, true, true);
    EXPECT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_THAT(log(), HasSubstr("Found an unfinished deployment of"));
    ASSERT_TRUE(kv_test::wait_for_end_of_recovery(*pg_, pg_->root() + "/restored.log"));
    EXPECT_EQ(fingerprint(), at_backup);
    EXPECT_FALSE(fs::exists(pg_->data_dir() + ".kv-set-aside"));
    EXPECT_FALSE(fs::exists(kv_test::restore_dir_of(full.name)));
}

// Killed while the snapshot of an archive-WAL incremental is packed: no
// snapshot file under its own name, no WAL gone from the archive directory,
// tar dies with the module; a new run of that name clears the stale scratch
// directory, succeeds, leaves no work directory behind, and the chain
// restores to the data of the incremental.
TEST_F(CrashSafety, BackupKilledWhilePackingTheSnapshotRemovesNoWal) {
    Backup const full = kv_test::take_backup(*pg_, *module_, "packed_full", {"-1"});
    change_data("11");
    pg_->psql("SELECT pg_switch_wal()");
    kv_test::archived_segments(*pg_, 1);
    std::vector<std::string> const wal_before = names_in(pg_->archive_dir());
    std::vector<std::string> const inc_args = {"-2", "-s", module_->snapshot(full.name)};
    {
        Gate tar("/usr/bin/tar");
        tar.hold("czf");
        std::vector<std::string> args = inc_args;
        args.insert(args.end(), {"-b", "postgresql", "-d", module_->harness().work(), "-n", "packed_inc",
                                 "--autonomous"});
        ModuleRun run(args);
        kill_module_at(tar, run, "tar");
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_FALSE(fs::exists(module_->snapshot("packed_inc")));
        std::vector<std::string> const wal_after = names_in(pg_->archive_dir());
        for (std::string const& name : wal_before)
            EXPECT_TRUE(std::binary_search(wal_after.begin(), wal_after.end(), name)) << name << " was removed";
    }

    std::string const at_inc = fingerprint();
    Backup const inc = kv_test::take_backup(*pg_, *module_, "packed_inc", inc_args);
    ASSERT_FALSE(HasFailure());
    EXPECT_THAT(log(), HasSubstr("Removing the scratch directory of an earlier run"));
    EXPECT_FALSE(fs::exists(module_->harness().work() + "/packed_inc"));
    EXPECT_FALSE(fs::exists(module_->snapshot("packed_inc") + ".partial"));

    change_data("13");
    kv_test::restore_chain(*module_, {full, inc}, true);
    ASSERT_TRUE(kv_test::wait_for_end_of_recovery(*pg_, pg_->root() + "/restored.log"));
    EXPECT_EQ(fingerprint(), at_inc);
}

// A program of the backup fails midway, as on a full disk: the archiver
// (its archive can't grow beyond 128 KB) or the tar that packs the snapshot
// (it can write nothing).  The backup ends with 6, leaves none of its files
// in the work directory and removes no WAL from the archive directory.
TEST_F(CrashSafety, BackupWhoseWritesFailLeavesNoFilesAndRemovesNoWal) {
    struct Case {
        char const* what;
        std::string program, word;
        int blocks;
    };
    for (Case const& c : {Case{"the archiver", "/opt/kelvara/bin/kvfd", "-a", 256},
                          Case{"the snapshot's packing", "/usr/bin/tar", "czf", 0}}) {
        SCOPED_TRACE(c.what);
        change_data("3");
        pg_->psql("SELECT pg_switch_wal()");
        kv_test::archived_segments(*pg_, 1);
        std::vector<std::string> const before = names_in(module_->harness().work());
        std::vector<std::string> const wal_before = names_in(pg_->archive_dir());
        {
            Gate gate(c.program);
            gate.limit_file_size(c.word, c.blocks);
            RunResult const r = module_->backup({"-1"}, "cut");
            EXPECT_EQ(r.code, 6) << r.out << r.err;
            EXPECT_GT(gate.reached(), 0);
        }
        EXPECT_EQ(names_in(module_->harness().work()), before);
        std::vector<std::string> const wal_after = names_in(pg_->archive_dir());
        for (std::string const& name : wal_before)
            EXPECT_TRUE(std::binary_search(wal_after.begin(), wal_after.end(), name)) << name << " was removed";
    }
}

// With archiving broken the server never archives the stop segment: the
// backup's wait for it ends after wal_wait_timeout with 6, saying which
// file is missing, where and why (the server's last archiving failure),
// instead of waiting without end inside the server and without a word; no
// backup of the server is left running.
TEST_F(CrashSafety, BackupWithArchivingBrokenEndsAfterTheWaitTimeout) {
    std::string const config = "/opt/kelvara/etc/kv_module_postgresql.conf";
    std::string const saved = kv_test::read_text(config);
    kv_test::write_text(config, saved + "wal_wait_timeout 12\nwal_check_period 1\n");
    std::string const command = pg_->psql("SHOW archive_command");
    pg_->set("archive_command", "false");
    pg_->reload();
    std::vector<std::string> const before = names_in(module_->harness().work());

    ModuleRun run({"-1", "-b", "postgresql", "-d", module_->harness().work(), "-n", "unarchived", "--autonomous"});
    bool const ended = eventually([&] { return gone(run.pid()); }, 120);
    if (!ended) kill(run.pid(), SIGKILL);
    EXPECT_TRUE(ended) << "the backup still waits after 120 s";
    EXPECT_EQ(run.wait(), 6) << run.out();
    EXPECT_THAT(log(), HasSubstr("is not yet available. Keep waiting..."));
    EXPECT_THAT(log(), HasSubstr("Last WAL file is absent in archive directory: "));
    EXPECT_THAT(log(), HasSubstr("; pg_stat_archiver: the last archiving attempt failed: "));
    EXPECT_THAT(log(), HasSubstr(" in archive_catalog " + pg_->archive_dir() + ": 10 s of wal_wait_timeout 12 s"));
    EXPECT_EQ(pg_->psql("SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend' "
                        "AND pid <> pg_backend_pid()"),
              "0");

    kv_test::write_text(config, saved);
    pg_->set("archive_command", command);
    pg_->reload();
    pg_->psql("SELECT pg_switch_wal()");
    kv_test::archived_segments(*pg_, 1);
    EXPECT_EQ(names_in(module_->harness().work()), before);
}

// An idle server whose archive lost the WAL after the reference (a run
// killed before it could finish, say, removed it): the archive-WAL
// incremental finds the chain broken and takes a full backup instead of
// waiting for a segment that never comes back.
TEST_F(CrashSafety, IdleIncrementalWithItsWalGoneBecomesFull) {
    Backup const full = kv_test::take_backup(*pg_, *module_, "idle_full", {"-1"});
    ASSERT_FALSE(HasFailure());
    change_data("19");
    std::string const last = pg_->psql("SELECT pg_walfile_name(pg_switch_wal())");
    ASSERT_TRUE(eventually([&] { return fs::exists(pg_->archive_dir() + "/" + last); }, 60)) << last;
    for (std::string const& name : names_in(pg_->archive_dir()))
        if (name.size() == 24) fs::remove(pg_->archive_dir() + "/" + name);

    RunResult const r = module_->backup({"-2", "-s", module_->snapshot(full.name)}, "idle_inc");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("SET BACKUP TYPE TO FULL"));
}

// The archiver fails in the second step of a chain: the restore directory
// with the first step's files stays, and the second step run again deploys
// the data of the incremental.
TEST_F(CrashSafety, ArchiverFailureInALaterStepKeepsTheEarlierSteps) {
    Backup const full = kv_test::take_backup(*pg_, *module_, "chain_full", {"-1"});
    pg_->psql("INSERT INTO pgbench_history SELECT 1, 1, aid, 3, now() FROM pgbench_accounts WHERE aid < 20000");
    pg_->psql("SELECT pg_switch_wal()");
    Backup const inc = kv_test::take_backup(*pg_, *module_, "chain_inc", {"-2", "-s", module_->snapshot(full.name)});
    ASSERT_FALSE(HasFailure());
    std::string const at_inc = fingerprint();
    change_data("17");

    std::string const restore_dir = kv_test::restore_dir_of(full.name);
    RunResult const first = kv_test::restore_step(*module_, full, full.name, false, true);
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    {
        Gate kvfd("/opt/kelvara/bin/kvfd");
        kvfd.limit_file_size("-a");
        RunResult const second = kv_test::restore_step(*module_, inc, full.name, true, true);
        EXPECT_EQ(second.code, 7) << second.out << second.err;
        EXPECT_GT(kvfd.reached(), 0);
    }
    EXPECT_TRUE(fs::exists(restore_dir + pg_->data_dir() + "/PG_VERSION")) << "the first step's files are gone";
    EXPECT_TRUE(server_runs()) << "the live server was touched";

    RunResult const again = kv_test::restore_step(*module_, inc, full.name, true, true);
    EXPECT_EQ(again.code, 0) << again.out << again.err;
    ASSERT_TRUE(kv_test::wait_for_end_of_recovery(*pg_, pg_->root() + "/restored.log"));
    EXPECT_EQ(fingerprint(), at_inc);
}

}  // namespace
