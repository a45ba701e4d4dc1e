// Restores a physical backup of a real PostgreSQL 15 cluster the way the
// archiver lays it out (every path kept whole below the restore directory),
// runs post_restore and deployment, and checks that the server recovers
// and answers with the data it held when the backup stopped.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include <pqxx/pqxx>

#include "postgresql/toolkit/deployment.h"
#include "postgresql/toolkit/post_restore.h"
#include "tests/support/pg_cluster.h"

namespace {

namespace fs = std::filesystem;
using kv_test::PgCluster;

// Server version handed to both post_restore and deployment.
kv_include_postgresql::pg_version const PG15{15, 0};

// A file that can't be opened yields an empty string, because the failed stream gives an empty
// iterator range.
std::string read_file(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Copies the tree `from` to `to` (links as links), leaving out the
// top-level names in `skip`.  Files the server removes while the copy runs
// are passed over, as a backup tool would.
void copy_tree(std::string const& from, std::string const& to, std::set<std::string> const& skip = {}) {
    fs::create_directories(to);
    fs::recursive_directory_iterator it(from), end;
    for (; it != end; ++it) {
        fs::path const rel = it->path().lexically_relative(from);
        // Skipping applies only to top-level names, so a nested entry called, for example, pg_wal
        // is still copied; disable_recursion_pending keeps the iterator out of a skipped
        // directory.
        if (it.depth() == 0 && skip.count(rel.string()) != 0) {
            it.disable_recursion_pending();
            continue;
        }
        fs::path const target = fs::path(to) / rel;
        std::error_code ec;
        // symlink_status is called with an error code, so an entry the server deleted after it was
        // listed is passed over instead of throwing.
        fs::file_status const st = fs::symlink_status(it->path(), ec);
        if (ec) continue;
        if (fs::is_symlink(st)) {
            fs::copy_symlink(it->path(), target);
        } else if (fs::is_directory(st)) {
            // The two-path overload copies the source directory's attributes, so the restored
            // directories keep the server's permissions.
            fs::create_directory(target, it->path(), ec);
        } else {
            fs::copy_file(it->path(), target, ec);
            // Only a vanished source file is tolerated; any other copy failure ends the test with
            // an exception.
            if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("copy", it->path(), ec);
        }
    }
}

// Row counts and digests over everything the tests change.
std::string checksum(PgCluster const& pg) {
    // One string of the form count:md5:md5:count:md5, so any changed row in either pgbench table
    // or in the tablespace table changes the result.
    return pg.psql(
        "SELECT (SELECT count(*) FROM pgbench_accounts) || ':' ||"
        " (SELECT md5(string_agg(aid || ',' || bid || ',' || abalance, ';' ORDER BY aid)) FROM pgbench_accounts)"
        " || ':' || (SELECT md5(string_agg(tid || ',' || tbalance, ';' ORDER BY tid)) FROM pgbench_tellers)"
        " || ':' || (SELECT count(*) FROM in_tablespace) || ':' ||"
        " (SELECT md5(string_agg(i || s, ';' ORDER BY i)) FROM in_tablespace)");
}

// Waits until the server accepts connections and has left recovery.
void wait_until_promoted(PgCluster const& pg) {
    // 1200 tries of 100 ms give the server about two minutes; psql throws while the server refuses
    // connections, which counts as not yet promoted.
    for (int attempt = 0; attempt < 1200; ++attempt) {
        try {
            if (pg.psql("SELECT pg_is_in_recovery()") == "f") return;
        } catch (std::exception const&) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "the restored server did not finish recovery; log:\n" << read_file(pg.root() + "/deploy.log");
}

class DeploymentE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("KV_TEST_ROOT"), nullptr) << "run through ctest";
        std::string pattern = "/opt/kelvara/var/tasks/restore-XXXXXX";
        // mkdtemp fills in the X's of pattern in place; TearDown removes this whole directory, the
        // parent of restore_.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        restore_ = pattern + "/backup.rest";

        // Gives a recovering server a way to copy segments from the archive directory.
        pg_.set("restore_command", "cp " + pg_.archive_dir() + "/%f %p");
        pg_.reload();
        ts_dir_ = pg_.make_dir("ts one");
        pg_.run_pgbench_init(1);
        pg_.psql("CREATE TABLESPACE ts1 LOCATION '" + ts_dir_ + "';"
                 "CREATE TABLE in_tablespace (i int, s text) TABLESPACE ts1;"
                 "INSERT INTO in_tablespace SELECT g, md5(g::text) FROM generate_series(1, 1000) g");

        conf_.pg_ctl = "/usr/lib/postgresql/15/bin/pg_ctl";
        conf_.archive_catalog = pg_.archive_dir();
        conf_.pg_log = pg_.root() + "/deploy.log";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(fs::path(restore_).parent_path(), ec);
    }

    // A non-exclusive backup copied into the restore directory, with rows
    // written while it runs; returns the checksum at its stop.
    std::string take_backup() {
        // pg_backup_start and pg_backup_stop must run in the same session, so this connection
        // stays open for the whole copy.
        pqxx::connection connection(pg_.connection_string());
        pqxx::nontransaction work(connection);
        work.exec("SELECT pg_backup_start('kv deployment test', true)");
        // These rows are written after the start, so the restored server gets them only by
        // replaying WAL.
        pg_.psql("INSERT INTO in_tablespace SELECT g, md5(g::text) FROM generate_series(1001, 2000) g;"
                 "UPDATE pgbench_accounts SET abalance = aid WHERE aid % 7 = 0");
        std::string const restored_data = restore_ + pg_.data_dir();
        // pg_wal is left out and recreated empty below, so every segment the recovery needs comes
        // through the archive.
        copy_tree(pg_.data_dir(), restored_data,
                  {"postmaster.pid", "postmaster.opts", "pg_wal", "pg_replslot", "pg_stat_tmp"});
        fs::create_directories(restored_data + "/pg_wal");
        copy_tree(ts_dir_, restore_ + ts_dir_);
        // With true, pg_backup_stop waits until the WAL the backup needs is archived; its label
        // and tablespace map go into the restored data directory for recovery to read.
        pqxx::row const stop = work.exec1("SELECT labelfile, spcmapfile FROM pg_backup_stop(true)");
        std::ofstream(restored_data + "/backup_label", std::ios::binary) << stop[0].c_str();
        std::ofstream(restored_data + "/tablespace_map", std::ios::binary) << stop[1].c_str();
        // Copied after the stop so the restored archive holds the segments pg_backup_stop waited
        // for.
        copy_tree(pg_.archive_dir(), restore_ + pg_.archive_dir());
        return checksum(pg_);
    }

    // Changes made after the backup, which the deployment must undo.
    void change_after_backup() {
        pg_.psql("DELETE FROM pgbench_accounts WHERE aid <= 5000; DELETE FROM in_tablespace WHERE i > 1500;"
                 "SELECT pg_switch_wal()");
    }

    // post_restore prepares the restored copy first; && keeps deployment from running when that
    // fails.
    bool deploy() {
        return kv_postgresql_common::post_restore(conf_, PG15, restore_ + pg_.data_dir()) &&
               kv_postgresql_common::deployment(conf_, PG15, pg_.data_dir(), pg_.data_dir() + "/postgresql.conf",
                                                restore_);
    }

    PgCluster pg_;
    kv_pg_conf conf_;
    std::string restore_;
    std::string ts_dir_;
};

enum class LiveState { stopped, running, data_directory_missing };

class DeployInto : public DeploymentE2E, public ::testing::WithParamInterface<LiveState> {};

TEST_P(DeployInto, RestoredServerRecoversWithTheBackedUpData) {
    std::string const at_backup = take_backup();
    change_after_backup();
    ASSERT_NE(checksum(pg_), at_backup);
    // Stopped and DataDirectoryMissing both stop the server; only the latter also deletes its data
    // directory, so deployment meets all three states of the live cluster.
    if (GetParam() != LiveState::running) pg_.stop();
    if (GetParam() == LiveState::data_directory_missing) fs::remove_all(pg_.data_dir());

    ASSERT_TRUE(deploy());
    wait_until_promoted(pg_);

    EXPECT_EQ(checksum(pg_), at_backup);
    EXPECT_EQ(pg_.psql("SELECT pg_tablespace_location(oid) FROM pg_tablespace WHERE spcname = 'ts1'"), ts_dir_);
    // A successful deployment removes the restore directory.
    EXPECT_FALSE(fs::exists(restore_));
    struct stat st {};
    ASSERT_EQ(::stat(pg_.data_dir().c_str(), &st), 0);
    // The deployed data directory must have mode 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The restored cluster takes writes on its new timeline.
    EXPECT_EQ(pg_.psql("INSERT INTO in_tablespace VALUES (0, 'after'); SELECT count(*) FROM in_tablespace"),
              "2001");
}

INSTANTIATE_TEST_SUITE_P(LiveCluster, DeployInto,
                         ::testing::Values(LiveState::stopped, LiveState::running,
                                           LiveState::data_directory_missing),
                         [](auto const& info) {
                             // Names the instances for the test output; the default branch covers
                             // DataDirectoryMissing.
                             switch (info.param) {
                                 case LiveState::stopped: return std::string("Stopped");
                                 case LiveState::running: return std::string("Running");
                                 default: return std::string("DataDirectoryMissing");
                             }
                         });

TEST_F(DeploymentE2E, CompressedSegmentInTheArchiveLeavesTheRunningServerAlone) {
    take_backup();
    change_after_backup();
    std::string const after_change = checksum(pg_);
    std::string const restored_archive = restore_ + pg_.archive_dir();
    // Renames one plain file of the restored archive to a .gz name; directory order is
    // unspecified, so which file is renamed can vary between runs.
    for (fs::directory_entry const& entry : fs::directory_iterator(restored_archive)) {
        if (entry.path().extension().empty()) {
            fs::rename(entry.path(), entry.path().string() + ".gz");
            break;
        }
    }

    // Deployment must fail with a compressed segment in the restored archive.
    EXPECT_FALSE(deploy());

    // After the failure the live server still holds the post-change data, and the restored copy,
    // with its backup_label, remains for another attempt.
    EXPECT_EQ(checksum(pg_), after_change);
    EXPECT_TRUE(fs::exists(restore_ + pg_.data_dir() + "/backup_label"));
}

}  // namespace
