// The backup history file: what each strategy writes and what the readers
// make of files written by this and other engines.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "postgresql/core/kv_backup_history.h"
#include "postgresql/core/kv_engine_type.h"
#include "postgresql/toolkit/backup_label.h"

namespace {

using namespace kv_postgresql_common;

// Each test gets its own mkdtemp directory, and path_ is the history file inside it, so tests
// never share a file.
class BackupHistoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kv-history-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/pg_backup_file.backup";
    }
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
    void write(std::string const& text) { std::ofstream(path_) << text; }
    // Reads the whole file as raw characters, so the test can compare it byte for byte, including
    // every newline.
    std::string read() {
        std::ifstream in(path_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string dir_, path_;
};

// Each record must be written as five lines in a fixed order: LABEL, START WAL LOCATION with the
// segment in parentheses, STOP WAL LOCATION, INC MODE and ENGINE TYPE. The cases cover a quote in
// the label, "None" locations and timeline-2 segment names with hex digits.
TEST_F(BackupHistoryTest, WritersProduceTheDocumentedLinesAndReadersReadThemBack) {
    struct Case {
        BackupHistoryRecord record;
        std::string text;
    } const cases[] = {
        {{"full'1", "0/3000028", "000000010000000000000003", "0/4000100", "000000010000000000000004", inc_mode::full,
          "postgresql"},
         "LABEL: full'1\nSTART WAL LOCATION: 0/3000028 (file 000000010000000000000003)\n"
         "STOP WAL LOCATION: 0/4000100 (file 000000010000000000000004)\nINC MODE: full\nENGINE TYPE: postgresql\n"},
        {{"inc", "None", "000000010000000000000004", "None", "000000010000000000000007", inc_mode::archive_wal,
          "postgresql"},
         "LABEL: inc\nSTART WAL LOCATION: None (file 000000010000000000000004)\n"
         "STOP WAL LOCATION: None (file 000000010000000000000007)\nINC MODE: archive_wal\nENGINE TYPE: postgresql\n"},
        {{"d", "1/20", "0000000200000001000000FF", "1/2000000", "000000020000000200000000", inc_mode::delta,
          "postgresql"},
         "LABEL: d\nSTART WAL LOCATION: 1/20 (file 0000000200000001000000FF)\n"
         "STOP WAL LOCATION: 1/2000000 (file 000000020000000200000000)\nINC MODE: delta\nENGINE TYPE: postgresql\n"},
    };
    // All cases write the same path, so each write has to replace the earlier record; the exact
    // text comparison would fail if lines were appended.
    for (Case const& c : cases) {
        std::string error;
        ASSERT_TRUE(write_backup_history(path_, c.record, error)) << error;
        EXPECT_EQ(read(), c.text);
        std::string start, stop;
        // The readers return 0 on success and give back only the segment name found inside the
        // parentheses, not the LSN in front of it.
        EXPECT_EQ(get_start_wal_file(path_, start), 0);
        EXPECT_EQ(get_stop_wal_file(path_, stop), 0);
        EXPECT_EQ(start, c.record.start_wal);
        EXPECT_EQ(stop, c.record.stop_wal);
        EXPECT_EQ(read_history_inc_mode(path_), c.record.mode);
        EXPECT_EQ(get_history_engine_type(path_), "postgresql");
    }
}

// The target's directory does not exist, so opening the file fails. The error is the system's
// message for ENOENT, with no path or prefix added.
TEST_F(BackupHistoryTest, WriteFailureReportsTheSystemError) {
    std::string error;
    EXPECT_FALSE(write_backup_history(dir_ + "/missing/pg_backup_file.backup", {}, error));
    EXPECT_EQ(error, "No such file or directory");
}

// Files without an INC MODE line must read as unknown. If INC MODE appears twice, the first one is
// taken (page). Leading spaces and padding around the value are accepted, but a tab after the
// colon or an empty value reads as unknown. The expected engine type is set per case.
TEST_F(BackupHistoryTest, IncModeReaderOnFilesOfEveryWriter) {
    struct Case {
        char const* content;
        inc_mode mode;
        char const* engine;
    } const cases[] = {
        {"LABEL: x\nbackup_id: RX1\nENGINE TYPE: pg_probackup\n", inc_mode::unknown, "pg_probackup"},
        {"START WAL LOCATION: 0/2 (file 000000010000000000000002)\nLABEL: s\nENGINE TYPE: superb\n", inc_mode::unknown,
         "superb"},
        {"INC MODE: page\nINC MODE: delta\nENGINE TYPE: superb\nENGINE TYPE: postgresql\n", inc_mode::page,
         "postgresql"},
        {"   INC MODE:    delta   \n", inc_mode::delta, "unknown"},
        {"INC MODE:\tdelta\nENGINE TYPE:\tpostgresql\n", inc_mode::unknown, "postgresql"},
        {"INC MODE: \n", inc_mode::unknown, "unknown"},
        {"INC MODE: full\nENGINE TYPE: default\n", inc_mode::full, "default"},
        {"INC MODE: weird\nENGINE TYPE: other\n", inc_mode::unknown, "unknown"},
        {"INC MODE: ptrack\n", inc_mode::ptrack, "unknown"},
    };
    // Each write truncates the file, so each case is read on its own content only.
    for (Case const& c : cases) {
        write(c.content);
        EXPECT_EQ(read_history_inc_mode(path_), c.mode) << c.content;
        EXPECT_EQ(get_history_engine_type(path_), c.engine) << c.content;
    }
    // A missing file reads as unknown, not as an error.
    EXPECT_EQ(read_history_inc_mode(dir_ + "/none.backup"), inc_mode::unknown);
}

}  // namespace
