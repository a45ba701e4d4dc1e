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

TEST_F(PageCommon, FilenodeMapAndVersionFilesOfDataDirectoryAndTablespaces) {
    std::string const data = root_ + "/data";
    std::vector<std::string> const maps = {touch("data/global/pg_filenode.map"), touch("data/base/1/pg_filenode.map"),
                                           touch("ts/PG_15_1/5/pg_filenode.map")};
    std::vector<std::string> const versions = {touch("data/PG_VERSION"), touch("data/base/1/PG_VERSION"),
                                               touch("data/base/5/PG_VERSION"), touch("ts/PG_15_1/5/PG_VERSION")};
    touch("data/base/5/PG_VERSION.old");
    // A linked tablespace's version directories are walked through the
    // resolved link; nothing else of its location, no link below it, no
    // link named like a wanted file, no entry of pg_tblspc that is not a
    // tablespace number.
    touch("ts/other/5/PG_VERSION");
    touch("elsewhere/6/PG_VERSION");
    fs::create_directories(data + "/pg_tblspc");
    fs::create_directory_symlink(root_ + "/ts", data + "/pg_tblspc/16400");
    fs::create_directory_symlink(root_ + "/elsewhere", data + "/pg_tblspc/stray");
    fs::create_directory_symlink(root_ + "/elsewhere/6", root_ + "/ts/PG_15_1/6");
    fs::create_symlink(root_ + "/absent", data + "/pg_tblspc/16401");
    fs::create_symlink(root_ + "/ts/PG_15_1/5/PG_VERSION", data + "/base/1/pg_filenode.map.bak");
    fs::create_symlink(root_ + "/ts/PG_15_1/5/PG_VERSION", data + "/global/PG_VERSION");
    EXPECT_EQ(page::tablespace_version_dirs(data),
              std::vector<std::string>{fs::canonical(root_ + "/ts").string() + "/PG_15_1"});

    std::vector<std::string> found;
    EXPECT_TRUE(page::get_pg_filenode_map_files(data, found));
    EXPECT_THAT(found, UnorderedElementsAre(maps[0], maps[1], maps[2]));
    found.clear();
    EXPECT_TRUE(page::get_pg_version_files(data, found));
    EXPECT_THAT(found, UnorderedElementsAre(versions[0], versions[1], versions[2], versions[3]));

    // A data directory reached through a link is walked.
    fs::create_directory_symlink(data, root_ + "/link");
    found.clear();
    EXPECT_TRUE(page::get_pg_version_files(root_ + "/link", found));
    EXPECT_EQ(found.size(), 4u);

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
    std::string const conf = touch("data/postgresql.conf");
    std::string const hba = touch("data/pg_hba.conf");
    std::string const ident = touch("data/pg_ident.conf");
    EXPECT_THAT(page::cluster_state_paths(data),
                UnorderedElementsAre(data + "/pg_twophase", data + "/pg_commit_ts", settings, conf, hba, ident));

    // Missing ones are left out; a link in the place of one is not taken.
    fs::remove_all(data + "/pg_commit_ts");
    fs::remove(settings);
    fs::remove(hba);
    fs::remove(ident);
    fs::remove(conf);
    touch("elsewhere/postgresql.conf");
    fs::create_symlink(root_ + "/elsewhere/postgresql.conf", conf);
    touch("elsewhere/postgresql.auto.conf");
    fs::create_symlink(root_ + "/elsewhere/postgresql.auto.conf", settings);
    fs::remove_all(data + "/pg_twophase");
    fs::create_directory_symlink(root_ + "/elsewhere", data + "/pg_twophase");
    EXPECT_THAT(page::cluster_state_paths(data), ::testing::IsEmpty());
    EXPECT_THAT(page::cluster_state_paths(root_ + "/absent"), ::testing::IsEmpty());
}

}  // namespace

namespace {

// The relation files and sizes a PTRACK chain keeps: those of the data
// directory and of the tablespaces under the names the server gives them,
// nothing else; the files created or resized since; the list written and
// read back, a damaged one refused.
TEST_F(PageCommon, RelationFileSizesAndTheirChanges) {
    std::string const data = root_ + "/data";
    for (char const* name :
         {"data/global/1262", "data/global/pg_control", "data/base/5/16384", "data/base/5/16384.1",
          "data/base/5/16384_vm", "data/base/5/PG_VERSION", "data/base/5/pg_internal.init", "data/base/5/16390_init",
          "data/base/pgsql_tmp/16999", "ts/PG_15_1/5/16410", "ts/PG_15_1/5/16410_fsm", "ts/other/5/16420"})
        touch(name);
    fs::resize_file(data + "/base/5/16384", 16384);
    std::ofstream(data + "/base/5/16391");  // empty
    fs::create_directories(data + "/pg_tblspc");
    fs::create_directory_symlink(root_ + "/ts", data + "/pg_tblspc/16400");
    fs::create_symlink(data + "/global/1262", data + "/base/5/16395");
    std::ofstream(root_ + "/ts/PG_15_1/5/16411\nbase") << "x";

    page::RelationSizes const sizes = page::relation_file_sizes(data);
    page::RelationSizes const expected = {{"global/1262", 1},
                                          {"base/5/16384", 16384},
                                          {"base/5/16384.1", 1},
                                          {"base/5/16384_vm", 1},
                                          {"base/5/16390_init", 1},
                                          {"base/5/16391", 0},
                                          {"pg_tblspc/16400/PG_15_1/5/16410", 1},
                                          {"pg_tblspc/16400/PG_15_1/5/16410_fsm", 1}};
    EXPECT_EQ(sizes, expected);

    page::RelationSizes previous = expected;
    previous.erase("base/5/16391");
    previous["base/5/16384"] = 24576;
    previous["base/5/16999"] = 8192;  // dropped since: nothing to carry
    EXPECT_THAT(page::resized_relation_files(previous, sizes), UnorderedElementsAre("base/5/16384", "base/5/16391"));

    std::string const list = root_ + "/sizes";
    ASSERT_TRUE(page::write_relation_sizes(list, sizes));
    page::RelationSizes read;
    ASSERT_TRUE(page::read_relation_sizes(list, read));
    EXPECT_EQ(read, sizes);

    kv_test::LogCapture log;
    for (std::string const damaged : {"1 base/5/16384\nx base/5/1\n", "1 base/5/../../etc/passwd\n"}) {
        std::ofstream(list) << damaged;
        EXPECT_FALSE(page::read_relation_sizes(list, read)) << damaged;
        EXPECT_TRUE(read.empty());
    }
    EXPECT_THAT(log.text(), HasSubstr("has a wrong line"));
    fs::remove(list);
    fs::create_symlink(root_ + "/elsewhere", list);
    EXPECT_FALSE(page::write_relation_sizes(list, sizes));
    EXPECT_FALSE(page::read_relation_sizes(root_ + "/absent", read));
}

}  // namespace
