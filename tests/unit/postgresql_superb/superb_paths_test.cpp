// Where the SuperB engine finds the cluster inside a mounted snapshot, and
// the restriction file it gives the archiver.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include "../framework/test_support.h"
#include "postgresql/engine_superb/kv_superb_paths.h"

using namespace kv_module_postgresql;
namespace fs = boost::filesystem;

TEST(SuperbPaths, ClusterSeenThroughTheSnapshot) {
    struct Case {
        char const* path;
        char const* mountpoint;
        char const* view;
    } const cases[] = {
        {"/var/lib/pgsql/15/data", "/var/lib/pgsql", "/tmp/op/b1/var/lib/pgsql/15/data/15/data"},
        {"/var/lib/pgsql/15/data", "/", "/tmp/op/b1/var/lib/pgsql/15/data/var/lib/pgsql/15/data"},
        {"/srv/ts", "/srv/ts", "/tmp/op/b1/var/lib/pgsql/15/data"},
    };
    for (Case const& c : cases) {
        // The view is the snapshot root plus the part of the path below the mount point.
        // /var/lib/pgsql/15/data under /var/lib/pgsql adds "/15/data", and under "/" it adds the
        // whole path. A path equal to its mount point maps to the root itself. Tablespaces follow
        // the same rule.
        EXPECT_EQ(get_snapshot_pg_data_dir_path(c.path, c.mountpoint, "/tmp/op/b1/var/lib/pgsql/15/data"), c.view);
        EXPECT_EQ(get_snapshot_tablespace_path(c.path, c.mountpoint, "/tmp/op/b1/var/lib/pgsql/15/data"), c.view);
    }
}

TEST(SuperbPaths, ExcludedFilesAndTheRestrictionFile) {
    std::vector<std::string> list{"/first"};
    // Ten server files and directories are appended below the data directory, after the entries
    // the list already holds.
    add_some_pg_files_to_excluded_files_list("/m/d", list);
    std::string const expected =
        "/first\n/m/d/postmaster.pid\n/m/d/postmaster.opts\n/m/d/pg_replslot\n/m/d/pg_dynshmem\n/m/d/pg_notify\n"
        "/m/d/pg_serial\n/m/d/pg_snapshots\n/m/d/pg_stat_tmp\n/m/d/pg_subtrans\n/m/d/pg_internal.init\n";
    std::string const path = "/opt/kelvara/var/restriction.list";
    kv_test::write_file(path, "old content that is longer than the new one ..............................");
    // The old, longer content must be gone completely, leaving exactly one entry per line.
    ASSERT_TRUE(create_restriction_file(path, list));
    EXPECT_EQ(kv_test::read_file(path), expected);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);

    // Never through a link, never a path that would split a line.
    fs::remove(path);
    fs::create_symlink("/opt/kelvara/var/target", path);
    // A link at the path is refused, and nothing is created at the link's target.
    EXPECT_FALSE(create_restriction_file(path, list));
    EXPECT_FALSE(fs::exists("/opt/kelvara/var/target"));
    fs::remove(path);
    // An entry with a newline would turn into two lines, so it is refused and no file is left
    // behind.
    EXPECT_FALSE(create_restriction_file(path, {"/a\n/etc"}));
    EXPECT_FALSE(fs::exists(path));
}
