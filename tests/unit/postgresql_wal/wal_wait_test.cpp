/*
 * Tests the archive wait routines against a scratch directory that holds an archive folder and a
 * data directory with pg_wal/archive_status. The fixture's wait() swaps in a sleep callback that
 * records each requested delay and can archive the segment after a chosen number of sleeps. This
 * lets the polling schedule be checked without real time. One timed test uses the real sleep with
 * a thread playing the server. The results are 0 once the segment counts as archived and 6 when
 * the wait gives up. Other tests pin down which files make a segment or a backup history file
 * count as archived.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "postgresql/toolkit/wal_wait.h"
#include "wal_test_support.h"

namespace {

namespace fs = std::filesystem;
namespace kv = kv_postgresql_common;

// Segment 7 of log 0 on timeline 1, waited for by every test here.
std::string const WAL = "000000010000000000000007";

class ArchiveWait : public kv_wal_test::ScratchDir {
protected:
    // Builds the layout the wait reads: the archive folder and the server's archive_status folder.
    void SetUp() override {
        ScratchDir::SetUp();
        fs::create_directories(archive());
        fs::create_directories(data() + "/pg_wal/archive_status");
    }
    std::string archive() const { return dir_ + "/archive"; }
    std::string data() const { return dir_ + "/data"; }

    // Runs the wait with a sleep that records its argument and, just before
    // returning from sleep number `appear_after`, runs `make_archived`.
    int wait(uint32_t timeout, uint32_t period, int appear_after,
             std::function<void()> const& make_archived) {
        // appear_after 0 archives the segment before the first check. -1 never equals the sleep
        // count, which is at least 1, so the segment never appears.
        if (appear_after == 0) make_archived();
        return kv::wait_until_file_archiving_finished(
            archive(), WAL, data(), timeout, period, [&](uint32_t seconds) {
                sleeps_.push_back(seconds);
                // Archiving at the end of sleep number appear_after means only a check made after
                // that sleep can see it.
                if (static_cast<int>(sleeps_.size()) == appear_after) make_archived();
            });
    }
    // Writes both the archived copy and the .done mark, because the wait needs both.
    void archive_it() {
        write("archive/" + WAL, "wal");
        write("data/pg_wal/archive_status/" + WAL + ".done");
    }

    std::vector<uint32_t> sleeps_;
};

TEST_F(ArchiveWait, ChecksTimeoutOverPeriodTimes) {
    struct Case {
        char const* what;
        uint32_t timeout, period;
        int appear_after;  // sleeps before the file is archived; 0 = already, -1 = never
        int result;
        std::vector<uint32_t> sleeps;
    };
    for (auto const& c : {
             // The cases show the check-then-sleep schedule. timeout/period sleeps are taken, at
             // least one, with period 0 counted as 1, so 10/3 gives three sleeps of 3. A check
             // comes before each sleep and none after the last. With 4/2, the segment that appears
             // during the second sleep is never seen and the result is 6.
             Case{"never archived", 10, 3, -1, 6, {3, 3, 3}},
             Case{"archived already", 10, 1, 0, 0, {}},
             Case{"archived while waiting", 10, 1, 2, 0, {1, 1}},
             Case{"archived after the last check", 4, 2, 2, 6, {2, 2}},
             Case{"period 0 counts as 1", 3, 0, -1, 6, {1, 1, 1}},
             Case{"timeout shorter than the period still looks once", 2, 5, 0, 0, {}},
             Case{"timeout shorter than the period, not archived", 2, 5, -1, 6, {5}},
             Case{"timeout 0", 0, 1, -1, 6, {1}},
         }) {
        SCOPED_TRACE(c.what);
        // The fixture persists across the loop, so each case clears the files and recorded sleeps
        // left by the one before.
        fs::remove_all(archive() + "/" + WAL);
        fs::remove_all(data() + "/pg_wal/archive_status/" + WAL + ".done");
        sleeps_.clear();
        kv_wal_test::LogCapture log;
        EXPECT_EQ(wait(c.timeout, c.period, c.appear_after, [this] { archive_it(); }), c.result);
        EXPECT_EQ(sleeps_, c.sleeps);
        // One "not yet available" Info line per sleep, and no errors in any case.
        EXPECT_EQ(log.count("Info: The file with name \"" + WAL + "\" is not yet available. Keep waiting...",
                            ""),
                  c.sleeps.size());
        EXPECT_EQ(log.count("Error: ", ""), 0u);
    }
}

// The real wait, timed: it ends soon after the server marks the segment
// archived (the archiver's copy, then .ready renamed to .done), long before
// its period is over, and other names arriving meanwhile end no period early.
TEST_F(ArchiveWait, WakesWhenTheSegmentIsArchivedAndOnlyThen) {
    using clock = std::chrono::steady_clock;
    struct Case {
        char const* what;
        bool archive_it;  // else only other segments arrive
        uint32_t timeout, period;
        int result;
        double min_seconds, max_seconds;
    };
    for (auto const& c : {
             // Archived after 0.3 s with a 20 s period, the wait must end well before the period
             // does. With unrelated names arriving every 0.1 s, it must still sit out both 1 s
             // periods.
             Case{"archived after 0.3 s, period 20 s", true, 40, 20, 0, 0.25, 10},
             Case{"other segments every 0.1 s, 2 periods of 1 s", false, 2, 1, 6, 1.9, 30},
         }) {
        SCOPED_TRACE(c.what);
        fs::remove_all(archive() + "/" + WAL);
        fs::remove_all(data() + "/pg_wal/archive_status/" + WAL + ".done");
        std::atomic<bool> stop{false};
        // In archive mode the thread copies the segment, writes .ready, renames it to .done, and
        // stops. Otherwise it keeps writing other segment names until told to stop.
        std::thread server([&] {
            for (int i = 0; !stop; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.archive_it ? 300 : 100));
                if (stop) break;
                if (!c.archive_it) {
                    // Cycles through segments ...0100 to ...0109, none of them the one waited for.
                    write("archive/00000001000000000000010" + std::to_string(i % 10));
                    continue;
                }
                write("archive/" + WAL, "wal");
                write("data/pg_wal/archive_status/" + WAL + ".ready");
                fs::rename(data() + "/pg_wal/archive_status/" + WAL + ".ready",
                           data() + "/pg_wal/archive_status/" + WAL + ".done");
                break;
            }
        });
        auto start = clock::now();
        // No sleep callback here, so the routine's own waiting is timed.
        int result = kv::wait_until_file_archiving_finished(archive(), WAL, data(), c.timeout, c.period);
        double seconds = std::chrono::duration<double>(clock::now() - start).count();
        // The thread is stopped and joined before the assertions, so it never outlives the
        // references it captured from this case.
        stop = true;
        server.join();
        EXPECT_EQ(result, c.result);
        EXPECT_GE(seconds, c.min_seconds);
        EXPECT_LE(seconds, c.max_seconds);
    }
}

TEST_F(ArchiveWait, NeedsTheArchivedCopyAndTheDoneMark) {
    struct Case {
        char const* what;
        std::vector<std::string> files;  // relative to the scratch directory
        bool archived;                   // the wait succeeds
        bool done;                       // the server counts the segment as archived
    };
    std::string const done = "data/pg_wal/archive_status/" + WAL + ".done";
    std::string const ready = "data/pg_wal/archive_status/" + WAL + ".ready";
    std::string const segment = "data/pg_wal/" + WAL;
    for (auto const& c : {
             // A .done mark plus an archived copy (plain or .gz) succeeds. A .ready mark, or no
             // mark while the segment is still in pg_wal, fails. A copy with neither mark nor
             // segment counts as archived. A mark without a copy, a history file, or another
             // segment's copy does not satisfy the wait.
             Case{"copy and mark", {"archive/" + WAL, done, segment}, true, true},
             Case{"compressed copy and mark", {"archive/" + WAL + ".gz", done}, true, true},
             Case{"copy, segment still waiting", {"archive/" + WAL, segment, ready}, false, false},
             Case{"copy, segment not yet marked", {"archive/" + WAL, segment}, false, false},
             Case{"copy, segment already recycled", {"archive/" + WAL}, true, true},
             Case{"mark without copy", {done}, false, true},
             Case{"only the backup history file", {"archive/" + WAL + ".00000028.backup", done}, false, true},
             Case{"copy of another segment", {"archive/000000010000000000000008", done}, false, true},
         }) {
        SCOPED_TRACE(c.what);
        fs::remove_all(archive());
        fs::remove_all(data());
        fs::create_directories(archive());
        fs::create_directories(data() + "/pg_wal/archive_status");
        for (auto const& f : c.files) write(f);
        sleeps_.clear();
        kv_wal_test::LogCapture log;
        // With timeout 1 and period 1 the wait checks once and sleeps once; nothing is added
        // meanwhile.
        EXPECT_EQ(wait(1, 1, -1, [] {}), c.archived ? 0 : 6);
        EXPECT_EQ(kv::is_wal_archiving_done(data(), WAL), c.done);
    }
}

// Only pg_xlog exists here, the older layout, and its .done mark is still found.
TEST_F(ArchiveWait, ReadsTheDoneMarkOfA96DataDirectory) {
    fs::remove_all(data());
    write("data/pg_xlog/archive_status/" + WAL + ".done");
    write("archive/" + WAL);
    EXPECT_TRUE(kv::is_wal_archiving_done(data(), WAL));
    EXPECT_EQ(wait(1, 1, -1, [] {}), 0);
}

// With the archive folder gone, the filesystem error is thrown out of the wait instead of turned
// into a result code.
TEST_F(ArchiveWait, AnUnreadableArchiveReachesTheCaller) {
    fs::remove_all(archive());
    EXPECT_THROW(wait(1, 1, -1, [] {}), fs::filesystem_error);
}

}  // namespace

// The history file waited for is this backup's own (named by the start
// segment of its label), once the server counts it archived, whatever other
// history files the archive holds.
TEST_F(ArchiveWait, BackupHistoryFileIsTheLabelsOwnOnceArchived) {
    // The history file is named by the label's start segment plus an offset suffix. The later one
    // belongs to segment 0C.
    std::string const own = WAL + ".00000028.backup";
    std::string const later = "00000001000000000000000C.00000060.backup";
    std::string const ready = "data/pg_wal/archive_status/" + own + ".ready";
    struct Case {
        char const* what;
        std::vector<std::string> files;  // relative to the scratch directory
        int result;
        std::string found;
    };
    for (auto const& c : {
             Case{"own and a later one", {"archive/" + own, "archive/" + later}, 0, own},
             Case{"own compressed", {"archive/" + own + ".gz"}, 0, own + ".gz"},
             Case{"only a later one", {"archive/" + later}, 6, ""},
             Case{"own still being archived", {"archive/" + own, ready, "data/pg_wal/" + own}, 6, ""},
             Case{"an earlier backup's", {"archive/00000001000000000000000" "6.00000028.backup"}, 6, ""},
         }) {
        SCOPED_TRACE(c.what);
        fs::remove_all(archive());
        fs::remove_all(data());
        fs::create_directories(archive());
        fs::create_directories(data() + "/pg_wal/archive_status");
        // The label's START WAL LOCATION line names the start file, which fixes which history file
        // is this backup's own.
        write("backup_label", "START WAL LOCATION: 0/7000028 (file " + WAL + ")\nCHECKPOINT LOCATION: 0/7000060\n");
        for (std::string const& file : c.files) write(file);
        std::string path;
        // On success, path receives the full path inside the archive, including a .gz suffix when
        // that is the file present.
        EXPECT_EQ(kv::wait_for_backup_history_file(archive(), dir_ + "/backup_label", data(), 0, 1, path), c.result);
        if (c.result == 0) EXPECT_EQ(path, archive() + "/" + c.found);
    }
}
