// The recovery target of a point-in-time restore: which parameter values
// are refused, the settings lines written for each major, and the reachable
// range read from a restored copy.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "deploy_test_support.h"
#include "postgresql/toolkit/post_restore.h"
#include "postgresql/toolkit/recovery_reach.h"
#include "postgresql/toolkit/recovery_settings_file.h"
#include "postgresql/toolkit/recovery_target.h"

namespace {

using namespace deploy_test;
using namespace kv_postgresql_common;
using Params = std::map<std::string, std::string>;

// Adapts the map to the lookup callback parse_recovery_target takes. An absent name returns false,
// while a present name with an empty value returns true; the empty recovery_target_time row below
// relies on that to be refused with "time zone".
bool parse(Params const& params, RecoveryTarget& target, std::string& problem) {
    auto lookup = [&params](char const* name, std::string& value) {
        auto const it = params.find(name);
        if (it == params.end()) return false;
        value = it->second;
        return true;
    };
    return parse_recovery_target(lookup, target, problem);
}

struct Refused {
    Params params;
    // Matched as a substring of problem, so a row fixes only part of the message.
    char const* reason;  // part of the problem text
};

class RefusedTargets : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedTargets, AreRefusedWithTheReason) {
    RecoveryTarget target;
    std::string problem;
    EXPECT_FALSE(parse(GetParam().params, target, problem));
    EXPECT_NE(problem.find(GetParam().reason), std::string::npos) << problem;
}

// One bad value per row. An impossible date (February 30), hour 24, a trailing quote and an empty
// value all give the same "time zone" message. An LSN needs hex on both sides of the slash, and
// the part after it is refused at nine digits. A name is refused for a quote, a newline or 64
// characters. recovery_target accepts "immediate" but not "latest". A recovery_target_action given
// without any target is refused too.
INSTANTIATE_TEST_SUITE_P(
    Values, RefusedTargets,
    ::testing::Values(
        Refused{{{"recovery_target_time", "2026-12-13 14:32:00+00"}, {"recovery_target_lsn", "0/3000060"}},
                "two recovery targets"},
        Refused{{{"recovery_target_time", "2026-12-13 14:32:00"}}, "time zone"},
        Refused{{{"recovery_target_time", "2026-02-30 14:32:00+00"}}, "time zone"},
        Refused{{{"recovery_target_time", "2026-12-13 24:00:00Z"}}, "time zone"},
        Refused{{{"recovery_target_time", "yesterday"}}, "time zone"},
        Refused{{{"recovery_target_time", "2026-12-13 14:32:00+00'; DROP"}}, "time zone"},
        Refused{{{"recovery_target_time", ""}}, "time zone"},
        Refused{{{"recovery_target_lsn", "3000060"}}, "X/Y"},
        Refused{{{"recovery_target_lsn", "0/30000G0"}}, "X/Y"},
        Refused{{{"recovery_target_lsn", "0/123456789"}}, "X/Y"},
        Refused{{{"recovery_target_lsn", "/5"}}, "X/Y"},
        Refused{{{"recovery_target_lsn", "5/"}}, "X/Y"},
        Refused{{{"recovery_target_xid", "12a"}}, "transaction id"},
        Refused{{{"recovery_target_xid", "99999999999999999999"}}, "transaction id"},
        Refused{{{"recovery_target_name", "it's"}}, "restore point name"},
        Refused{{{"recovery_target_name", "two\nlines"}}, "restore point name"},
        Refused{{{"recovery_target_name", std::string(64, 'n')}}, "restore point name"},
        Refused{{{"recovery_target", "latest"}}, "immediate"},
        Refused{{{"recovery_target_lsn", "0/3000060"}, {"recovery_target_action", "restart"}}, "promote, pause"},
        Refused{{{"recovery_target_lsn", "0/3000060"}, {"recovery_target_inclusive", "yes"}}, "true or false"},
        Refused{{{"recovery_target_lsn", "0/3000060"}, {"recovery_target_timeline", "0"}}, "timeline id"},
        Refused{{{"recovery_target_action", "pause"}}, "needs a recovery target"}));

TEST(RecoveryTarget, NoParametersNameNoTarget) {
    RecoveryTarget target;
    std::string problem;
    // An empty parameter set is valid and names no target, so the settings text for it is empty
    // and nothing is added to the restored copy.
    ASSERT_TRUE(parse({}, target, problem));
    EXPECT_FALSE(target.named());
    EXPECT_EQ(recovery_target_settings(target, 15), "");
}

TEST(RecoveryTarget, TimeIsReadWithItsZone) {
    RecoveryTarget target;
    std::string problem;
    // 15:32 at +01:00 is 14:32 UTC. The fraction .25 is kept as 250000 microseconds and printed
    // with six decimals and a +00 zone.
    ASSERT_TRUE(parse({{"recovery_target_time", "2026-12-13T15:32:00.25+01:00"}}, target, problem)) << problem;
    EXPECT_EQ(time_text(target.time_micros), "2026-12-13 14:32:00.250000+00");
    std::int64_t utc = 0;
    // The literal zone "UTC" is also accepted. The 250000 difference shows that time_micros counts
    // microseconds from the same origin.
    ASSERT_TRUE(parse_time_with_zone("2026-12-13 14:32:00 UTC", utc));
    EXPECT_EQ(target.time_micros - utc, 250000);
}

TEST(RecoveryTarget, SettingsAreQuotedAndCarryTheDefaults) {
    RecoveryTarget target;
    std::string problem;
    // The backslash in the name comes out doubled inside the quotes. For 15, the action 'promote'
    // and the timeline 'current' are added because they were not given; for 11, only the timeline
    // line is left out.
    ASSERT_TRUE(parse({{"recovery_target_name", "before\\upgrade"}, {"recovery_target_inclusive", "false"}}, target,
                      problem));
    EXPECT_EQ(recovery_target_settings(target, 15),
              "recovery_target_name = 'before\\\\upgrade'\n"
              "recovery_target_inclusive = 'false'\n"
              "recovery_target_action = 'promote'\n"
              "recovery_target_timeline = 'current'\n");
    // 11 does not know "current": its default is the backup's timeline.
    EXPECT_EQ(recovery_target_settings(target, 11),
              "recovery_target_name = 'before\\\\upgrade'\n"
              "recovery_target_inclusive = 'false'\n"
              "recovery_target_action = 'promote'\n");

    // The same target object is parsed again. The expected text has no name or inclusive line, so
    // nothing from the first parse remains, and an explicit 'latest' timeline is written even for
    // 11.
    ASSERT_TRUE(parse({{"recovery_target", "immediate"}, {"recovery_target_action", "pause"},
                       {"recovery_target_timeline", "latest"}},
                      target, problem));
    EXPECT_EQ(recovery_target_settings(target, 11),
              "recovery_target = 'immediate'\nrecovery_target_action = 'pause'\nrecovery_target_timeline = 'latest'\n");
}

TEST(RecoverySettingsFile, OlderTargetsAreCommentedOutAndTheNewOneAppended) {
    // The input has an indented target line and a last line without a newline. Each target line
    // gets a leading # with its indentation kept, the missing newline is supplied, and the marker
    // line comes before the new settings.
    std::string const before = "port = '5433'\nrecovery_target_time = '2026-01-01 00:00:00+00'\n  recovery_target_action = 'promote'";
    std::string const after = with_recovery_target(before, "recovery_target_lsn = '0/3000060'\n");
    EXPECT_EQ(after, "port = '5433'\n#recovery_target_time = '2026-01-01 00:00:00+00'\n#  recovery_target_action = "
                     "'promote'\n" +
                         std::string(kRecoveryTargetMarker) + "\nrecovery_target_lsn = '0/3000060'\n");
    // Searching for "\nrecovery_target" finds only lines that start with the name, so the lines
    // commented out with # do not count.
    EXPECT_EQ(without_recovery_target(after).find("\nrecovery_target"), std::string::npos);
}

TEST(PostRestore, WritesTheTargetWhereTheMajorReadsIt) {
    ScratchDir dir;
    kv_pg_conf conf;
    conf.archive_catalog = "/var/lib/wal";
    std::string const settings = "recovery_target_xid = '741'\n";

    std::string const old_major = dir.path() + "/eleven";
    fs::create_directories(old_major);
    // For 11, the settings are appended after the recovery.conf text that recovery_conf_text gives
    // for the same archive.
    ASSERT_TRUE(post_restore(conf, {11, 0}, old_major, settings));
    EXPECT_EQ(read_file(old_major + "/recovery.conf"), recovery_conf_text("/var/lib/wal") + settings);

    std::string const new_major = dir.path() + "/fifteen";
    fs::create_directories(new_major);
    write_file(new_major + "/postgresql.auto.conf", "restore_command = 'cp /x/%f %p'\n");
    // For 15, recovery.signal stays empty. The settings go into postgresql.auto.conf after the
    // marker, behind the content already there, and the file ends up owned by the postgres user.
    ASSERT_TRUE(post_restore(conf, {15, 0}, new_major, settings));
    EXPECT_EQ(read_file(new_major + "/recovery.signal"), "");
    EXPECT_EQ(read_file(new_major + "/postgresql.auto.conf"),
              "restore_command = 'cp /x/%f %p'\n" + std::string(kRecoveryTargetMarker) + "\n" + settings);
    EXPECT_EQ(stat_of(new_major + "/postgresql.auto.conf").st_uid, postgres_uid());

    // A link at the settings file's name is not followed.
    std::string const linked = dir.path() + "/linked";
    fs::create_directories(linked);
    write_file(dir.path() + "/elsewhere", "x\n");
    fs::create_symlink(dir.path() + "/elsewhere", linked + "/postgresql.auto.conf");
    EXPECT_FALSE(post_restore(conf, {15, 0}, linked, settings));
    EXPECT_EQ(read_file(dir.path() + "/elsewhere"), "x\n");
}

// The fixture has a backup_label, the archived .backup history file with its STOP location and
// time, two segments on timeline 1 and one segment on timeline 2.
TEST(ReachableRange, IsReadFromTheLabelTheHistoryFileAndTheNewestSegment) {
    ScratchDir dir;
    std::string const data = dir.path() + "/data", archive = dir.path() + "/archive";
    fs::create_directories(data);
    fs::create_directories(archive);
    write_file(data + "/backup_label",
               "START WAL LOCATION: 0/2000028 (file 000000010000000000000002)\nCHECKPOINT LOCATION: 0/2000060\n");
    write_file(archive + "/000000010000000000000002.00000028.backup",
               "START WAL LOCATION: 0/2000028 (file 000000010000000000000002)\n"
               "STOP WAL LOCATION: 0/2000138 (file 000000010000000000000002)\n"
               "STOP TIME: 2026-12-13 14:00:00 UTC\n");
    for (char const* segment : {"000000010000000000000002", "000000010000000000000003", "000000020000000000000009"})
        write_file(archive + "/" + segment, "");

    ReachableRange const range = read_reachable_range(data, archive);
    ASSERT_TRUE(range.has_earliest_lsn && range.has_earliest_time && range.has_latest_lsn);
    // The earliest LSN is the STOP location from the history file, not the START location in
    // backup_label. The earliest time is one second after STOP TIME.
    EXPECT_EQ(lsn_text(range.earliest_lsn), "0/2000138");
    EXPECT_EQ(time_text(range.earliest_time), "2026-12-13 14:00:01.000000+00");
    // 0/4000000 is where segment 3 of timeline 1 ends when segments are 16 MiB (0x1000000). The
    // timeline 2 segment, numbered 9, is not counted.
    EXPECT_EQ(lsn_text(range.latest_lsn), "0/4000000");  // timeline 2 is not followed

    // Returns the problem text from target_within_range, where empty means in range. Each target
    // given to it must parse first.
    auto verdict = [&range](Params const& params) {
        RecoveryTarget target;
        std::string problem;
        EXPECT_TRUE(parse(params, target, problem)) << problem;
        problem.clear();
        target_within_range(target, range, problem);
        return problem;
    };
    EXPECT_EQ(verdict({{"recovery_target_lsn", "0/3800000"}}), "");
    EXPECT_EQ(verdict({{"recovery_target_time", "2026-12-13 14:05:00+00"}}), "");
    // A transaction id produces no problem text, so it is not checked against the range.
    EXPECT_EQ(verdict({{"recovery_target_xid", "5"}}), "");
    // 0/2000100 is below the STOP location 0/2000138, and the message must name both ends of the
    // range.
    std::string const early = verdict({{"recovery_target_lsn", "0/2000100"}});
    EXPECT_NE(early.find("earlier than the end of the restored backup"), std::string::npos) << early;
    EXPECT_NE(early.find("LSN 0/2000138"), std::string::npos) << early;
    EXPECT_NE(early.find("LSN 0/4000000"), std::string::npos) << early;
    // 14:00:00.5 is after STOP TIME but before the earliest time of 14:00:01, so it counts as too
    // early.
    EXPECT_NE(verdict({{"recovery_target_time", "2026-12-13 14:00:00.5+00"}}).find("earlier"), std::string::npos);
    EXPECT_NE(verdict({{"recovery_target_lsn", "0/4000001"}}).find("later than the WAL"), std::string::npos);
    // The same LSN, one byte past the latest, gives no problem once the timeline is 'latest'.
    EXPECT_EQ(verdict({{"recovery_target_lsn", "0/4000001"}, {"recovery_target_timeline", "latest"}}), "");
}

}  // namespace
