// The module-parameter string of -e and the look-ups on it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "recording_module.h"
#include "test_support.h"

using ::testing::HasSubstr;

namespace {

// Stores params as the -e module-parameter string, parses it into m's members and returns m, so a
// test can read the fields right away.
kv_test::RecordingModule& parsed(kv_test::RecordingModule& m, std::string const& params) {
    m.options_.module_params = params;
    m.parce_param_string();
    return m;
}

TEST(ModuleParams, FrameworkKeysSetTheirMembers) {
    kv_test::log_everything_to_file();
    kv_test::RecordingModule m;
    // Items are key:value pairs split by commas; each flag has its own accepted spellings, which
    // is why "t", "true" and "yes" each set a flag here.
    parsed(m,
           "file_list:t,kvd_block_size:65536,kvd_hash_length:512,kvd_hash_algorithm:sha3,numeric_owner:true,"
           "last:true,tmp_catalog:/var/tmp/x,without_deployment_restore:yes,use_snapshot:t,"
           "ignore_errors_snapshot:false,snapshot_type:dattobd,worker_parallelism:4,deny_memory_exceed:1");
    EXPECT_TRUE(m.file_list);
    EXPECT_EQ(m.block_size, 65536);
    EXPECT_EQ(m.hash_length, 512);
    EXPECT_EQ(m.hash_algorithm, "sha3");
    EXPECT_TRUE(m.numeric_owner);
    EXPECT_TRUE(m.last);
    EXPECT_EQ(m.tmp_catalog, "/var/tmp/x");
    EXPECT_TRUE(m.without_deployment_restore);
    EXPECT_TRUE(m.use_OS_snapshot);
    EXPECT_FALSE(m.ignore_errors_snapshot);
    EXPECT_EQ(m.OS_snapshot_type, "dattobd");
    // The keys handed on to kvfd land in kvfd_params, so no item of this string is left over in
    // other_module_params.
    EXPECT_EQ(m.kvfd_params, (std::map<std::string, std::string>{{"worker_parallelism", "4"},
                                                                 {"deny_memory_exceed", "1"}}));
    EXPECT_TRUE(m.other_module_params.empty());
}

struct FlagCase {
    std::string params;
    bool last, without_deployment, file_list, ignore_errors;
};

TEST(ModuleParams, FlagValuesAreExact) {
    // Each key takes only its own spelling: last needs lowercase "true",
    // without_deployment_restore takes "yes" but not "true", file_list takes "true" but not "yes",
    // and ignore_errors_snapshot starts true and turns false on "f" but not on "no".
    FlagCase const cases[] = {
        {"last:yes", false, false, false, true},
        {"last:True", false, false, false, true},
        {"without_deployment_restore:true", false, false, false, true},
        {"file_list:yes", false, false, false, true},
        {"file_list:true", false, false, true, true},
        {"ignore_errors_snapshot:no", false, false, false, true},
        {"ignore_errors_snapshot:f", false, false, false, false},
    };
    for (auto const& c : cases) {
        kv_test::RecordingModule m;
        parsed(m, c.params);
        EXPECT_EQ(m.last, c.last) << c.params;
        EXPECT_EQ(m.without_deployment_restore, c.without_deployment) << c.params;
        EXPECT_EQ(m.file_list, c.file_list) << c.params;
        EXPECT_EQ(m.ignore_errors_snapshot, c.ignore_errors) << c.params;
    }
}

TEST(ModuleParams, ItemsWithoutSeparatorOrValueAreSkippedWithAWarning) {
    kv_test::log_everything_to_file();
    kv_test::RecordingModule m;
    // "bare" and "ends:" are warned about and dropped; "a:b:c" splits at its first colon, so its
    // value keeps the second one; for the repeated key engine the first value stays.
    parsed(m, "bare,,ends:,a:b:c,engine:default,engine:superb");
    std::string const log = kv_test::logged();
    EXPECT_THAT(log, HasSubstr("Warning: void KvModuleUniversal::parce_param_string(): Separator ':' is not found in "
                               "string: bare"));
    EXPECT_THAT(log, HasSubstr("Separator ':' is not found in string: ends:"));
    EXPECT_EQ(m.other_module_params, (std::map<std::string, std::string>{{"a", "b:c"}, {"engine", "default"}}));
}

TEST(ModuleParams, SnapshotSizes) {
    kv_test::log_everything_to_file();
    {
        kv_test::RecordingModule m;
        // Zero percent is out of range, so the size falls back to 10% and snapshots stay off.
        parsed(m, "snapshot_size:0");
        EXPECT_EQ(m.OS_snapshot_size_percent, 10);
        EXPECT_FALSE(m.use_OS_snapshot);
        EXPECT_THAT(kv_test::logged(), HasSubstr("Wrong OS snaphot size: 0, set to default value: 10%"));
    }
    {
        kv_test::RecordingModule m;
        // An LVM size both sets the percentage and turns on LVM snapshots.
        parsed(m, "lvm_snapshot_size:20");
        EXPECT_EQ(m.OS_snapshot_size_percent, 20);
        EXPECT_TRUE(m.use_OS_snapshot);
        EXPECT_EQ(m.OS_snapshot_type, "lvm");
    }
    {
        kv_test::RecordingModule m;
        // A value that is not a number is logged as a failed conversion and leaves the default
        // size with snapshots off.
        parsed(m, "lvm_snapshot_size:twenty");
        EXPECT_EQ(m.OS_snapshot_size_percent, 10);
        EXPECT_FALSE(m.use_OS_snapshot);
        EXPECT_THAT(kv_test::logged(), HasSubstr("void KvModuleUniversal::parce_param_string(): can't convert twenty "
                                                 "to int"));
    }
    {
        kv_test::RecordingModule m;
        // A type outside the accepted names is logged and leaves the type empty.
        parsed(m, "snapshot_type:zfs");
        EXPECT_EQ(m.OS_snapshot_type, "");
        EXPECT_THAT(kv_test::logged(), HasSubstr("Wrong value of snapshot_type, ignore..."));
    }
}

TEST(ModuleParams, ScriptsAreKeptOnlyWhenTheyAreRegularFiles) {
    kv_test::write_file("/opt/kelvara/scripts/before.sh", "#!/bin/sh\n");
    kv_test::RecordingModule m;
    // The after path names a directory, so only the before script is kept; both items still appear
    // among the other parameters.
    parsed(m, "script_before_snapshot:/opt/kelvara/scripts/before.sh,script_after_snapshot:/opt/kelvara/scripts");
    EXPECT_EQ(m.script_before_snapshot(), "/opt/kelvara/scripts/before.sh");
    EXPECT_EQ(m.script_after_snapshot(), "");
    EXPECT_EQ(m.other_module_params.size(), 2u);
}

TEST(ModuleParams, SpecialParamLookups) {
    kv_test::RecordingModule m;
    parsed(m, "engine:superb,empty_later:x");
    // A key with an empty value is set directly, since the parser drops such items.
    m.other_module_params["blank"] = "";
    std::string value = "unchanged";
    EXPECT_TRUE(m.find_special_param("engine", value));
    EXPECT_EQ(value, "superb");
    value = "unchanged";
    EXPECT_FALSE(m.find_special_param("missing", value));
    EXPECT_EQ(value, "unchanged");
    // A present but empty value makes the look-up fail yet still overwrites the output with "",
    // unlike a missing key, which leaves it alone.
    EXPECT_FALSE(m.find_special_param("blank", value));
    EXPECT_EQ(value, "");
    EXPECT_TRUE(m.has_special_param_passed_from_client("blank"));
    EXPECT_FALSE(m.has_special_param_passed_from_client("missing"));
}

TEST(ModuleParams, CompressModeNames) {
    // Modes 1 to 4 have names; any other number gets a message that includes it.
    EXPECT_EQ(KvModuleUniversal::compress_mode_str(1), "None");
    EXPECT_EQ(KvModuleUniversal::compress_mode_str(2), "fast");
    EXPECT_EQ(KvModuleUniversal::compress_mode_str(3), "optimal");
    EXPECT_EQ(KvModuleUniversal::compress_mode_str(4), "best");
    EXPECT_EQ(KvModuleUniversal::compress_mode_str(0), "Wrong or deprecated compression type: 0");
}

TEST(ModuleParams, CustomHookRunsAfterTheItems) {
    struct Module : kv_test::RecordingModule {
        std::string seen;
        // The hook runs once parsing has stored the items, so the look-up already sees engine.
        void load_custom_module_parameters() override { find_special_param("engine", seen); }
    } m;
    parsed(m, "engine:pg_probackup");
    EXPECT_EQ(m.seen, "pg_probackup");
}

}  // namespace
