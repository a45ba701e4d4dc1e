/*
 * Checks how a restored tablespace_map becomes pairs of a path in the restore tree and the
 * original path. It covers three steps: the directory taken from one map line, the parse of a
 * whole map file, and build_restore_map, which lists the data directory, then the archive catalog,
 * then the tablespaces. Each fixture test mirrors absolute paths under restore_ and writes the map
 * into the mirrored data directory. It then compares the resulting restore_map, in order, with an
 * expected one.
 */
#include <gtest/gtest.h>

#include <string>

#include "deploy_test_support.h"
#include "postgresql/toolkit/deployment.h"
#include "postgresql/toolkit/tablespace_map.h"

namespace {

using namespace deploy_test;
using kv_postgresql_common::parse_tablespace_map_file;
using kv_postgresql_common::restore_map;
using kv_postgresql_common::tablespace_directory_of_line;

// The directory is what follows the OID, with surrounding spaces and tabs trimmed. Spaces inside
// it stay and a doubled backslash becomes one. A comment, a blank line or an OID alone gives an
// empty string.
TEST(TablespaceMapLine, NamesTheDirectoryAfterTheOid) {
    struct {
        char const* line;
        char const* directory;
    } const cases[] = {
        {"16384 /srv/ts1", "/srv/ts1"},
        {"16384\t/srv/ts1\t", "/srv/ts1"},
        {"   16384    /srv/ts1  ", "/srv/ts1"},
        {"16384 /srv/my tablespace", "/srv/my tablespace"},
        {"16384 /srv/back\\\\slash", "/srv/back\\slash"},
        {"# 16384 /srv/ts1", ""},
        {"", ""},
        {"   \t ", ""},
        {"16384", ""},
    };
    for (auto const& c : cases) EXPECT_EQ(tablespace_directory_of_line(c.line), c.directory) << c.line;
}

// The members are initialised in declaration order, each built from the ones above it, so
// restored_data_ is restore_ + "/srv/pg/data"; reordering them would read strings not yet built.
class TablespaceMap : public ::testing::Test {
protected:
    ScratchDir dir_;
    std::string restore_ = dir_.path() + "/restore";
    std::string data_ = "/srv/pg/data";
    std::string restored_data_ = restore_ + data_;
    std::string map_file_ = restored_data_ + "/tablespace_map";
};

// Entries come in file order rather than OID order, the comment and blank lines are skipped, and
// /srv/pg/data/inside is left out because it lies under the data directory.
TEST_F(TablespaceMap, AddsTablespacesOutsideTheDataDirectoryInFileOrder) {
    for (char const* ts : {"/srv/ts b", "/srv/ts a", "/srv/pg/data/inside"}) fs::create_directories(restore_ + ts);
    write_file(map_file_,
               "16390 /srv/ts b\n"
               "# 16391 /srv/commented-out\n"
               "\n"
               "16392 /srv/pg/data/inside\n"
               "16389\t/srv/ts a\n");
    // The pair already present stays first, which shows that the parse appends to the map instead
    // of replacing it.
    restore_map map{{"first", "pair"}};
    ASSERT_TRUE(parse_tablespace_map_file(map_file_, restore_, restored_data_, map));
    restore_map const expected{{"first", "pair"},
                               {restore_ + "/srv/ts b", "/srv/ts b"},
                               {restore_ + "/srv/ts a", "/srv/ts a"}};
    EXPECT_EQ(map, expected);
}

TEST_F(TablespaceMap, EmptyMapAddsNothing) {
    write_file(map_file_, "");
    restore_map map;
    EXPECT_TRUE(parse_tablespace_map_file(map_file_, restore_, restored_data_, map));
    EXPECT_TRUE(map.empty());
}

// Both a tablespace without a copy under restore_ and an absent map file make the parse fail.
TEST_F(TablespaceMap, MissingCopyOrMissingFileFails) {
    write_file(map_file_, "16390 /srv/not-restored\n");
    restore_map map;
    EXPECT_FALSE(parse_tablespace_map_file(map_file_, restore_, restored_data_, map));
    EXPECT_FALSE(parse_tablespace_map_file(map_file_ + ".absent", restore_, restored_data_, map));
}

kv_pg_conf conf_with_archive(std::string const& archive) {
    kv_pg_conf conf;
    conf.archive_catalog = archive;
    return conf;
}

TEST_F(TablespaceMap, RestoreMapIsDataThenArchiveThenTablespaces) {
    fs::create_directories(restore_ + "/srv/wal");
    fs::create_directories(restore_ + "/srv/ts1");
    write_file(map_file_, "16390 /srv/ts1\n");
    restore_map map;
    ASSERT_TRUE(kv_postgresql_common::build_restore_map(conf_with_archive("/srv/wal"), data_, restore_, map));
    restore_map const expected{{restored_data_, data_},
                               {restore_ + "/srv/wal", "/srv/wal"},
                               {restore_ + "/srv/ts1", "/srv/ts1"}};
    EXPECT_EQ(map, expected);
}

// The empty map adds no tablespace, so the two entries are the data directory and the archive; the
// archive's copy did not exist and is created, owned by the postgres user.
TEST_F(TablespaceMap, RestoreMapCreatesAMissingArchiveForTheAdministrator) {
    write_file(map_file_, "");
    restore_map map;
    ASSERT_TRUE(kv_postgresql_common::build_restore_map(conf_with_archive("/srv/wal"), data_, restore_, map));
    ASSERT_EQ(map.size(), 2u);
    EXPECT_TRUE(fs::is_directory(restore_ + "/srv/wal"));
    EXPECT_EQ(stat_of(restore_ + "/srv/wal").st_uid, postgres_uid());
}

// The first call fails for want of the restored data directory, the second because that directory
// holds no tablespace_map.
TEST_F(TablespaceMap, RestoreMapFailsWithoutTheDataDirectoryOrTheMap) {
    restore_map map;
    EXPECT_FALSE(kv_postgresql_common::build_restore_map(conf_with_archive("/srv/wal"), data_, restore_, map));
    fs::create_directories(restored_data_);
    EXPECT_FALSE(kv_postgresql_common::build_restore_map(conf_with_archive("/srv/wal"), data_, restore_, map));
}

}  // namespace
