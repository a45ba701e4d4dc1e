/*
 * Exercises the WAL archive helpers against a scratch directory. It covers listing entries,
 * choosing the files a backup needs between a start and a stop segment, checking that range for
 * gaps, removing entries, finding the newest backup history file, and selecting files before a
 * current one or after a previous stop. It also tests whether only timeline history remains and
 * compares an archiver's listing with the files a backup must hold. The WalArchive fixture writes
 * each file with its own name as content and turns names into paths under dir_, so expectations
 * are written as bare names. Failing calls return 6 and log an Error line that the tests match by
 * fragment.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "postgresql/toolkit/wal_archive.h"
#include "wal_test_support.h"

namespace {

namespace fs = std::filesystem;
namespace kv = kv_postgresql_common;
using kv_wal_test::segment;
using ::testing::ElementsAreArray;

class WalArchive : public kv_wal_test::ScratchDir {
protected:
    // Each file's content is its own name, which makes a misplaced file easy to spot when
    // inspecting the directory.
    void fill(std::vector<std::string> const& names) {
        for (auto const& name : names) write(name, name);
    }
    // Builds the paths the library returns, dir_ joined with each name, keeping the given order.
    std::vector<std::string> paths(std::vector<std::string> const& names) const {
        std::vector<std::string> result;
        for (auto const& name : names) result.push_back(dir_ + "/" + name);
        return result;
    }
};

// S3 to S6 are consecutive segments. In the test cases the first argument of segment is the
// timeline and the second the log identifier.
std::string const S3 = segment(1, 0, 3);
std::string const S4 = segment(1, 0, 4);
std::string const S5 = segment(1, 0, 5);
std::string const S6 = segment(1, 0, 6);
// S3_BACKUP is the backup history file that sorts right after S3, and HISTORY2 is a timeline
// history file.
std::string const S3_BACKUP = S3 + ".00000028.backup";
std::string const HISTORY2 = "00000002.history";

// ------------------------------------------------------------------ listing

TEST_F(WalArchive, ListsEveryEntrySortedSoSideFilesFollowTheirSegment) {
    // The input is unordered, but the expected list is in plain byte order of full paths. That
    // order puts S3's .backup and .partial files right after S3, puts HISTORY2 before the timeline
    // 2 segment, and includes the subdirectory sub.
    fill({segment(2, 0, 4), S4, S3 + ".partial", HISTORY2, S3_BACKUP, S3});
    fs::create_directory(dir_ + "/sub");
    // The leftover entry must disappear, so the listing clears its output before filling it.
    std::vector<std::string> list{"left over"};
    ASSERT_EQ(kv::get_wal_files_list(dir_, list), 0);
    EXPECT_THAT(list, ElementsAreArray(paths(
                          {S3, S3_BACKUP, S3 + ".partial", S4, HISTORY2, segment(2, 0, 4), "sub"})));
}

TEST_F(WalArchive, ListingFailsForAMissingDirectoryOrAFile) {
    struct Case {
        std::string directory;
        std::string error;
    };
    write("plain", "");
    // A missing path and a regular file both return 6, leave the output untouched, and log one
    // Error naming the path.
    for (auto const& c : {Case{dir_ + "/missing", "Archive catalog for WAL files doesn't exist: "},
                          Case{dir_ + "/plain", "Archive catalog for WAL files is not a directory: "}}) {
        SCOPED_TRACE(c.directory);
        kv_wal_test::LogCapture log;
        std::vector<std::string> list{"kept"};
        EXPECT_EQ(kv::get_wal_files_list(c.directory, list), 6);
        EXPECT_THAT(list, ElementsAreArray({"kept"}));
        EXPECT_EQ(log.text(), "Error: " + c.error + c.directory + "\n");
    }
}

// ---------------------------------------------------------------- sequences

struct SequenceCase {
    char const* what;
    std::vector<std::string> files;  // the archive's content
    std::string start, stop;
    // When true, a start segment absent from the archive is added to the result instead of failing
    // the call.
    bool insert_missing_start;
    // When true, the gap check over the collected range is skipped.
    bool skip_check;
    int result;
    // The output begins with "prefix" and must keep it, so these names are expected after it. This
    // shows the function appends rather than replaces.
    std::vector<std::string> sequence;  // file names expected after "prefix"
    std::string error;                  // part of an Error line, when failing
    std::vector<std::string> skipped;   // segments warned about
};

// Lets gtest name a failing parameter by its what text instead of printing the struct's raw bytes.
void PrintTo(SequenceCase const& c, std::ostream* out) { *out << c.what; }

class WalSequence : public WalArchive, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(WalSequence, PicksTheRangeAndChecksIt) {
    SequenceCase const& c = GetParam();
    fill(c.files);
    kv_wal_test::LogCapture log;
    std::vector<std::string> sequence{"prefix"};
    EXPECT_EQ(kv::get_wal_files_sequence(dir_, c.start, c.stop, sequence, c.insert_missing_start,
                                         c.skip_check),
              c.result)
        << log.text();
    std::vector<std::string> expected{"prefix"};
    for (auto const& path : paths(c.sequence)) expected.push_back(path);
    // Some failing cases still expect names after "prefix". In those cases the range was appended
    // before the gap check rejected it.
    EXPECT_THAT(sequence, ElementsAreArray(expected));
    if (c.result == 0) {
        EXPECT_EQ(log.count("Error: ", ""), 0u) << log.text();
    }
    if (!c.error.empty()) {
        EXPECT_EQ(log.count("Error: ", c.error), 1u) << log.text();
    }
    // Each gap yields one skipped-file warning, so the total must match the number of skipped
    // names listed.
    EXPECT_EQ(log.count("Warning: ", " skipped wal file "), c.skipped.size()) << log.text();
    for (auto const& name : c.skipped)
        EXPECT_EQ(log.count("Warning: ", " skipped wal file " + name), 1u) << name;
}

std::string const CHAIN_BROKEN = ": The WAL file chain is not correct!";

// The complete range leaves out the segments before start and after stop but keeps HISTORY2. The
// backup-file case fails because a .backup name starting with S3's name lets the range be
// collected, yet the gap check still wants S3 itself. The compressed case shows .gz names count as
// segments. The case that crosses a log identifier shows segment 0xFF is followed by segment 0 of
// the next identifier. A stop sorting before start and a start or stop that is not a WAL name fail
// even when the check is skipped.
INSTANTIATE_TEST_SUITE_P(
    Cases, WalSequence,
    ::testing::Values(
        SequenceCase{"complete range with side files and history",
                     {segment(1, 0, 2), S3, S3_BACKUP, S4, S5, S6, segment(1, 0, 7), HISTORY2},
                     S3, S6, false, false, 0,
                     {S3, S3_BACKUP, S4, S5, S6, HISTORY2}, "", {}},
        SequenceCase{"one segment missing",
                     {S3, S4, S6}, S3, S6, false, false, 6,
                     {S3, S4, S6}, CHAIN_BROKEN, {S5}},
        SequenceCase{"one segment missing, check skipped",
                     {S3, S4, S6}, S3, S6, false, true, 0, {S3, S4, S6}, "", {}},
        SequenceCase{"range across a log identifier",
                     {segment(1, 0, 0xFE), segment(1, 0, 0xFF), segment(1, 1, 0), segment(1, 1, 1)},
                     segment(1, 0, 0xFE), segment(1, 1, 1), false, false, 0,
                     {segment(1, 0, 0xFE), segment(1, 0, 0xFF), segment(1, 1, 0), segment(1, 1, 1)},
                     "", {}},
        SequenceCase{"first segment of a log identifier missing",
                     {segment(1, 0, 0xFF), segment(1, 1, 1)},
                     segment(1, 0, 0xFF), segment(1, 1, 1), false, false, 6,
                     {segment(1, 0, 0xFF), segment(1, 1, 1)}, CHAIN_BROKEN, {segment(1, 1, 0)}},
        SequenceCase{"start gone, not inserted",
                     {S4, S5}, S3, S5, false, false, 6, {},
                     "Unable to find start WAL file in the directory", {}},
        SequenceCase{"start gone, inserted",
                     {S4, S5, HISTORY2}, S3, S5, true, false, 0, {S3, S4, S5, HISTORY2}, "", {}},
        SequenceCase{"start present, insertion not needed",
                     {S3, S4}, S3, S4, true, false, 0, {S3, S4}, "", {}},
        SequenceCase{"stop not yet archived",
                     {S3, S4}, S3, S5, false, false, 6, {},
                     "Unable to find stop WAL file in the directory", {}},
        SequenceCase{"stop sorts before start",
                     {S3, S4, S5, S6}, S6, S3, false, true, 6, {}, "sorts before start WAL file", {}},
        SequenceCase{"stop with its backup and partial files",
                     {S3, S4, S4 + ".00000060.backup", S4 + ".partial", S5},
                     S3, S4, false, false, 0,
                     {S3, S4, S4 + ".00000060.backup", S4 + ".partial"}, "", {}},
        SequenceCase{"backup file does not stand in for its deleted segment",
                     {S3_BACKUP, S4, S5}, S3, S5, false, false, 6,
                     {S3_BACKUP, S4, S5}, CHAIN_BROKEN, {S3}},
        SequenceCase{"compressed segments count",
                     {S3 + ".gz", S4 + ".gz", S5 + ".gz"}, S3, S5, false, false, 0,
                     {S3 + ".gz", S4 + ".gz", S5 + ".gz"}, "", {}},
        SequenceCase{"timelines differ",
                     {S3, S4, HISTORY2, segment(2, 0, 4), segment(2, 0, 5)},
                     S3, segment(2, 0, 5), false, false, 6,
                     {S3, S4, HISTORY2, segment(2, 0, 4), segment(2, 0, 5), HISTORY2},
                     ": Timelines id not the same! start_wal_file_name: " + S3, {}},
        SequenceCase{"empty archive", {}, S3, S4, true, false, 6, {}, "WAL files list is empty", {}},
        SequenceCase{"start is not a WAL name",
                     {S3, S4}, "", S4, false, true, 6, {}, ": \"\" is not a WAL file name", {}},
        SequenceCase{"stop is not a WAL name",
                     {S3, S4, HISTORY2}, S3, "history", false, true, 6, {},
                     ": \"history\" is not a WAL file name", {}}));

// A missing archive fails with the listing error and leaves the output empty.
TEST_F(WalArchive, SequenceFailsForAMissingArchive) {
    kv_wal_test::LogCapture log;
    std::vector<std::string> sequence;
    EXPECT_EQ(kv::get_wal_files_sequence(dir_ + "/missing", S3, S4, sequence, true, false), 6);
    EXPECT_TRUE(sequence.empty());
    EXPECT_EQ(log.count("Error: ", "Unable to get archived WAL files list"), 1u);
}

// ---------------------------------------------------------------- integrity

TEST(SequenceIntegrity, ReportsTheFirstHundredMissingFilesAsWarnings) {
    // Only the segments just before and after the gap are listed, so exactly c.missing segments
    // are gaps. The first 100 gaps are Warnings and the rest go to Debug, announced by one extra
    // Warning that names the first file moved to Debug. For example, 150 gaps give 100 Warnings, 1
    // announcement, 50 Debug lines and a log_counter of -50.
    struct Case {
        unsigned missing;
        std::size_t warnings, more, debug;
    };
    for (auto const& c : {Case{1, 1, 0, 0}, Case{100, 100, 0, 0}, Case{101, 100, 1, 1},
                          Case{150, 100, 1, 50}}) {
        SCOPED_TRACE(c.missing);
        // stop is segment c.missing + 1, so segments 1 through c.missing lie between the two
        // listed ends.
        std::string const stop = segment(1, 0, c.missing + 1);
        kv_wal_test::LogCapture log;
        EXPECT_FALSE(kv::check_sequence_integrity({"/a/" + segment(1, 0, 0), "/a/" + stop},
                                                  segment(1, 0, 0), stop));
        EXPECT_EQ(log.count("Warning: ", " skipped wal file "), c.warnings);
        EXPECT_EQ(log.count("Debug: ", " skipped wal file "), c.debug);
        EXPECT_EQ(log.count("Warning: ", " more skipped files : set log level debug to see all skipped "),
                  c.more);
        EXPECT_EQ(log.count("Warning: ", " skipped wal file " + segment(1, 0, 100)), c.missing >= 100 ? 1u : 0u);
        if (c.more != 0) {  // the announcement names the first file moved to Debug
            EXPECT_EQ(log.count("Warning: ", "see all skipped " + segment(1, 0, 101)), 1u);
        }
        EXPECT_EQ(log.count("Debug: ", ": log_counter: " + std::to_string(100 - int(c.missing)) +
                                           " LOG_MAXIMUM_COUNTER: 100"),
                  1u);
    }
}

// Duplicates, a .gz copy of S4, segments outside start to stop, a history file and another
// timeline's segment are all accepted without a Warning.
TEST(SequenceIntegrity, AcceptsDuplicatesAndEntriesOutsideTheRange) {
    kv_wal_test::LogCapture log;
    EXPECT_TRUE(kv::check_sequence_integrity(
        {"/a/" + segment(1, 0, 2), "/a/" + S3, "/a/" + S3, "/a/" + S3_BACKUP, "/a/" + S4,
         "/a/" + S4 + ".gz", "/a/" + S5, "/a/" + segment(1, 0, 9), "/a/" + HISTORY2,
         "/a/" + segment(2, 0, 4)},
        S3, S5));
    EXPECT_EQ(log.count("Warning: ", ""), 0u);
}

// Start after stop, different timelines, and a start that is not a WAL name each fail with one
// Error. The Error begins with the function's full signature.
TEST(SequenceIntegrity, RejectsBadBorders) {
    struct Case {
        std::string start, stop, error;
    };
    for (auto const& c : {
             Case{S5, S3, " wrong start stop boarders start == " + S5 + " > stop == " + S3},
             Case{S3, segment(2, 0, 5), ": Timelines id not the same! start_wal_file_name: " + S3 +
                                            " stop_wal_file_name: " + segment(2, 0, 5)},
             Case{"00000001XXXXXXXXXXXXXXXX", S5, ": not a WAL file name"},
         }) {
        SCOPED_TRACE(c.error);
        kv_wal_test::LogCapture log;
        EXPECT_FALSE(kv::check_sequence_integrity({"/a/" + S3, "/a/" + S4, "/a/" + S5}, c.start, c.stop));
        EXPECT_EQ(log.count("Error: bool kv_postgresql_common::check_sequence_integrity(", c.error), 1u)
            << log.text();
    }
}

// With the log identifier and segment both at their highest values, the check must stop at the
// last segment and not wrap around to the first. A complete pair therefore passes, and a missing
// last segment gives exactly one warning across both calls.
TEST(SequenceIntegrity, TheLastPossibleSegmentDoesNotWrapAround) {
    std::string const last = segment(1, 0xFFFFFFFF, 0xFF);
    std::string const before = segment(1, 0xFFFFFFFF, 0xFE);
    kv_wal_test::LogCapture log;
    EXPECT_TRUE(kv::check_sequence_integrity({"/a/" + before, "/a/" + last}, before, last));
    EXPECT_FALSE(kv::check_sequence_integrity({"/a/" + before}, before, last));
    EXPECT_EQ(log.count("Warning: ", " skipped wal file "), 1u);
}

// ------------------------------------------------------------------ removal

TEST(RemoveWalFileFromSequence, TakesTheSegmentAndTheBackupFileRightAfterIt) {
    // Removal drops the first entry equal to the path. If the entry right after it is a backup
    // history file, that one goes too. A backup file further on stays, an absent path changes
    // nothing, and a duplicate loses only one copy.
    std::string const a = "/arch/" + S3, a_backup = "/arch/" + S3_BACKUP, b = "/arch/" + S4,
                      b_backup = "/arch/" + S4 + ".00000060.backup", h = "/arch/" + HISTORY2;
    struct Case {
        char const* what;
        std::vector<std::string> before;
        std::string path;
        std::vector<std::string> after;
    };
    for (auto const& c : {
             Case{"with its backup file", {a, a_backup, b, b_backup}, a, {b, b_backup}},
             Case{"a later backup file stays", {a, b, b_backup}, a, {b, b_backup}},
             Case{"last entry", {a, b}, b, {a}},
             Case{"absent", {a, b, h}, "/arch/" + S6, {a, b, h}},
             Case{"first match only", {a, a}, a, {a}},
         }) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> sequence = c.before;
        kv::remove_wal_file_from_sequence(c.path, sequence);
        EXPECT_THAT(sequence, ElementsAreArray(c.after));
    }
}

// ------------------------------------------------------ latest backup file

TEST_F(WalArchive, LatestBackupFileIsTheLastBackupHistoryFile) {
    // The result is the .backup name that sorts last. Segment 0xA and HISTORY2 sort after it but
    // are not backup history files.
    std::string const later = segment(1, 0, 9) + ".00000028.backup";
    fill({S3, S3_BACKUP, segment(1, 0, 9), later, segment(1, 0, 0xA), HISTORY2});
    std::string path;
    ASSERT_EQ(kv::get_latest_backup_file(dir_, path), 0);
    EXPECT_EQ(path, dir_ + "/" + later);
}

TEST_F(WalArchive, LatestBackupFileFailures) {
    fill({S3, S4});
    struct Case {
        std::string directory, error;
    };
    // With no .backup file, or with a missing directory, the call returns 6 and path stays "kept".
    // The missing directory is reported as a listing failure.
    for (auto const& c : {Case{dir_, "Unable to find backup WAL file"},
                          Case{dir_ + "/missing", "Unable to get archived WAL files list"}}) {
        SCOPED_TRACE(c.error);
        kv_wal_test::LogCapture log;
        std::string path = "kept";
        EXPECT_EQ(kv::get_latest_backup_file(c.directory, path), 6);
        EXPECT_EQ(path, "kept");
        EXPECT_EQ(log.count("Error: ", c.error), 1u) << log.text();
    }
}

// -------------------------------------------------- files before current

TEST_F(WalArchive, FilesBeforeCurrentAreOlderSegmentsOnly) {
    // The archive mixes segments, side files, two history files, a README and a file inside
    // archive_status.
    fill({segment(1, 0, 1), segment(1, 0, 2), S3, S3_BACKUP, S3 + ".partial", S4, "00000001.history",
          HISTORY2, segment(2, 0, 4), "README", "archive_status/x"});
    struct Case {
        std::string current;
        std::vector<std::string> expected;
    };
    // Results are the segments and side files sorting at or below the current name. A timeline 2
    // name absent from the archive still cuts by sort order, taking S4. History files never
    // appear, not even HISTORY2, which sorts before segment(2, 0, 4). A history file given as
    // current yields nothing.
    for (auto const& c : {
             Case{dir_ + "/" + S3, paths({segment(1, 0, 1), segment(1, 0, 2), S3, S3_BACKUP,
                                          S3 + ".partial"})},
             Case{dir_ + "/" + segment(2, 0, 3), paths({segment(1, 0, 1), segment(1, 0, 2), S3,
                                                        S3_BACKUP, S3 + ".partial", S4})},
             Case{"/elsewhere/" + segment(1, 0, 0), {}},
             Case{dir_ + "/" + HISTORY2, {}},
             Case{dir_ + "/" + segment(2, 0, 4), paths({segment(1, 0, 1), segment(1, 0, 2), S3,
                                                        S3_BACKUP, S3 + ".partial", S4,
                                                        segment(2, 0, 4)})},
         }) {
        SCOPED_TRACE(c.current);
        EXPECT_THAT(kv::get_wal_files_before_current(dir_, c.current), ElementsAreArray(c.expected));
    }
    // A missing archive gives an empty result rather than an exception.
    EXPECT_TRUE(kv::get_wal_files_before_current(dir_ + "/missing", dir_ + "/" + S4).empty());
}

}  // namespace

namespace {

// ------------------------------------------------------ WAL after a backup

// What a backup after a previous one carries: the segments after the
// previous last one up to the stop, the archive's history files, never the
// previous last segment or its backup history file; a gap fails.
TEST_F(WalArchive, WalAfterThePreviousStop) {
    struct Case {
        char const* name;
        std::vector<std::string> archive;
        std::string prev_stop;
        std::string stop;
        int status;
        std::vector<std::string> expected;
    } const cases[] = {
        {"previous stop present", {S3, S3_BACKUP, S4, S5, HISTORY2}, S3, S5, 0, {S4, S5, HISTORY2}},
        {"previous stop already removed", {S4, S5}, S3, S5, 0, {S4, S5}},
        {"only the stop", {S3, S4}, S3, S4, 0, {S4}},
        {"a gap", {S3, S4, S6}, S3, S6, 6, {}},
        {"stop not archived", {S3, S4}, S3, S5, 6, {}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // The directory is emptied between cases so that each case's archive is the only content.
        for (auto const& e : fs::directory_iterator(dir_)) fs::remove(e.path());
        fill(c.archive);
        // "stale" must be gone in every case. Failing cases expect an empty list, so the output is
        // cleared even when the call returns 6.
        std::vector<std::string> list{"stale"};
        EXPECT_EQ(kv::get_wal_files_after(dir_, c.prev_stop, c.stop, list), c.status);
        EXPECT_THAT(list, ElementsAreArray(paths(c.expected)));
    }
}

// Timeline history files never leave the archive, so an archive holding
// only them has no WAL left to store; anything else is a leftover.
TEST_F(WalArchive, OnlyTimelineHistoryCountsAsEmpty) {
    // An empty directory also counts as holding only timeline history.
    EXPECT_TRUE(kv::holds_only_timeline_history(dir_));
    fill({HISTORY2, "0000000A.history"});
    EXPECT_TRUE(kv::holds_only_timeline_history(dir_));
    // Each leftover is added alone and removed again, so every check sees exactly one foreign
    // file. A name that merely ends in .history does not count as history.
    for (std::string const& leftover : {S3, S3 + ".partial", S3_BACKUP, std::string("notes.history"), std::string("x")}) {
        SCOPED_TRACE(leftover);
        fill({leftover});
        EXPECT_FALSE(kv::holds_only_timeline_history(dir_));
        fs::remove(dir_ + "/" + leftover);
    }
    // A missing directory throws filesystem_error instead of returning false.
    EXPECT_THROW(kv::holds_only_timeline_history(dir_ + "/missing"), fs::filesystem_error);
}

// The archiver's name listing against the WAL a backup must hold.
TEST(WalFilesMissingFromListing, NamesWhatTheArchiveLacks) {
    // Listing entries lack the leading slash. The tab in a name appears as backslash-t in the
    // listing and still matches, while the tmp lines match no expected file.
    std::vector<std::string> const wal{"/arch/" + S3, "/arch/" + S4, "/arch/" + HISTORY2, "/arch/a\tb"};
    std::string const listing = "tmp\ntmp/data\narch/" + S3 + "\narch/" + HISTORY2 + "\narch/a\\tb\n";
    EXPECT_THAT(kv::wal_files_missing_from_listing(wal, listing), ElementsAreArray({"/arch/" + S4}));
    EXPECT_THAT(kv::wal_files_missing_from_listing(wal, listing + "arch/" + S4 + "\n"), ::testing::IsEmpty());
    // An empty listing reports every expected file as missing, in the given order.
    EXPECT_THAT(kv::wal_files_missing_from_listing(wal, ""), ElementsAreArray(wal));
    // A name that only begins like a listed one does not count.
    EXPECT_THAT(kv::wal_files_missing_from_listing({"/arch/" + S3}, "arch/" + S3 + ".gz\n"),
                ElementsAreArray({"/arch/" + S3}));
}

}  // namespace
