// Choosing the incremental subtype and deciding whether a chain may go on.

#include <gtest/gtest.h>

#include "postgresql/engine_default/kv_backup_full.h"
#include "postgresql/engine_default/kv_inc_subtypes.h"

namespace {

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
        inc_mode mode = inc_mode::full;
        EXPECT_EQ(KvIncSubtypes::subtypeFromText(c.text, mode), c.ok) << c.text;
        EXPECT_EQ(mode, c.mode) << c.text;
    }
}

TEST(IncSubtypes, ChainComparison) {
    inc_mode const all[] = {inc_mode::full, inc_mode::unknown, inc_mode::archive_wal,
                            inc_mode::page, inc_mode::delta,   inc_mode::ptrack};
    for (inc_mode previous : all) {
        for (inc_mode current : all) {
            bool const expected = current != inc_mode::unknown &&
                                  (previous == inc_mode::full || (previous != inc_mode::unknown && previous == current));
            EXPECT_EQ(KvIncSubtypes::mayContinue(previous, current), expected)
                << static_cast<int>(previous) << " -> " << static_cast<int>(current);
        }
    }
    EXPECT_FALSE(KvIncSubtypes::mayContinue(inc_mode::archive_wal, inc_mode::delta));
    EXPECT_TRUE(KvIncSubtypes::mayContinue(inc_mode::full, inc_mode::delta));
    EXPECT_FALSE(KvIncSubtypes::setCurrentIncrementalSubtype(nullptr));
    EXPECT_FALSE(KvIncSubtypes::compareIncrementalSubtypeCurrentAndPrevious(nullptr));
}

TEST(IncSubtypes, StoreWalOffOnlyWithArchiveWal) {
    EXPECT_TRUE(KvBackupFull::storeWalAllowed(false, inc_mode::archive_wal));
    EXPECT_TRUE(KvBackupFull::storeWalAllowed(false, inc_mode::full));
    for (inc_mode m : {inc_mode::delta, inc_mode::page, inc_mode::ptrack, inc_mode::unknown}) {
        EXPECT_FALSE(KvBackupFull::storeWalAllowed(false, m));
        EXPECT_TRUE(KvBackupFull::storeWalAllowed(true, m));
    }
}

}  // namespace
