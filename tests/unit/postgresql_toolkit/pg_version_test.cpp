/*
 * split_pg_version takes the major and minor numbers from the leading digits of the first two
 * dot-separated pieces of a server version. For example "14.5 (Debian 14.5-1)" gives 14 and 5.
 * When there is no second piece the minor is 0, and a piece that doesn't start with a digit throws
 * std::invalid_argument.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "postgresql/toolkit/pg_version.h"

namespace {

using kv_include_postgresql::split_pg_version;

struct VersionCase {
    char const* text;
    int major;
    int minor;
};

// Names each parameterized case by its version text in gtest's output.
void PrintTo(VersionCase const& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class SplitPgVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(SplitPgVersion, TakesMajorAndMinorFromTheFirstTwoPieces) {
    auto const version = split_pg_version(GetParam().text);
    EXPECT_EQ(version.major, GetParam().major);
    EXPECT_EQ(version.minor, GetParam().minor);
}

INSTANTIATE_TEST_SUITE_P(ServerVersions, SplitPgVersion,
                         ::testing::Values(VersionCase{"9.6.24", 9, 6},
                                           VersionCase{"10.23", 10, 23},
                                           VersionCase{"14.5 (Debian 14.5-1)", 14, 5},
                                           VersionCase{"16beta1", 16, 0},
                                           VersionCase{"15.18 (Debian 15.18-0+deb12u1)", 15, 18},
                                           VersionCase{"9.6rc1", 9, 6},
                                           VersionCase{"17devel", 17, 0}));

TEST(SplitPgVersion, ThrowsWhenAPieceDoesNotStartWithANumber) {
    // An empty text, words before the number, and an empty or non-numeric piece after a dot all
    // throw.
    for (char const* text : {"", "beta1", "PostgreSQL 15.2", "10.", "10.x"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(split_pg_version(text), std::invalid_argument);
    }
}

}  // namespace
