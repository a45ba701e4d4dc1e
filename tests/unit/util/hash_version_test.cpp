/*
 * Tests that a 32-byte digest prints as 64 lower-case hex digits starting from its last byte. It
 * also checks that the current version prints as 2.2.0, both through the stream operator and as a
 * string.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "util/hash.h"
#include "util/version.h"

namespace {

TEST(HashToString, ReversedBytesAsLowerCaseHex) {
    kelvara::hash::digest256 digest{};
    for (int i = 0; i < 32; ++i) digest[i] = static_cast<uint8_t>(i * 8 + 0x0a);
    // digest[0] = 0x0a ... digest[31] = 0x102 & 0xff = 0x02
    std::string const text = kelvara::hash::to_string(digest);
    ASSERT_EQ(text.size(), 64u);
    // Because the bytes are reversed, digest[31], [30], [29] = 0x02, 0xfa, 0xf2 open the text and
    // [2], [1], [0] = 0x1a, 0x12, 0x0a close it.
    EXPECT_EQ(text.substr(0, 6), "02faf2");
    EXPECT_EQ(text.substr(58), "1a120a");
    EXPECT_EQ(kelvara::hash::to_string(kelvara::hash::digest256{}), std::string(64, '0'));
}

TEST(Version, CurrentIs220InBothForms) {
    std::ostringstream out;
    out << kelvara::version_current;
    EXPECT_EQ(out.str(), "2.2.0");
    EXPECT_EQ(kelvara::version_current_string, "2.2.0");
    EXPECT_EQ((kelvara::Version{10, 0, 123}.to_string()), "10.0.123");
}

}  // namespace
