// A deployment driven through a stand-in pg_ctl that records its calls, so
// the order of stop, clearing, moving and start can be checked without a
// server.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "deploy_test_support.h"
#include "postgresql/toolkit/deployment.h"
#include "postgresql/toolkit/deployment_swap.h"
#include "postgresql/toolkit/pg_ctl.h"

namespace {

using namespace deploy_test;

// Records each call as one line of bracketed arguments, with a snapshot of
// whether the live marker file still exists at that moment; "status"
// answers with the code in the file status_code.
char const kFakePgCtl[] = R"sh(#!/bin/sh
here=$(dirname "$0")
line=
for a in "$@"; do line="$line[$a]"; done
if [ -e "$here/live/marker" ]; then line="$line live"; fi
echo "$line" >> "$here/calls"
if [ "$1" = status ]; then exit "$(cat "$here/status_code")"; fi
exit 0
)sh";

// Fixture that builds, under one scratch directory, pg_ctl as the kFakePgCtl script, a live
// cluster under base() and a restored copy that mirrors each live path as restore_ plus that
// absolute path. It then calls deployment on them.
class Deployment : public ::testing::Test {
public:  // the spoilers of UnusableCopyLeavesTheLiveClusterAlone reach in
    // The table-driven tests call SetUp again after TearDown and removing base() and restore_.
    // Every step must therefore work in a scratch directory that may still hold the script, calls
    // and the "live" link.
    void SetUp() override {
        write_file(tool_dir() + "/pg_ctl", kFakePgCtl);
        fs::permissions(tool_dir() + "/pg_ctl", fs::perms(0755));
        write_file(tool_dir() + "/calls", "");
        // pg_ctl_command runs pg_ctl through sudo -iu postgres (see PgCtlCommand), so the script
        // may append to calls as that account. That is why the file is writable by everyone.
        fs::permissions(tool_dir() + "/calls", fs::perms(0666));
        // Status 3 reads as a stopped server, so no stop is issued. Status 0 reads as running (a
        // stop is expected), status 1 makes deployment fail, and MissingDataDirectory uses 4.
        set_status(3);
        conf_.pg_ctl = tool_dir() + "/pg_ctl";
        // base() holds a quote and an apostrophe, and this path adds a space, so every command
        // built from these paths must escape them.
        conf_.archive_catalog = base() + "/wal archive";
        // The live cluster: a marker the fake pg_ctl watches, and old files.
        write_file(data_ + "/marker", "old cluster");
        write_file(data_ + "/base/1/old", "old");
        write_file(conf_.archive_catalog + "/000000010000000000000009", "old wal");
        std::error_code ec;
        // create_directory_symlink fails if "live" already exists, so a link left by an earlier
        // SetUp is removed first.
        fs::remove(tool_dir() + "/live", ec);
        fs::create_directory_symlink(data_, tool_dir() + "/live");
        // The restored copy.
        write_file(restored_data() + "/PG_VERSION", "15\n");
        write_file(restored_data() + "/base/1/new", "new");
        write_file(restored_data() + "/.hidden", "hidden");
        // An empty map means no tablespaces. A missing map is refused ("no tablespace map" case),
        // as is a missing pg_wal.
        write_file(restored_data() + "/tablespace_map", "");
        fs::create_directories(restored_data() + "/pg_wal");
        // The archive's restored copy mirrors its live path under restore_, just like the data
        // directory.
        write_file(restore_ + conf_.archive_catalog + "/000000010000000000000002", "wal 2");
        write_file(restore_ + conf_.archive_catalog + "/000000010000000000000003", "wal 3");
    }

    std::string base() const { return scratch_.path() + "/it's a \"cluster\""; }
    std::string tool_dir() const { return scratch_.path(); }
    std::string restored_data() const { return restore_ + data_; }
    void set_status(int code) {
        write_file(tool_dir() + "/status_code", std::to_string(code));
        fs::permissions(tool_dir() + "/status_code", fs::perms(0644));
    }
    std::string calls() const { return read_file(tool_dir() + "/calls"); }
    // Passes data_/postgresql.conf as the configuration file unless a case sets config_file_.
    bool deploy() {
        return kv_postgresql_common::deployment(conf_, version_, data_,
                                                config_file_.empty() ? data_ + "/postgresql.conf" : config_file_,
                                                restore_);
    }
    // The pairs are (restored copy, live path), data directory first and WAL archive second. The
    // journal tests index them as map[i] in that order.
    kv_postgresql_common::restore_map map() const {
        return {{restored_data(), data_}, {restore_ + conf_.archive_catalog, conf_.archive_catalog}};
    }
    // Makes `dir` a tmpfs mount point (this test's namespace) with the same
    // entries.
    void mount_keeping_contents(std::string const& dir) {
        // A mount point must be empty to mount on. The entries are parked in "held", tmpfs is
        // mounted with mode 0700, and they are copied back in. This needs the right to mount.
        std::string const held = dir + " held";
        fs::rename(dir, held);
        fs::create_directory(dir);
        ASSERT_EQ(::mount("kv-deploy-test", dir.c_str(), "tmpfs", 0, "mode=0700"), 0) << std::strerror(errno);
        fs::copy(held, dir, fs::copy_options::recursive);
        fs::remove_all(held);
    }
    // Besides the old live files, the restored copy must still be in restore_, so nothing was
    // moved before the refusal.
    void expect_live_untouched() {
        EXPECT_EQ(read_file(data_ + "/marker"), "old cluster");
        EXPECT_EQ(read_file(data_ + "/base/1/old"), "old");
        EXPECT_EQ(read_file(conf_.archive_catalog + "/000000010000000000000009"), "old wal");
        EXPECT_TRUE(fs::exists(restored_data() + "/base/1/new"));
    }

    ScratchDir scratch_;
    kv_pg_conf conf_;
    // Version 15 matches the "15\n" in PG_VERSION and the PG_15_ tablespace subdirectory used
    // below.
    kv_include_postgresql::pg_version version_{15, 4};
    std::string config_file_;  // empty: the one in the data directory
    // The data directory is reached through a link named "live" in the tool
    // directory so that the fake pg_ctl can see whether it was cleared.
    std::string data_ = base() + "/data";
    std::string restore_ = scratch_.path() + "/restore dir";
};

// Status 3 means no stop. The start gets -p with pg_binary and -l with pg_log, and the restored
// files land with the postgres owner while the old ones are gone.
TEST_F(Deployment, StoppedServerIsReplacedAndStartedWithoutAStop) {
    conf_.pg_log = base() + "/server log";
    conf_.pg_binary = base() + "/post gres";

    ASSERT_TRUE(deploy());

    // The script brackets each argument and adds " live" while the marker exists. So the status
    // call ran before clearing, and the start ran after the old cluster was gone.
    std::string const dir = "[-D][" + data_ + "]";
    EXPECT_EQ(calls(), "[status]" + dir + " live\n[start]" + dir + "[-p][" + conf_.pg_binary + "][-l][" +
                           conf_.pg_log + "]\n");
    EXPECT_EQ(read_file(data_ + "/base/1/new"), "new");
    EXPECT_EQ(read_file(data_ + "/.hidden"), "hidden");
    EXPECT_FALSE(fs::exists(data_ + "/marker"));
    EXPECT_FALSE(fs::exists(data_ + "/base/1/old"));
    EXPECT_FALSE(fs::exists(conf_.archive_catalog + "/000000010000000000000009"));
    EXPECT_EQ(read_file(conf_.archive_catalog + "/000000010000000000000003"), "wal 3");
    EXPECT_EQ(stat_of(data_ + "/base/1/new").st_uid, postgres_uid());
    EXPECT_EQ(stat_of(conf_.archive_catalog + "/000000010000000000000002").st_gid, postgres_gid());
    // After success the whole restore directory is removed.
    EXPECT_FALSE(fs::exists(restore_));
}

TEST_F(Deployment, RunningServerIsStoppedBeforeItsDirectoriesAreCleared) {
    set_status(0);

    // Status 0 means running, so a stop is expected between status and start. Without pg_log the
    // start gets -l /dev/null, and without pg_binary there is no -p.
    ASSERT_TRUE(deploy());

    std::string const dir = "[-D][" + data_ + "]";
    // The stop saw the old cluster still in place; the start saw it gone.
    EXPECT_EQ(calls(), "[status]" + dir + " live\n[stop]" + dir + " live\n[start]" + dir + "[-l][/dev/null]\n");
    EXPECT_EQ(read_file(data_ + "/base/1/new"), "new");
}

TEST_F(Deployment, MissingDataDirectoryIsCreatedForTheAdministrator) {
    // Removing base() takes away both the data directory and the WAL archive, so deployment must
    // create both.
    fs::remove_all(base());
    data_ = scratch_.path() + "/new host/clusters/main";
    write_file(restore_ + data_ + "/PG_VERSION", "15\n");
    write_file(restore_ + data_ + "/tablespace_map", "");
    fs::create_directories(restore_ + data_ + "/pg_wal");
    // With status 4 here, deployment still goes on to start the server.
    set_status(4);

    ASSERT_TRUE(deploy());

    EXPECT_EQ(read_file(data_ + "/PG_VERSION"), "15\n");
    EXPECT_TRUE(fs::is_directory(data_ + "/pg_wal"));
    struct stat const st = stat_of(data_);
    // The new data directory is created with mode 0700 and belongs to postgres, not to the running
    // account.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, postgres_uid());
    EXPECT_EQ(read_file(conf_.archive_catalog + "/000000010000000000000002"), "wal 2");
    EXPECT_NE(calls().find("[start]"), std::string::npos);
}

// Each tablespace_map line is an OID and a path. The path's restored copy is looked up under
// restore_ and deployed over the live tablespace, whose old contents are removed.
TEST_F(Deployment, TablespaceOutsideTheDataDirectoryIsDeployedToo) {
    std::string const ts = base() + "/ts one";
    write_file(ts + "/PG_15_202209061/old", "old");
    // The server made it: it belongs to the administrator.
    ASSERT_EQ(::chown(ts.c_str(), postgres_uid(), postgres_gid()), 0);
    write_file(restore_ + ts + "/PG_15_202209061/16384/1", "table");
    write_file(restored_data() + "/tablespace_map", "16390 " + ts + "\n");

    ASSERT_TRUE(deploy());

    EXPECT_EQ(read_file(ts + "/PG_15_202209061/16384/1"), "table");
    EXPECT_FALSE(fs::exists(ts + "/PG_15_202209061/old"));
    EXPECT_EQ(stat_of(ts + "/PG_15_202209061/16384/1").st_uid, postgres_uid());
}

TEST_F(Deployment, RelativeWalLinkGetsItsDirectory) {
    fs::remove(restored_data() + "/pg_wal");
    // The relative target is resolved against the data directory, so "../wal-elsewhere" means
    // base()/wal-elsewhere. That directory must be created and given to postgres.
    fs::create_directory_symlink("../wal-elsewhere", restored_data() + "/pg_wal");

    ASSERT_TRUE(deploy());

    EXPECT_TRUE(fs::is_directory(base() + "/wal-elsewhere"));
    EXPECT_EQ(stat_of(base() + "/wal-elsewhere").st_uid, postgres_uid());
}

// Every check of the restored copy happens before the server is stopped or
// anything live is removed.
TEST_F(Deployment, UnusableCopyLeavesTheLiveClusterAlone) {
    // Each spoil is a lambda without captures, which converts to the plain function pointer. It
    // receives the fixture and breaks one thing after the usual SetUp.
    struct {
        char const* label;
        void (*spoil)(Deployment&);
    } const cases[] = {
        {"mixed WAL extensions",
         [](Deployment& d) {
             write_file(d.restore_ + d.conf_.archive_catalog + "/000000010000000000000004.gz", "gz");
         }},
        {"tablespace not restored",
         [](Deployment& d) { write_file(d.restored_data() + "/tablespace_map", "16390 /kv/absent/ts\n"); }},
        {"no WAL directory", [](Deployment& d) { fs::remove(d.restored_data() + "/pg_wal"); }},
        {"no tablespace map", [](Deployment& d) { fs::remove(d.restored_data() + "/tablespace_map"); }},
        {"pg_ctl cannot run", [](Deployment& d) { d.set_status(1); }},
        {"unknown administrator", [](Deployment& d) { d.conf_.postgresql_admin = "kv-no-such-account"; }},
        {"unknown version (no pg_version given)",
         [](Deployment& d) {
             // An empty pg_version makes the version unknown, which deployment must refuse.
             d.version_ = {};
             fs::create_directories(d.restored_data() + "/pg_xlog");  // the layout version 0 would take
         }},
        {"newline in the configuration directory",
         [](Deployment& d) { d.config_file_ = d.data_ + "\n/postgresql.conf"; }},
        {"restore directory is a link",
         [](Deployment& d) {
             fs::rename(d.restore_, d.restore_ + " real");
             fs::create_directory_symlink(d.restore_ + " real", d.restore_);
         }},
        {"restored data directory reached through a link",
         [](Deployment& d) {
             // top is the restore directory's copy of the first component of data_. For example,
             // with data_ "/tmp/kv-deploy-x/…/data", top is restore_ + "/tmp", which is moved away
             // and replaced by a link to itself.
             std::string const top = d.restore_ + "/" + fs::path(d.data_).relative_path().begin()->string();
             fs::rename(top, d.restore_ + "/moved");
             fs::create_directory_symlink(d.restore_ + "/moved", top);
         }},
        {"a set-aside copy left without a journal",
         [](Deployment& d) { write_file(d.data_ + ".kv-set-aside/marker", "older cluster"); }},
        {"tablespace over a directory the administrator does not own",
         [](Deployment& d) {
             // Unlike in TablespaceOutsideTheDataDirectoryIsDeployedToo, this directory is never
             // chowned to postgres, so it stays with the account that runs the test.
             std::string const ts = d.base() + "/root owned";
             write_file(ts + "/keep", "root file");
             write_file(d.restore_ + ts + "/PG_15_202209061/1", "table");
             write_file(d.restored_data() + "/tablespace_map", "16390 " + ts + "\n");
         }},
    };
    // Every case rebuilds the fixture from scratch. conf_, version_ and config_file_ are reset
    // because spoils change them, and " real" is removed for the case that turned restore_ into a
    // link.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        TearDown();
        fs::remove_all(base());
        fs::remove_all(restore_);
        fs::remove_all(restore_ + " real");
        conf_ = kv_pg_conf{};
        version_ = {15, 4};
        config_file_.clear();
        SetUp();
        // With status 0 a stop would follow if deployment got past its checks, so the missing
        // "[stop]" below shows each refusal came first.
        set_status(0);
        c.spoil(*this);

        EXPECT_FALSE(deploy());

        expect_live_untouched();
        if (fs::exists(base() + "/root owned")) {
            EXPECT_EQ(read_file(base() + "/root owned/keep"), "root file");
        }
        EXPECT_EQ(calls().find("[stop]"), std::string::npos) << calls();
        EXPECT_EQ(calls().find("[start]"), std::string::npos) << calls();
    }
}

// A deployment killed at each point between its journal and its start is
// finished by the next run from the journal alone: the restored cluster in
// place, the earlier one gone only then.
TEST_F(Deployment, KilledDeploymentIsFinishedFromItsJournal) {
    // A kill is simulated by doing by hand what deployment does before it dies. It writes the
    // journal and, for each pair, renames the live path to set_aside_path and then the restored
    // copy into place.
    struct {
        char const* label;
        int pairs_done;    // pairs whose restored copy is in place
        bool next_aside;   // the next pair's live directory set aside
    } const cases[] = {
        {"journal written", 0, false},
        {"data directory set aside", 0, true},
        {"data directory in place", 1, false},
        {"data directory in place, WAL archive set aside", 1, true},
        {"everything in place, not started", 2, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        TearDown();
        fs::remove_all(base());
        fs::remove_all(restore_);
        SetUp();
        kv_postgresql_common::restore_map const map = {{restored_data(), data_},
                                                       {restore_ + conf_.archive_catalog, conf_.archive_catalog}};
        kv_postgresql_common::write_deployment_journal(restore_, map);
        // For example, "data directory in place, WAL archive set aside" (1, true) runs i = 0 and i
        // = 1. At i = 0 it sets data_ aside and moves the restored data in. At i = 1 it only sets
        // the archive aside.
        for (int i = 0; i < c.pairs_done + (c.next_aside ? 1 : 0); ++i) {
            fs::rename(map[i].second, kv_postgresql_common::set_aside_path(map[i].second));
            if (i < c.pairs_done) fs::rename(map[i].first, map[i].second);
        }
        // What a new run of the step unpacks again is not deployed.
        fs::remove_all(restore_ + "/unpacked again");
        // A stray file at the restore directory's top level must neither be deployed nor stop
        // restore_ from being removed at the end.
        write_file(restore_ + "/unpacked again", "x");

        ASSERT_TRUE(deploy());

        EXPECT_EQ(read_file(data_ + "/base/1/new"), "new");
        EXPECT_FALSE(fs::exists(data_ + "/marker"));
        EXPECT_EQ(read_file(conf_.archive_catalog + "/000000010000000000000003"), "wal 3");
        EXPECT_FALSE(fs::exists(conf_.archive_catalog + "/000000010000000000000009"));
        for (auto const& [source, destination] : map)
            EXPECT_FALSE(fs::exists(kv_postgresql_common::set_aside_path(destination))) << destination;
        EXPECT_FALSE(fs::exists(kv_postgresql_common::deployment_journal_path(restore_)));
        EXPECT_FALSE(fs::exists(restore_));
        EXPECT_NE(calls().find("[start]"), std::string::npos);
    }
}

// A killed deployment whose restored copy is gone meanwhile can't be
// finished: the earlier cluster goes back in place and nothing is started.
TEST_F(Deployment, KilledDeploymentWithoutItsRestoredCopyIsUndone) {
    // This is the state of a kill after the data directory went into place and the archive was set
    // aside. Here the archive's restored copy is deleted, so the journal cannot be finished.
    kv_postgresql_common::restore_map const map = {{restored_data(), data_},
                                                   {restore_ + conf_.archive_catalog, conf_.archive_catalog}};
    kv_postgresql_common::write_deployment_journal(restore_, map);
    fs::rename(data_, kv_postgresql_common::set_aside_path(data_));
    fs::rename(restored_data(), data_);
    fs::rename(conf_.archive_catalog, kv_postgresql_common::set_aside_path(conf_.archive_catalog));
    fs::remove_all(restore_ + conf_.archive_catalog);

    // Undoing returns false: the earlier directories go back, and the already-moved restored data
    // returns to restore_.
    EXPECT_FALSE(deploy());

    EXPECT_EQ(read_file(data_ + "/marker"), "old cluster");
    EXPECT_EQ(read_file(conf_.archive_catalog + "/000000010000000000000009"), "old wal");
    EXPECT_EQ(read_file(restored_data() + "/base/1/new"), "new");  // back where it was
    EXPECT_FALSE(fs::exists(kv_postgresql_common::set_aside_path(data_)));
    EXPECT_FALSE(fs::exists(kv_postgresql_common::deployment_journal_path(restore_)));
    EXPECT_EQ(calls().find("[start]"), std::string::npos) << calls();
}

// The data directory and the WAL archive as mount points (tmpfs here), which
// can't be renamed: their entries are set aside inside them, and a run
// killed while setting aside or while copying in is finished by the next.
TEST_F(Deployment, MountPointsAreSetAsideInsideAndFinishedAfterAKill) {
    // A mount point cannot be renamed, so deployment moves its entries into .kv-set-aside inside
    // it. Each kill point leaves a half-finished state that the next run must complete.
    struct {
        char const* label;
        void (*kill_point)(Deployment&);
    } const cases[] = {
        {"not killed", [](Deployment&) {}},
        {"killed while setting aside the data directory",
         [](Deployment& d) {
             kv_postgresql_common::write_deployment_journal(d.restore_, d.map());
             // The kill comes after "base" was moved but before "marker", so the set-aside is
             // partial.
             fs::create_directory(d.data_ + "/.kv-set-aside");
             fs::rename(d.data_ + "/base", d.data_ + "/.kv-set-aside/base");
         }},
        {"killed while copying into the data directory",
         [](Deployment& d) {
             kv_postgresql_common::write_deployment_journal(d.restore_, d.map());
             fs::create_directory(d.data_ + "/.kv-set-aside");
             for (char const* name : {"base", "marker"}) fs::rename(d.data_ + "/" + name, d.data_ + "/.kv-set-aside/" + name);
             // This also leaves an empty directory at set_aside_path and a stray PG_VERSION "1",
             // which must end up as the restored "15\n".
             fs::create_directory(kv_postgresql_common::set_aside_path(d.data_));
             write_file(d.data_ + "/PG_VERSION", "1");  // a partial copy
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        TearDown();
        fs::remove_all(base());
        fs::remove_all(restore_);
        SetUp();
        // The data directory and the archive are mounted before the kill point, so their entries
        // stay in place while the mount points themselves cannot be renamed.
        for (std::string const& dir : {data_, conf_.archive_catalog}) mount_keeping_contents(dir);
        c.kill_point(*this);

        EXPECT_TRUE(deploy());

        EXPECT_EQ(read_file(data_ + "/base/1/new"), "new");
        EXPECT_EQ(read_file(data_ + "/PG_VERSION"), "15\n");
        EXPECT_FALSE(fs::exists(data_ + "/marker"));
        EXPECT_FALSE(fs::exists(data_ + "/base/1/old"));
        EXPECT_EQ(read_file(conf_.archive_catalog + "/000000010000000000000003"), "wal 3");
        EXPECT_FALSE(fs::exists(conf_.archive_catalog + "/000000010000000000000009"));
        for (std::string const& dir : {data_, conf_.archive_catalog}) {
            EXPECT_FALSE(fs::exists(dir + "/.kv-set-aside")) << dir;
            EXPECT_FALSE(fs::exists(kv_postgresql_common::set_aside_path(dir))) << dir;
            EXPECT_FALSE(fs::exists(dir + ".kv-in-place")) << dir;
        }
        EXPECT_FALSE(fs::exists(kv_postgresql_common::deployment_journal_path(restore_)));
        EXPECT_NE(calls().find("[start]"), std::string::npos);
        // A lazy unmount of both mounts lets the next case's remove_all(base()) work on plain
        // directories.
        for (std::string const& dir : {data_, conf_.archive_catalog}) ::umount2(dir.c_str(), MNT_DETACH);
    }
}

// A mount point whose restored copy is gone after its entries were set
// aside gets them back, and nothing starts.
TEST_F(Deployment, MountPointIsPutBackWhenItsCopyIsGone) {
    // Only the data directory is mounted. Its marker is set aside after the journal is written,
    // and then its restored copy is deleted, so the run can only put the marker back.
    mount_keeping_contents(data_);
    kv_postgresql_common::write_deployment_journal(restore_, map());
    fs::create_directory(data_ + "/.kv-set-aside");
    fs::rename(data_ + "/marker", data_ + "/.kv-set-aside/marker");
    fs::remove_all(restored_data());

    EXPECT_FALSE(deploy());

    EXPECT_EQ(read_file(data_ + "/marker"), "old cluster");
    EXPECT_EQ(read_file(data_ + "/base/1/old"), "old");
    EXPECT_FALSE(fs::exists(data_ + "/.kv-set-aside"));
    EXPECT_EQ(calls().find("[start]"), std::string::npos) << calls();
    ::umount2(data_.c_str(), MNT_DETACH);
}

// The command runs pg_ctl through sudo -iu postgres and escapes a space with a backslash.
TEST(PgCtlCommand, EscapesValuesAndRefusesDollarSigns) {
    kv_pg_conf conf;
    conf.pg_ctl = "/usr/lib/postgresql/15/bin/pg_ctl";
    std::string command;
    ASSERT_TRUE(kv_postgresql_common::pg_ctl_command(conf, "status", "/etc/my cluster", command));
    EXPECT_EQ(command, "/usr/bin/sudo -iu postgres /usr/lib/postgresql/15/bin/pg_ctl status -D /etc/my\\ cluster");
    command = "unchanged";
    // A "$" in a value makes the build fail and leaves the output string as it was.
    EXPECT_FALSE(kv_postgresql_common::pg_ctl_command(conf, "status", "/srv/$HOME", command));
    EXPECT_EQ(command, "unchanged");
}

}  // namespace
