/*
 * Checks the backup label helpers against real files and captured log output. It covers four
 * areas: parsing the record text that the stop-backup statement returns into a stop position,
 * label content and tablespace map; reading the start position and WAL file names out of label and
 * .backup files; writing files with create_file_with_content; and handing files to an account with
 * chown. Each test checks both the returned values and the exact log lines through
 * kv_wal_test::LogCapture, so message wording is part of what is tested. File tests run in the
 * ScratchDir fixture, which writes and reads files under dir_. The ownership tests need a local
 * account named postgres.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "postgresql/toolkit/backup_label.h"
#include "postgresql/toolkit/file_ownership.h"
#include "wal_test_support.h"

namespace {

namespace fs = std::filesystem;
namespace kv = kv_postgresql_common;

// What PostgreSQL 15 writes into backup_label for a non-exclusive backup.
char const kLabel15[] =
    "START WAL LOCATION: 0/2000028 (file 000000010000000000000002)\n"
    "CHECKPOINT LOCATION: 0/2000060\n"
    "BACKUP METHOD: streamed\n"
    "BACKUP FROM: primary\n"
    "START TIME: 2024-05-01 10:00:00 UTC\n"
    "LABEL: nightly\n"
    "START TIMELINE: 1\n";

// ------------------------------------------------------- stop result parse

struct StopCase {
    // what labels the case for SCOPED_TRACE. lsn, label and map are the three outputs the parser
    // must produce, with an empty string where the record leaves a field out or gives NULL.
    char const* what;
    std::string text;  // first column of the stop statement's first row
    std::string lsn, label, map;
};

// The records use PostgreSQL's row text form: fields inside parentheses, separated by commas. In a
// quoted field a doubled quote stands for one quote and a doubled backslash for one backslash. An
// unquoted empty field, as in the 9.6 case, is NULL and must come out empty. A record holding only
// a position gives empty label and map, and fields past the third are dropped.
TEST(StopBackupResult, TakesTheRecordApart) {
    for (auto const& c : {
             // pg_backup_stop(false) on 15 and later, pg_stop_backup(false, false) on 10-14
             StopCase{"10 and later, no tablespaces",
                      std::string("(0/2000100,\"") + kLabel15 + "\",\"\")", "0/2000100", kLabel15, ""},
             // ROW(lsn, labelfile, spcmapfile)::text on 9.6, map NULL
             StopCase{"9.6 row form, NULL map",
                      "(0/3000088,\"START WAL LOCATION: 0/3000028 (file 000000010000000000000003)\n"
                      "BACKUP FROM: master\nLABEL: x\n\",)",
                      "0/3000088",
                      "START WAL LOCATION: 0/3000028 (file 000000010000000000000003)\n"
                      "BACKUP FROM: master\nLABEL: x\n",
                      ""},
             StopCase{"tablespace paths with a comma, a quote and a backslash",
                      "(0/5000100,\"LABEL: a\n\",\"16384 /srv/ts,one\n16385 /srv/t\"\"s\\\\x\n\")",
                      "0/5000100", "LABEL: a\n", "16384 /srv/ts,one\n16385 /srv/t\"s\\x\n"},
             StopCase{"label with a comma and quotes",
                      "(0/6000100,\"LABEL: it's, \"\"quoted\"\"\nSTART TIMELINE: 1\n\",\"\")",
                      "0/6000100", "LABEL: it's, \"quoted\"\nSTART TIMELINE: 1\n", ""},
             StopCase{"only a position", "(0/7000000)", "0/7000000", "", ""},
             StopCase{"further fields ignored", "(1/2,a,b,c)", "1/2", "a", "b"},
         }) {
        SCOPED_TRACE(c.what);
        // The outputs start as "x", so a parser that skips a field instead of overwriting it, even
        // with an empty value, fails the comparison.
        std::string lsn = "x", label = "x", map = "x";
        kv_wal_test::LogCapture log;
        ASSERT_TRUE(kv::get_content_from_stop_backup_result(c.text, lsn, label, map));
        EXPECT_EQ(lsn, c.lsn);
        EXPECT_EQ(label, c.label);
        EXPECT_EQ(map, c.map);
        // Each successful parse must log the parsed position exactly once at Debug level.
        EXPECT_EQ(log.count("Debug: get_content_from_stop_backup_result : stop_lsn: \"" + c.lsn + "\"",
                            ""),
                  1u);
    }
}

TEST(StopBackupResult, RejectsTextThatIsNotARecord) {
    // The inputs are: an empty text, an opening parenthesis alone, fields without parentheses, a
    // quoted field that never closes, and a bare position. Every one must fail.
    for (std::string const text : {"", "(", "0/1,\"a\",\"b\"", "(0/1,\"unterminated)", "0/2000100"}) {
        SCOPED_TRACE(text);
        std::string lsn = "kept", label = "kept", map = "kept";
        kv_wal_test::LogCapture log;
        EXPECT_FALSE(kv::get_content_from_stop_backup_result(text, lsn, label, map));
        // All outputs still read "kept", so a failed parse writes nothing, not even the part it
        // read before failing.
        EXPECT_EQ(lsn + label + map, "keptkeptkept");
        EXPECT_EQ(log.count("Error: ", "the stop backup result is not a record"), 1u);
    }
}

// ------------------------------------------------------------ label readers

class LabelFile : public kv_wal_test::ScratchDir {};

// An empty expected value means the reader must report the field as not found.
TEST_F(LabelFile, ReadsPositionsAndFileNames) {
    struct Case {
        char const* what;
        std::string content;
        std::string start_lsn, start_file, stop_file;  // "" = not found
    };
    // Cases show that a position line must start with its marker, that tabs and runs of blanks
    // separate the pieces, and that the last matching line wins. A LABEL line that merely contains
    // the marker text is ignored, and a line ending after the position still yields the position
    // but no file name.
    for (auto const& c : {
             Case{"server's backup_label", kLabel15, "0/2000028", "000000010000000000000002", ""},
             Case{"server's .backup file",
                  "START WAL LOCATION: 0/2000028 (file 000000010000000000000002)\n"
                  "STOP WAL LOCATION: 0/2000100 (file 000000010000000000000002)\n"
                  "CHECKPOINT LOCATION: 0/2000060\nLABEL: nightly\n",
                  "0/2000028", "000000010000000000000002", "000000010000000000000002"},
             Case{"module history file with a literal 0",
                  "LABEL: a\nSTART WAL LOCATION: 0 (file 000000020000000000000004)\n"
                  "STOP WAL LOCATION: 0 (file 000000020000000000000007)\nENGINE TYPE: superb\n",
                  "0", "000000020000000000000004", "000000020000000000000007"},
             Case{"tabs and runs of blanks",
                  "  START\tWAL  LOCATION:\t0/9000028 \t(file\t000000010000000000000009)  \n",
                  "0/9000028", "000000010000000000000009", ""},
             Case{"the last line wins",
                  "STOP WAL LOCATION: 0/1 (file 000000010000000000000001)\n"
                  "STOP WAL LOCATION: 0/5 (file 000000010000000000000005)\n",
                  "", "", "000000010000000000000005"},
             Case{"a label that mentions the marker is no position line",
                  "START WAL LOCATION: 0/2000028 (file 000000010000000000000002)\n"
                  "LABEL: START WAL LOCATION: 9/9 (file 000000090000000900000009)\n",
                  "0/2000028", "000000010000000000000002", ""},
             Case{"a line too short for the file name",
                  "START WAL LOCATION: 0/2000028\n", "0/2000028", "", ""},
             Case{"no position lines", "LABEL: x\n", "", "", ""},
         }) {
        SCOPED_TRACE(c.what);
        // Each case rewrites the same backup_label, so all three readers see the same content.
        std::string const file = write("backup_label", c.content);
        struct Reader {
            int (*read)(std::string const&, std::string&);
            std::string expected;
            int chunk;
        };
        // Each reader is paired with the chunk number its not-found error reports: 3 for the
        // position reader and 5 for both file name readers. The cases above show chunk 3 yields
        // the position and chunk 5 the file name.
        for (auto const& r : {Reader{kv::get_start_lsn, c.start_lsn, 3},
                              Reader{kv::get_start_wal_file, c.start_file, 5},
                              Reader{kv::get_stop_wal_file, c.stop_file, 5}}) {
            std::string value = "kept";
            kv_wal_test::LogCapture log;
            // Not found returns 1, leaves value as it was, and logs one Error naming the file and
            // chunk. Found returns 0 and logs the value at Debug level.
            if (r.expected.empty()) {
                EXPECT_EQ(r.read(file, value), 1);
                EXPECT_EQ(value, "kept");
                EXPECT_EQ(log.count("Error: ", "WAL info wasn't found in backup file: " + file +
                                                   " by chunk " + std::to_string(r.chunk)),
                          1u);
            } else {
                EXPECT_EQ(r.read(file, value), 0);
                EXPECT_EQ(value, r.expected);
                EXPECT_EQ(log.count("Debug: ", ": Got wal info: " + r.expected), 1u) << log.text();
            }
        }
    }
}

TEST_F(LabelFile, OtherChunksAndMissingFilesGiveNothing) {
    std::string const file = write("backup_label", kLabel15);
    std::string value = "kept";
    kv_wal_test::LogCapture log;
    // Asking for chunk 4 of a start line that exists still returns 1 and yields nothing.
    EXPECT_EQ(kv::get_wal_info_by_location_and_chunk(value, file, "START WAL LOCATION: ", 4), 1);
    // A missing file also returns 1. Its Error line carries the system's error text, and value
    // stays "kept" through both calls.
    EXPECT_EQ(kv::get_start_lsn(dir_ + "/missing", value), 1);
    EXPECT_EQ(value, "kept");
    EXPECT_EQ(log.count("Error: ", "Unable to open backup file: " + dir_ +
                                       "/missing; error: No such file or directory"),
              1u);
}

// ------------------------------------------------------------ file writing

TEST_F(LabelFile, CreateFileWritesTheContentUnchanged) {
    // The existing file is longer than kLabel15, so an exact match below proves the write
    // truncates. Without truncation the tail of the 4096 x's would remain.
    write("backup_label", std::string(4096, 'x'));  // longer than the new content
    kv_wal_test::LogCapture log;
    ASSERT_TRUE(kv::create_file_with_content(dir_ + "/backup_label", kLabel15));
    EXPECT_EQ(read("backup_label"), kLabel15);
    // Empty content still creates the file. The Info line quotes the content, here as an empty
    // pair of quotes.
    ASSERT_TRUE(kv::create_file_with_content(dir_ + "/tablespace_map", ""));
    EXPECT_TRUE(fs::exists(dir_ + "/tablespace_map"));
    EXPECT_EQ(read("tablespace_map"), "");
    EXPECT_EQ(log.count("Info: Create file: " + dir_ + "/tablespace_map with content: \"\"", ""), 1u);
}

TEST_F(LabelFile, CreateFileFailures) {
    struct Case {
        std::string path, error;
    };
    // A missing parent directory fails when the file is created, and the error carries the
    // system's text. /dev/full opens but rejects every write, so only the message prefix is
    // matched, not the system text after it.
    for (auto const& c : {
             Case{dir_ + "/missing/backup_label",
                  "Error: create_file_with_content : Can't create file for: " + dir_ +
                      "/missing/backup_label : No such file or directory"},
             // Opens, but no byte can be written: the failure must not pass
             // for success, and the device must not be removed.
             Case{"/dev/full", "Error: create_file_with_content : Can't write file: /dev/full : "},
         }) {
        SCOPED_TRACE(c.path);
        kv_wal_test::LogCapture log;
        EXPECT_FALSE(kv::create_file_with_content(c.path, kLabel15));
        EXPECT_EQ(log.count(c.error, ""), 1u) << log.text();
    }
    EXPECT_TRUE(fs::exists("/dev/full"));
}

// ---------------------------------------------------------------- ownership

TEST_F(LabelFile, ChownGivesTheFileToTheAdministrator) {
    // The expected owner comes from the system's passwd entry. The test therefore needs that
    // account, and chown can only succeed when the test runs with rights to give files to it.
    struct passwd const* const postgres = getpwnam("postgres");
    ASSERT_NE(postgres, nullptr) << "the tests need the account postgres";
    std::string const file = write("backup_label", "x");
    // get_user_uid_gid returns the account's uid and gid as a pair, in that order.
    EXPECT_EQ(kv::get_user_uid_gid("postgres"), std::make_pair(postgres->pw_uid, postgres->pw_gid));

    kv_wal_test::LogCapture log;
    EXPECT_TRUE(kv::chown_file_with_postgres_admin_user_group("postgres", file));
    struct stat status {};
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, postgres->pw_uid);
    EXPECT_EQ(status.st_gid, postgres->pw_gid);
    // A successful chown logs nothing at all.
    EXPECT_EQ(log.text(), "");
}

// Chown failures return false and log exactly one Warning line, whose text itself begins with
// Warning again.
TEST_F(LabelFile, ChownFailuresAreOnlyWarnings) {
    struct passwd const* const postgres = getpwnam("postgres");
    ASSERT_NE(postgres, nullptr);
    std::string const file = write("backup_label", "x");
    std::string const ids = std::to_string(postgres->pw_uid) + ":" + std::to_string(postgres->pw_gid);
    struct Case {
        std::string account, path, warning;
    };
    for (auto const& c : {
             // An unknown account has no ids, so its name appears on both sides of the colon along
             // with the lookup's errno text.
             Case{"kv-no-such-user", file,
                  "Warning: Warning: chown \"" + file +
                      "\" to kv-no-such-user:kv-no-such-user failed (getpwnam returned a null passwd "
                      "structure (Success))\n"},
             Case{"postgres", dir_ + "/missing",
                  "Warning: Warning: chown \"" + dir_ + "/missing\" to " + ids +
                      " failed (No such file or directory)\n"},
         }) {
        SCOPED_TRACE(c.account + " " + c.path);
        kv_wal_test::LogCapture log;
        EXPECT_FALSE(kv::chown_file_with_postgres_admin_user_group(c.account, c.path));
        EXPECT_EQ(log.text(), c.warning);
    }
    // For the same unknown account, get_user_uid_gid throws runtime_error, while the chown helper
    // turns the failure into a warning.
    EXPECT_THROW(kv::get_user_uid_gid("kv-no-such-user"), std::runtime_error);
}

}  // namespace
