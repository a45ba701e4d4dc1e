/*
 * These tests compare a reference snapshot's tablespace map with the server's tablespace
 * locations. find_ref_tablespaces picks the file to read from the reference directory.
 * match_ref_tablespaces reads that file and returns false, with a warning that a FULL backup will
 * be performed, when the listed locations differ from the server's or the file can't be opened.
 * Each test runs in a fresh directory under /opt/kelvara, made by the ReferenceDir fixture and
 * removed after it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "postgresql/toolkit/server_queries.h"
#include "toolkit_test_support.h"

namespace {

namespace fs = std::filesystem;
using kv_postgresql_common::find_ref_tablespaces;
using kv_postgresql_common::match_ref_tablespaces;

// The warning logged when the map and the server hold different numbers of distinct locations.
char const kChanged[] = "Warning: Changes in tablespaces detected. FULL backup will be performed.\n";

// A fresh reference directory in the test's private /opt/kelvara.
class ReferenceDir : public ::testing::Test {
protected:
    void SetUp() override {
        // Without KV_TEST_ROOT the test stops here and asks to be run through ctest.
        ASSERT_NE(std::getenv("KV_TEST_ROOT"), nullptr) << "run through ctest";
        std::string pattern = "/opt/kelvara/var/tasks/ref-XXXXXX";
        // mkdtemp replaces the six X's in place, so pattern then holds the new directory's name.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        fs::remove_all(dir_, ec);
    }
    void write(std::string const& name, std::string const& text) {
        // Binary mode writes "\r\n" unchanged, which the white-space case relies on.
        std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
    }

    std::string dir_;
};

// ------------------------------------------------------ find_ref_tablespaces

TEST_F(ReferenceDir, FindRefTablespacesPrefersTheRefFile) {
    struct Case {
        bool map;
        bool ref;
        char const* expected;
    };
    for (auto const& c : {Case{false, false, "tablespace_map"}, Case{true, false, "tablespace_map"},
                          Case{false, true, "tablespace_map.ref"},
                          Case{true, true, "tablespace_map.ref"}}) {
        SCOPED_TRACE(std::string("map ") + (c.map ? "yes" : "no") + ", ref " + (c.ref ? "yes" : "no"));
        fs::remove(dir_ + "/tablespace_map");
        fs::remove(dir_ + "/tablespace_map.ref");
        if (c.map) write("tablespace_map", "");
        if (c.ref) write("tablespace_map.ref", "");
        // tablespace_map.ref is chosen whenever it exists. Otherwise the path of tablespace_map is
        // returned, even when that file doesn't exist.
        EXPECT_EQ(find_ref_tablespaces(dir_), dir_ + "/" + c.expected);
    }
}

// ---------------------------------------------------- match_ref_tablespaces

struct MapCase {
    char const* what;
    char const* map;                  // content of tablespace_map
    std::set<std::string> server;     // the server's tablespace locations
    bool expected;
    // The exact log text expected, empty when nothing is logged.
    std::string log;                  // all log lines written
};

void PrintTo(MapCase const& c, std::ostream* out) { *out << c.what; }

class MatchRefTablespaces : public ReferenceDir, public ::testing::WithParamInterface<MapCase> {};

TEST_P(MatchRefTablespaces, ComparesTheMapFileWithTheServer) {
    MapCase const& c = GetParam();
    write("tablespace_map", c.map);
    kv_toolkit_test::LogCapture log;
    // A false answer means a FULL backup.
    EXPECT_EQ(match_ref_tablespaces(c.server, dir_), c.expected);
    EXPECT_EQ(log.text(), c.log);
}

// The path is the second field of a line. Spaces, tabs and a trailing "\r" separate fields, and
// blank lines are skipped. If the number of distinct paths differs from the server's, kChanged is
// logged. With equal numbers, the first path the server lacks is named. Two lines with /srv/ts_a
// count once, so one path against two shows as changed. "/srv/my ts" is read as /srv/my.
INSTANTIATE_TEST_SUITE_P(
    MapFiles, MatchRefTablespaces,
    ::testing::Values(
        MapCase{"empty map, no tablespaces", "", {}, true, ""},
        MapCase{"same two", "16384 /srv/ts_a\n16385 /srv/ts_b\n", {"/srv/ts_a", "/srv/ts_b"}, true, ""},
        MapCase{"order does not matter", "16385 /srv/ts_b\n16384 /srv/ts_a", {"/srv/ts_a", "/srv/ts_b"},
                true, ""},
        MapCase{"empty lines and extra white space", "\n16384 \t /srv/ts_a  \r\n\n", {"/srv/ts_a"}, true,
                ""},
        MapCase{"tablespace added", "16384 /srv/ts_a\n", {"/srv/ts_a", "/srv/ts_b"}, false, kChanged},
        MapCase{"tablespace dropped", "16384 /srv/ts_a\n16385 /srv/ts_b\n", {"/srv/ts_a"}, false,
                kChanged},
        MapCase{"all dropped", "16384 /srv/ts_a\n", {}, false, kChanged},
        MapCase{"moved, same count: first missing path in file order",
                "16384 /srv/ts_a\n16385 /srv/old_b\n16386 /srv/old_c\n",
                {"/srv/ts_a", "/srv/new_b", "/srv/new_c"}, false,
                "Warning: Can't find tablespace with path: /srv/old_b; FULL backup will be performed.\n"},
        MapCase{"a directory with a space is cut at the space", "16384 /srv/my ts\n", {"/srv/my ts"},
                false, "Warning: Can't find tablespace with path: /srv/my; FULL backup will be performed.\n"},
        MapCase{"a line without a directory", "16384\n", {"/srv/ts_a"}, false,
                "Warning: Can't find tablespace with path: ; FULL backup will be performed.\n"},
        MapCase{"one directory listed twice hides an added one", "16384 /srv/ts_a\n16385 /srv/ts_a\n",
                {"/srv/ts_a", "/srv/ts_b"}, false, kChanged}));

TEST_F(ReferenceDir, MatchRefTablespacesUsesTheRefFileFirst) {
    write("tablespace_map", "16384 /srv/ts_a\n");
    write("tablespace_map.ref", "16384 /srv/ts_b\n");
    kv_toolkit_test::LogCapture log;
    // The .ref file's /srv/ts_b is what gets compared, although tablespace_map lists /srv/ts_a, so
    // the second call's warning names ts_b.
    EXPECT_TRUE(match_ref_tablespaces({"/srv/ts_b"}, dir_));
    EXPECT_FALSE(match_ref_tablespaces({"/srv/ts_a"}, dir_));
    EXPECT_EQ(log.text(),
              "Warning: Can't find tablespace with path: /srv/ts_b; FULL backup will be performed.\n");
}

TEST_F(ReferenceDir, MatchRefTablespacesFailsWhenTheMapCannotBeRead) {
    struct Case {
        char const* what;
        bool directory;  // tablespace_map is a directory instead of a file
        char const* error;
    };
    for (auto const& c : {Case{"missing", false, "No such file or directory"},
                          Case{"a directory", true, "Is a directory"}}) {
        SCOPED_TRACE(c.what);
        // remove_all is needed because the previous case left a directory under this name.
        fs::remove_all(dir_ + "/tablespace_map");
        if (c.directory) fs::create_directory(dir_ + "/tablespace_map");
        kv_toolkit_test::LogCapture log;
        // Even a server without tablespaces needs a full backup then.
        EXPECT_FALSE(match_ref_tablespaces({}, dir_));
        // The system's reason for the failed open follows "error: ", and a second line announces
        // the FULL backup.
        EXPECT_EQ(log.text(), "Warning: Can't open tablespace_map file from reference snapshot: " + dir_ +
                                  "/tablespace_map; error: " + c.error +
                                  "\nIt seems new tablespaces added. FULL backup will be performed.\n");
    }
}

}  // namespace
