// pg_probackup's progress lines turned into the client daemon's progress
// lines, with a clock the test moves.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "postgresql/engine_probackup/pro_backup_exception.h"
#include "postgresql/engine_probackup/pro_backup_progress.h"

namespace {

using Clock = ProBackupProgress::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Builds one progress line as pg_probackup prints it for file i of n; progress_line(3, 10) gives
// "INFO: Progress: (3/10). Process file \"base/1/3\"" and a newline.
std::string progress_line(long long i, long long n) {
    return "INFO: Progress: (" + std::to_string(i) + "/" + std::to_string(n) + "). Process file \"base/1/" +
           std::to_string(i) + "\"\n";
}

TEST(ProBackupProgressTest, LinesEverySecondAreReportedAboutEveryThreeSeconds) {
    std::ostringstream out;
    Clock::time_point const start{};
    ProBackupProgress progress(out, start);
    // Line k arrives k seconds after the start; the first gives the total.
    for (int k = 1; k <= 10; ++k) EXPECT_TRUE(progress.take(progress_line(k, 10), start + seconds(k)));
    EXPECT_EQ(out.str(),
              "ADD DATA TO ARCHIVE:0\n"
              "SEND TASK PROGRESS FROM CLIENT:30\n"
              "SEND TASK PROGRESS FROM CLIENT:60\n"
              "SEND TASK PROGRESS FROM CLIENT:90\n");
    // total() keeps the count that the first progress line carried.
    EXPECT_EQ(progress.total(), 10);
}

TEST(ProBackupProgressTest, StalledPercentageIsNotRepeated) {
    std::ostringstream out;
    Clock::time_point const start{};
    ProBackupProgress progress(out, start);
    progress.take(progress_line(1, 3), start);
    progress.take(progress_line(2, 3), start + seconds(3));
    // At 6 s and 9 s the lines are looked at, but 2/3 still gives 66.7, which was already written.
    // Nothing more is written until 3/3 gives 100 at 12 s.
    progress.take(progress_line(2, 3), start + seconds(6));
    progress.take(progress_line(2, 3), start + seconds(9));
    progress.take(progress_line(3, 3), start + seconds(12));
    EXPECT_EQ(out.str(),
              "ADD DATA TO ARCHIVE:0\n"
              "SEND TASK PROGRESS FROM CLIENT:66.7\n"
              "SEND TASK PROGRESS FROM CLIENT:100\n");
}

TEST(ProBackupProgressTest, PercentagesBelowTenHaveTwoSignificantDigits) {
    struct Case {
        int current, total;
        char const* text;
    } const cases[] = {
        {1, 300, "0.33"}, {17, 300, "5.7"}, {29, 300, "9.7"}, {31, 300, "10.3"}, {2, 3, "66.7"}, {5, 5, "100"},
    };
    for (Case const& c : cases) {
        std::ostringstream out;
        Clock::time_point const start{};
        ProBackupProgress progress(out, start);
        // A first line with 0 files done still carries the total and writes the opening line.
        progress.take(progress_line(0, c.total), start);
        // Below 10 the percentage keeps two significant digits, and from 10 up it keeps one
        // decimal. For example 1/300 = 0.333 gives "0.33", 17/300 = 5.67 gives "5.7" and 31/300 =
        // 10.33 gives "10.3". 5/5 gives "100", with no decimals.
        progress.take(progress_line(c.current, c.total), start + seconds(3));
        EXPECT_EQ(out.str(), std::string("ADD DATA TO ARCHIVE:0\nSEND TASK PROGRESS FROM CLIENT:") + c.text + "\n");
    }
}

// A later phase of the tool may count beyond the first total, or start
// counting again: the percentage stays within 0..100, in fixed notation.
TEST(ProBackupProgressTest, PercentageStaysWithinHundredInFixedNotation) {
    struct Case {
        long long total, first, second;
        char const* lines;
    } const cases[] = {
        {100, 50, 1500, "50\n100\n"},
        {2000000, 1000000, 1, "50\n0\n"},
        {20000, 2, 19980, "0.01\n99.9\n"},
        {1000, 5, 1000, "0.5\n100\n"},
    };
    for (Case const& c : cases) {
        std::ostringstream out;
        Clock::time_point const start{};
        ProBackupProgress progress(out, start);
        progress.take(progress_line(0, c.total), start);
        progress.take(progress_line(c.first, c.total), start + seconds(3));
        // The second line reports fifteen times the total, yet the expected lines are computed
        // against the first total. 19980 of 20000 gives 99.9. 1500 of 100 would be 1500 percent,
        // which is held at 100. 1 of 2000000 is 0.00005 percent, written "0" rather than in
        // exponent notation.
        progress.take(progress_line(c.second, c.total * 15), start + seconds(6));
        std::string expected = "ADD DATA TO ARCHIVE:0\n";
        std::istringstream lines(c.lines);
        for (std::string line; std::getline(lines, line);) expected += "SEND TASK PROGRESS FROM CLIENT:" + line + "\n";
        EXPECT_EQ(out.str(), expected) << c.total;
    }
}

TEST(ProBackupProgressTest, OtherLinesAreNotTakenAndOddProgressLinesAreSkipped) {
    std::ostringstream out;
    Clock::time_point const start{};
    ProBackupProgress progress(out, start);
    EXPECT_FALSE(progress.take("INFO: Backup start, pg_probackup version: 2.5.15\n", start));
    // This is the first progress line, so it gives the total 4 and the opening line, even at 2.9
    // s. The three-second step is counted from the start passed to the constructor.
    EXPECT_TRUE(progress.take("Progress: (1/4)\n", start + milliseconds(2900)));
    // Earlier than 3 seconds after the start: not looked at.
    EXPECT_TRUE(progress.take("Progress: (2/4)\n", start + milliseconds(2999)));
    // No "(" before the "/": looked at (the clock moves on) but no count.
    EXPECT_TRUE(progress.take("Progress: 3/4\n", start + seconds(3)));
    // 5.999 s is less than 3 s after the look at 3 s, so only the line at 6 s is read, giving 3/4
    // = 75.
    EXPECT_TRUE(progress.take("Progress: (3/4)\n", start + milliseconds(5999)));
    EXPECT_TRUE(progress.take("Progress: (3/4)\n", start + seconds(6)));
    EXPECT_EQ(out.str(), "ADD DATA TO ARCHIVE:0\nSEND TASK PROGRESS FROM CLIENT:75\n");
}

TEST(ProBackupProgressTest, FirstLineWithoutTotalIsAnError) {
    for (char const* line : {"INFO: Progress: (0/0). Process file\n", "Progress: (1/x)\n", "Progress: none\n"}) {
        std::ostringstream out;
        ProBackupProgress progress(out, Clock::time_point{});
        try {
            // None of these first lines has a usable total: 0/0 has a zero total, 1/x has no
            // number, and the third has no count at all. take throws, and it writes nothing, not
            // even the opening line.
            progress.take(line, Clock::time_point{});
            FAIL() << line;
        } catch (ProBackupException const& e) {
            EXPECT_STREQ(e.what(),
                         "Error when working with pg_probackup: The progress in the pg_probackup utility could not "
                         "be calculated correctly\n");
        }
        EXPECT_EQ(out.str(), "");
    }
}

}  // namespace
