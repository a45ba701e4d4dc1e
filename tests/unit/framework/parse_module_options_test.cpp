// The command line: which combinations are accepted, what they select, and
// the message of each rejection.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "recording_module.h"
#include "test_support.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

struct OptionCase {
    std::vector<std::string> args;  // without the program name
    bool accepted;
    unsigned operation;             // checked when accepted
    std::string message;            // expected in the log; "" = no Error line
};

// gtest calls this PrintTo to name a failing row, so the row is shown as its command line rather
// than as raw bytes; for example {"-b", "X"} prints as "-b X ".
void PrintTo(OptionCase const& c, std::ostream* os) {
    for (auto const& a : c.args) *os << a << ' ';
}

// Holds no state of its own; INSTANTIATE_TEST_SUITE_P below turns each OptionCase into one run of
// AcceptsOrRejectsWithItsMessage.
class ParseOptionsTable : public ::testing::TestWithParam<OptionCase> {};

TEST_P(ParseOptionsTable, AcceptsOrRejectsWithItsMessage) {
    // Set up before parsing, so the Error lines checked through kv_test::logged() at the end of
    // the test are there to read.
    kv_test::log_everything_to_file();
    OptionCase const& c = GetParam();
    // The parser takes the first element as the program name, which is why the fixed path comes
    // first and each row's args are appended after it.
    std::vector<std::string> args{"/opt/kelvara/modules/kv_module_test"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    kv_test::Argv argv(args);
    // A fresh module for every row, so options_ starts from test_module_options() and nothing
    // carries over from the row before.
    kv_test::RecordingModule m;

    // Standard output is captured so the rejection check below can compare it, and so usage text
    // or the archiving line stays out of the test log.
    testing::internal::CaptureStdout();
    // The parser fills the options object it is given; passing the module's own options_ lets the
    // test read the chosen operation from the module afterwards.
    bool const ok = m.parse_module_options(argv.argc(), argv.argv(), m.options_);
    std::string const out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(ok, c.accepted);
    if (c.accepted) {
        // operation is compared only for accepted rows; rejected rows carry 0 there and nothing is
        // checked against it.
        EXPECT_EQ(m.options_.operation, c.operation);
    }
    // Both checks search the whole log as a substring, so an empty message demands that no "Error:
    // " appears anywhere, and a kBadValue row checks only the shared prefix, not the detail that
    // follows it.
    if (c.message.empty())
        EXPECT_THAT(kv_test::logged(), Not(HasSubstr("Error: ")));
    else
        EXPECT_THAT(kv_test::logged(), HasSubstr(c.message));
    // A rejected command line prints nothing on standard output (the
    // archiving-mode line aside, which no rejected case here reaches).
    if (!ok) {
        EXPECT_EQ(out, "");
    }
}

// Prefix shared by the rejections that carry the parser's signature; the -e rows append the
// per-parameter detail to it, and the other rows check this prefix alone.
char const* const kBadValue = "bool KvModuleUniversal::parse_module_options(int, char**, KvModuleOptions&): ";

// Worked cases that follow from the rows: "-b X -s S" fails like "-1 -b X -s S", so a backup
// without -1 or -2 counts as full; "-2" alone is a backup-type query, but with -b it is a backup.
// -T needs -m first, unless --autonomous is given, and -m is refused in autonomous mode. "-p -1",
// an overflowing "-G", an unknown option, a missing value and a stray word all fail with the
// kBadValue prefix. The last row shows that several -e pairs are separated by commas.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, ParseOptionsTable,
    ::testing::Values(
        // backups and backup-type queries
        OptionCase{{"-1", "-b", "X"}, true, OP_BACKUP, ""},
        OptionCase{{"-2", "-b", "X", "-s", "S"}, true, OP_BACKUP, ""},
        OptionCase{{"-1", "-b", "X", "-s", "S"}, false, 0, "Reference snapshot cannot be defined for full backup."},
        OptionCase{{"-b", "X", "-s", "S"}, false, 0, "Reference snapshot cannot be defined for full backup."},
        OptionCase{{"-2"}, true, OP_BACKUP_TYPE_QUERY, ""},
        OptionCase{{"-1", "-2"}, false, 0, ""},
        OptionCase{{"-t", "-V"}, false, 0, ""},
        OptionCase{{"-b", ""}, false, 0, "Resource is empty"},
        OptionCase{{"-A", ""}, false, 0, "Resource is empty"},
        OptionCase{{"-t", "-b", "X"}, false, 0, ""},
        // media server, task id and autonomous mode
        OptionCase{{"-b", "X", "-T", "5"}, false, 0, "You must define media-server before task ID"},
        OptionCase{{"-b", "X", "--autonomous", "-m", "M"}, false, 0, "Can't use media server with autonomous mode"},
        OptionCase{{"-b", "X", "-m", "M", "-T", "5", "-d", "/tmp/w", "-n", "a"}, true, OP_BACKUP, ""},
        OptionCase{{"-b", "X", "--autonomous", "-T", "5"}, true, OP_BACKUP, ""},
        OptionCase{{"-l", "-T", "5"}, false, 0, "Operation 3 incompatible with task ID"},
        OptionCase{{"--delete_from_client_defined_storage", "{}", "-T", "5"}, true,
                   OP_DELETE_FROM_CLIENT_DEFINED_STORAGE, ""},
        OptionCase{{"--autonomous"}, true, OP_AUTONOMOUS, ""},
        OptionCase{{"-t", "--autonomous"}, false, 0, ""},
        OptionCase{{"-m", "M", "-t"}, false, 0, ""},
        // options allowed only with some operations
        OptionCase{{"-z", "9", "-b", "X"}, true, OP_BACKUP, ""},
        OptionCase{{"-z", "2", "-t"}, false, 0, ""},
        OptionCase{{"-e", "a:b", "-t"}, false, 0, ""},
        OptionCase{{"-e", "a:b", "--verify_in_client_defined_storage"}, true, OP_VERIFY_IN_CLIENT_DEFINED_STORAGE, ""},
        OptionCase{{"-j", "-r", "R"}, false, 0, ""},
        OptionCase{{"-n", "a", "-r", "R"}, false, 0, ""},
        OptionCase{{"-d", "/tmp", "-t"}, false, 0, ""},
        OptionCase{{"-s", "S", "-r", "R"}, false, 0, ""},
        OptionCase{{"-f", "list", "-b", "X"}, false, 0, "The '-r' option must also be specified for granular restore"},
        OptionCase{{"-f", "list", "-r", "R"}, true, OP_RESTORE, ""},
        // archiving mode
        OptionCase{{"-a"}, true, OP_IS_ARCHIVING_SUPPORTED, ""},
        OptionCase{{"-2", "-b", "X", "-s", "S", "-a"}, false, 0, ""},
        OptionCase{{"-t", "-a"}, false, 0, ""},
        // restore and replicas
        OptionCase{{"-r", ""}, false, 0,
                   "You must define restore object, record ID in server mode or archive file for authonomous mode"},
        OptionCase{{"-r", "R", "-d", "/tmp/r", "--autonomous"}, true, OP_RESTORE, ""},
        OptionCase{{"-r", "R", "-R", "Q"}, false, 0, ""},
        OptionCase{{"-R", ""}, false, 0, "Record ID is empty"},
        OptionCase{{"-B", "/opt/kelvara/none.json"}, false, 0,
                   "bool KvModuleUniversal::parse_module_options(int, char**, KvModuleOptions&): can't parse json "
                   "file: /opt/kelvara/none.json"},
        // simple queries
        OptionCase{{"-V"}, true, OP_VERSION, ""},
        OptionCase{{"-o"}, true, OP_RESTORE_PARAMETERS, ""},
        OptionCase{{"-o", "-t"}, false, 0, ""},
        OptionCase{{"--show-module-properties"}, true, OP_SHOW_MODULE_PROPERTIES, ""},
        OptionCase{{"-u", "a:b:c"}, true, OP_UPDATE_CONFIG, ""},
        OptionCase{{"-D"}, true, OP_IS_DEDUP_SUPPORTED, ""},
        OptionCase{{"-L"}, true, OP_LIST_ALL_RESOURCES_WITH_HEADERS, ""},
        OptionCase{{"-c"}, true, OP_LIST_HEADERS, ""},
        OptionCase{{"--need_esign", "-b", "X"}, true, OP_BACKUP, ""},
        // values that do not convert, unknown options, stray words
        OptionCase{{"--no-such-option"}, false, 0, kBadValue},
        OptionCase{{"-p", "two", "-b", "X"}, false, 0, kBadValue},
        OptionCase{{"-p", "-1", "-b", "X"}, false, 0, kBadValue},
        OptionCase{{"-G", "99999999999", "-b", "X"}, false, 0, kBadValue},
        OptionCase{{"-z", "x", "-b", "X"}, false, 0, kBadValue},
        OptionCase{{"-b"}, false, 0, kBadValue},
        OptionCase{{"-t", "stray"}, false, 0, kBadValue},
        OptionCase{{"-b", "X", "-e", "kvd_block_size:big"}, false, 0,
                   std::string(kBadValue) + "module parameter kvd_block_size: can't convert big to int"},
        // the archiver's counts are checked here, not in the middle of the run
        OptionCase{{"-b", "X", "-e", "worker_parallelism:abc"}, false, 0,
                   std::string(kBadValue) + "module parameter worker_parallelism: can't convert abc to a number"},
        OptionCase{{"-b", "X", "-e", "network_parallelism:-2"}, false, 0,
                   std::string(kBadValue) + "module parameter network_parallelism: can't convert -2 to a number"},
        OptionCase{{"-b", "X", "-e", "memory_threshold:1e3"}, false, 0,
                   std::string(kBadValue) + "module parameter memory_threshold: can't convert 1e3 to a number"},
        OptionCase{{"-b", "X", "-e", "worker_parallelism:4,memory_threshold:512"}, true, OP_BACKUP, ""}));

// Every value set by one accepted incremental backup line, checked field by field, including the
// flags that take no value.
TEST(ParseOptions, FieldsOfAnAcceptedBackupCommandLine) {
    kv_test::log_everything_to_file();
    // "pg main" stays one argument, so the resource keeps its space; "-p 0" is accepted here,
    // while the table rejects "-p -1".
    kv_test::Argv argv{"/opt/kelvara/modules/kv_module_test", "-2", "-b", "pg main", "-d", "/tmp/w", "-n", "arch",
                       "-s", "ref.snap", "-m", "media", "-T", "77", "-z", "3", "-p", "0", "-j", "-C", "aes",
                       "-k", "/keys/k", "-G", "4096", "--dgst", "-e", "x:y"};
    kv_test::RecordingModule m;
    ASSERT_TRUE(m.parse_module_options(argv.argc(), argv.argv(), m.options_));
    KvModuleOptions const& o = m.options_;
    EXPECT_EQ(o.program_name, "/opt/kelvara/modules/kv_module_test");
    // "-2" is stored as backup_type 2.
    EXPECT_EQ(o.backup_type, 2u);
    EXPECT_EQ(o.resource, "pg main");
    EXPECT_EQ(o.tmp_operation_directory, "/tmp/w");
    EXPECT_EQ(o.archive_name, "arch");
    EXPECT_EQ(o.reference_snapshot, "ref.snap");
    EXPECT_EQ(o.media_server, "media");
    EXPECT_EQ(o.task_id, "77");
    // 3 lies inside the help text's 1 to 4 range, so it is kept as given; see
    // CompressOutOfRangeBecomesNoCompression for other values.
    EXPECT_EQ(o.compress, 3u);
    EXPECT_EQ(o.parallelism, 0u);
    // -j sets local_restrictions; it is refused with -r in the table.
    EXPECT_TRUE(o.local_restrictions);
    EXPECT_EQ(o.crypto_algorithm, "aes");
    EXPECT_EQ(o.key_file, "/keys/k");
    // -G fills memory_threshold.
    EXPECT_EQ(o.memory_threshold, 4096u);
    // --dgst sets generate_signature.
    EXPECT_TRUE(o.generate_signature);
    EXPECT_FALSE(o.autonomous);
    // An -e pair "x:y" lands in other_module_params under the text before the colon, not in
    // KvModuleOptions.
    EXPECT_EQ(m.other_module_params.at("x"), "y");
}

TEST(ParseOptions, CompressOutOfRangeBecomesNoCompression) {
    // The help text's compress range is 1 to 4; each of 0, 5, 9 and 100 is accepted but stored as
    // 1 (no compression), while a non-number such as "x" is rejected in the table.
    for (std::string z : {"0", "5", "9", "100"}) {
        kv_test::Argv argv{"m", "-b", "X", "-z", z};
        // A new module on each pass, so a value left by the previous pass cannot hide a wrong
        // result.
        kv_test::RecordingModule m;
        ASSERT_TRUE(m.parse_module_options(argv.argc(), argv.argv(), m.options_)) << z;
        EXPECT_EQ(m.options_.compress, 1u) << z;
    }
}

// "-R rec -d /dst" selects OP_APPLY_REPLICA, and the -d value is stored in replica_destination as
// well as being given as the destination.
TEST(ParseOptions, ApplyReplicaCopiesTheDestination) {
    kv_test::Argv argv{"m", "-R", "rec", "-d", "/dst"};
    kv_test::RecordingModule m;
    ASSERT_TRUE(m.parse_module_options(argv.argc(), argv.argv(), m.options_));
    EXPECT_EQ(m.options_.operation, OP_APPLY_REPLICA);
    EXPECT_EQ(m.options_.record_id, "rec");
    EXPECT_EQ(m.options_.replica_destination, "/dst");
}

// With -1 the -a flag turns on archiving mode and prints one line naming the program; the table
// shows that -a alone is only a query, and that -a with -2 is refused.
TEST(ParseOptions, ArchivingModeOfAFullBackupIsAnnounced) {
    kv_test::Argv argv{"/opt/kelvara/modules/kv_module_test", "-1", "-b", "X", "-a"};
    kv_test::RecordingModule m;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(m.parse_module_options(argv.argc(), argv.argv(), m.options_));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Archiving mode: the module '/opt/kelvara/modules/kv_module_test' will delete the resource after "
              "the task is completed\n");
    EXPECT_TRUE(m.options_.archiving_mode);
}

// -h returns true but leaves operation at OP_NONE; usage_custom must be the only hook called, and
// it is called once.
TEST(ParseOptions, HelpPrintsUsageAndOptionTable) {
    kv_test::Argv argv{"/opt/kelvara/modules/kv_module_test", "-h"};
    kv_test::RecordingModule m;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(m.parse_module_options(argv.argc(), argv.argv(), m.options_));
    std::string const out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(m.options_.operation, OP_NONE);
    // The version line comes from RecordingModule's get_full_module_version override.
    EXPECT_THAT(out, ::testing::StartsWith("This utility is a part of Kelvara project\nVersion: test-module 1.0\n"
                                           "Usage: /opt/kelvara/modules/kv_module_test\n       -V (show version)\n"));
    EXPECT_THAT(out, HasSubstr("compress_type: 1 - no compress, 2 - fast, 3 - optimal, 4 - best\n"));
    EXPECT_THAT(out, HasSubstr("Options description:\n"));
    EXPECT_THAT(out, HasSubstr("  -h [ --help ]"));
    EXPECT_THAT(out, HasSubstr("-S [ --SECRET_IDS ] arg"));
    EXPECT_THAT(out, HasSubstr("List of secret methods.\n"));
    EXPECT_EQ(m.calls, std::vector<std::string>{"usage_custom"});
}

// Unlike -h, an empty command line returns false, but the usage text is still printed; the replica
// line is used as a sample of it.
TEST(ParseOptions, EmptyCommandLinePrintsUsageAndFails) {
    kv_test::Argv argv{"/opt/kelvara/modules/kv_module_test"};
    kv_test::RecordingModule m;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(m.parse_module_options(argv.argc(), argv.argv(), m.options_));
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                HasSubstr("       -R record_id -B max_block_count [ -C crypto algorithm -k key_file ] -d "
                          "destination_resource -m media_server [ -p parallelism ] (apply remote replica)\n"));
}

// The list file is a JSON array of objects; resources() keeps only the "path" values, in file
// order, with spaces kept, and ignores "name".
TEST(ParseOptions, BackupListReadsItsResources) {
    kv_test::write_file("/opt/kelvara/list.json", R"([{"path":"/a"},{"name":"n","path":"/b c"}])");
    kv_test::Argv argv{"m", "-B", "/opt/kelvara/list.json"};
    kv_test::RecordingModule m;
    ASSERT_TRUE(m.parse_module_options(argv.argc(), argv.argv(), m.options_));
    EXPECT_EQ(m.options_.operation, OP_BACKUP_LIST);
    EXPECT_EQ(m.options_.resource_list.resources(), (std::vector<std::string>{"/a", "/b c"}));
}

// The four true lines match the flags set by test_module_options, and the two false lines are
// flags it leaves unset; the restriction list path ends the output with no newline after it.
TEST(ModuleProperties, PrintsEveryPropertyAndTheRestrictionList) {
    kv_test::RecordingModule m;
    testing::internal::CaptureStdout();
    m.module_properties();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Module properties:\n\n"
              "Only one data source backup operation is allowed at one time       : true\n"
              "Does the module support working in the client's autonomous mode    : true\n"
              "Does the module support incremental backup                         : true\n"
              "Does the module support differential backup                        : false\n"
              "Does this module support deduplication                             : true\n"
              "Does this module support archiving                                 : false\n"
              "Location of the restriction list                                   : "
              "/opt/kelvara/etc/test_restriction.list");
}

}  // namespace
