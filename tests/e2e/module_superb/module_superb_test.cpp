// SuperB backups through the installed module and the project's kvfd, read
// from real point-in-time snapshots: a PostgreSQL 15 cluster whose data
// directory and one tablespace live on LVM volumes of the loop-device bed
// (tests/support/lvm_bed.h), with a second tablespace inside the data
// directory.  A full backup under pgbench load plus an archive-WAL
// incremental one, restored with deployment, give back the source's data;
// the archives hold the cluster's own paths and none of the files a
// restored server must not find; backup mode lasts only while the
// snapshots are made; the snapshot scripts run around each snapshot; and no
// mount, snapshot, loop device or restriction file outlives a backup, also
// one stopped by SIGTERM while the archiver runs or while a snapshot is
// made, mounted or handed to the after-script.  A second layout reaches the
// data directory through a link and puts a tablespace beside it on its
// volume: one snapshot serves both.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/module_backup/backup_harness.h"
#include "tests/e2e/module_restore/restored_server.h"
#include "tests/support/lvm_bed.h"
#include "tests/support/pg_cluster.h"

namespace {

namespace fs = std::filesystem;
using kv_test::Backup;
using kv_test::BackgroundRun;
using kv_test::eventually;
using kv_test::Module;
using kv_test::PgCluster;
using kv_test::RunResult;
using kv_test::sh;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

std::string const kParams = "engine:superb,lvm_snapshot_size:50";
std::string const kWork = "/opt/kelvara/var/ops";
std::string const kArchiverTimes = "/opt/kelvara/log/kvfd.times";
std::string const kArchiverHold = "/opt/kelvara/log/kvfd.hold";
std::string const kArchiverHeld = "/opt/kelvara/log/kvfd.held";
std::string const kHookLog = "/opt/kelvara/log/hooks";
std::string const kHook = "/opt/kelvara/scripts/snapshot_hook";

// What the data directory must not hand to a restored server.
std::vector<std::string> const kExcluded = {"postmaster.pid", "postmaster.opts", "pg_replslot", "pg_dynshmem",
                                            "pg_notify",      "pg_serial",       "pg_snapshots", "pg_stat_tmp",
                                            "pg_subtrans",    "pg_internal.init"};

PgCluster::Options pg_options() {
    PgCluster::Options o;
    o.start = false;
    // Short checkpoints (the backup start waits for one), little WAL kept
    // in the data directory's small file system, and a log whose times can
    // be compared with the archiver's.
    o.settings = {{"checkpoint_timeout", "30s"},   {"checkpoint_completion_target", "0.1"},
                  {"min_wal_size", "32MB"},        {"max_wal_size", "32MB"},
                  {"log_line_prefix", "%m [%p] "}, {"log_timezone", "UTC"}};
    return o;
}

// A directory of its own, removed with what is left in it (also should the
// test die).
struct ScratchDir {
    std::string path;
    kv_test::CleanupWatchdog watchdog;
    ScratchDir() {
        char name[] = "/tmp/kv-superb.XXXXXX";
        if (::mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = name;
        watchdog.add("rm -rf " + sh(path));
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
        watchdog.disarm();
    }
};

// Where the data directory lies.
enum class Layout {
    // The volume vg0-pgdata is mounted on the data directory.
    kVolumeRoot,
    // The volume vg0-pgdata is mounted on <root>/pgfs and holds the data
    // directory <root>/pgfs/data and the tablespace "beside"
    // (<root>/pgfs/beside); <root>/data, on the host's file system, is a
    // link to the data directory, and the server is started through it.
    kBehindLink,
};

// The cluster on LVM volumes, with the module installed for it:
//   data directory       = the volume vg0-pgdata (the file system's root)
//   tablespace "outside" = a directory on the volume vg0-pgts
//   tablespace "inside"  = a directory inside the data directory (with
//                          Layout::kBehindLink: <root>/pgfs/inside_ts)
// (and, with Layout::kBehindLink, the tablespace "beside" as above).
// kvfd is wrapped: each archiving run appends its start time (the server
// log's format, UTC) to kArchiverTimes, and waits while kArchiverHold exists.
class SuperbCluster {
public:
    explicit SuperbCluster(Layout layout = Layout::kVolumeRoot)
        : pg_(pg_options()), data_(images_.path + "/pgdata.img", 160), ts_(images_.path + "/pgts.img", 24) {
        // initdb made the data directory; it moves onto its volume.
        data_.mount(images_.path + "/move");
        std::string const moved = images_.path + (layout == Layout::kVolumeRoot ? "/move" : "/move/data");
        fs::create_directories(moved);
        kv_test::run_or_throw("cp -a " + sh(pg_.data_dir()) + "/. " + sh(moved) + " && find " +
                              sh(pg_.data_dir()) + " -mindepth 1 -delete");
        data_.umount();
        if (layout == Layout::kVolumeRoot) {
            lvm_.mount_volume(data_, "vg0-pgdata", pg_.data_dir());
        } else {
            lvm_.mount_volume(data_, "vg0-pgdata", pg_.root() + "/pgfs");
            fs::remove(pg_.data_dir());
            fs::create_directory_symlink(pg_.root() + "/pgfs/data", pg_.data_dir());
            beside_ = pg_.root() + "/pgfs/beside";
        }
        lvm_.mount_volume(ts_, "vg0-pgts", pg_.root() + "/tsfs");
        outside_ = pg_.root() + "/tsfs/ts1";
        // Behind the link the second tablespace lies beside the data
        // directory too: the link <root>/data lies in a directory of the
        // server's owner, who could repoint it, so a location reached
        // through it is refused.
        inside_ = layout == Layout::kVolumeRoot ? pg_.data_dir() + "/inside_ts" : pg_.root() + "/pgfs/inside_ts";
        std::string dirs = sh(pg_.data_dir() + "/") + " " + sh(outside_) + " " + sh(inside_);
        if (!beside_.empty()) dirs += " " + sh(beside_);
        kv_test::run_or_throw("mkdir -p " + dirs + " && chown postgres: " + dirs + " && chmod 0700 " + dirs);
        pg_.start();

        pg_.psql("CREATE DATABASE kvmodule");
        // The module's statements, and only those, reach the server log.
        pg_.psql("ALTER DATABASE kvmodule SET log_statement = 'all'");
        pg_.psql("CREATE TABLESPACE outside LOCATION '" + outside_ + "'");
        pg_.psql("CREATE TABLESPACE inside LOCATION '" + inside_ + "'");
        pg_.run_pgbench_init(1);
        pg_.psql("CREATE TABLE far TABLESPACE outside AS SELECT g AS i, md5(g::text) AS t FROM generate_series(1, 5000) g");
        pg_.psql("CREATE TABLE near TABLESPACE inside AS SELECT g AS i, md5(g::text) AS t FROM generate_series(1, 5000) g");
        if (!beside_.empty()) {
            pg_.psql("CREATE TABLESPACE beside LOCATION '" + beside_ + "'");
            pg_.psql("CREATE TABLE close_by TABLESPACE beside AS SELECT g AS i, md5(g::text) AS t "
                     "FROM generate_series(1, 5000) g");
        }
        module_ = std::make_unique<Module>(pg_, "dbname kvmodule\n");

        fs::rename("/opt/kelvara/bin/kvfd", "/opt/kelvara/bin/kvfd.real");
        kv_test::write_text("/opt/kelvara/bin/kvfd",
                            "#!/bin/sh\n"
                            "case \" $* \" in *\" -c \"*)\n"
                            "  date -u '+%Y-%m-%d %H:%M:%S.%3N' >> " + kArchiverTimes + "\n"
                            "  while [ -f " + kArchiverHold + " ]; do echo $$ > " + kArchiverHeld + "; sleep 0.1; done ;;\n"
                            "esac\n"
                            "exec /opt/kelvara/bin/kvfd.real \"$@\"\n");
        fs::permissions("/opt/kelvara/bin/kvfd", fs::perms(0755));
        // The module's snapshot scripts live here, executable by root only.
        fs::create_directories("/opt/kelvara/scripts");
        // It fails when <log>.<argument> holds 1, and waits while
        // <log>.hold.<argument> exists.
        kv_test::write_text(kHook, "#!/bin/sh\necho \"$1\" >> " + kHookLog + "\nwhile [ -f " + kHookLog +
                                       ".hold.$1 ]; do echo $$ > " + kHookLog + ".held.$1; sleep 0.1; done\n" +
                                       "exit $(cat " + kHookLog + ".$1 2>/dev/null || echo 0)\n");
        fs::permissions(kHook, fs::perms(0700));
    }

    ~SuperbCluster() {
        // The server (the module may have started it) goes before its file
        // systems do.
        std::string out;
        pg_.run_as_owner({pg_.options().bin_dir + "/pg_ctl", "-D", pg_.data_dir(), "-m", "immediate", "-w", "stop"},
                         out);
    }

    PgCluster& pg() { return pg_; }
    PgCluster const& pg() const { return pg_; }
    Module const& module() const { return *module_; }
    std::string const& outside() const { return outside_; }
    std::string const& inside() const { return inside_; }
    std::string const& beside() const { return beside_; }

    // Nothing of a finished backup remains: no mount below the work
    // directory, no snapshot (link, image, loop device), no restriction
    // list; only the two volumes' loop devices.
    void expect_nothing_left(std::string const& name) const {
        EXPECT_THAT(kv_test::mounts_under(kWork), IsEmpty()) << name;
        EXPECT_THAT(lvm_.leftovers(images_.path), IsEmpty()) << name;
        EXPECT_EQ(kv_test::loop_devices_backed_under(images_.path).size(), 2u) << name;
        EXPECT_FALSE(fs::exists(kWork + "/" + name + ".restriction.list")) << name;
        EXPECT_FALSE(fs::exists(kWork + "/" + name)) << kv_test::run_shell("find " + kWork).out;
    }

    // Empties the data directory and the tablespaces outside it (their
    // mount points and the link to the data directory stay).
    void lose_the_cluster() {
        std::string out;
        pg_.stop();
        std::string dirs = sh(pg_.data_dir() + "/") + " " + sh(outside_);
        if (!beside_.empty()) dirs += " " + sh(beside_);
        kv_test::run_or_throw("find " + dirs + " -mindepth 1 -delete");
    }

private:
    ScratchDir images_;
    kv_test::LvmBed lvm_;
    PgCluster pg_;
    kv_test::LoopImage data_;
    kv_test::LoopImage ts_;
    std::string outside_;
    std::string inside_;
    std::string beside_;
    std::unique_ptr<Module> module_;
};

std::string dumpall(PgCluster const& pg) {
    std::string out;
    EXPECT_EQ(pg.run_as_owner({pg.options().bin_dir + "/pg_dumpall", "-h", pg.socket_dir(), "-p",
                               std::to_string(pg.port()), "--restrict-key=kvsuperbtest"},
                              out),
              0)
        << out.substr(0, 2000);
    return out;
}

// The first lines of the difference of two dumps, empty when they agree.
std::string dump_difference(PgCluster const& pg, std::string const& before, std::string const& after) {
    kv_test::write_text(pg.root() + "/before.sql", before);
    kv_test::write_text(pg.root() + "/after.sql", after);
    return kv_test::run_shell("diff " + sh(pg.root() + "/before.sql") + " " + sh(pg.root() + "/after.sql") +
                              " | head -40")
        .out;
}

// The cluster lost, and `chain` (ending with a backup of its present
// state) restored with deployment onto its volumes: the restored server
// (started by the module) holds the same data.  False (with a gtest
// failure) when it does not.
bool chain_restores_the_cluster(SuperbCluster& c, std::vector<Backup> const& chain) {
    PgCluster& pg = c.pg();
    std::string const at_last_backup = dumpall(pg);
    c.lose_the_cluster();
    kv_test::restore_chain(c.module(), chain, true);
    if (::testing::Test::HasFailure() || !kv_test::wait_for_end_of_recovery(pg, pg.root() + "/restored.log"))
        return false;
    std::string const difference = dump_difference(pg, at_last_backup, dumpall(pg));
    EXPECT_EQ(difference, "");
    return difference.empty();
}

// A full SuperB archive holds the cluster under its own paths: the data
// directory with the generated backup_label and tablespace_map, the
// outside tablespace, the inside one within the data directory, the WAL;
// nothing under the snapshots' mount paths; none of the excluded files.
void expect_cluster_paths(SuperbCluster const& c, std::vector<std::string> const& names, std::string const& what) {
    PgCluster const& pg = c.pg();
    std::string const data = pg.data_dir().substr(1);
    EXPECT_THAT(names, Contains(data + "/PG_VERSION")) << what;
    EXPECT_THAT(names, Contains(data + "/global/pg_control")) << what;
    EXPECT_THAT(names, Contains(data + "/backup_label")) << what;
    EXPECT_THAT(names, Contains(data + "/tablespace_map")) << what;
    auto holds_under = [&](std::string const& dir) {
        for (std::string const& n : names)
            if (n.rfind(dir.substr(1) + "/PG_15_", 0) == 0) return true;
        return false;
    };
    EXPECT_TRUE(holds_under(c.outside())) << what;
    EXPECT_TRUE(holds_under(c.inside())) << what;
    if (!c.beside().empty()) EXPECT_TRUE(holds_under(c.beside())) << what;
    EXPECT_FALSE(kv_test::wal_in(names, pg.archive_dir()).empty()) << what;
    for (std::string const& n : names) {
        EXPECT_EQ(n.rfind("opt/", 0), std::string::npos) << what << ": " << n;
        for (std::string const& x : kExcluded) {
            std::string const excluded = data + "/" + x;
            EXPECT_FALSE(n == excluded || n.rfind(excluded + "/", 0) == 0) << what << ": " << n;
        }
    }
}

// The times of the module's backup start and stop in the server log.
std::pair<std::string, std::string> backup_mode_times(PgCluster const& pg) {
    std::istringstream log(kv_test::read_text(pg.log_file()));
    std::string start, stop;
    for (std::string line; std::getline(log, line);) {
        if (line.find("statement:") == std::string::npos) continue;
        if (line.find("pg_backup_start") != std::string::npos) start = line.substr(0, 23);
        if (line.find("pg_backup_stop") != std::string::npos) stop = line.substr(0, 23);
    }
    return {start, stop};
}

std::vector<std::string> lines(std::string const& text) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) found.push_back(line);
    return found;
}

// A full backup under load, an archive-WAL incremental one, the chain
// restored with deployment onto the emptied volumes: the source's data.
// Backup mode ends before the archiver starts reading the snapshots.  The
// next incremental backup, on the restored cluster's new timeline, becomes
// a full one, which with local restrictions leaves the same files out.
TEST(ModuleSuperb, ChainFromSnapshotsRestoresTheSource) {
    SuperbCluster c;
    PgCluster& pg = c.pg();
    Module const& h = c.module();
    std::vector<Backup> chain;
    {
        kv_test::PgbenchLoad load(pg);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        chain.push_back(kv_test::take_backup(pg, h, "full", {"-1", "-e", kParams}));
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    ASSERT_FALSE(HasFailure());
    c.expect_nothing_left("full");
    expect_cluster_paths(c, h.harness().list_archive("full"), "full");
    EXPECT_THAT(kv_test::read_text(h.harness().unpack_snapshot("full") + "/pg_backup_file.backup"),
                HasSubstr("ENGINE TYPE: superb\n"));

    auto const [start, stop] = backup_mode_times(pg);
    std::vector<std::string> const archiver = lines(kv_test::read_text(kArchiverTimes));
    ASSERT_EQ(archiver.size(), 1u);
    ASSERT_FALSE(start.empty());
    EXPECT_LT(start, stop);
    EXPECT_LT(stop, archiver[0]) << "backup mode lasted into the archiver's run";

    pg.psql("UPDATE far SET t = 'changed' WHERE i % 3 = 0");
    pg.psql("INSERT INTO near SELECT g, 'added' FROM generate_series(5001, 6000) g");
    pg.psql("CREATE TABLE later AS SELECT g AS i FROM generate_series(1, 1000) g");
    chain.push_back(kv_test::take_backup(pg, h, "inc", {"-2", "-s", h.snapshot("full"), "-e", kParams}));
    ASSERT_FALSE(HasFailure());
    c.expect_nothing_left("inc");
    std::vector<std::string> const inc = h.harness().list_archive("inc");
    EXPECT_FALSE(kv_test::wal_in(inc, pg.archive_dir()).empty());
    std::string const wal_dir = pg.archive_dir().substr(1);
    for (std::string const& n : inc)
        EXPECT_TRUE(n.rfind(wal_dir + "/", 0) == 0 || wal_dir.rfind(n, 0) == 0) << n;
    EXPECT_EQ(lines(kv_test::read_text(kArchiverTimes)).size(), 2u);

    kv_test::StartedByModule started{pg};
    ASSERT_TRUE(chain_restores_the_cluster(c, chain));
    EXPECT_EQ(pg.psql("SELECT count(*) FROM near"), "6000");

    // The restored cluster runs on a new timeline: an incremental backup
    // becomes a full one (here with local restrictions on, which leave the
    // same files out).
    pg.psql("CHECKPOINT");
    RunResult const next = h.backup({"-2", "-s", h.snapshot("inc"), "-j", "-e", kParams}, "next");
    ASSERT_EQ(next.code, 0) << next.out << next.err;
    EXPECT_TRUE(next.has_plain("SET BACKUP TYPE TO FULL")) << next.out;
    c.expect_nothing_left("next");
    expect_cluster_paths(c, h.harness().list_archive("next"), "next");
    EXPECT_THAT(kv_test::read_text(h.harness().unpack_snapshot("next") + "/pg_backup_file.backup"),
                HasSubstr("START TIMELINE: 2\n"));
}

// SIGTERM while the archiver reads the mounted snapshots: the run ends with
// 17 and takes its snapshots, mounts and restriction list with it.
TEST(ModuleSuperb, SigtermDuringTheArchiverLeavesNothingBehind) {
    SuperbCluster c;
    kv_test::write_text(kArchiverHold, "");
    BackgroundRun run({"-1", "-e", kParams, "-b", "postgresql", "-d", kWork, "-n", "stopped", "--autonomous"});
    ASSERT_TRUE(eventually([] { return fs::exists(kArchiverHeld); }))
        << kv_test::read_text("/opt/kelvara/log/background.out");
    // The snapshots are mounted while the archiver runs.
    EXPECT_EQ(kv_test::mounts_under(kWork).size(), 2u);
    EXPECT_TRUE(fs::exists(kWork + "/stopped.restriction.list"));
    ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
    EXPECT_EQ(run.wait(), 17) << kv_test::read_text("/opt/kelvara/log/background.out");
    c.expect_nothing_left("stopped");
    // The archiver went with the module.
    pid_t const archiver = std::stoi(kv_test::read_text(kArchiverHeld));
    EXPECT_TRUE(eventually([&] { return ::kill(archiver, 0) != 0; })) << "archiver " << archiver << " still runs";
    fs::remove(kArchiverHold);
}

// PATH with `dir` first while the object lives.
class PathFirst {
public:
    explicit PathFirst(std::string const& dir) : old_(std::getenv("PATH")) {
        ::setenv("PATH", (dir + ":" + old_).c_str(), 1);
    }
    ~PathFirst() { ::setenv("PATH", old_.c_str(), 1); }

private:
    std::string old_;
};

// SIGTERM while the data directory's snapshot is made (lvcreate), while it
// is mounted (the mount is made, its command has not returned) and while
// the after-script runs: the run ends with 17, and neither the snapshot
// nor its mount is left.
TEST(ModuleSuperb, SigtermDuringASnapshotCreationLeavesNothingBehind) {
    SuperbCluster c;
    ScratchDir bin;
    std::string const mount_hold = bin.path + "/mount.hold", mount_held = bin.path + "/mount.held";
    kv_test::write_text(bin.path + "/mount", "#!/bin/sh\n/usr/bin/mount \"$@\" || exit $?\nwhile [ -f " +
                                                 mount_hold + " ]; do echo $$ > " + mount_held +
                                                 "; sleep 0.1; done\n");
    fs::permissions(bin.path + "/mount", fs::perms(0755));
    PathFirst path(bin.path);
    struct Case {
        std::string name;
        std::string hold;  // the step waits while this file exists
        std::string held;  // written while it waits
    };
    for (Case const& k : std::vector<Case>{
             {"in_lvcreate", "/dev/mapper/.hold-lvcreate", "/dev/mapper/.held-lvcreate"},
             {"in_mount", mount_hold, mount_held},
             {"in_after_script", kHookLog + ".hold.after", kHookLog + ".held.after"},
         }) {
        SCOPED_TRACE(k.name);
        kv_test::write_text(k.hold, "");
        c.pg().psql("CHECKPOINT");
        BackgroundRun run({"-1", "-e", kParams + ",script_after_snapshot:" + kHook, "-b", "postgresql", "-d", kWork,
                           "-n", k.name, "--autonomous"});
        bool const held = eventually([&] { return fs::exists(k.held); });
        EXPECT_TRUE(held) << kv_test::read_text("/opt/kelvara/log/background.out");
        if (held) EXPECT_EQ(::kill(run.pid(), SIGTERM), 0);
        fs::remove(k.hold);
        EXPECT_EQ(run.wait(), 17) << kv_test::read_text("/opt/kelvara/log/background.out");
        fs::remove(k.held);
        c.expect_nothing_left(k.name);
    }
}

// The data directory reached through a link, a tablespace beside it on its
// volume and one on a second volume: the data directory's volume (not the
// link's file system) is snapshotted once and mounted once for the data
// directory and the tablespace beside it, and the chain restored gives
// back the source.
TEST(ModuleSuperb, DataDirectoryThroughALinkSharesItsVolumesSnapshot) {
    SuperbCluster c(Layout::kBehindLink);
    PgCluster& pg = c.pg();
    Module const& h = c.module();
    std::vector<Backup> chain;
    chain.push_back(kv_test::take_backup(pg, h, "full", {"-1", "-e", kParams}));
    ASSERT_FALSE(HasFailure());
    c.expect_nothing_left("full");
    expect_cluster_paths(c, h.harness().list_archive("full"), "full");
    std::string const& out = chain.back().result.out;
    std::size_t made = 0;
    for (std::size_t at = out.find("The snapshot was created"); at != std::string::npos;
         at = out.find("The snapshot was created", at + 1))
        ++made;
    EXPECT_EQ(made, 2u) << out;  // the data directory's volume and the second one

    pg.psql("UPDATE close_by SET t = 'changed' WHERE i % 3 = 0");
    pg.psql("UPDATE far SET t = 'changed' WHERE i % 5 = 0");
    chain.push_back(kv_test::take_backup(pg, h, "inc", {"-2", "-s", h.snapshot("full"), "-e", kParams}));
    ASSERT_FALSE(HasFailure());
    c.expect_nothing_left("inc");

    kv_test::StartedByModule started{pg};
    ASSERT_TRUE(chain_restores_the_cluster(c, chain));
    EXPECT_EQ(pg.psql("SELECT count(*) FROM close_by WHERE t = 'changed'"), "1666");
}

// The snapshot scripts of /opt/kelvara/scripts run before and after each
// snapshot with their argument; a failing before-script means no snapshot
// and a failed backup; a failed snapshot runs the error script.
TEST(ModuleSuperb, SnapshotScriptsRunAroundEachSnapshot) {
    SuperbCluster c;
    PgCluster& pg = c.pg();
    Module const& h = c.module();
    std::string const params = kParams + ",script_before_snapshot:" + kHook + ",script_after_snapshot:" + kHook +
                               ",script_error_snapshot:" + kHook;
    struct Case {
        std::string name;
        std::string failing;        // the script argument whose run fails
        bool snapshot_fails;        // lvcreate refuses the data directory's snapshot
        int code;
        std::string hooks;          // the script runs, in order
    };
    for (Case const& k : std::vector<Case>{
             {"scripts", "", false, 0, "before\nafter\nbefore\nafter\n"},
             {"before_fails", "before", false, 6, "before\n"},
             {"snapshot_fails", "", true, 6, "before\nerror\n"},
         }) {
        SCOPED_TRACE(k.name);
        fs::remove(kHookLog);
        for (char const* a : {"before", "after", "error"}) fs::remove(kHookLog + "." + a);
        if (!k.failing.empty()) kv_test::write_text(kHookLog + "." + k.failing, "1");
        // An existing snapshot name makes the lvcreate double refuse.
        std::string const taken = "/dev/mapper/vg0-pgdata--kv--snap--";
        if (k.snapshot_fails) fs::create_symlink("/dev/null", taken);
        pg.psql("CHECKPOINT");
        RunResult const r = h.backup({"-1", "-e", params}, k.name);
        if (k.snapshot_fails) fs::remove(taken);
        EXPECT_EQ(r.code, k.code) << r.out << r.err;
        EXPECT_EQ(kv_test::read_text(kHookLog), k.hooks);
        if (k.code == 0)
            EXPECT_THAT(r.out, HasSubstr("The snapshot was created")) << r.out;
        else
            EXPECT_THAT(r.out, Not(HasSubstr("The snapshot was created"))) << r.out;
        c.expect_nothing_left(k.name);
    }
}

// The server's owner nests a tablespace location behind a link inside the
// outside tablespace, pointing at a directory of root's: the module would
// have made a mount point there through the mounted snapshot.  Nor may a
// location be a directory of root's.  Both fail before any snapshot.
TEST(ModuleSuperb, TablespaceLocationsTheServersOwnerSteersAreRefused) {
    SuperbCluster c;
    PgCluster& pg = c.pg();
    std::string const target = "/opt/kelvara/var/root-target";
    fs::create_directories(target);
    fs::permissions(target, fs::perms::owner_all);
    std::string oid = pg.psql("SELECT oid FROM pg_tablespace WHERE spcname = 'inside'");
    oid.erase(std::remove_if(oid.begin(), oid.end(), [](char ch) { return !std::isdigit(static_cast<unsigned char>(ch)); }),
              oid.end());
    std::string const link = pg.data_dir() + "/pg_tblspc/" + oid;
    struct Case {
        std::string name;
        std::string location;  // where the owner points the tablespace's link
        std::string problem;
    };
    for (Case const& k : std::vector<Case>{
             {"nested", c.outside() + "/x/ts2",
              "\"" + c.outside() + "/x\" is a symbolic link inside a directory of the PostgreSQL administrator"},
             {"root_only", target, "the directory is not owned by the PostgreSQL administrator"},
         }) {
        SCOPED_TRACE(k.name);
        // The attacker's steps, as the server's owner.
        std::string out;
        ASSERT_EQ(pg.run_as_owner({"ln", "-sfn", target, c.outside() + "/x"}, out), 0) << out;
        ASSERT_EQ(pg.run_as_owner({"ln", "-sfn", k.location, link}, out), 0) << out;
        RunResult const r = c.module().backup({"-1", "-e", kParams}, k.name);
        EXPECT_EQ(r.code, 6) << r.out << r.err;
        EXPECT_THAT(r.err, HasSubstr("Tablespace location \"" + k.location + "\" can't be backed up: " + k.problem))
            << r.err;
        EXPECT_THAT(r.out, Not(HasSubstr("The snapshot was created"))) << r.out;
        EXPECT_TRUE(fs::is_empty(target));
        c.expect_nothing_left(k.name);
    }
    std::string out;
    ASSERT_EQ(pg.run_as_owner({"ln", "-sfn", c.inside(), link}, out), 0) << out;
}

}  // namespace
