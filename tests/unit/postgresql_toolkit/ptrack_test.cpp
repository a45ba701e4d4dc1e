// The decisions taken on the ptrack extension's answers: which versions are
// supported, which ptrack.map_size values mean tracking is on, which
// relation a reported file belongs to, and a schema that is no identifier.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "postgresql/toolkit/ptrack.h"
#include "toolkit_test_support.h"

namespace {

namespace ptrack = kv_postgresql_common::ptrack;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(Ptrack, SupportedVersionsAreTwoPointOneAndLaterTwos) {
    struct Case {
        int major;
        int minor;
        char const* error;  // nullptr: supported
    } const cases[] = {
        {2, 1, nullptr},
        {2, 4, nullptr},
        {2, 17, nullptr},
        {2, 0, "Unsupported PTRACK minor version"},
        {2, -1, "Unsupported PTRACK minor version"},
        {1, 7, "Unsupported PTRACK major version"},
        {3, 0, "Unsupported PTRACK major version"},
        {3, 1, "Unsupported PTRACK major version"},
        {0, 0, "Unsupported PTRACK major version"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
        kv_toolkit_test::LogCapture log;
        // Only major 2 with a minor of at least 1 is accepted. The major is checked first, so 3.0
        // is refused for its major, not its minor.
        EXPECT_EQ(ptrack::check_supporter_version(c.major, c.minor), c.error == nullptr);
        // The version is logged as Info whether or not it is supported; a refusal adds one Error
        // line after it.
        std::string const info =
            "Info: PTRACK version: " + std::to_string(c.major) + "." + std::to_string(c.minor) + "\n";
        if (c.error == nullptr)
            EXPECT_THAT(log.lines(), ElementsAre(info));
        else
            EXPECT_THAT(log.lines(), ElementsAre(info, std::string("Error: ") + c.error + "\n"));
    }
}

TEST(Ptrack, MapSizeDropsATwoCharacterUnitOnlyFromLongerValues) {
    struct Case {
        char const* value;
        bool enabled;
    } const cases[] = {
        {"64MB", true}, {"1GB", true}, {"0", false},  {"0MB", false}, {"00kB", false},
        {"8", true},    {"10", true},  {"-1", true},  {"100", true},  {"000", false},
    };
    // The two-character unit is dropped only from values longer than two characters, and tracking
    // is on when what remains is a nonzero number. "64MB" leaves 64 (on), "00kB" leaves 00 (off),
    // "100" leaves 1 (on) and "000" leaves 0 (off). "10" and "-1" are kept whole.
    for (Case const& c : cases) EXPECT_EQ(ptrack::map_size_enabled(c.value), c.enabled) << c.value;
    // "MB" is not longer than two characters, so nothing is dropped and "MB" itself fails to
    // parse; empty text fails too.
    EXPECT_THROW(ptrack::map_size_enabled("MB"), std::invalid_argument);
    EXPECT_THROW(ptrack::map_size_enabled(""), std::invalid_argument);
}

TEST(Ptrack, ReportedFileNamesItsRelationsMainFile) {
    struct Case {
        char const* path;
        char const* main_file;
    } const cases[] = {
        {"base/5/16384", "base/5/16384"},
        {"base/5/16384.2", "base/5/16384"},
        {"base/5/16384_fsm", "base/5/16384"},
        {"base/5/16384_vm.1", "base/5/16384"},
        {"base/5/16384_init", "base/5/16384"},
        {"global/1262_fsm", "global/1262"},
        {"pg_tblspc/16400/PG_15_202209061/16384/16410_vm", "pg_tblspc/16400/PG_15_202209061/16384/16410"},
        {"/data/base/1/2", "/data/base/1/2"},
        // Not a relation file: unchanged.
        {"global/pg_control", "global/pg_control"},
        {"base/5/16384_xyz", "base/5/16384_xyz"},
        {"base/5/pg_filenode.map", "base/5/pg_filenode.map"},
    };
    // A segment number ".N" and the _fsm, _vm and _init fork suffixes are removed from the last
    // name. An unknown suffix or a name that isn't numeric leaves the path unchanged.
    for (Case const& c : cases) EXPECT_EQ(ptrack::relation_main_file(c.path), c.main_file) << c.path;
}

// The schema is spliced into statements as an identifier: a text that is no
// identifier is refused before anything reaches the server.
TEST(Ptrack, SchemaThatIsNoIdentifierIsRefused) {
    // The handle is empty, so the logged "not an SQL identifier" shows the schema is refused
    // before the connection is touched.
    auto const no_connection = std::shared_ptr<pqxx::connection>();
    // "Public" is refused too, along with a statement tail, a dotted name, malformed quotes and
    // empty text.
    for (char const* schema : {"public; DROP TABLE t", "Public", "a.b", "\"unterminated", "\"a\"b\"", ""}) {
        SCOPED_TRACE(schema);
        kv_toolkit_test::LogCapture log;
        std::string lsn = "kept";
        EXPECT_FALSE(ptrack::get_last_ptrack_lsn(no_connection, schema, lsn));
        // A refused call leaves lsn, and below it the page map set, as they were.
        EXPECT_EQ(lsn, "kept");
        EXPECT_THAT(log.text(), HasSubstr("not an SQL identifier"));
        ptrack::PageMapSet files;
        EXPECT_FALSE(ptrack::get_ptrack_pagemapset(no_connection, schema, "0/0", files));
        EXPECT_TRUE(files.empty());
    }
}

}  // namespace
