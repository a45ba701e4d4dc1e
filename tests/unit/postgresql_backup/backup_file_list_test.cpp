// The archiver's list of a base backup, built from a data directory on disk.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "postgresql/engine_default/kv_backup_file_list.h"

namespace {

namespace fs = std::filesystem;

// Builds a data directory and expects the map to keep only PG_VERSION, base, global and pg_xact
// from it. The WAL, replication-slot, statistics, subtransaction, notify, serial, snapshot and
// shared-memory directories are left out, as are postmaster.pid, postmaster.opts and
// pg_internal.init. The data directory itself comes from a scratch copy, and each tablespace is
// mapped on its own.
TEST(BackupFileList, DataDirectoryWithEmptyWalAndTablespaces) {
    char tmpl[] = "/tmp/kv-filelist-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string const root = tmpl;
    std::string const data = root + "/pg/data";
    for (char const* d : {"base/1", "global", "pg_wal/archive_status", "pg_replslot", "pg_stat_tmp", "pg_subtrans",
                          "pg_notify", "pg_serial", "pg_snapshots", "pg_dynshmem", "pg_xact"})
        fs::create_directories(data + "/" + d);
    // The segment inside pg_wal gives that directory content, so the test can check that the
    // scratch copy of pg_wal stays empty.
    for (char const* f : {"PG_VERSION", "postmaster.pid", "postmaster.opts", "pg_internal.init",
                          "pg_wal/000000010000000000000001"})
        std::ofstream(data + "/" + f) << "x";
    ::chmod(data.c_str(), 0700);
    ::chmod((data + "/pg_wal").c_str(), 0750);
    // base_backup_file_map builds its copy of the data directory under this path, at scratch +
    // data, not in the real directory.
    std::string const scratch = root + "/scratch";
    fs::create_directories(scratch);

    auto const files = kv_backup_file_list::base_backup_file_map(data, {"/srv/ts1"}, scratch);
    // An archive name is the absolute path without its leading slash; for example,
    // /tmp/kv-filelist-abc/pg/data is archived as tmp/kv-filelist-abc/pg/data.
    std::string const name = data.substr(1);
    std::map<std::string, std::string> const expected = {
        {data + "/PG_VERSION", name + "/PG_VERSION"}, {data + "/base", name + "/base"},
        {data + "/global", name + "/global"},         {data + "/pg_xact", name + "/pg_xact"},
        {scratch + data, name},                       {"/srv/ts1", "srv/ts1"},
    };
    EXPECT_EQ(files, expected);
    // The scratch copy: an empty pg_wal with the original's mode.
    EXPECT_TRUE(fs::is_directory(scratch + data + "/pg_wal"));
    EXPECT_TRUE(fs::is_empty(scratch + data + "/pg_wal"));
    // 0750 on the real pg_wal is owner_all | group_read | group_exec, so the copy must carry the
    // original's mode bits, not a default one.
    EXPECT_EQ(fs::status(scratch + data + "/pg_wal").permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_EQ(fs::status(scratch + data).permissions() & fs::perms::all, fs::perms::owner_all);

    // A pg_wal that is a link is archived as the link.
    fs::remove_all(scratch);
    // The scratch directory is emptied first so the second call cannot find the copy made by the
    // first one.
    fs::create_directories(scratch);
    // Moving pg_wal out and linking it back makes the data directory's pg_wal a symbolic link,
    // which the copy must reproduce as a link with the same target.
    fs::rename(data + "/pg_wal", root + "/wal");
    fs::create_directory_symlink(root + "/wal", data + "/pg_wal");
    kv_backup_file_list::base_backup_file_map(data, {}, scratch);
    EXPECT_TRUE(fs::is_symlink(scratch + data + "/pg_wal"));
    EXPECT_EQ(fs::read_symlink(scratch + data + "/pg_wal"), root + "/wal");
    std::system(("rm -rf " + root).c_str());
}

}  // namespace
