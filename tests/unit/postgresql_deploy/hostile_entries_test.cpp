// A restored copy carries whatever the backed-up data directory (or a
// crafted archive or snapshot) held.  Each case plants an entry where the
// restore writes, reads or gives away, and checks that a file outside the
// copy keeps its content, owner and mode.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "deploy_test_support.h"
#include "postgresql/toolkit/copy_with_owner.h"
#include "postgresql/toolkit/deployment.h"
#include "postgresql/toolkit/no_follow.h"
#include "postgresql/toolkit/pg_ctl.h"
#include "postgresql/toolkit/post_restore.h"
#include "postgresql/toolkit/tablespace_map.h"
#include "util/execute_command.h"

namespace {

using namespace deploy_test;
using kv_postgresql_common::post_restore;

// A root file outside the copy (as /etc/... would be) that no restore step
// may change, and a root directory likewise.
struct Outside {
    explicit Outside(std::string const& base) : file(base + "/outside/root-file"), dir(base + "/outside/root-dir") {
        write_file(file, "root secret\n");
        fs::permissions(file, fs::perms(0600));
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms(0755));
    }
    void expect_unchanged() const {
        EXPECT_EQ(read_file(file), "root secret\n");
        struct stat const f = stat_of(file);
        EXPECT_EQ(f.st_uid, 0u);
        EXPECT_EQ(f.st_mode & 07777, 0600u);
        struct stat const d = stat_of(dir);
        EXPECT_EQ(d.st_uid, 0u);
        EXPECT_EQ(d.st_mode & 07777, 0755u);
        EXPECT_TRUE(fs::is_empty(dir));
    }
    std::string file;
    std::string dir;
};

kv_pg_conf conf_with_archive(std::string const& archive) {
    kv_pg_conf conf;
    conf.archive_catalog = archive;
    return conf;
}

// post_restore over a copy with something planted at the recovery file's
// name: a link is replaced by a new regular file, anything else is refused.
TEST(PostRestoreHostile, PlantedEntriesAtTheRecoveryFile) {
    struct Case {
        char const* label;
        int major;
        char const* name;
        std::function<void(std::string const& at, Outside const&)> plant;
        bool ok;
    };
    std::vector<Case> const cases = {
        {"recovery.signal -> root file", 15, "recovery.signal",
         [](std::string const& at, Outside const& o) { fs::create_symlink(o.file, at); }, true},
        {"recovery.conf -> root file", 11, "recovery.conf",
         [](std::string const& at, Outside const& o) { fs::create_symlink(o.file, at); }, true},
        {"recovery.signal -> missing file", 16, "recovery.signal",
         [](std::string const& at, Outside const& o) { fs::create_symlink(o.dir + "/new", at); }, true},
        {"recovery.signal -> root directory", 15, "recovery.signal",
         [](std::string const& at, Outside const& o) { fs::create_directory_symlink(o.dir, at); }, true},
        {"recovery.signal hard-linked to root file", 15, "recovery.signal",
         [](std::string const& at, Outside const& o) { fs::create_hard_link(o.file, at); }, true},
        {"recovery.signal is a directory", 15, "recovery.signal",
         [](std::string const& at, Outside const&) { fs::create_directory(at); }, false},
        {"recovery.conf is a pipe", 10, "recovery.conf",
         [](std::string const& at, Outside const&) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        Outside const outside(dir.path());
        std::string const data = dir.path() + "/copy/data";
        fs::create_directories(data);
        std::string const at = data + "/" + c.name;
        c.plant(at, outside);
        struct stat const before = stat_of(at);

        EXPECT_EQ(post_restore(conf_with_archive("/wal"), {c.major, 0}, data), c.ok);

        outside.expect_unchanged();
        struct stat const after = stat_of(at);
        if (c.ok) {
            EXPECT_TRUE(S_ISREG(after.st_mode));
            EXPECT_EQ(after.st_nlink, 1u);
            EXPECT_EQ(after.st_mode & 07777, 0644u);
            EXPECT_EQ(after.st_uid, postgres_uid());
        } else {
            EXPECT_EQ(after.st_mode, before.st_mode) << "a refused entry is left as it is";
        }
    }
}

// Links at run-time directory names, at recovery.done, and a restored data
// directory that is itself a link.
TEST(PostRestoreHostile, LinksElsewhereInTheCopyAreNotFollowed) {
    ScratchDir dir;
    Outside const outside(dir.path());
    std::string const data = dir.path() + "/copy/data";
    fs::create_directories(data);
    fs::create_directory_symlink(outside.dir, data + "/pg_stat_tmp");
    fs::create_symlink(outside.file, data + "/recovery.done");

    ASSERT_TRUE(post_restore(conf_with_archive("/wal"), {15, 0}, data));
    outside.expect_unchanged();
    EXPECT_TRUE(fs::is_symlink(data + "/pg_stat_tmp")) << "an existing entry is left as it is";
    EXPECT_FALSE(fs::exists(fs::symlink_status(data + "/recovery.done")));

    std::string const linked = dir.path() + "/copy/linked";
    fs::create_directory_symlink(outside.dir, linked);
    EXPECT_FALSE(post_restore(conf_with_archive("/wal"), {15, 0}, linked));
    outside.expect_unchanged();
}

// Copies of the files saved with a backup: the source must be a regular
// file, the target is made anew.
TEST(CopyWithOwnerHostile, SourceAndTargetLinks) {
    ScratchDir dir;
    Outside const outside(dir.path());
    std::string const snap = dir.path() + "/snap";
    std::string const data = dir.path() + "/data";
    fs::create_directories(snap);
    fs::create_directories(data);

    // A source that is a link (to a root file) or a pipe is never read.
    fs::create_symlink(outside.file, snap + "/backup_label");
    EXPECT_FALSE(kv_postgresql_common::copy_file_with_uid_gid(snap + "/backup_label", data + "/backup_label",
                                                              fs::copy_options::overwrite_existing));
    EXPECT_FALSE(fs::exists(fs::symlink_status(data + "/backup_label")));
    ASSERT_EQ(::mkfifo((snap + "/tablespace_map").c_str(), 0644), 0);
    EXPECT_FALSE(kv_postgresql_common::copy_file_with_uid_gid(snap + "/tablespace_map", data + "/tablespace_map",
                                                              fs::copy_options::skip_existing));
    EXPECT_FALSE(fs::exists(fs::symlink_status(data + "/tablespace_map")));

    // A target that is a link is replaced, not written through; set-id bits
    // do not travel.
    fs::remove(snap + "/backup_label");
    write_file(snap + "/backup_label", "START WAL LOCATION: 0/2000028 (file 000000010000000000000002)\n");
    fs::permissions(snap + "/backup_label", fs::perms(04640));
    ASSERT_EQ(::chown((snap + "/backup_label").c_str(), postgres_uid(), postgres_gid()), 0);
    fs::create_symlink(outside.file, data + "/backup_label");
    EXPECT_TRUE(kv_postgresql_common::copy_file_with_uid_gid(snap + "/backup_label", data + "/backup_label",
                                                             fs::copy_options::overwrite_existing));
    outside.expect_unchanged();
    struct stat const st = stat_of(data + "/backup_label");
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, postgres_uid());
    EXPECT_EQ(read_file(data + "/backup_label"), read_file(snap + "/backup_label"));

    // A directory at the target is refused, a link kept when told to skip.
    fs::create_directory(data + "/dir_label");
    EXPECT_FALSE(kv_postgresql_common::copy_file_with_uid_gid(snap + "/backup_label", data + "/dir_label",
                                                              fs::copy_options::overwrite_existing));
    EXPECT_TRUE(fs::is_directory(data + "/dir_label"));
    fs::create_symlink(outside.file, data + "/skipped");
    EXPECT_FALSE(kv_postgresql_common::copy_file_with_uid_gid(snap + "/backup_label", data + "/skipped",
                                                              fs::copy_options::skip_existing));
    outside.expect_unchanged();

    // chown_target_file changes a link target's link, never its file.
    kv_postgresql_common::chown_target_file(snap + "/backup_label", data + "/skipped");
    outside.expect_unchanged();
    EXPECT_EQ(stat_of(data + "/skipped").st_uid, postgres_uid());
}

// Tablespace maps naming a copy outside the restore directory, or being a
// link themselves.
TEST(TablespaceMapHostile, RefusedMapsAndDirectories) {
    struct Case {
        char const* label;
        std::function<void(std::string const& restore, std::string const& map, Outside const&)> plant;
    };
    std::vector<Case> const cases = {
        {"map is a link",
         [](std::string const& restore, std::string const& map, Outside const& o) {
             write_file(o.dir + "/../map", "16390 /ts\n");
             fs::create_directories(restore + "/ts");
             fs::create_symlink(o.dir + "/../map", map);
         }},
        {"map is a directory", [](std::string const&, std::string const& map, Outside const&) {
             fs::create_directory(map);
         }},
        {"dot-dot out of the restore directory",
         [](std::string const& restore, std::string const& map, Outside const&) {
             fs::create_directories(restore + "/ts");
             write_file(map, "16390 /ts/../../outside/root-dir\n");
         }},
        {"link on the way", [](std::string const& restore, std::string const& map, Outside const& o) {
             fs::create_directories(restore + "/srv");
             fs::create_directory_symlink(o.dir + "/..", restore + "/srv/ts");
             write_file(map, "16390 /srv/ts/root-dir\n");
         }},
        {"relative directory", [](std::string const& restore, std::string const& map, Outside const&) {
             fs::create_directories(restore + "ts");
             write_file(map, "16390 ts\n");
         }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        Outside const outside(dir.path());
        std::string const restore = dir.path() + "/restore";
        std::string const data = restore + "/data";
        fs::create_directories(data);
        c.plant(restore, data + "/tablespace_map", outside);
        kv_postgresql_common::restore_map map;
        EXPECT_FALSE(kv_postgresql_common::parse_tablespace_map_file(data + "/tablespace_map", restore, data, map));
        EXPECT_TRUE(map.empty());
        outside.expect_unchanged();
    }
}

// The restore map refuses a restored data directory or WAL archive reached
// through a link inside the restore directory.
TEST(RestoreMapHostile, LinksOnTheWayToTheRestoredDirectories) {
    for (std::string const which : {"data", "archive"}) {
        SCOPED_TRACE(which);
        ScratchDir dir;
        Outside const outside(dir.path());
        std::string const restore = dir.path() + "/restore";
        write_file(restore + "/db/data/tablespace_map", "");
        fs::create_directories(restore + "/wal");
        if (which == "data") {
            fs::rename(restore + "/db", dir.path() + "/elsewhere");
            fs::create_directory_symlink(dir.path() + "/elsewhere", restore + "/db");
        } else {
            fs::remove(restore + "/wal");
            fs::create_directory_symlink(outside.dir, restore + "/wal");
        }
        kv_postgresql_common::restore_map map;
        EXPECT_FALSE(kv_postgresql_common::build_restore_map(conf_with_archive("/wal"), "/db/data", restore, map));
        outside.expect_unchanged();
    }
}

// Names a shell or a line-based list would split: each is moved whole, and
// nothing outside the source and target is touched.
TEST(MoveCommandHostile, NamesWithNewlines) {
    ScratchDir dir;
    Outside const outside(dir.path());
    std::string const source = dir.path() + "/from/a/b/c";
    std::string const target = dir.path() + "/to";
    fs::create_directories(target);
    std::vector<std::string> const names = {"new\nline", "x\n../../../../outside/root-file", "-rf", "\n"};
    fs::create_directories(source + "/x");
    for (std::string const& name : names)
        if (name.find('/') == std::string::npos) write_file(source + "/" + name, name);
    write_file(source + "/x\n..", "tricky");

    std::string output;
    std::string const command = kv_postgresql_common::move_command(source, target);
    ASSERT_EQ(kelvara_common::execute_command(command, output, 1), 0u) << command << "\n" << output;
    EXPECT_EQ(read_file(target + "/new\nline"), "new\nline");
    EXPECT_EQ(read_file(target + "/-rf"), "-rf");
    EXPECT_EQ(read_file(target + "/\n"), "\n");
    EXPECT_EQ(read_file(target + "/x\n.."), "tricky");
    EXPECT_TRUE(fs::is_directory(target + "/x"));
    EXPECT_TRUE(fs::is_empty(source));
    outside.expect_unchanged();
}

// The recursive ownership change gives the restored tree away, never what
// a link inside it points to.
TEST(ChownCommandHostile, LinksInsideTheTreeAreNotFollowed) {
    ScratchDir dir;
    Outside const outside(dir.path());
    std::string const tree = dir.path() + "/data";
    write_file(tree + "/base/1/1", "x");
    fs::create_symlink(outside.file, tree + "/recovery.signal");
    fs::create_directory_symlink(outside.dir, tree + "/pg_wal");
    fs::create_symlink(dir.path() + "/missing", tree + "/dangling");
    std::string output;
    std::string const command = kv_postgresql_common::chown_command(postgres_uid(), postgres_gid(), tree);
    ASSERT_EQ(kelvara_common::execute_command(command, output, 1), 0u) << command << output;
    outside.expect_unchanged();
    EXPECT_EQ(stat_of(tree + "/base/1/1").st_uid, postgres_uid());
    EXPECT_EQ(stat_of(tree + "/recovery.signal").st_uid, postgres_uid());
}

TEST(PgCtlCommandHostile, NewlineInAPathIsRefused) {
    kv_pg_conf conf;
    conf.pg_ctl = "/usr/lib/postgresql/15/bin/pg_ctl";
    std::string command = "unchanged";
    EXPECT_FALSE(kv_postgresql_common::pg_ctl_command(conf, "stop", "/srv/data\n/etc", command));
    EXPECT_EQ(command, "unchanged");
    conf.pg_log = "/var/log/pg\n.log";
    EXPECT_FALSE(kv_postgresql_common::pg_ctl_command(conf, "start", "/srv/data", command));
    conf.pg_log.clear();
    conf.pg_ctl = "/usr/bin/pg\n_ctl";
    EXPECT_FALSE(kv_postgresql_common::pg_ctl_command(conf, "status", "/srv/data", command));
    EXPECT_EQ(command, "unchanged");
}

}  // namespace
