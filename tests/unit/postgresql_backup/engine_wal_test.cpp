// The default engine's WAL steps that need no server: the previous backup's
// start WAL and the WAL a backup carries after the previous one's stop.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "postgresql/engine_default/kv_engine_postgresql.h"
#include "tests/support/log_capture.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string segment(unsigned seg) {
    char name[25];
    std::snprintf(name, sizeof name, "%08X%08X%08X", 1u, 0u, seg);
    return name;
}

// An engine whose reference history file and archive directory are the
// test's.
struct Engine : KvEnginePostgreSQL {
    Engine(std::string const& history, std::string const& archive) : KvEnginePostgreSQL("postgresql") {
        ref_backup_file_ = history;
        conf_.archive_catalog = archive;
    }
};

class EngineWal : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kv-engine-wal-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        archive_ = dir_ + "/archive";
        history_ = dir_ + "/pg_backup_file.backup";
        fs::create_directories(archive_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    void archive(std::vector<std::string> const& names) {
        for (auto const& n : names) std::ofstream(archive_ + "/" + n) << n;
    }
    std::string in_archive(std::string const& name) const { return archive_ + "/" + name; }

    kv_test::LogCapture log_{KvLogLvl::DebugMask};
    std::string dir_, archive_, history_;
};

TEST_F(EngineWal, PreviousStartWalComesFromTheReferenceHistory) {
    Engine engine(history_, archive_);
    EXPECT_FALSE(engine.readPrevStartWal()) << "no history file";
    EXPECT_EQ(log_.count("Error: ", "Unable to find start wal file"), 1u);
    std::ofstream(history_) << "LABEL: full\nSTART WAL LOCATION: 0/5000028 (file " << segment(5)
                            << ")\nSTOP WAL LOCATION: 0/7000100 (file " << segment(7)
                            << ")\nINC MODE: full\nENGINE TYPE: postgresql\n";
    ASSERT_TRUE(engine.readPrevStartWal());
    EXPECT_EQ(engine.getPrevStartWal(), segment(5));
    std::ofstream(history_) << "LABEL: broken\n";
    EXPECT_FALSE(engine.readPrevStartWal());
    EXPECT_EQ(engine.getPrevStartWal(), "");
}

// The segments after the previous stop up to this stop (the previous stop
// and its backup history file belong to the previous backup); a broken
// chain leaves the list empty.
TEST_F(EngineWal, WalSinceThePreviousStop) {
    Engine engine(history_, archive_);
    archive({segment(7), segment(7) + ".00000100.backup", segment(8), segment(9), "00000002.history"});
    engine.getStopWalFileName() = segment(9);
    ASSERT_TRUE(engine.collectWalSincePrevStop(segment(7)));
    EXPECT_THAT(engine.getBackupWalFilesList(),
                ElementsAre(in_archive(segment(8)), in_archive(segment(9)), in_archive("00000002.history")));

    fs::remove(in_archive(segment(8)));
    EXPECT_FALSE(engine.collectWalSincePrevStop(segment(7)));
    EXPECT_THAT(engine.getBackupWalFilesList(), IsEmpty());
    EXPECT_EQ(log_.count("Error: ", "Unable to determine wal files sequence"), 1u);
}

}  // namespace
