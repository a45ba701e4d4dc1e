// Units of the task runner: the module's output protocol, module parameter
// strings and command lines, and the catalog's records and chains.
#include "backup_catalog.h"
#include "module_command_line.h"
#include "module_exit_reason.h"
#include "module_protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;
using namespace kv_task_runner;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// One row of the classification table: the input line and the kind, key and value that
// classify_line must give for it. In every row whose kind is Other, the expected value is the
// whole input line.
struct LineCase {
    std::string line;
    LineKind kind;
    std::string key;
    std::string value;
};

// The rows pin each prefix exactly. "MODULE PID:" needs digits and nothing else after the colon.
// "KVFD PID:" and the progress prefixes need a blank after the colon. A setting needs a nonempty
// key and a second colon, and its value may be empty. A trailing "\r" still counts as the
// forced-full line. Matching is case-sensitive and starts at the beginning of the line, so a log
// line that quotes a marker stays Other.
TEST(ModuleProtocol, ClassifiesEachProtocolLine) {
    LineCase const cases[] = {
        {"MODULE PID:4242", LineKind::ModulePid, "", "4242"},
        {"MODULE PID:", LineKind::Other, "", "MODULE PID:"},
        {"MODULE PID:12x", LineKind::Other, "", "MODULE PID:12x"},
        {"KVFD PID: 77", LineKind::ArchiverPid, "", "77"},
        {"KVFD PID:77", LineKind::Other, "", "KVFD PID:77"},
        {"Packed: 10 MiB of 20 MiB", LineKind::Progress, "", "Packed: 10 MiB of 20 MiB"},
        {"Unpacked: 5 files", LineKind::Progress, "", "Unpacked: 5 files"},
        {"Transferred: 1%", LineKind::Progress, "", "Transferred: 1%"},
        {"Packed:no blank", LineKind::Other, "", "Packed:no blank"},
        {"MODULE SETTING:pg_version:15", LineKind::Setting, "pg_version", "15"},
        {"MODULE SETTING:start_wal_location:0/2000028", LineKind::Setting, "start_wal_location", "0/2000028"},
        {"MODULE SETTING:config_file:", LineKind::Setting, "config_file", ""},
        {"MODULE SETTING:novalue", LineKind::Other, "", "MODULE SETTING:novalue"},
        {"MODULE SETTING::x", LineKind::Other, "", "MODULE SETTING::x"},
        {"MAIN ARCHIVE FILENAME:/t/a.kvfd", LineKind::ArchiveFile, "", "/t/a.kvfd"},
        {"MAIN SNAPSHOT FILENAME:/t/a.snap", LineKind::SnapshotFile, "", "/t/a.snap"},
        {"MAIN ARCHIVE SIGN FILENAME:/t/a.kvfd.signature", LineKind::SignFile, "", "/t/a.kvfd.signature"},
        {"SET BACKUP TYPE TO FULL", LineKind::ForcedFull, "", ""},
        {"SET BACKUP TYPE TO FULL\r", LineKind::ForcedFull, "", ""},
        {"set backup type to full", LineKind::Other, "", "set backup type to full"},
        {"FILE LISTING START:", LineKind::ListingStart, "", ""},
        {"FILE LISTING END", LineKind::ListingEnd, "", ""},
        {"CLIENT DEFINED STORAGE:local-directory@3", LineKind::ClientStorage, "", "local-directory@3"},
        {"SET ARCHIVE SIZE:100", LineKind::ArchiveSize, "", "100"},
        {"VERIFICATION RESULT:ok", LineKind::VerificationResult, "", "ok"},
        {"[2024-01-01 10:00:00] Info: SET BACKUP TYPE TO FULL", LineKind::Other, "",
         "[2024-01-01 10:00:00] Info: SET BACKUP TYPE TO FULL"},
        {"", LineKind::Other, "", ""},
    };
    // All three fields are checked for each row, and the input line is streamed into each failure
    // so the failing row can be seen.
    for (auto const& c : cases) {
        ProtocolLine const p = classify_line(c.line);
        EXPECT_EQ(p.kind, c.kind) << c.line;
        EXPECT_EQ(p.key, c.key) << c.line;
        EXPECT_EQ(p.value, c.value) << c.line;
    }
}

// A whole run is fed through add_line in order. A repeated setting keeps the last value, so
// pg_version becomes "16". Progress keeps only the latest line. Lines between the listing markers
// go to listing verbatim, even one that looks like a setting. Unclassified lines go to
// other_lines.
TEST(ModuleProtocol, ReportFoldsARunAndKeepsTheListingApart) {
    ModuleReport r;
    for (char const* l : {"MODULE PID:10", "[t] Info: starting", "KVFD PID: 11", "Packed: 1", "Packed: 2",
                          "MODULE SETTING:pg_version:15", "MODULE SETTING:pg_version:16", "SET BACKUP TYPE TO FULL",
                          "FILE LISTING START:", "drwx------ postgres/postgres 0 base",
                          "MODULE SETTING:inside:listing", "FILE LISTING END", "MAIN ARCHIVE FILENAME:/a",
                          "MAIN SNAPSHOT FILENAME:/s", "MAIN ARCHIVE SIGN FILENAME:/a.signature"})
        r.add_line(l);
    EXPECT_EQ(r.module_pid, 10);
    EXPECT_EQ(r.archiver_pid, 11);
    EXPECT_EQ(r.last_progress, "Packed: 2");
    EXPECT_EQ(r.settings, (std::map<std::string, std::string>{{"pg_version", "16"}}));
    EXPECT_TRUE(r.forced_full);
    EXPECT_TRUE(r.listing_seen);
    // After "FILE LISTING END" the report is no longer inside a listing, but listing_seen stays
    // true.
    EXPECT_FALSE(r.in_listing());
    EXPECT_THAT(r.listing, ElementsAre("drwx------ postgres/postgres 0 base", "MODULE SETTING:inside:listing"));
    EXPECT_EQ(r.archive_file, "/a");
    EXPECT_EQ(r.snapshot_file, "/s");
    EXPECT_EQ(r.sign_file, "/a.signature");
    EXPECT_THAT(r.other_lines, ElementsAre("[t] Info: starting"));
}

// listing_seen is set only by the end marker. A listing cut off before it leaves in_listing true,
// so a caller can tell the listing is incomplete.
TEST(ModuleProtocol, AnUnfinishedListingIsNotTakenAsComplete) {
    ModuleReport r;
    r.add_line("FILE LISTING START:");
    r.add_line("a");
    EXPECT_TRUE(r.in_listing());
    EXPECT_FALSE(r.listing_seen);
}

// Known exit codes map to reason texts, and any other code gets the fixed "unknown exit code".
// describe_wait_status takes a raw wait status: 7 << 8 is a normal exit with code 7, and 9 is
// termination by signal 9.
TEST(ModuleExitReason, NamesTheModulesCodes) {
    EXPECT_THAT(module_exit_reason(6), HasSubstr("backup"));
    EXPECT_THAT(module_exit_reason(7), HasSubstr("restore"));
    EXPECT_THAT(module_exit_reason(17), HasSubstr("SIGTERM"));
    EXPECT_THAT(module_exit_reason(100), HasSubstr("defect"));
    EXPECT_EQ(module_exit_reason(42), "unknown exit code");
    EXPECT_THAT(describe_wait_status(7 << 8), HasSubstr("exit code 7 (restore"));
    EXPECT_THAT(describe_wait_status(9), HasSubstr("killed by signal 9"));
}

// Items are split at commas and empty items (",,") are dropped. Each item is split at its first
// colon, so "b:x:y" gives b = "x:y", and "c:" gives an empty value. An empty string gives no
// params. An item without a colon, or with an empty key, throws, including a trailing one as in
// "a:1,b".
TEST(ModuleParams, ParseAndJoinAsTheModuleSplitsThem) {
    EXPECT_EQ(parse_module_params("a:1,,b:x:y,c:"),
              (ModuleParams{{"a", "1"}, {"b", "x:y"}, {"c", ""}}));
    EXPECT_TRUE(parse_module_params("").empty());
    for (char const* bad : {"word", ":v", "a:1,b"}) EXPECT_THROW(parse_module_params(bad), std::invalid_argument) << bad;

    // Only commas separate items, so blanks and colons inside a value pass through join unchanged.
    EXPECT_EQ(join_module_params({{"data_directory", "/var/lib/pg data"}, {"stop", "0/3000:1"}}),
              "data_directory:/var/lib/pg data,stop:0/3000:1");
    struct Bad {
        ModuleParams params;
        std::string mentions;
    };
    // Join rejects a comma in a value, a comma or colon in a key, and an empty key. The message
    // names the offending key, or says "empty key".
    for (auto const& b : {Bad{{{"config_file", "/etc/a,b.conf"}}, "config_file"}, Bad{{{"a,b", "1"}}, "a,b"},
                          Bad{{{"a:b", "1"}}, "a:b"}, Bad{{{"", "1"}}, "empty key"}}) {
        // try/catch is used instead of EXPECT_THROW so the exception text can be checked as well.
        try {
            join_module_params(b.params);
            ADD_FAILURE() << "accepted " << b.mentions;
        } catch (std::invalid_argument const& e) {
            EXPECT_THAT(e.what(), HasSubstr(b.mentions));
        }
    }
}

// set_param overwrites the value of the first "a" in place and removes the later "a". A key not
// yet present ("last") is appended at the end.
TEST(ModuleParams, SetReplacesTheFirstAndDropsLaterDuplicates) {
    ModuleParams p{{"a", "1"}, {"b", "2"}, {"a", "3"}};
    set_param(p, "a", "9");
    set_param(p, "last", "true");
    EXPECT_EQ(p, (ModuleParams{{"a", "9"}, {"b", "2"}, {"last", "true"}}));
}

// The resource and the work dir contain blanks and shell characters, yet each stays one argv
// element, unchanged. "-1" marks a full backup. Server mode adds "-m media" before "-T".
TEST(ModuleCommandLine, BackupArguments) {
    BackupCommand c;
    c.module = "/m";
    c.resource = "pg; rm -rf /";
    c.work_dir = "/w d";
    c.archive_name = "a1";
    c.media = "local";
    c.task_id = "t1";
    EXPECT_THAT(backup_argv(c), ElementsAre("/m", "-1", "-b", "pg; rm -rf /", "-d", "/w d", "-n", "a1", "-m", "local",
                                            "-T", "t1"));
    // With incremental and autonomous set, "-2" replaces "-1", "--autonomous" replaces "-m", and
    // "-s" then "-e" follow "-T" in that order.
    c.incremental = true;
    c.autonomous = true;
    c.reference_snapshot = "/w d/ref.snap";
    c.module_params = "incremental_subtype:delta";
    EXPECT_THAT(backup_argv(c),
                ElementsAre("/m", "-2", "-b", "pg; rm -rf /", "-d", "/w d", "-n", "a1", "--autonomous", "-T", "t1",
                            "-s", "/w d/ref.snap", "-e", "incremental_subtype:delta"));
    c.incremental = false;
    EXPECT_THROW(backup_argv(c), std::invalid_argument);  // reference snapshot with a full backup
    c.reference_snapshot.clear();
    c.autonomous = false;
    c.media.clear();
    EXPECT_THROW(backup_argv(c), std::invalid_argument);  // server mode without media
}

// Restore order is "-r", "-d", then "-m" or "--autonomous", "-T", "-M", and then the optional "-i"
// and "-e".
TEST(ModuleCommandLine, RestoreArguments) {
    RestoreCommand c;
    c.module = "/m";
    c.record = "kvtr-1";
    c.work_dir = "/w";
    c.media = "local";
    c.task_id = "t";
    c.snapshot_file = "/w/s.snap";
    EXPECT_THAT(restore_argv(c), ElementsAre("/m", "-r", "kvtr-1", "-d", "/w", "-m", "local", "-T", "t", "-M",
                                             "/w/s.snap"));
    c.autonomous = true;
    c.archive_to_patch = "kvtr-0";
    c.module_params = "last:true";
    EXPECT_THAT(restore_argv(c), ElementsAre("/m", "-r", "kvtr-1", "-d", "/w", "--autonomous", "-T", "t", "-M",
                                             "/w/s.snap", "-i", "kvtr-0", "-e", "last:true"));
    // A restore without a snapshot file is rejected.
    c.snapshot_file.clear();
    EXPECT_THROW(restore_argv(c), std::invalid_argument);
}

// In server mode the record name is used as is. For an autonomous archive path the extension is
// dropped, and a name containing "_full_" in any case keeps what follows it. For example,
// "db_full_2024" gives "2024" and "db_FULL_a_full_b" gives "a".
TEST(ModuleCommandLine, RestoreDirectoryNameFollowsTheModulesRule) {
    struct Case {
        std::string record;
        bool autonomous;
        std::string name;
    } const cases[] = {
        {"kvtr-20240101T000000-01", false, "kvtr-20240101T000000-01"},
        {"db_full_2024", false, "db_full_2024"},
        {"/t/db_full_2024.kvfd", true, "2024"},
        {"/t/db_FULL_a_full_b.kvfd", true, "a"},
        {"/t/kvtr-1.kvfd", true, "kvtr-1"},
        {"/t/plain", true, "plain"},
    };
    for (auto const& c : cases) EXPECT_EQ(restore_directory_name(c.record, c.autonomous), c.name) << c.record;
}

// Bare words stay bare. An argument with a blank is wrapped in single quotes. A single quote
// inside becomes '\'' and an empty argument is shown as ''.
TEST(ModuleCommandLine, DisplayQuotesWhatAShellWouldSplit) {
    EXPECT_EQ(display_command({"/m", "-b", "a b", "it's", ""}), "/m -b 'a b' 'it'\\''s' ''");
}

// Each test gets its own fresh temporary directory, removed again in TearDown.
class CatalogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
        char tmpl[] = "/tmp/kv-catalog.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // requested_type is set equal to type. chain is the id itself for a record without a parent
    // and a placeholder otherwise. The chain tests below rely on parent links only.
    BackupRecord make(std::string const& id, std::string const& type, std::string const& parent,
                      std::string const& resource = "pg") {
        BackupRecord r;
        r.id = id;
        r.resource = resource;
        r.type = type;
        r.requested_type = type;
        r.parent = parent;
        r.chain = parent.empty() ? id : "c";
        return r;
    }

    std::string dir_;
};

// Comparing JSON forms checks every field after the save/find round trip, including quotes inside
// a setting value.
TEST_F(CatalogTest, RecordSurvivesTheRoundTrip) {
    BackupRecord r = make("20240101T000000-01", "incremental", "20231231T000000-01");
    r.subtype = "delta";
    r.autonomous = true;
    r.settings = {{"pg_version", "15"}, {"data_directory", "/d \"q\""}};
    r.client_storages = {"local-directory@1"};
    r.exit_code = 100;
    BackupCatalog c(dir_);
    c.save(r);
    auto const back = c.find(r.id);
    ASSERT_TRUE(back);
    EXPECT_EQ(record_to_json(*back), record_to_json(r));
    EXPECT_FALSE(c.find("missing"));
    // An id with a path part is not found, just like an unknown id.
    EXPECT_FALSE(c.find("../x"));
    // Rejected in turn: a non-object, an object without the fields, an id of the wrong type, and
    // text that is not JSON.
    for (char const* bad : {"[]", "{}", "{\"id\":1}", "not json"})
        EXPECT_THROW(record_from_json(bad), std::runtime_error) << bad;
}

// list sorts by id as a string across resources. latest gives the highest id of a resource, and
// nothing for an unknown one.
TEST_F(CatalogTest, ListsInIdOrderPerResourceAndSkipsBrokenRecords) {
    BackupCatalog c(dir_);
    c.save(make("2", "full", "", "other"));
    c.save(make("3", "incremental", "1"));
    c.save(make("1", "full", ""));
    // An unparsable file placed among the record files must be skipped, not abort the listing.
    std::ofstream(dir_ + "/backups/0.json") << "garbage";
    std::vector<std::string> ids;
    for (auto const& r : c.list()) ids.push_back(r.id);
    EXPECT_THAT(ids, ElementsAre("1", "2", "3"));
    ids.clear();
    for (auto const& r : c.list(std::string("pg"))) ids.push_back(r.id);
    EXPECT_THAT(ids, ElementsAre("1", "3"));
    EXPECT_EQ(c.latest("pg")->id, "3");
    EXPECT_EQ(c.latest("other")->id, "2");
    EXPECT_FALSE(c.latest("none"));
}

// chain_up_to follows parent links back to a record without a parent and returns the chain oldest
// first. A second full backup starts an independent chain.
TEST_F(CatalogTest, ChainFollowsParentsBackToTheFull) {
    BackupCatalog c(dir_);
    c.save(make("a", "full", ""));
    c.save(make("b", "incremental", "a"));
    c.save(make("c", "incremental", "b"));
    c.save(make("d", "full", ""));  // a later chain
    c.save(make("e", "incremental", "d"));
    auto ids = [](std::vector<BackupRecord> const& chain) {
        std::vector<std::string> out;
        for (auto const& r : chain) out.push_back(r.id);
        return out;
    };
    EXPECT_THAT(ids(c.chain_up_to("c")), ElementsAre("a", "b", "c"));
    EXPECT_THAT(ids(c.chain_up_to("b")), ElementsAre("a", "b"));
    EXPECT_THAT(ids(c.chain_up_to("a")), ElementsAre("a"));
    EXPECT_THAT(ids(c.chain_up_to("e")), ElementsAre("d", "e"));

    // The chain fails on a missing parent ("gone"), on a cycle (l1 and l2 point at each other) and
    // on an unknown id.
    c.save(make("x", "incremental", "gone"));
    c.save(make("l1", "incremental", "l2"));
    c.save(make("l2", "incremental", "l1"));
    for (char const* bad : {"x", "l1", "nothing"}) EXPECT_THROW(c.chain_up_to(bad), std::runtime_error) << bad;
}

// Ids are 18 characters long and each compares greater than the one before.
TEST_F(CatalogTest, NewIdsIncreaseAndDoNotCollide) {
    BackupCatalog c(dir_);
    std::string previous;
    for (int i = 0; i < 5; ++i) {
        std::string const id = c.new_id();
        EXPECT_GT(id, previous);
        EXPECT_EQ(id.size(), 18u) << id;
        // Reserving the id through files_dir keeps the next new_id from returning it again, even
        // within the same second.
        c.files_dir(id);  // reserves it, as a backup in progress does
        previous = id;
    }
    // An id from the future (clock set back) still orders before new ones.
    c.save(make("29991231T235959-01", "full", ""));
    EXPECT_GT(c.new_id(), "29991231T235959-01");
}

}  // namespace
