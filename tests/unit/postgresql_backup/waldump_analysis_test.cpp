// The page incremental's WAL analysis on captured pg_waldump text: record
// forms of PostgreSQL 11, 13 and 15, the tablespace directory map, the line
// by line analysis and a pg_waldump that fails.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "postgresql/engine_default/kv_waldump_analysis.h"
#include "tests/support/log_capture.h"

namespace {

namespace fs = std::filesystem;
namespace page = kv_postgresql_common::page;
using kv_include_postgresql::pg_version;
using Paths = std::set<std::string>;
using ::testing::HasSubstr;

// D is the data directory used by the default and global tablespaces in dirs(). Every expected
// path is built from D or TS, so the extractors' output can be compared as plain strings.
std::string const D = "/var/lib/pg/data";
// TS is the version directory of tablespace 16400 and ends with a slash. So TS + "16384/16410" is
// database 16384, relation 16410 in that tablespace.
std::string const TS = "/srv/ts/PG_15_202209061/";

// Maps tablespace OIDs to directories, each ending in "/". The extractor then appends
// "database/relation": rel 1663/16384/16385 becomes D/base/16384/16385. For 1664 the database part
// is dropped, so rel 1664/0/1262 becomes D/global/1262. Any OID not among these three makes an
// extractor fail, as the 17000 cases show.
page::TablespaceDirs dirs() { return {{"1663", D + "/base/"}, {"1664", D + "/global/"}, {"16400", TS}}; }

// Lines as pg_waldump 15 prints them (prefix shortened where it does not
// matter).
std::string const kHead = "rmgr: Heap        len (rec/tot):     54/   150, tx:        734, lsn: 0/01000060, prev "
                          "0/01000028, desc: ";
// One block reference to the main fork of relation 16385 in database 16384.
std::string const kInsert = kHead + "INSERT off 7 flags 0x00, blkref #0: rel 1663/16384/16385 blk 7";
// Two block references to one relation, first its vm fork and then its main fork. Both name the
// same main file, so the case expects one path.
std::string const kVisible = "rmgr: Heap2 len (rec/tot): 59/59, tx: 0, lsn: 0/0301A2E0, prev 0/0301A2A8, desc: "
                             "VISIBLE cutoff xid 740 flags 0x01, blkref #0: rel 1663/16384/16386 fork vm blk 0, "
                             "blkref #1: rel 1663/16384/16386 blk 0";
// A reference to the fsm fork is listed under the relation's main file, with no "_fsm" suffix.
std::string const kFsm = kHead + "FPI_FOR_HINT , blkref #0: rel 1663/16384/16387 fork fsm blk 2 FPW";
// Tablespace 1664 with database 0: a shared catalog that lands in global/.
std::string const kShared = kHead + "INPLACE off 3, blkref #0: rel 1664/0/1262 blk 0";
std::string const kInTablespace = kHead + "INSERT off 1, blkref #0: rel 16400/16384/16410 blk 0";

// Each case fills a fresh set, so the set removes duplicates: three lines naming two relations
// give two paths. In the last case, "rel 1663/5/" and "rel rel" are incomplete and give nothing.
// "rel 1663/5/7/8" gives base/5/7, and the extra /8 is ignored. "xrel 1663/5/9" still contains
// "rel " and gives base/5/9. "1663/x/1" has a non-numeric database and is skipped. The COMMIT line
// has no reference, and the call still returns true.
TEST(WaldumpExtractors, BlockReferencesNameTheRelationsMainFile) {
    struct Case {
        std::string text;
        Paths expected;
    } const cases[] = {
        {kInsert, {D + "/base/16384/16385"}},
        {kVisible, {D + "/base/16384/16386"}},
        {kFsm, {D + "/base/16384/16387"}},
        {kShared, {D + "/global/1262"}},
        {kInTablespace, {TS + "16384/16410"}},
        {kInsert + "\n" + kShared + "\n" + kInsert, {D + "/base/16384/16385", D + "/global/1262"}},
        {kHead + "COMMIT 2026-12-13 09:00:00.000000 UTC", {}},
        // Only whole references right after "rel ".
        {"rels: base/5/1 rel 1663/5/ rel rel 1663/5/7/8 xrel 1663/5/9 rel 1663/x/1", {D + "/base/5/7", D + "/base/5/9"}},
    };
    for (auto const& c : cases) {
        Paths changed;
        // Streaming the text into the failure message shows which case failed.
        EXPECT_TRUE(page::get_pages_paths_from_rel_logs(c.text, dirs(), changed)) << c.text;
        EXPECT_EQ(changed, c.expected) << c.text;
    }
}

// Storage CREATE and TRUNCATE records name paths relative to the data directory. A
// pg_tblspc/<oid>/<version directory>/ prefix is replaced by that OID's mapped directory, whatever
// version directory the record names: the PG_9.6 record lands in TS like the PG_15 one.
TEST(WaldumpExtractors, StorageRecordsCreatingOrShorteningAFile) {
    // The prefix of a Storage resource-manager record; only the text after "desc: " varies between
    // cases.
    std::string const storage = "rmgr: Storage     len (rec/tot):     42/    42, tx:          0, lsn: 0/0301A1E8, "
                                "prev 0/0301A1B0, desc: ";
    struct Case {
        std::string text;
        Paths created;
        Paths truncated;
    } const cases[] = {
        {storage + "CREATE base/16384/16420", {D + "/base/16384/16420"}, {}},
        {storage + "CREATE pg_tblspc/16400/PG_15_202209061/16384/16420", {TS + "16384/16420"}, {}},
        {storage + "CREATE pg_tblspc/16400/PG_9.6_201608131/16384/16421", {TS + "16384/16421"}, {}},
        {storage + "CREATE global/16430", {D + "/global/16430"}, {}},
        {storage + "TRUNCATE base/16384/16385 to 3 blocks flags 7", {}, {D + "/base/16384/16385"}},
        {storage + "TRUNCATE pg_tblspc/16400/PG_15_202209061/16384/16410 to 0 blocks flags 7",
         {},
         {TS + "16384/16410"}},
        // The heap's TRUNCATE (for logical decoding) names no file.
        {kHead + "TRUNCATE nrelids 1 relids 16385", {}, {}},
        // The database records are not storage records.
        {"desc: CREATE_WAL_LOG create dir 1663/16390", {}, {}},
    };
    // Every case runs both extractors, so each case also checks that the create extractor ignores
    // TRUNCATE records and the truncate extractor ignores CREATE records.
    for (auto const& c : cases) {
        Paths created;
        Paths truncated;
        // Created and truncated paths go to separate sets, so a path reported by the wrong
        // extractor shows up as a mismatch.
        EXPECT_TRUE(page::get_pages_paths_from_create_logs(c.text, dirs(), created)) << c.text;
        EXPECT_TRUE(page::get_pages_paths_from_truncate_logs(c.text, dirs(), truncated)) << c.text;
        EXPECT_EQ(created, c.created) << c.text;
        EXPECT_EQ(truncated, c.truncated) << c.text;
    }
}

// Database creation records differ by major version, and the result is the database directory
// rather than a file. In 11 the pair after "to" is database/tablespace: 16384/1663 gives
// base/16384. In 13 and 14 it is tablespace/database. In 15 and 16 the records are CREATE_WAL_LOG
// and CREATE_FILE_COPY. A form belonging to another major gives no path, and the call still
// returns true.
TEST(WaldumpExtractors, DatabaseRecordsOfEachMajor) {
    struct Case {
        int major;
        std::string text;
        Paths expected;
    } const cases[] = {
        {11, "desc: CREATE copy dir 1/1663 to 16384/1663", {D + "/base/16384"}},
        {11, "desc: CREATE copy dir 1/1663 to 16385/16400", {TS + "16385"}},
        {13, "desc: CREATE copy dir 1663/1 to 1663/16384", {D + "/base/16384"}},
        {14, "desc: CREATE copy dir 1663/1 to 16400/16386", {TS + "16386"}},
        {15, "desc: CREATE_WAL_LOG create dir 1663/16390", {D + "/base/16390"}},
        {15, "desc: CREATE_FILE_COPY copy dir 1663/1 to 1663/16391", {D + "/base/16391"}},
        {16, "desc: CREATE_WAL_LOG create dir 16400/16392", {TS + "16392"}},
        // A form of another major is not read.
        {15, "desc: CREATE copy dir 1663/1 to 1663/16384", {}},
        {13, "desc: CREATE_WAL_LOG create dir 1663/16390", {}},
    };
    for (auto const& c : cases) {
        Paths changed;
        // Only the major number matters for these cases; the minor is always 0.
        EXPECT_TRUE(page::get_pages_paths_from_new_databases_logs(c.text, pg_version{c.major, 0}, dirs(), changed))
            << c.major << " " << c.text;
        EXPECT_EQ(changed, c.expected) << c.major << " " << c.text;
    }
}

// Each extractor returns false on an OID missing from dirs() and logs one error, so four calls
// give a count of 4. The logged fragment is the part after the tablespace: "17000/16390" for the
// database record, and "5/16385" for the create path once the pg_tblspc and version directory
// prefix is removed.
TEST(WaldumpExtractors, AnUnknownTablespaceFailsEveryExtractor) {
    kv_test::LogCapture log;
    Paths changed;
    // The first line is a valid kInsert; only the second line names the unknown tablespace 17000.
    EXPECT_FALSE(page::get_pages_paths_from_rel_logs(kInsert + "\n" + kHead + "blkref #0: rel 17000/5/16385 blk 0",
                                                     dirs(), changed));
    // Paths found on lines before the failing one stay in the caller's set.
    EXPECT_EQ(changed, Paths{D + "/base/16384/16385"});  // found before the failure
    // The same set is reused; the later calls only have to fail, not add anything.
    EXPECT_FALSE(page::get_pages_paths_from_create_logs("CREATE pg_tblspc/17000/PG_15_1/5/16385", dirs(), changed));
    EXPECT_FALSE(page::get_pages_paths_from_truncate_logs("TRUNCATE pg_tblspc/17000/PG_15_1/5/1 to 0 blocks", dirs(),
                                                          changed));
    EXPECT_FALSE(page::get_pages_paths_from_new_databases_logs("CREATE_WAL_LOG create dir 17000/16390",
                                                               pg_version{15, 0}, dirs(), changed));
    EXPECT_EQ(log.count("Error: ", "can't find tablespace with oid: 17000"), 4u) << log.text();
    EXPECT_THAT(log.text(), HasSubstr("; log_record: 17000/16390"));
    EXPECT_THAT(log.text(), HasSubstr("; page_path: 5/16385"));
}

// Line by line, the analyser finds what the extractors find in the whole
// text, and stops at the first failure.
TEST(WaldumpExtractors, LineAnalyserMatchesTheWholeText) {
    // Seven lines give six distinct paths. Relation 16385 comes from both the INSERT and the
    // TRUNCATE line. The others are 16386, 16420, the database directory base/16391, global/1262
    // and the tablespace relation 16410.
    std::string const text = kInsert + "\n" + kVisible + "\n" + "desc: CREATE base/16384/16420\n" +
                             "desc: TRUNCATE base/16384/16385 to 3 blocks flags 7\n" +
                             "desc: CREATE_FILE_COPY copy dir 1663/1 to 1663/16391\n" + kShared + "\n" +
                             kInTablespace;
    // All four extractors write into one set, which is the result the line-by-line analyser must
    // reproduce.
    Paths whole;
    ASSERT_TRUE(page::get_pages_paths_from_rel_logs(text, dirs(), whole));
    ASSERT_TRUE(page::get_pages_paths_from_create_logs(text, dirs(), whole));
    ASSERT_TRUE(page::get_pages_paths_from_truncate_logs(text, dirs(), whole));
    ASSERT_TRUE(page::get_pages_paths_from_new_databases_logs(text, pg_version{15, 0}, dirs(), whole));

    // The analyser is built with the version and the tablespace map. It takes one line per
    // add_line call and collects every path in changed_paths().
    page::WaldumpLineAnalyser analyser(pg_version{15, 0}, dirs());
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) EXPECT_TRUE(analyser.add_line(line));
    EXPECT_EQ(analyser.changed_paths(), whole);
    // The six paths confirm that every record form in the text was actually matched, so the
    // equality above is not between two empty sets.
    EXPECT_EQ(whole.size(), 6u);

    // Captures the error logged by the failing line, so it does not reach the real log.
    kv_test::LogCapture log;
    // An unknown tablespace fails this line.
    EXPECT_FALSE(analyser.add_line("blkref #0: rel 17000/5/1 blk 0"));
    // Once the analyser has failed, even a valid line returns false, and failed() reports that
    // state.
    EXPECT_FALSE(analyser.add_line(kInsert));
    EXPECT_TRUE(analyser.failed());
}

// Each test gets its own directory from mkdtemp, removed in TearDown, so the fake program and its
// recorded arguments never mix between tests.
class WaldumpRun : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable char array, not
        // a string literal.
        char tmpl[] = "/tmp/kv-waldump-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override { fs::remove_all(root_); }

    // A stand-in pg_waldump that prints `lines` and ends with `status`; it
    // records its arguments one per line.
    std::string fake_waldump(std::string const& lines, int status) {
        // The program path contains a space. It only runs if the caller passes it as one word.
        std::string const path = root_ + "/pg waldump";
        // The output goes through a file printed by cat, so the text needs no shell quoting inside
        // the script.
        std::ofstream(root_ + "/out.txt") << lines;
        // The script writes each argument on its own line to "args", prints out.txt and exits with
        // `status`.
        std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << root_ << "/args'\ncat '" << root_
                            << "/out.txt'\nexit " << status << "\n";
        ::chmod(path.c_str(), 0755);
        // The returned path is the one passed as the program to run.
        return path;
    }

    // The fields are positional: the program, an archive directory whose name contains a space,
    // the first and last WAL segment names, and version 15.4.
    page::waldump_params params(std::string const& program) {
        return {program, root_ + "/arch ive", "000000010000000000000002", "000000010000000000000005",
                pg_version{15, 4}};
    }

    std::string root_;
};

// The program prints three records that name three paths; its arguments are then read back from
// the "args" file.
TEST_F(WaldumpRun, OutputIsAnalysedAndTheWordsArePassedWhole) {
    std::string const program = fake_waldump(kInsert + "\n" + "desc: CREATE base/16384/16420\n" + kShared, 0);
    // The pre-filled "/kept" entry checks that the analysis adds to the caller's set rather than
    // replacing it.
    Paths changed = {"/kept"};
    ASSERT_TRUE(page::analyse_waldump_output(params(program), dirs(), changed));
    EXPECT_EQ(changed, (Paths{"/kept", D + "/base/16384/16385", D + "/base/16384/16420", D + "/global/1262"}));
    std::ifstream args(root_ + "/args");
    std::string const recorded((std::istreambuf_iterator<char>(args)), std::istreambuf_iterator<char>());
    // The recorded arguments are "-p", the archive directory as one word despite its space, and
    // the two segment names. The version is not passed on the command line.
    EXPECT_EQ(recorded, "-p\n" + root_ + "/arch ive\n000000010000000000000002\n000000010000000000000005\n");
}

// A non-zero exit fails the analysis even though a valid INSERT line was printed before the error.
TEST_F(WaldumpRun, FailingProgramOrUnknownTablespaceFailsTheAnalysis) {
    kv_test::LogCapture log;
    Paths changed;
    std::string program = fake_waldump(kInsert + "\npg_waldump: error: could not find file \"00000001\"", 1);
    EXPECT_FALSE(page::analyse_waldump_output(params(program), dirs(), changed));
    // The set stays empty, so paths are merged into the caller's set only after a successful run.
    EXPECT_TRUE(changed.empty());
    // The failed command is logged, and the program's own error line is relayed at Error level.
    EXPECT_THAT(log.text(), HasSubstr("Error: Command "));
    EXPECT_THAT(log.text(), HasSubstr(" failed\n"));
    EXPECT_THAT(log.text(), HasSubstr("Error: pg_waldump: error: could not find file"));

    // This time the exit status is 0, but the unknown tablespace on the second line fails the
    // analysis. The INSERT printed before it is again not merged.
    program = fake_waldump(kInsert + "\n" + kHead + "blkref #0: rel 17000/5/16385 blk 0\n" + kShared, 0);
    EXPECT_FALSE(page::analyse_waldump_output(params(program), dirs(), changed));
    EXPECT_TRUE(changed.empty());
}

// An empty path logs a hint to configure pg_waldump. A program that exits with 3 cannot be run
// with --version, and the logged command shows the path's space escaped with backslashes. Exit 0
// with a version line succeeds.
TEST_F(WaldumpRun, WaldumpAvailability) {
    kv_test::LogCapture log;
    EXPECT_FALSE(page::is_waldump_util_awailable(""));
    EXPECT_THAT(log.text(), HasSubstr("Error: pg_waldump parameter seems to be not configured\n"
                                      "Please configure pg_waldump in the postgresql module config\n"));
    EXPECT_FALSE(page::is_waldump_util_awailable(fake_waldump("", 3)));
    EXPECT_THAT(log.text(), HasSubstr("Can't execute \"" + root_ + "/pg\\\\ waldump --version\" command"));
    EXPECT_TRUE(page::is_waldump_util_awailable(fake_waldump("pg_waldump (PostgreSQL) 15.4", 0)));
}

// version_directory_of looks in a tablespace location for the PG_* subdirectory of the given
// version. Directory creation order does not matter: with both 14 and 15 present, each version
// gets its own. A pre-10 version such as {9, 6} matches "PG_9.6_...". When only another version's
// directory exists, that directory is returned. A location without any PG_ directory gives "", and
// a missing location throws.
TEST_F(WaldumpRun, VersionDirectoryOfATablespaceLocation) {
    // The lambda rebuilds "loc" on every call, so directories from an earlier case cannot affect a
    // later one.
    auto version_dir = [&](std::vector<std::string> const& entries, pg_version v) {
        fs::remove_all(root_ + "/loc");
        fs::create_directories(root_ + "/loc");
        for (std::string const& e : entries) fs::create_directories(root_ + "/loc/" + e);
        return page::version_directory_of(root_ + "/loc", v);
    };
    // An upgraded location keeps the old version's directory.
    EXPECT_EQ(version_dir({"PG_14_202107181", "PG_15_202209061"}, {15, 2}), "PG_15_202209061");
    EXPECT_EQ(version_dir({"PG_15_202209061", "PG_14_202107181"}, {14, 2}), "PG_14_202107181");
    EXPECT_EQ(version_dir({"PG_9.5_201510051", "PG_9.6_201608131"}, {9, 6}), "PG_9.6_201608131");
    EXPECT_EQ(version_dir({"PG_13_202007201"}, {15, 2}), "PG_13_202007201");
    // lost+found is not a version directory, so nothing is found.
    EXPECT_EQ(version_dir({"lost+found"}, {15, 2}), "");
    EXPECT_THROW(page::version_directory_of(root_ + "/absent", {15, 2}), std::exception);
}

}  // namespace
