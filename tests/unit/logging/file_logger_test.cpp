/*
 * Exercises FileLogger's size-based rotation, retention of old rotations, file permissions,
 * default timestamp prefix and its static max-size setting, all against real files in the fixture
 * directory dir_. The fixture helpers list that directory, pick out regular files whose names look
 * like rotations of a given log, and forge old rotations with chosen modification times so
 * retention can be checked. Most tests first write an oversized log, then construct a logger and
 * call write_log, where rotation is expected to happen before the new line is appended. max_size
 * and max_rotate are static, so a test that needs particular values sets them itself.
 */
#include <gtest/gtest.h>

#include <boost/regex.hpp>
#include <chrono>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "log_test_support.h"
#include "logging/kv_destination.h"

namespace {

using namespace kv_log_test;
using KvDestination::FileLogger;

// One mebibyte, the unit of the size setting and the size the rotation tests build their files
// around.
constexpr uint64_t kMiB = 1024 * 1024;

class FileLoggerTest : public LogTest {
protected:
    // Names of the files in the test directory.
    std::set<std::string> listing() const {
        std::set<std::string> names;
        // Only bare file names are collected, so callers compare against names rather than paths;
        // directories are included too.
        for (auto const& entry : fs::directory_iterator(dir_)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }
    // Regular files named like rotations of `name`.
    std::set<std::string> rotated_of(std::string const& name) const {
        std::set<std::string> out;
        for (auto const& file : listing()) {
            // A rotation is the log name, a dot, then a digits-H-digits timestamp. The prefix is
            // compared literally and only the suffix starting at that dot goes through the regex,
            // so characters such as + ( [ in the log name are never read as pattern syntax.
            // regex_match must cover the whole suffix, which rejects trailers like .gz, and
            // is_regular_file drops directories with rotation-like names.
            if (fs::is_regular_file(dir_ / file) && file.size() > name.size() + 1 &&
                file.compare(0, name.size() + 1, name + ".") == 0 &&
                boost::regex_match(file.substr(name.size()),
                                   boost::regex(R"(\.\d+-\d+-\d+H\d+-\d+-\d+)"))) {
                out.insert(file);
            }
        }
        return out;
    }
    // A rotated file name of `year` with its modification time in that year.
    void make_rotated(std::string const& name, int year) {
        // The timestamp is unpadded like the logger's own rotation names, and the file is 2030
        // minus year years old: 2022 is 8 years old and 2020 is 10. Names and modification times
        // therefore order the same way, so the test holds whichever one retention sorts by.
        std::string const file = name + "." + std::to_string(year) + "-1-1H0-0-0";
        write_file(dir_ / file, "old " + std::to_string(year) + "\n");
        set_age(dir_ / file, 2030 - year);
    }
    static void set_age(fs::path const& path, int years) {
        // Backdates by years times 366 days from now; 8 years is 70272 hours.
        fs::last_write_time(
            path, fs::file_time_type::clock::now() - std::chrono::hours(24 * 366 * years));
    }
};

TEST_F(FileLoggerTest, RotatesOnlyWhenLargerThanMaxSize) {
    struct Case {
        uint64_t initial_size;
        bool rotates;
    };
    // The threshold is strictly greater than: a file of exactly kMiB is kept, one byte more is
    // rotated.
    for (Case const c : {Case{kMiB - 1, false}, Case{kMiB, false}, Case{kMiB + 1, true}}) {
        SCOPED_TRACE(c.initial_size);
        fs::path const log = dir_ / ("size" + std::to_string(c.initial_size) + ".log");
        write_file(log, std::string(c.initial_size, 'x'));
        FileLogger logger(log.string());
        // Timestamps are off so contents and sizes are exact.
        logger.set_timestamp(false);

        ASSERT_EQ(logger.write_log("line\n"), 0);
        std::set<std::string> const rotated = rotated_of(log.filename().string());
        // When rotated, the old bytes move whole into the single rotation and the log holds only
        // the new line.
        if (c.rotates) {
            ASSERT_EQ(rotated.size(), 1u);
            EXPECT_EQ(read_file(log), "line\n");
            EXPECT_EQ(fs::file_size(dir_ / *rotated.begin()), c.initial_size);
        } else {
            EXPECT_TRUE(rotated.empty());
            // Not rotated: the 5 bytes of "line\n" are appended, so kMiB - 1 = 1048575 grows to
            // 1048580.
            EXPECT_EQ(fs::file_size(log), c.initial_size + 5);
        }
    }
}

TEST_F(FileLoggerTest, RotatedNameCarriesUnpaddedLocalTime) {
    fs::path const log = dir_ / "app.log";
    write_file(log, std::string(kMiB + 1, 'x'));
    std::time_t const before = std::time(nullptr);
    ASSERT_EQ(FileLogger(log.string()).log_rotate(), 0);
    std::time_t const after = std::time(nullptr);

    std::set<std::string> const names = listing();
    // log_rotate leaves no new log behind, so the rotation is the only file.
    ASSERT_EQ(names.size(), 1u);
    std::set<std::string> allowed;
    // Rotation can straddle a second boundary, so every second from before to after is an accepted
    // candidate.
    for (std::time_t t = before; t <= after; ++t) {
        std::tm tm{};
        localtime_r(&t, &tm);
        // Local time without zero padding: year is tm_year + 1900, month tm_mon + 1, and a minute
        // of 4 is written 4, not 04.
        allowed.insert("app.log." + std::to_string(tm.tm_year + 1900) + "-" +
                       std::to_string(tm.tm_mon + 1) + "-" + std::to_string(tm.tm_mday) + "H" +
                       std::to_string(tm.tm_hour) + "-" + std::to_string(tm.tm_min) + "-" +
                       std::to_string(tm.tm_sec));
    }
    EXPECT_EQ(allowed.count(*names.begin()), 1u) << *names.begin();
}

TEST_F(FileLoggerTest, KeepsTheMostRecentRotationsAndOnlyTouchesItsOwn) {
    // The second name holds characters that mean something in a pattern.
    for (std::string const name : {"app.log", "a+b(1)[x].log"}) {
        SCOPED_TRACE(name);
        // Three old rotations; with max_rotate 2 only the newest survives next to the rotation
        // made by this write, so the kept count includes the new one.
        for (int year : {2020, 2021, 2022}) make_rotated(name, year);
        // Look-alikes that are not rotations of this log.
        std::vector<std::string> const strangers = {
            name + ".old", name + ".2020-1-1H0-0-0.gz", "other.log.2019-1-1H0-0-0",
            "x" + name + ".2019-1-1H0-0-0",
            name.substr(0, name.rfind('.')) + "Xlog.2019-1-1H0-0-0"};
        // Each look-alike differs from a real rotation in prefix or suffix, and at 20 years it is
        // older than every real rotation, so a cleanup going by age alone would pick it first.
        for (auto const& stranger : strangers) {
            write_file(dir_ / stranger, "keep\n");
            set_age(dir_ / stranger, 20);
        }
        // A directory carrying a rotation name must be neither removed nor counted.
        fs::create_directory(dir_ / (name + ".2018-1-1H0-0-0"));

        FileLogger::set_max_rotate(2);
        fs::path const log = dir_ / name;
        write_file(log, std::string(kMiB + 1, 'x'));
        FileLogger logger(log.string());
        logger.set_timestamp(false);
        ASSERT_EQ(logger.write_log("fresh\n"), 0);

        std::set<std::string> const rotated = rotated_of(name);
        EXPECT_EQ(rotated.size(), 2u);
        EXPECT_EQ(rotated.count(name + ".2022-1-1H0-0-0"), 1u);
        EXPECT_EQ(rotated.count(name + ".2021-1-1H0-0-0"), 0u);
        EXPECT_EQ(rotated.count(name + ".2020-1-1H0-0-0"), 0u);
        for (auto const& stranger : strangers) EXPECT_TRUE(fs::exists(dir_ / stranger)) << stranger;
        EXPECT_TRUE(fs::is_directory(dir_ / (name + ".2018-1-1H0-0-0")));
        EXPECT_EQ(read_file(log), "fresh\n");
        // The directory is emptied between names so the second pass starts clean.
        fs::remove_all(dir_);
        fs::create_directory(dir_);
    }
}

TEST_F(FileLoggerTest, MaxRotateZeroDeletesEveryRotatedFile) {
    FileLogger::set_max_rotate(0);
    make_rotated("app.log", 2021);
    fs::path const log = dir_ / "app.log";
    write_file(log, std::string(kMiB + 1, 'x'));
    FileLogger logger(log.string());
    logger.set_timestamp(false);
    // With 0 even this write's fresh rotation is deleted, so the old bytes are gone and only the
    // log remains.
    ASSERT_EQ(logger.write_log("only\n"), 0);
    EXPECT_EQ(listing(), std::set<std::string>{"app.log"});
    EXPECT_EQ(read_file(log), "only\n");
}

TEST_F(FileLoggerTest, NoLineIsLostWhenRotatingSeveralTimesInOneSecond) {
    FileLogger::set_max_size(0);  // every non-empty file is rotated
    // A high limit keeps retention from deleting anything, so all 20 lines must still exist
    // somewhere.
    FileLogger::set_max_rotate(1000);
    fs::path const log = dir_ / "busy.log";
    FileLogger logger(log.string());
    logger.set_timestamp(false);
    constexpr int kLines = 20;
    // Twenty writes run within about a second, so several rotations would get the same timestamped
    // name; every line must still appear exactly once across all files, so no rotation may
    // overwrite an earlier one.
    for (int i = 0; i < kLines; ++i)
        ASSERT_EQ(logger.write_log("line " + std::to_string(i) + "\n"), 0);

    // A multiset, so a line kept twice shows up as a count of 2.
    std::multiset<std::string> seen;
    for (auto const& name : listing()) {
        std::istringstream lines(read_file(dir_ / name));
        for (std::string line; std::getline(lines, line);) seen.insert(line);
    }
    for (int i = 0; i < kLines; ++i) EXPECT_EQ(seen.count("line " + std::to_string(i)), 1u) << i;
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kLines));
}

TEST_F(FileLoggerTest, TwoLoggersOfOneFileShareItsRotation) {
    fs::path const log = dir_ / "shared.log";
    FileLogger first(log.string());
    FileLogger second(log.string());
    first.set_timestamp(false);
    second.set_timestamp(false);
    write_file(log, std::string(kMiB + 1, 'x'));
    ASSERT_EQ(first.write_log("one\n"), 0);   // rotates
    ASSERT_EQ(second.write_log("two\n"), 0);  // finds the new small file
    // Both lines land in the new log and only one rotation exists, so the second logger neither
    // rotated again nor wrote into the rotated file.
    EXPECT_EQ(read_file(log), "one\ntwo\n");
    EXPECT_EQ(rotated_of("shared.log").size(), 1u);
}

TEST_F(FileLoggerTest, UnwritableFileLosesTheLineQuietly) {
    // The parent directory does not exist: the logger must not create it, must return non-zero and
    // must not throw.
    FileLogger logger((dir_ / "missing-dir" / "x.log").string());
    int result = 0;
    EXPECT_NO_THROW(result = logger.write_log("lost\n"));
    EXPECT_NE(result, 0);
    EXPECT_FALSE(fs::exists(dir_ / "missing-dir"));
}

// The log is for owner and group only: created so, narrowed when found
// wider, and never written through a link at its name.
TEST_F(FileLoggerTest, LogFileIsOwnerAndGroupOnly) {
    // Each case uses a fresh file named after its label. The results keep only bits inside 0640:
    // 0644, 0666 and 0775 all end as 0640, while 0600 already fits and is kept.
    struct {
        char const* label;
        int existing_mode;  // -1: no file yet
        unsigned expected;
    } const cases[] = {
        {"created", -1, 0640},
        {"world-readable", 0644, 0640},
        {"world-writable", 0666, 0640},
        {"executable bits", 0775, 0640},
        {"narrower kept", 0600, 0600},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        fs::path const path = dir_ / (std::string(c.label) + ".log");
        if (c.existing_mode >= 0) {
            write_file(path, "old\n");
            fs::permissions(path, fs::perms(c.existing_mode));
        }
        FileLogger logger(path.string());
        EXPECT_EQ(logger.write_log("line\n"), 0);
        EXPECT_EQ(static_cast<unsigned>(fs::status(path).permissions()), c.expected);
    }

    // A symlink at the log's name pointing to a 0644 file: the write must fail and the target
    // keeps its contents and mode.
    fs::path const target = dir_ / "elsewhere";
    write_file(target, "untouched\n");
    fs::permissions(target, fs::perms(0644));
    fs::create_symlink(target, dir_ / "linked.log");
    FileLogger logger((dir_ / "linked.log").string());
    EXPECT_NE(logger.write_log("line\n"), 0);
    EXPECT_EQ(read_file(target), "untouched\n");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0644));
}

TEST_F(FileLoggerTest, SizeSettingIsInMegabytes) {
    struct Case {
        uint64_t megabytes;
        uint64_t bytes;
    };
    // Megabytes are multiplied by 1 MiB and saturate instead of wrapping: 7 gives 7340032, and
    // (UINT64_MAX >> 20) + 1 is the first count whose product would overflow, so it and UINT64_MAX
    // both give UINT64_MAX.
    for (Case const c : {Case{0, 0}, Case{1, kMiB}, Case{7, 7 * kMiB}, Case{UINT64_MAX, UINT64_MAX},
                         Case{(UINT64_MAX >> 20) + 1, UINT64_MAX}}) {
        FileLogger::set_max_size(c.megabytes);
        EXPECT_EQ(FileLogger::max_size(), c.bytes) << c.megabytes;
    }
}

TEST_F(FileLoggerTest, TimestampPrefixIsWrittenByDefault) {
    fs::path const log = dir_ / "stamp.log";
    FileLogger logger(log.string());
    // Without set_timestamp(false) the line gets a zero-padded bracketed prefix, unlike the
    // unpadded rotation names.
    ASSERT_EQ(logger.write_log("Info: hello\n"), 0);
    EXPECT_TRUE(boost::regex_match(
        read_file(log), boost::regex(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] Info: hello\n)")))
        << read_file(log);
}

}  // namespace
