// Choosing the incremental subtype and deciding whether a chain may go on.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../framework/test_support.h"
#include "postgresql/core/kv_postgresql_universal.h"
#include "postgresql/engine_default/kv_backup_full.h"
#include "postgresql/engine_default/kv_engine_postgresql.h"
#include "postgresql/engine_default/kv_inc_subtypes.h"
#include "tests/support/log_capture.h"

namespace {

// Matching is by substring, tried in a fixed order: "my_delta_mode" gives delta, and
// "archive_wal_delta" gives archive_wal because archive_wal is checked before delta. "full", an
// empty string and text with no known name are refused.
TEST(IncSubtypes, SubtypeFromTextMatchesNamesInOrder) {
    struct Case {
        char const* text;
        bool ok;
        inc_mode mode;
    } const cases[] = {
        {"archive_wal", true, inc_mode::archive_wal}, {"delta", true, inc_mode::delta},
        {"my_delta_mode", true, inc_mode::delta},     {"page", true, inc_mode::page},
        {"ptrack", true, inc_mode::ptrack},           {"unknown", true, inc_mode::unknown},
        {"archive_wal_delta", true, inc_mode::archive_wal},
        {"foo", false, inc_mode::full},               {"", false, inc_mode::full},
        {"full", false, inc_mode::full},
    };
    for (Case const& c : cases) {
        // Starting from full shows that a refused text leaves the output untouched, since every
        // refused case expects full back.
        inc_mode mode = inc_mode::full;
        EXPECT_EQ(KvIncSubtypes::subtypeFromText(c.text, mode), c.ok) << c.text;
        EXPECT_EQ(mode, c.mode) << c.text;
    }
}

// Checks all 36 pairs against one rule: the current subtype must be known, and it may follow full
// or the same known subtype. So full→delta and delta→delta pass, while archive_wal→delta and
// unknown→unknown fail.
TEST(IncSubtypes, ChainComparison) {
    inc_mode const all[] = {inc_mode::full, inc_mode::unknown, inc_mode::archive_wal,
                            inc_mode::page, inc_mode::delta,   inc_mode::ptrack};
    for (inc_mode previous : all) {
        for (inc_mode current : all) {
            bool const expected = current != inc_mode::unknown &&
                                  (previous == inc_mode::full || (previous != inc_mode::unknown && previous == current));
            // The enums are printed as integers, so a failing pair can be identified in the
            // output.
            EXPECT_EQ(KvIncSubtypes::mayContinue(previous, current), expected)
                << static_cast<int>(previous) << " -> " << static_cast<int>(current);
        }
    }
    EXPECT_FALSE(KvIncSubtypes::mayContinue(inc_mode::archive_wal, inc_mode::delta));
    EXPECT_TRUE(KvIncSubtypes::mayContinue(inc_mode::full, inc_mode::delta));
    // A null engine makes both entry points return false instead of failing on the pointer.
    EXPECT_FALSE(KvIncSubtypes::setCurrentIncrementalSubtype(nullptr));
    EXPECT_FALSE(KvIncSubtypes::compareIncrementalSubtypeCurrentAndPrevious(nullptr));
}

// The subtypes that archive data files give the archiver the reference's
// meta file, so that their archives hold only changed blocks.
TEST(IncSubtypes, DataFileSubtypesCompareWithTheReference) {
    // Only delta, page and ptrack compare with the reference; archive_wal, full and unknown do
    // not.
    struct Case {
        inc_mode mode;
        bool compares;
    } const cases[] = {
        {inc_mode::delta, true},        {inc_mode::page, true}, {inc_mode::ptrack, true},
        {inc_mode::archive_wal, false}, {inc_mode::full, false}, {inc_mode::unknown, false},
    };
    for (Case const& c : cases)
        EXPECT_EQ(KvIncSubtypes::comparesWithReference(c.mode), c.compares) << static_cast<int>(c.mode);
}

// With the first argument false, only archive_wal and full are allowed. With it true, the four
// data-file and unknown modes are allowed as well.
TEST(IncSubtypes, StoreWalOffOnlyWithArchiveWal) {
    EXPECT_TRUE(KvBackupFull::storeWalAllowed(false, inc_mode::archive_wal));
    EXPECT_TRUE(KvBackupFull::storeWalAllowed(false, inc_mode::full));
    for (inc_mode m : {inc_mode::delta, inc_mode::page, inc_mode::ptrack, inc_mode::unknown}) {
        EXPECT_FALSE(KvBackupFull::storeWalAllowed(false, m));
        EXPECT_TRUE(KvBackupFull::storeWalAllowed(true, m));
    }
}

// The subtype as the user gave it with -e: a wrong one is named as written,
// with the parameter's name and the valid values.
TEST(IncSubtypes, WrongValueNamesTheParameterAndTheValidValues) {
    // With no incremental_subtype in the parameters, the engine is expected to end up with
    // archive_wal. The misspelt "pgae" must be refused.
    struct Case {
        char const* params;
        bool ok;
        inc_mode mode;
    } const cases[] = {
        {"incremental_subtype:pgae", false, inc_mode::archive_wal},
        {"incremental_subtype:page", true, inc_mode::page},
        {"engine:postgresql", true, inc_mode::archive_wal},
    };
    for (Case const& c : cases) {
        // A new capture for each case keeps one case's error text out of the next case's check.
        kv_test::LogCapture log;
        KvPostgresqlUniversal universal{KvModuleOptions{}};
        // The -e argument carries the engine parameters as key:value.
        kv_test::Argv argv{"kv_module_postgresql", "-1", "-b", "X", "-e", c.params};
        // Parsing must succeed even for "pgae": the value is only checked later, by
        // setCurrentIncrementalSubtype.
        ASSERT_TRUE(universal.parse_module_options(argv.argc(), argv.argv(), universal.options_)) << c.params;
        KvEnginePostgreSQL engine("postgresql");
        // The engine reads the parsed options through this pointer, so the universal object has to
        // outlive the call below.
        engine.setUniversal(&universal);
        EXPECT_EQ(KvIncSubtypes::setCurrentIncrementalSubtype(&engine), c.ok) << c.params;
        if (c.ok) {
            EXPECT_EQ(engine.getConf().incremental_subtype, c.mode) << c.params;
        } else {
            // The message quotes the value exactly as written and lists four valid values.
            EXPECT_THAT(log.text(), ::testing::HasSubstr("Error: incremental_subtype has wrong value: \"pgae\"; "
                                                         "valid values: archive_wal, delta, page, ptrack\n"));
        }
    }
}

}  // namespace
