// The listings of the incremental strategies that copy whole relation files:
// every file of a changed relation, and the pg_filenode.map and PG_VERSION
// files of a data directory.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "postgresql/engine_default/kv_page_common.h"
#include "tests/support/log_capture.h"

namespace {

namespace fs = std::filesystem;
namespace page = kv_postgresql_common::page;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

class PageCommon : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kv-page-common-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override { fs::remove_all(root_); }

    std::string touch(std::string const& name) {
        std::string const path = root_ + "/" + name;
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << "x";
        return path;
    }

    std::string root_;
};

TEST_F(PageCommon, EveryFileOfAChangedRelation) {
    std::string const db = root_ + "/base/5";
    for (char const* name : {"16385", "16385.1", "16385.2", "16385_fsm", "16385_vm", "16385_vm.1", "16385_init",
                             // another relation whose node starts with the same digits
                             "163850", "163850_vm", "16385x",
                             // past a missing segment: not part of the relation
                             "16385.4"})
        touch("base/5/" + std::string(name));
    // A link in place of a segment is not taken, but later segments are.
    fs::create_symlink("/etc/passwd", db + "/16400");
    touch("base/5/16401.1");  // a fork left by a relation being dropped
    touch("base/5/16401_vm");

    std::set<std::string> files;
    page::add_relation_files(db + "/16385", files);
    EXPECT_EQ(files, (std::set<std::string>{db + "/16385", db + "/16385.1", db + "/16385.2", db + "/16385_fsm",
                                            db + "/16385_vm", db + "/16385_vm.1", db + "/16385_init"}));

    // The set form: a database directory stays whole, a dropped relation
    // brings nothing, a link is never taken.
    touch("base/16390/PG_VERSION");
    std::set<std::string> const listed = page::files_of_changed_paths(
        {db + "/16385", root_ + "/base/16390", db + "/99999", db + "/16400", db + "/16401"});
    EXPECT_EQ(listed, (std::set<std::string>{db + "/16385", db + "/16385.1", db + "/16385.2", db + "/16385_fsm",
                                             db + "/16385_vm", db + "/16385_vm.1", db + "/16385_init",
                                             root_ + "/base/16390", db + "/16401_vm"}));
}

TEST_F(PageCommon, FilenodeMapAndVersionFilesWithoutFollowingLinks) {
    std::string const data = root_ + "/data";
    std::vector<std::string> const maps = {touch("data/global/pg_filenode.map"),
                                           touch("data/base/1/pg_filenode.map")};
    std::vector<std::string> const versions = {touch("data/PG_VERSION"), touch("data/base/1/PG_VERSION"),
                                               touch("data/base/5/PG_VERSION")};
    touch("data/base/5/PG_VERSION.old");
    // A linked tablespace is not walked; a link named PG_VERSION is not taken.
    touch("ts/PG_15_1/5/PG_VERSION");
    fs::create_directories(data + "/pg_tblspc");
    fs::create_directory_symlink(root_ + "/ts", data + "/pg_tblspc/16400");
    fs::create_symlink(root_ + "/ts/PG_15_1/5/PG_VERSION", data + "/base/1/pg_filenode.map.bak");
    fs::create_symlink(root_ + "/ts/PG_15_1/5/PG_VERSION", data + "/global/PG_VERSION");

    std::vector<std::string> found;
    EXPECT_TRUE(page::get_pg_filenode_map_files(data, found));
    EXPECT_THAT(found, UnorderedElementsAre(maps[0], maps[1]));
    found.clear();
    EXPECT_TRUE(page::get_pg_version_files(data, found));
    EXPECT_THAT(found, UnorderedElementsAre(versions[0], versions[1], versions[2]));

    // A data directory reached through a link is walked.
    fs::create_directory_symlink(data, root_ + "/link");
    found.clear();
    EXPECT_TRUE(page::get_pg_version_files(root_ + "/link", found));
    EXPECT_EQ(found.size(), 3u);

    // Nothing found: false without an error; a missing directory: an error.
    found.clear();
    kv_test::LogCapture log;
    EXPECT_FALSE(page::get_files_by_pattern(data + "/pg_tblspc", found, "PG_VERSION"));
    EXPECT_TRUE(found.empty());
    EXPECT_FALSE(page::get_files_by_pattern(root_ + "/absent", found, "PG_VERSION"));
    EXPECT_THAT(log.text(), HasSubstr(": directory: " + root_ + "/absent"));
}

// The cluster state beside the relations: those present, of the right
// kind, never through a link.
TEST_F(PageCommon, ClusterStatePathsPresentAndNotLinked) {
    std::string const data = root_ + "/data";
    fs::create_directories(data + "/pg_twophase");
    fs::create_directories(data + "/pg_commit_ts");
    std::string const settings = touch("data/postgresql.auto.conf");
    EXPECT_THAT(page::cluster_state_paths(data),
                UnorderedElementsAre(data + "/pg_twophase", data + "/pg_commit_ts", settings));

    // Missing ones are left out; a link in the place of one is not taken.
    fs::remove_all(data + "/pg_commit_ts");
    fs::remove(settings);
    touch("elsewhere/postgresql.auto.conf");
    fs::create_symlink(root_ + "/elsewhere/postgresql.auto.conf", settings);
    fs::remove_all(data + "/pg_twophase");
    fs::create_directory_symlink(root_ + "/elsewhere", data + "/pg_twophase");
    EXPECT_THAT(page::cluster_state_paths(data), ::testing::IsEmpty());
    EXPECT_THAT(page::cluster_state_paths(root_ + "/absent"), ::testing::IsEmpty());
}

}  // namespace
