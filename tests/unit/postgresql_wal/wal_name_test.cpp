/*
 * Tests the WAL toolkit's text handling. It covers 24-digit segment names, parsed into timeline,
 * log, segment and seg_high and written back in upper case, along with their ordering and ++/--
 * stepping. It also covers timeline comparison and its log lines, "high/low" LSN text turned into
 * 64-bit numbers, WalInfo's start and stop positions, and the inc_mode text forms. Most tests are
 * tables run under SCOPED_TRACE so a failure names its input. A LogCapture checks which Error,
 * Info or Debug lines the code emits for each case.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "postgresql/toolkit/inc_mode_text.h"
#include "postgresql/toolkit/wal_info.h"
#include "postgresql/toolkit/wal_name.h"
#include "postgresql/toolkit/wal_position.h"
#include "wal_test_support.h"

namespace {

// A routine's name as gcc spells it: clang writes "const std::string &".
std::string gcc_spelling(std::string text) {
    // Drops the space before every "&", so "f(const std::string &, const std::string &)" becomes
    // "f(const std::string&, const std::string&)". The search restarts at the erased index, which
    // now holds the "&" itself, so adjacent matches are not skipped.
    for (std::size_t at = text.find(" &"); at != std::string::npos; at = text.find(" &", at)) text.erase(at, 1);
    return text;
}

using kv_postgresql_common::wal_name;
using kv_postgresql_common::wal_name_from_string;

// seg is only 16 bits. The case "...ABCDEF12" below shows that the last eight digits of a name
// split into seg_high (the first six, 0xABCDEF) and seg (the last two, 0x12).
wal_name make(uint32_t tli, uint32_t log, uint16_t seg, uint32_t seg_high = 0) {
    wal_name n;
    n.tli = tli;
    n.log = log;
    n.seg_high = seg_high;
    n.seg = seg;
    return n;
}

// ------------------------------------------------------------ parsing, text

TEST(WalName, ParsesTheFourFieldsAndWritesThemBackInUpperCase) {
    // Each case pairs an input text with the fields it must parse to and the text to_string must
    // give back.
    struct Case {
        char const* text;
        wal_name expected;
        char const* written;
    };
    // Lower-case hex is accepted but always written upper case. Anything after the 24th digit,
    // such as ".partial" or a backup offset, is dropped.
    for (auto const& c : {
             Case{"000000010000000000000003", make(1, 0, 3), "000000010000000000000003"},
             Case{"0000000A000000FF000000FE", make(10, 255, 254), "0000000A000000FF000000FE"},
             Case{"0000000a000000ff000000fe", make(10, 255, 254), "0000000A000000FF000000FE"},
             Case{"FFFFFFFFFFFFFFFFABCDEF12", make(0xFFFFFFFF, 0xFFFFFFFF, 0x12, 0xABCDEF),
                  "FFFFFFFFFFFFFFFFABCDEF12"},
             // What follows the 24 digits is not part of the name.
             Case{"000000020000000100000004.00000028.backup", make(2, 1, 4), "000000020000000100000004"},
             Case{"000000020000000100000004.partial", make(2, 1, 4), "000000020000000100000004"},
         }) {
        SCOPED_TRACE(c.text);
        // Created inside the loop so each case checks its own log, which must stay empty for a
        // readable name.
        kv_wal_test::LogCapture log;
        wal_name const parsed = wal_name_from_string(c.text);
        EXPECT_EQ(parsed, c.expected);
        EXPECT_EQ(parsed.to_string(), c.written);
        EXPECT_EQ(log.text(), "");
    }
}

// The inputs are empty, 23 digits, a history file name, a non-hex "G", a leading sign, a leading
// space, and a "0x" prefix that keeps the length at 24. Each one must give the default wal_name
// and nullopt.
TEST(WalName, UnreadableNamesGiveTheZeroNameAndAnError) {
    for (char const* text : {"", "00000001000000000000000", "00000001.history",
                             "0000000100000000000000G3", "-00000010000000000000003",
                             " 000000010000000000000003", "0x0000010000000000000003"}) {
        SCOPED_TRACE(text);
        kv_wal_test::LogCapture log;
        EXPECT_EQ(wal_name_from_string(text), wal_name{});
        // Exactly one log line across both calls, and it names wal_name_from_string, so
        // parse_wal_name adds no line of its own for these inputs.
        EXPECT_FALSE(kv_postgresql_common::parse_wal_name(text).has_value());
        ASSERT_EQ(log.lines().size(), 1u);
        // rfind with position 0 is a prefix test. gcc_spelling lets the expected signature match
        // whichever compiler produced it.
        EXPECT_EQ(gcc_spelling(log.lines()[0]).rfind("Error: kv_postgresql_common::wal_name "
                                       "kv_postgresql_common::wal_name_from_string(const std::string&): ",
                                       0),
                  0u)
            << log.lines()[0];
    }
}

// ----------------------------------------------------------------- ordering

TEST(WalName, OrdersByTimelineThenLogThenSegmentIgnoringSegHigh) {
    // a_le_b fixes both <= and >, and equal fixes both == and !=.
    struct Case {
        wal_name a, b;
        bool a_le_b;
        bool equal;
    };
    for (auto const& c : {
             // 0x80000000 sorting after 1 shows the fields compare unsigned. In the last case a
             // has seg_high 7 and b has 0, yet a <= b: ordering skips seg_high, while == still
             // sees the difference.
             Case{make(1, 0, 3), make(1, 0, 3), true, true},
             Case{make(1, 0, 3), make(1, 0, 4), true, false},
             Case{make(1, 0, 4), make(1, 0, 3), false, false},
             Case{make(1, 0, 0xFF), make(1, 1, 0), true, false},   // log before segment
             Case{make(1, 5, 0), make(2, 0, 0), true, false},      // timeline before log
             Case{make(2, 0, 0), make(1, 0xFFFFFFFF, 0xFF), false, false},
             Case{make(1, 0x80000000, 0), make(1, 1, 0), false, false},  // unsigned
             Case{make(1, 0, 3, 7), make(1, 0, 3, 0), true, false},      // seg_high ignored
         }) {
        SCOPED_TRACE(c.a.to_string() + " vs " + c.b.to_string());
        // > must be the exact complement of <=, and != of ==, for every pair.
        EXPECT_EQ(c.a <= c.b, c.a_le_b);
        EXPECT_EQ(c.a > c.b, !c.a_le_b);
        EXPECT_EQ(c.a == c.b, c.equal);
        EXPECT_EQ(c.a != c.b, !c.equal);
    }
}

// ----------------------------------------------------------------- stepping

TEST(WalName, StepsWithin256SegmentsPerLogIdentifier) {
    struct Case {
        char const* from;
        char const* next;
    };
    for (auto const& c : {
             // The segment counts only 00..FF within one log identifier. Stepping past FF carries
             // into the log, so 00000001 00000000 000000FF becomes 00000001 00000001 00000000.
             Case{"000000010000000000000003", "000000010000000000000004"},
             Case{"0000000100000000000000FE", "0000000100000000000000FF"},
             Case{"0000000100000000000000FF", "000000010000000100000000"},
             Case{"00000003000000AB000000FF", "00000003000000AC00000000"},
         }) {
        SCOPED_TRACE(c.from);
        wal_name n = wal_name_from_string(c.from);
        // Prefix ++ and -- return the stepped name, so one round trip must land back on the
        // starting text, across the carry as well.
        EXPECT_EQ((++n).to_string(), c.next);
        EXPECT_EQ((--n).to_string(), c.from);
    }
}

// ---------------------------------------------------------------- timelines

TEST(WalName, TimelineComparisonLogsTheSwitchToAFullBackup) {
    using kv_postgresql_common::is_wal_files_timeline_equal;
    // The timeline id comes back as the name's first eight digits, still as text.
    EXPECT_EQ(kv_postgresql_common::get_timeline_id_of_wal_file("000000020000000000000003"), "00000002");
    {
        kv_wal_test::LogCapture log;
        // Timelines match even though the logs and segments differ, and a match logs nothing.
        EXPECT_TRUE(is_wal_files_timeline_equal("000000020000000000000003", "0000000200000005000000FF"));
        EXPECT_EQ(log.text(), "");
    }
    kv_wal_test::LogCapture log;
    // A mismatch returns false and logs three lines in order: an Info line announcing the switch
    // to a full backup, then the two timeline ids as Debug lines. All three come from
    // compare_timelines_id.
    EXPECT_FALSE(is_wal_files_timeline_equal("000000010000000000000009", "00000002000000000000000A"));
    char const routine[] =
        "bool kv_postgresql_common::compare_timelines_id(const std::string&, const std::string&)";
    EXPECT_EQ(gcc_spelling(log.text()), std::string("Info: ") + routine +
                              ": The timelineID of the START and STOP files do not match. Changing "
                              "backup type to full.\n" +
                              "Debug: " + routine + ": TimelineID Start File: 00000001\n" +
                              "Debug: " + routine + ": TimelineID Stop File: 00000002\n");
}

// ---------------------------------------------------------------- positions

TEST(WalPosition, LsnTextBecomesA64BitNumber) {
    using kv_postgresql_common::string_lsn_to_uint64_t;
    struct Case {
        char const* text;
        uint64_t expected;
        bool error;
    };
    for (auto const& c : {
             // "1/2" gives (1 << 32) + 2 = 4294967298. Empty text and the lone "0" give 0 without
             // an error, and "1/" keeps only its high half. A nine-digit low half, three parts, or
             // "None" give 0 plus one error.
             Case{"1/2", (uint64_t{1} << 32) + 2, false},
             Case{"0/2000028", 0x2000028, false},
             Case{"FFFFFFFF/FFFFFFFF", ~uint64_t{0}, false},
             Case{"a/b", (uint64_t{0xA} << 32) | 0xB, false},
             Case{"", 0, false},   // an unknown position counts as the very start
             Case{"0", 0, false},  // the literal 0 some history files carry
             Case{"1/", uint64_t{1} << 32, false},
             Case{"None", 0, true},
             Case{"1/123456789", 0, true},
             Case{"1/2/3", 0, true},
         }) {
        SCOPED_TRACE(c.text);
        kv_wal_test::LogCapture log;
        EXPECT_EQ(string_lsn_to_uint64_t(c.text), c.expected);
        // Counts the lines that start "Error: " and contain "is not a WAL position".
        EXPECT_EQ(log.count("Error: ", "is not a WAL position"), c.error ? 1u : 0u);
    }
}

TEST(WalPosition, StrictPositionsHaveBothHalves) {
    using kv_postgresql_common::parse_wal_position;
    // The strict parser wants both halves, each one to eight hex digits in either case, and
    // nothing else. "", "0" and "1/", which the lenient converter accepts, give nullopt here.
    struct Case {
        char const* text;
        std::optional<uint64_t> expected;
    };
    for (auto const& c : {
             Case{"0/2000028", 0x2000028},
             Case{"FFFFFFFF/FFFFFFFF", ~uint64_t{0}},
             Case{"a/B", (uint64_t{0xA} << 32) | 0xB},
             Case{"", std::nullopt},
             Case{"0", std::nullopt},
             Case{"1/", std::nullopt},
             Case{"/5", std::nullopt},
             Case{"1/123456789", std::nullopt},
             Case{"1/2/3", std::nullopt},
             Case{"1/2 ", std::nullopt},
             Case{"-1/2", std::nullopt},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_wal_position(c.text), c.expected);
    }
}

// ------------------------------------------------------------------ WalInfo

TEST(WalInfo, KeepsTheRunningBackupsPositions) {
    // A fresh WalInfo reports the text "None" for both positions, not an empty string.
    kv_module_postgresql::WalInfo info;
    EXPECT_EQ(info.GetStartLsn(), "None");
    EXPECT_EQ(info.GetStopLsn(), "None");

    // An empty start position is refused with false and leaves "None" in place.
    EXPECT_FALSE(info.SetStartLsn(""));
    EXPECT_EQ(info.GetStartLsn(), "None");
    EXPECT_TRUE(info.SetStartLsn("0/2000028"));
    // The reference writes the stored stop position directly, with no check of its text.
    info.GetStopLsnRef() = "0/3000100";
    EXPECT_EQ(info.GetStartLsn(), "0/2000028");
    EXPECT_EQ(info.GetStopLsn(), "0/3000100");
    // Two calls give the same address, so the reference points at the stored member and not at a
    // copy.
    EXPECT_EQ(&info.GetStartLsnRef(), &info.GetStartLsnRef());

    // Reset puts both positions back to "None".
    info.Reset();
    EXPECT_EQ(info.GetStartLsn(), "None");
    EXPECT_EQ(info.GetStopLsn(), "None");
}

// -------------------------------------------------------- incremental modes

TEST(IncMode, TextFormsRoundTripAndUnknownTextsMapToUnknown) {
    using kv_postgresql_common::inc_mode_to_string;
    using kv_postgresql_common::string_to_inc_mode;
    struct Case {
        inc_mode mode;
        char const* text;
    };
    // Each of the six modes must map to its text and back again.
    for (auto const& c : {Case{inc_mode::full, "full"}, Case{inc_mode::unknown, "unknown"},
                          Case{inc_mode::archive_wal, "archive_wal"}, Case{inc_mode::page, "page"},
                          Case{inc_mode::delta, "delta"}, Case{inc_mode::ptrack, "ptrack"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(inc_mode_to_string(c.mode), c.text);
        EXPECT_EQ(string_to_inc_mode(c.text), c.mode);
    }
    // A value outside the enum still prints as "unknown".
    EXPECT_EQ(inc_mode_to_string(static_cast<inc_mode>(42)), "unknown");
    // Matching is exact: upper case, a hyphen for the underscore, a leading space, or an unlisted
    // word all give inc_mode::unknown.
    for (char const* text : {"", "FULL", "archive-wal", " page", "differential"})
        EXPECT_EQ(string_to_inc_mode(text), inc_mode::unknown) << text;
}

}  // namespace
