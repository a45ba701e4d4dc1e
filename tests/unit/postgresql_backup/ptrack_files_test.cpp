// The archiver's list of a PTRACK incremental, built from the files the
// extension reported and a data directory on disk.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "postgresql/engine_default/kv_backup_ptrack.h"

namespace {

namespace fs = std::filesystem;

class PtrackFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kv-ptrack-files-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        data = root + "/data";
        tablespace = root + "/ts";
        for (char const* d : {"base/5", "global", "pg_tblspc", "pg_xact", "pg_multixact"})
            fs::create_directories(data + "/" + d);
        fs::create_directories(tablespace + "/PG_15_202209061/5");
        fs::create_directory_symlink(tablespace, data + "/pg_tblspc/16400");
        for (char const* f : {"PG_VERSION", "base/5/PG_VERSION", "base/5/pg_filenode.map", "global/pg_filenode.map",
                              "global/pg_control", "base/5/16384", "base/5/16384.1", "base/5/16384_fsm",
                              "base/5/16384_vm", "base/5/16390", "base/5/16390_fsm"})
            std::ofstream(data + "/" + f) << "x";
        for (char const* f : {"16410", "16410_vm", "16410_init", "PG_VERSION", "pg_filenode.map"})
            std::ofstream(tablespace + "/PG_15_202209061/5/" + f) << "x";
    }
    void TearDown() override { std::system(("rm -rf " + root).c_str()); }

    std::map<std::string, std::string> expected(std::initializer_list<std::string> paths) const {
        std::map<std::string, std::string> files;
        for (std::string const& p : paths) files.emplace(p, p.substr(1));
        for (char const* always : {"/pg_xact", "/pg_multixact", "/PG_VERSION", "/base/5/PG_VERSION",
                                   "/base/5/pg_filenode.map", "/global/pg_filenode.map"})
            files.emplace(data + always, (data + always).substr(1));
        // The relation map and version file of the database stored in the
        // tablespace, under the tablespace's real location.
        for (char const* always : {"/PG_VERSION", "/pg_filenode.map"}) {
            std::string const path = fs::canonical(tablespace).string() + "/PG_15_202209061/5" + always;
            files.emplace(path, path.substr(1));
        }
        return files;
    }
    std::map<std::string, std::string> list(kv_postgresql_common::ptrack::PageMapSet const& changed) const {
        return KvIncSubtypePtrack::filesToArchive(data, changed, {data + "/pg_xact", data + "/pg_multixact"});
    }

    std::string root, data, tablespace;
};

// A reported fork or segment brings its whole relation; a relation in a
// tablespace is listed under the tablespace's real location; a relation gone
// since the report brings nothing.
TEST_F(PtrackFiles, ReportedFilesBringTheirWholeRelation) {
    std::string const in_ts = tablespace + "/PG_15_202209061/5/16410";
    EXPECT_EQ(list({{"base/5/16384_fsm", "01"},
                    {"pg_tblspc/16400/PG_15_202209061/5/16410_vm", "1"},
                    {"base/5/99999", "1"}}),
              expected({data + "/base/5/16384", data + "/base/5/16384.1", data + "/base/5/16384_fsm",
                        data + "/base/5/16384_vm", in_ts, in_ts + "_vm", in_ts + "_init"}));
}

// Nothing changed since the previous start: the always-carried files alone.
TEST_F(PtrackFiles, NoChangedFileStillListsTheAlwaysCarriedFiles) { EXPECT_EQ(list({}), expected({})); }

}  // namespace
