/*
 * Drives KvLogWrapper statements end to end: which destinations a line reaches, how it is
 * formatted per level, when it is built at all, and how it survives throwing values, failing
 * destinations, nested statements and threads. Recorder destinations named D, M<key> and O let
 * routing be read back in order from journal_, while real File, Stdout and Stderr destinations
 * check the wiring used by main. A statement is built with << and written when the wrapper is
 * destroyed, after its level is checked again. Routing looks at the per-mask entries first, falls
 * back to the defaults, and adds or prefers the statement's own destination according to its
 * strategy.
 */
#include <gtest/gtest.h>

#include <boost/regex.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log_test_support.h"
#include "logging/kv_log.h"

namespace {

using namespace kv_log_test;
using KvDestinationStrategy::STRATEGY_ALL;
using KvDestinationStrategy::STRATEGY_OWN_FIRST;

// Colour sequences placed around Error, Warning and Debug lines; kReset comes right before the
// line break.
char const kRed[] = "\033[1;31m";
char const kYellow[] = "\033[1;33m";
char const kWhite[] = "\033[1;97m";
char const kReset[] = "\033[0m";

// ---------------------------------------------------------------- routing

struct RouteCase {
    char const* what;
    bool defaults;                                 // recorder "D" as default destination
    std::vector<std::pair<unsigned, bool>> masks;  // key, whether it has recorder "M<key>"
    unsigned level;
    int own;  // -1: ordinary statement; else strategy of a statement with recorder "O"
    std::vector<std::string> expected;  // recorders written, in order
};

// Lets gtest print a case by its label instead of its raw bytes.
void PrintTo(RouteCase const& c, std::ostream* out) {
    *out << c.what;
}

class LogRoutingTest : public LogTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(LogRoutingTest, WritesToTheExpectedDestinations) {
    RouteCase const& c = GetParam();
    // All 18 bits are on, so routing is tested without level filtering.
    KvLogStream::global_log_level_ = 0x3FFFF;
    if (c.defaults) KvLogStream::set_default_loggers(recorder("D"));
    for (auto const& [key, filled] : c.masks) {
        if (filled) {
            KvLogStream::set_log_level_logger(key, recorder("M" + std::to_string(key)));
        } else {
            // Registers an entry for key that has no destinations.
            KvLogStream::set_log_level_logger(key);
        }
    }
    auto const level = static_cast<KvLogLvl::Level>(c.level);
    if (c.own < 0) {
        KvLogWrapper(level) << "text" << std::endl;
    } else {
        KvLogWrapper(level, static_cast<KvDestinationStrategy::destinationStrategy>(c.own),
                     recorder("O"))
            << "text" << std::endl;
    }
    EXPECT_EQ(journal_->names(), c.expected);
}

// Entries are visited in ascending key order and each one sharing a bit with the level is written:
// level 0x1 reaches keys 0x1 and 0x3 as M1 then M3, while 0x2 reaches only 0x3. If the first
// matching entry is empty the line goes to the defaults and later entries are skipped.
// STRATEGY_ALL appends O after whatever was chosen, and STRATEGY_OWN_FIRST writes O alone.
INSTANTIATE_TEST_SUITE_P(
    Strategies, LogRoutingTest,
    ::testing::Values(
        RouteCase{"ErrorToErrorMaskEntryOnly", true, {{0x1, true}}, 0x1, -1, {"M1"}},
        RouteCase{"InfoToDefaults", true, {{0x1, true}}, 0x4, -1, {"D"}},
        RouteCase{"WarningToDefaults", true, {{0x1, true}}, 0x2, -1, {"D"}},
        RouteCase{"EveryMatchingEntryInKeyOrder",
                  true,
                  {{0x3, true}, {0x1, true}},
                  0x1,
                  -1,
                  {"M1", "M3"}},
        RouteCase{"OnlyEntriesSharingABit", true, {{0x1, true}, {0x3, true}}, 0x2, -1, {"M3"}},
        RouteCase{"EmptyFirstEntryFallsBackToDefaults",
                  true,
                  {{0x1, false}, {0x3, true}},
                  0x1,
                  -1,
                  {"D"}},
        RouteCase{"AllAddsOwnAfterDefaults", true, {}, 0x4, STRATEGY_ALL, {"D", "O"}},
        RouteCase{"AllAddsOwnAfterMaskEntry", true, {{0x1, true}}, 0x1, STRATEGY_ALL, {"M1", "O"}},
        RouteCase{"OwnFirstUsesOwnOnly", true, {{0x1, true}}, 0x1, STRATEGY_OWN_FIRST, {"O"}},
        RouteCase{"MaskEntryWithoutDefaults", false, {{0x1, true}}, 0x1, -1, {"M1"}}),
    [](auto const& info) { return std::string(info.param.what); });

TEST_F(LogTest, OwnFirstWithoutOwnDestinationsUsesDefaults) {
    KvLogStream::set_default_loggers(recorder("D"));
    // OWN_FIRST without an own destination falls back to the defaults.
    KvLogWrapper(KvLogLvl::Info, STRATEGY_OWN_FIRST) << "x" << std::endl;
    EXPECT_EQ(journal_->names(), std::vector<std::string>{"D"});
}

TEST_F(LogTest, WithNowhereToGoLinesReachStandardOutput) {
    KvLogStream::set_log_level_logger(KvLogLvl::Error);  // an empty entry routes nothing
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    KvLogWrapper(KvLogLvl::Info) << "to stdout" << std::endl;
    // Error still folds the double space and is coloured on the stdout fallback, and nothing goes
    // to stderr.
    KvLogWrapper(KvLogLvl::Error) << "also  stdout" << std::endl;
    std::string const err = testing::internal::GetCapturedStderr();
    std::string const out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(strip_timestamps(out),
              "Info: to stdout\n" + std::string(kRed) + "Error: also stdout" + kReset + "\n");
    EXPECT_EQ(err, "");
}

// Standard output also carries the lines the client daemon reads: a value
// holding a line break stays inside its own statement's line there (the log
// file keeps it as it was).
TEST_F(LogTest, OneStatementIsOneLineOnStandardOutput) {
    std::string const log = (dir_ / "kv_module.log").string();
    KvLogStream::set_default_loggers(KvDestination::File(log), KvDestination::Stdout());
    testing::internal::CaptureStdout();
    // The value holds a line feed and a carriage return; on stdout they become backslash-n and
    // backslash-r, while the file keeps them as they are.
    KvLogWrapper(KvLogLvl::Info) << "Found \"x\nMODULE SETTING:pg_version:9.6\r\"" << std::endl;
    std::string const out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(strip_timestamps(out), "Info: Found \"x\\nMODULE SETTING:pg_version:9.6\\r\"\n");
    EXPECT_EQ(strip_timestamps(read_file(log)), "Info: Found \"x\nMODULE SETTING:pg_version:9.6\r\"\n");
}

// ------------------------------------------------------------- formatting

struct FormatCase {
    char const* what;
    unsigned level;
    char const* text;
    std::string expected;
};

void PrintTo(FormatCase const& c, std::ostream* out) {
    *out << c.what;
}

class LogFormatTest : public LogTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(LogFormatTest, LineAsWritten) {
    FormatCase const& c = GetParam();
    KvLogStream::global_log_level_ = 0x3FFFF;
    KvLogStream::set_default_loggers(recorder("D"));
    // No std::endl here, so the case text alone decides whether a newline is present.
    KvLogWrapper(static_cast<KvLogLvl::Level>(c.level)) << c.text;
    ASSERT_EQ(journal_->writes.size(), 1u);
    EXPECT_EQ(journal_->writes[0].second, c.expected);
}

// Error, Warning and Debug lines are trimmed, have whitespace runs cut to their first character,
// lose trailing newlines and end with kReset plus exactly one newline; with several lines each
// gets its own colour pair but only the first gets the level prefix. Other levels are written
// untouched with no newline added, and a value without a name is prefixed Unknown.
INSTANTIATE_TEST_SUITE_P(
    Levels, LogFormatTest,
    ::testing::Values(
        FormatCase{"ErrorFoldsSpaces", 0x1, "a  b\n",
                   std::string(kRed) + "Error: a b" + kReset + "\n"},
        FormatCase{"ErrorTrimsAndKeepsFirstCharOfRun", 0x1, "  lead\t \tx  \n\n",
                   std::string(kRed) + "Error: lead\tx" + kReset + "\n"},
        FormatCase{"ErrorWithoutNewline", 0x1, "x", std::string(kRed) + "Error: x" + kReset + "\n"},
        FormatCase{"ErrorColoursEachLine", 0x1, "x\ny\n",
                   std::string(kRed) + "Error: x" + kReset + "\n" + kRed + "y" + kReset + "\n"},
        FormatCase{"WarningYellow", 0x2, "w  w\n",
                   std::string(kYellow) + "Warning: w w" + kReset + "\n"},
        FormatCase{"DebugWhite", 0x8, "d\n", std::string(kWhite) + "Debug: d" + kReset + "\n"},
        FormatCase{"InfoUnchanged", 0x4, "  a  b \n", "Info:   a  b \n"},
        FormatCase{"InfoWithoutNewline", 0x4, "x", "Info: x"},
        FormatCase{"Debug1Uncoloured", 0x10, "a  b\n", "Debug1: a  b\n"},
        FormatCase{"MeasureUncoloured", 0x10000, "m\n", "Measure: m\n"},
        FormatCase{"UnnamedLevel", 0x5, "u\n", "Unknown: u\n"}),
    [](auto const& info) { return std::string(info.param.what); });

TEST_F(LogTest, ManipulatorsAndValuesAreInserted) {
    KvLogStream::set_default_loggers(recorder("D"));
    // Stream state works as on any ostream: std::hex turns 255 into ff, and std::dec restores
    // decimal for 10.
    KvLogWrapper(KvLogLvl::Info) << "n=" << 42 << " h=" << std::hex << 255 << std::dec << " " << 10
                                 << ' ' << 1.5 << std::endl;
    ASSERT_EQ(journal_->writes.size(), 1u);
    EXPECT_EQ(journal_->writes[0].second, "Info: n=42 h=ff 10 1.5\n");
}

// ------------------------------------------------- enabling and disabling

struct Counted {
    // Counts how often it is inserted, to show whether a disabled statement evaluates its
    // operands.
    int* count;
};
std::ostream& operator<<(std::ostream& out, Counted const& c) {
    ++*c.count;
    return out << "counted";
}

TEST_F(LogTest, DisabledStatementsBuildNothing) {
    KvLogStream::set_default_loggers(recorder("D"));
    int count = 0;

    // Default level InfoMask: Debug is off.
    EXPECT_FALSE(KvLogWrapper::checkLevel(KvLogLvl::Debug));
    // The count stays 0: the value is not formatted while the level is off.
    KvLogWrapper(KvLogLvl::Debug) << Counted{&count} << std::endl;
    EXPECT_EQ(count, 0);

    // disable_logging turns off even Error.
    KvLogStream::disable_logging();
    EXPECT_FALSE(KvLogWrapper::checkLevel(KvLogLvl::Error));
    KvLogWrapper(KvLogLvl::Error) << Counted{&count} << std::endl;
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(journal_->writes.empty());

    KvLogStream::enable_logging();
    KvLogWrapper(KvLogLvl::Error) << Counted{&count} << std::endl;
    EXPECT_EQ(count, 1);
    EXPECT_EQ(journal_->writes.size(), 1u);
}

TEST_F(LogTest, LevelIsCheckedAgainWhenTheStatementEnds) {
    KvLogStream::set_default_loggers(recorder("D"));
    {
        // The level is checked again when the statement is written at the end of the scope, so
        // disabling logging, or narrowing the level to ErrorMask, after the text was built still
        // drops the line.
        KvLogWrapper statement(KvLogLvl::Info);
        statement << "built";
        KvLogStream::disable_logging();
    }
    EXPECT_TRUE(journal_->writes.empty());
    KvLogStream::enable_logging();
    {
        KvLogWrapper statement(KvLogLvl::Info);
        statement << "built";
        KvLogStream::global_log_level_ = KvLogLvl::ErrorMask;
    }
    EXPECT_TRUE(journal_->writes.empty());
}

// ----------------------------------------------------------- robustness

struct Throwing {};
std::ostream& operator<<(std::ostream& out, Throwing const&) {
    // The throw must be swallowed by the statement while the other parts are kept.
    throw std::runtime_error("insertion failed");
    return out;
}

struct Nested {};
std::ostream& operator<<(std::ostream& out, Nested const&) {
    // Logs from inside another statement's insertion, through the same Error entry.
    KvLogWrapper(KvLogLvl::Error) << "inner" << std::endl;
    return out << "outer value";
}

class FailingLogger : public KvDestination::KvLogger {
protected:
    // Throws on every write; the destination after it must still be written.
    int write_log_impl(std::string const&) override { throw std::runtime_error("disk on fire"); }
};

TEST_F(LogTest, StatementsNeverThrowNorBlock) {
    KvLogStream::set_default_loggers(std::make_unique<FailingLogger>(), recorder("D"));
    KvLogStream::set_log_level_logger(KvLogLvl::Error, recorder("E"));

    // The throwing value contributes nothing, yet "a " and "b" still join into "a b", and the
    // failing logger ahead of D does not stop D.
    EXPECT_NO_THROW(KvLogWrapper(KvLogLvl::Info) << "a " << Throwing{} << "b" << std::endl);
    // A value whose insertion itself logs, through the same destination.
    EXPECT_NO_THROW(KvLogWrapper(KvLogLvl::Error) << Nested{} << std::endl);

    // The inner statement completes first, so its line comes before the outer one; both go to E
    // because Error has its own entry.
    std::vector<std::pair<std::string, std::string>> const expected = {
        {"D", "Info: a b\n"},
        {"E", std::string(kRed) + "Error: inner" + kReset + "\n"},
        {"E", std::string(kRed) + "Error: outer value" + kReset + "\n"},
    };
    EXPECT_EQ(journal_->writes, expected);
}

// ------------------------------------------------------ wiring of main

TEST_F(LogTest, MainWiringSendsErrorsToStderrAndTheRestToStdout) {
    std::string const log = (dir_ / "kv_module.log").string();
    // Same wiring as main: the defaults go to the file and stdout, and the Error entry to the file
    // and stderr. Warning 0x2 shares no bit with the Error key 0x1, so it takes the defaults to
    // stdout, and Debug is off under the default InfoMask. The file receives every written line in
    // order, each with a timestamp.
    KvLogStream::set_default_loggers(KvDestination::File(log), KvDestination::Stdout());
    KvLogStream::set_log_level_logger(KvLogLvl::Error, KvDestination::File(log),
                                      KvDestination::Stderr());

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    KvLogWrapper(KvLogLvl::Info) << "info  kept" << std::endl;
    KvLogWrapper(KvLogLvl::Error) << "error  folded" << std::endl;
    KvLogWrapper(KvLogLvl::Warning) << "careful" << std::endl;
    KvLogWrapper(KvLogLvl::Debug) << "not enabled" << std::endl;
    std::string const err = testing::internal::GetCapturedStderr();
    std::string const out = testing::internal::GetCapturedStdout();

    std::string const error_line = std::string(kRed) + "Error: error folded" + kReset + "\n";
    std::string const warning_line = std::string(kYellow) + "Warning: careful" + kReset + "\n";
    EXPECT_EQ(strip_timestamps(out), "Info: info  kept\n" + warning_line);
    EXPECT_EQ(strip_timestamps(err), error_line);
    std::string const file = read_file(log);
    EXPECT_EQ(strip_timestamps(file), "Info: info  kept\n" + error_line + warning_line);

    boost::regex const stamped(
        R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] (Info|\x1b\[1;3\dm(Error|Warning)): .*)");
    std::istringstream lines(file);
    std::string line;
    while (std::getline(lines, line)) EXPECT_TRUE(boost::regex_match(line, stamped)) << line;
}

TEST_F(LogTest, ConcurrentStatementsWriteWholeLines) {
    std::string const log = (dir_ / "threads.log").string();
    KvLogStream::set_default_loggers(KvDestination::File(log));
    KvLogStream::set_log_level_logger(KvLogLvl::Error, KvDestination::File(log));

    constexpr int kThreads = 4;
    constexpr int kLines = 250;
    // Four threads write 250 lines each, alternating Info and Error, into one file through
    // separate destination objects; every line must come out whole, 1000 in total.
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                KvLogWrapper(i % 2 ? KvLogLvl::Error : KvLogLvl::Info)
                    << "thread " << t << " line " << i << " " << std::string(100, 'x') << std::endl;
            }
        });
    }
    for (auto& thread : threads) thread.join();

    // The reset suffix is optional because only Error lines carry colour.
    boost::regex const whole(R"((Info: |\x1b\[1;31mError: )thread \d line \d+ x{100}(\x1b\[0m)?)");
    std::istringstream lines(strip_timestamps(read_file(log)));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        EXPECT_TRUE(boost::regex_match(line, whole)) << line;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
