/*
 * Checks how KvLogStream reads, validates, writes back and applies the configuration file at
 * kConfig, and how that ties to the first log statement. The fixture forces a fresh read by
 * setting read_config_, deletes any existing file, and installs recorder "D" as the default
 * destination so delivery can be checked through journal_. A statement made through KvLogWrapper
 * triggers the read, while load_properties and set_properties are also called directly. Results
 * are observed through global_log_level_, FileLogger's static max_size and max_rotate, warnings on
 * standard error, and the file left on disk.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "log_test_support.h"
#include "logging/kv_log.h"

namespace {

using namespace kv_log_test;
using KvDestination::FileLogger;

constexpr uint64_t kMiB = 1024 * 1024;
char const kConfig[] = "/opt/kelvara/etc/kv_logger.config";
// The exact text written when the file is missing or incomplete; tests compare it byte for byte,
// so any change to the written defaults must be mirrored here.
char const kDefaultConfig[] =
    "#Logging level: Error, Warning, Info, Debug, Debug1, Debug2, Debug3, Debug4\n"
    "log_level Info\n"
    "#Maximum size of log file in Mb\n"
    "log_file_max_size 1\n"
    "#Number of stored log file rotations, log file itself is not included\n"
    "log_file_max_rotate 10\n";

// These tests write /opt/kelvara/etc: they run only inside the isolated
// test tree.
class LogConfigTest : public LogTest {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, so outside the isolated tree neither the base SetUp nor
        // the config removal runs.
        if (std::getenv("KV_TEST_ROOT") == nullptr) {
            GTEST_SKIP() << "needs the isolated /opt/kelvara of tests/support/isolated.sh";
        }
        LogTest::SetUp();
        // Marks the config as not yet read, so the next statement loads it.
        KvLogStream::read_config_ = true;
        std::error_code ec;
        // The error_code overload, so a missing file is not an error.
        fs::remove(kConfig, ec);
        KvLogStream::set_default_loggers(recorder("D"));
    }

    // Makes the first statement of the "process" and returns what it wrote
    // on standard error.
    std::string first_statement(KvLogLvl::Level level = KvLogLvl::Info) {
        // The config warnings appear on stderr, so it is captured around exactly one statement.
        testing::internal::CaptureStderr();
        KvLogWrapper(level) << "first" << std::endl;
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(LogConfigTest, MissingFileIsReportedAndWrittenWithDefaults) {
    KvLogStream::global_log_level_ = KvLogLvl::ErrorMask;  // proves the defaults are applied
    // A non-default count that becomes 10 only if the defaults are applied.
    FileLogger::set_max_rotate(3);
    EXPECT_EQ(first_statement(),
              "Warning: KvLogStream config file is absent: Can't open file "
              "'/opt/kelvara/etc/kv_logger.config'\n");
    EXPECT_EQ(read_file(kConfig), kDefaultConfig);
    // Info from the defaults gives mask 0x7, the Error, Warning and Info bits.
    EXPECT_EQ(KvLogStream::global_log_level_, 0x7);
    EXPECT_EQ(FileLogger::max_size(), kMiB);
    EXPECT_EQ(FileLogger::max_rotate(), 10u);
    // read_config_ is cleared after the attempt even though the file was missing.
    EXPECT_FALSE(KvLogStream::read_config_);
    // The warning goes to stderr only; the statement itself still reaches D.
    EXPECT_EQ(journal_->names(), std::vector<std::string>{"D"});

    // Read once: the next statement reports nothing.
    EXPECT_EQ(first_statement(), "");
}

TEST_F(LogConfigTest, IncompleteFileChangesNothingAndIsReplaced) {
    struct Case {
        char const* file;
        char const* absent;
    };
    // Each file lacks one key, and the third comments it out with #, which counts as absent.
    // Values that are present, such as 5 and 2, are not applied: all three settings end at the
    // defaults and the file is rewritten.
    for (Case const c : {Case{"log_file_max_size 5\nlog_file_max_rotate 2\n", "log_level"},
                         Case{"log_level Debug\nlog_file_max_rotate 2\n", "log_file_max_size"},
                         Case{"log_level Debug\nlog_file_max_size 5\n#log_file_max_rotate 2\n",
                              "log_file_max_rotate"}}) {
        SCOPED_TRACE(c.absent);
        // Reset between cases because the previous case cleared read_config_ and rewrote the file;
        // destinations are installed again after the reset.
        KvLogStream::reset_to_initial_state();
        KvLogStream::set_default_loggers(recorder("D"));
        write_file(kConfig, c.file);
        EXPECT_EQ(
            first_statement(),
            std::string("Warning: KvLogStream config variable is absent: ") + c.absent + "\n");
        EXPECT_EQ(read_file(kConfig), kDefaultConfig);
        EXPECT_EQ(KvLogStream::global_log_level_, 0x7);
        EXPECT_EQ(FileLogger::max_size(), kMiB);
        EXPECT_EQ(FileLogger::max_rotate(), 10u);
    }
}

TEST_F(LogConfigTest, ConfiguredLevelGivesItsMask) {
    struct Case {
        char const* value;
        int mask;
    };
    // Names match exactly apart from trailing spaces: "Debug   " gives 0xF, while "debug", "Debug
    // Mask", "ErrorMask" and the empty value all come out as 0x7. load_properties still returns
    // true and the file is not rewritten for them.
    for (Case const c : {Case{"Debug", 0xF}, Case{"FuncBase", 0xF00}, Case{"ErrorMask", 0x7},
                         Case{"InfoMask", 0x7}, Case{"Error", 0x1}, Case{"Warning", 0x3},
                         Case{"Debug4Mask", 0xFF}, Case{"SqlReq", 0x20000}, Case{"debug", 0x7},
                         Case{"Debug  Mask", 0x7}, Case{"", 0x7}, Case{"Debug   ", 0xF}}) {
        SCOPED_TRACE(c.value);
        // Cleared first, so a 0x7 result shows the load set the level rather than a leftover
        // value.
        KvLogStream::global_log_level_ = 0;
        std::string const text =
            std::string("log_level ") + c.value + "\nlog_file_max_size 1\nlog_file_max_rotate 10\n";
        write_file(kConfig, text);
        EXPECT_TRUE(KvLogStream::load_properties());
        EXPECT_EQ(KvLogStream::global_log_level_, c.mask);
        EXPECT_EQ(read_file(kConfig), text);  // a good file is left alone
    }
}

TEST_F(LogConfigTest, SizesAreLeadingDecimalDigits) {
    struct Case {
        char const* value;
        uint64_t number;
    };
    // Only the leading run of decimal digits counts: "12MB" is 12, "007" is 7, "abc" and "-3" have
    // no leading digits and give 0, and a number too big for 64 bits saturates to UINT64_MAX.
    for (Case const c :
         {Case{"5", 5}, Case{"0", 0}, Case{"12MB", 12}, Case{"abc", 0}, Case{"-3", 0},
          Case{"007", 7}, Case{"99999999999999999999999", UINT64_MAX}}) {
        SCOPED_TRACE(c.value);
        // Each value is tried first as the rotate count, then as the size, with the other setting
        // fixed to show it stays untouched.
        write_file(kConfig,
                   std::string("log_level Info\nlog_file_max_size 3\nlog_file_max_rotate ") +
                       c.value + "\n");
        ASSERT_TRUE(KvLogStream::load_properties());
        EXPECT_EQ(FileLogger::max_rotate(), c.number);
        EXPECT_EQ(FileLogger::max_size(), 3 * kMiB);

        write_file(kConfig, std::string("log_level Info\nlog_file_max_size ") + c.value +
                                "\nlog_file_max_rotate 4\n");
        ASSERT_TRUE(KvLogStream::load_properties());
        // The expected bytes mirror max_size's saturation: 12 gives 12582912, and anything above
        // UINT64_MAX >> 20 gives UINT64_MAX.
        uint64_t const bytes = c.number > (UINT64_MAX >> 20) ? UINT64_MAX : c.number * kMiB;
        EXPECT_EQ(FileLogger::max_size(), bytes);
        EXPECT_EQ(FileLogger::max_rotate(), 4u);
    }
}

TEST_F(LogConfigTest, ConfigurationIsReadAtTheFirstStatementOnly) {
    write_file(kConfig, "log_level Debug\nlog_file_max_size 2\nlog_file_max_rotate 3\n");
    // The level check of the first statement already uses the file.
    EXPECT_EQ(first_statement(KvLogLvl::Debug), "");
    EXPECT_EQ(journal_->names(), std::vector<std::string>{"D"});
    EXPECT_EQ(FileLogger::max_size(), 2 * kMiB);
    EXPECT_EQ(FileLogger::max_rotate(), 3u);

    // The file is not read again after the first statement: the level stays 0xF from Debug, so
    // this Debug statement is still written.
    write_file(kConfig, "log_level Error\nlog_file_max_size 9\nlog_file_max_rotate 9\n");
    KvLogWrapper(KvLogLvl::Debug) << "second" << std::endl;
    EXPECT_EQ(journal_->names(), (std::vector<std::string>{"D", "D"}));
    EXPECT_EQ(KvLogStream::global_log_level_, 0xF);
}

TEST_F(LogConfigTest, SetPropertiesAppliesAndWrites) {
    // Debug2 gives 0x3F; the file is written in the default layout with the three values
    // substituted.
    KvLogStream::set_properties(KvLogLvl::Debug2, 4, 0);
    EXPECT_EQ(KvLogStream::global_log_level_, 0x3F);
    EXPECT_EQ(FileLogger::max_size(), 4 * kMiB);
    EXPECT_EQ(FileLogger::max_rotate(), 0u);
    std::string expected = kDefaultConfig;
    // Each replace swaps exactly the counted characters: 4 for "Info", keeping its newline, 6 for
    // "size 1" and 9 for "rotate 10".
    expected.replace(expected.find("Info\n"), 4, "Debug2");
    expected.replace(expected.find("size 1"), 6, "size 4");
    expected.replace(expected.find("rotate 10"), 9, "rotate 0");
    EXPECT_EQ(read_file(kConfig), expected);

    // Unwritable: settings still apply, nothing throws.
    fs::remove(kConfig);
    // A directory at the config path makes writing fail; the values must still be applied.
    fs::create_directory(kConfig);
    EXPECT_NO_THROW(KvLogStream::set_properties(KvLogLvl::Error, 1, 1));
    EXPECT_EQ(KvLogStream::global_log_level_, 0x1);
}

TEST_F(LogConfigTest, UnreadableConfigurationStillLetsStatementsThrough) {
    fs::create_directory(kConfig);  // neither readable as a file nor writable
    std::string const err = first_statement();
    // Only the warning prefix is checked; what matters is that the statement still reaches D.
    EXPECT_EQ(err.rfind("Warning: KvLogStream config ", 0), 0u) << err;
    EXPECT_EQ(journal_->names(), std::vector<std::string>{"D"});
}

}  // namespace
