// The module entry: engine selection from the module parameters, the
// failures of Init, and the engine type recorded in a backup history file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <iostream>

#include "../framework/test_support.h"
#include "postgresql/core/kv_engine_type.h"
#include "postgresql/core/kv_postgresql_universal.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// kProgram is argv[0] of every command line built here; kConfig is the module configuration file
// that the Init tests write.
std::string const kProgram = "/opt/kelvara/modules/kv_module_postgresql";
std::string const kConfig = "/opt/kelvara/etc/kv_module_postgresql.conf";

// The options each module under test is built with: incremental, deduplication and autonomous runs
// supported, one operation per resource, and a restriction list path.
KvModuleOptions module_options() {
    KvModuleOptions o;
    o.supports_incremental = true;
    o.supports_deduplication = true;
    o.supports_autonomous = true;
    o.single_operation_per_resource = true;
    o.restriction_list_path = "/opt/kelvara/etc/kelvara_restriction.list.postgresql";
    return o;
}

struct EngineCase {
    std::vector<std::string> args;
    bool ok;
    std::string engine;
};

// The -e value is a list of key:value pairs split on commas, and the engine key decides, a later
// one overriding an earlier one. Text after a second colon is dropped, so engine:default:extra
// gives default. Without an engine key the engine is postgresql, and -e with no value makes the
// parse fail.
TEST(EngineSelection, FromTheModuleParameters) {
    EngineCase const cases[] = {
        {{"-b", "X", "-e", "engine:pg_probackup,incremental_subtype:delta"}, true, "pg_probackup"},
        {{"-b", "X", "-e", "x:1,engine:superb"}, true, "superb"},
        {{"-b", "X", "-e", "zz:1,engine:superb,a:b"}, true, "superb"},
        {{"-b", "X", "-e", "engine:,engine:default"}, true, "default"},
        {{"-b", "X", "-e", "engine:default:extra"}, true, "default"},
        {{"-b", "X", "-e", "a:b"}, true, "postgresql"},
        {{"-b", "X"}, true, "postgresql"},
        {{"-b", "X", "-e"}, false, ""},
    };
    for (auto const& c : cases) {
        std::vector<std::string> args{kProgram};
        args.insert(args.end(), c.args.begin(), c.args.end());
        kv_test::Argv argv(args);
        KvPostgresqlUniversal m(module_options());
        // Each failure is labelled with the last argument, which for most cases is the -e value.
        EXPECT_EQ(m.parseEngineInfoFromExternalParams(argv.argc(), argv.argv()), c.ok) << args.back();
        if (c.ok) {
            EXPECT_EQ(m.engine_type(), c.engine) << args.back();
        }
    }
}

struct InitCase {
    std::vector<std::string> args;
    std::string config;   // written to the configuration file unless empty
    std::string message;  // expected in the log
};

class InitFailures : public ::testing::TestWithParam<InitCase> {};

// Standard output is captured and thrown away so that any usage text stays out of the test output;
// only the log is checked for the case's message.
TEST_P(InitFailures, InitFailsWithItsMessage) {
    kv_test::log_everything_to_file();
    InitCase const& c = GetParam();
    if (!c.config.empty()) kv_test::write_file(kConfig, c.config);
    std::vector<std::string> args{kProgram};
    args.insert(args.end(), c.args.begin(), c.args.end());
    kv_test::Argv argv(args);
    KvPostgresqlUniversal m(module_options());
    testing::internal::CaptureStdout();
    bool const ok = m.Init(argv.argc(), argv.argv());
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ok);
    EXPECT_THAT(kv_test::logged(), HasSubstr(c.message));
}

// pg_ctl points at /bin/sh only because that file exists, which is what the check that pg_ctl
// exists needs.
std::string const kValidConfig = "pg_ctl /bin/sh\narchive_catalog /tmp\n";

// The default and tape engines parse (see EngineSelection) but cannot be created under -t, and -V
// next to -t fails the framework's init. A configuration that lacks pg_ctl, names one that does
// not exist or asks for master as node type fails. So does use_secret_storage on an autonomous
// backup run when no secret data arrives.
INSTANTIATE_TEST_SUITE_P(
    Cases, InitFailures,
    ::testing::Values(
        InitCase{{}, "", "Can't create engine without extra params"},
        InitCase{{"-b", "X", "-d", "/tmp", "-e"}, "", "Can't create engine without extra params"},
        InitCase{{"-t", "-e", "engine:default"}, "", "Can't create engine type: default"},
        InitCase{{"-t", "-e", "engine:tape"}, "", "Can't create engine type: tape"},
        InitCase{{"-t", "-V"}, kValidConfig, "Can't KvModuleUniversal::init"},
        InitCase{{"-t"}, "", "Can't load module config : postgresql"},
        InitCase{{"-t"}, "archive_catalog /tmp\n", "Please define pg_ctl"},
        InitCase{{"-t"}, "pg_ctl /no/such/pg_ctl\n", "/no/such/pg_ctl doesn't exist"},
        InitCase{{"-t"}, kValidConfig + "patroni_node_type_for_backup master\n",
                 "\"patroni_node_type_for_backup\" parameter has incompatible value: master"},
        InitCase{{"-1", "-b", "X", "-d", "/tmp/w", "-n", "a", "--autonomous"}, kValidConfig + "use_secret_storage yes\n",
                 "The use_secret_storage parameter is set in the configuration file, but there is no data from the "
                 "secret information"}));

// Each query has Init and Run succeed with 0. The configuration sets use_secret_storage, which
// these operations do not need, unlike the autonomous backup case among the Init failures.
TEST(InitQueries, SimpleOperationsNeedNoServer) {
    kv_test::write_file(kConfig, kValidConfig + "use_secret_storage yes\n");
    for (std::string op : {"-V", "-o", "--show-backup-options", "-2"}) {
        kv_test::Argv argv{kProgram, op};
        KvPostgresqlUniversal m(module_options());
        testing::internal::CaptureStdout();
        EXPECT_TRUE(m.Init(argv.argc(), argv.argv())) << op;
        EXPECT_EQ(m.Run(), 0) << op;
        std::string const out = testing::internal::GetCapturedStdout();
        // at() throws for an operation missing from the table, which fails the test instead of
        // comparing with an empty string.
        std::map<std::string, std::string> const expected = {
            {"-V", "2.2.0\n"},
            {"-o", "secret_method: int: ::\n"},
            {"--show-backup-options",
             "file_list : boolean Save listing of files in the archive\n"
             "numeric_owner : boolean Use uid and gid in the archive file list instead of username and groupname\n"},
            {"-2", ""},
        };
        EXPECT_EQ(out, expected.at(op));
    }
}

// -V answers at once, like -h: no configuration file is read (there is
// none here) and no server is looked for.
TEST(InitQueries, VersionNeedsNoConfiguration) {
    kv_test::log_everything_to_file();
    kv_test::Argv argv{kProgram, "-V"};
    KvPostgresqlUniversal m(module_options());
    testing::internal::CaptureStdout();
    EXPECT_TRUE(m.Init(argv.argc(), argv.argv()));
    EXPECT_EQ(m.Run(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "2.2.0\n");
    EXPECT_THAT(kv_test::logged(), Not(HasSubstr("Error")));
}

// A module parameter that no part of the program reads is warned about with
// the nearest known key; the keys the module or the framework read are not.
TEST(ModuleParameters, UnknownKeysAreWarnedAboutWithTheNearestKnownKey) {
    // warning holds the full expected line. The last case lists keys read by the module or the
    // framework, and none of them may be warned about.
    struct Case {
        char const* params;
        char const* warning;  // "" for none
    } const cases[] = {
        {"incremental_subtyp:delta", "Warning: Unknown module parameter \"incremental_subtyp\" is ignored; did you "
                                     "mean \"incremental_subtype\"?"},
        {"worker_paralelism:2", "Warning: Unknown module parameter \"worker_paralelism\" is ignored; did you mean "
                                "\"worker_parallelism\"?"},
        {"fast_chekpoint:true", "Warning: Unknown module parameter \"fast_chekpoint\" is ignored; did you mean "
                                "\"fast_checkpoint\"?"},
        {"incremental_subtype:delta,fast_checkpoint:true,engine:postgresql,connection_monitoring:true,"
         "data_directory:/d,pg_version:15.4,config_file:/c,start_wal_location:A,stop_wal_location:B,"
         "worker_parallelism:2,file_list:true,last:true,use_snapshot:f,script_before_snapshot:/x",
         ""},
    };
    for (Case const& c : cases) {
        kv_test::log_everything_to_file();
        // Truncating the log file keeps an earlier case's warning from satisfying this case.
        kv_test::write_file(kv_test::kLogFile, "");
        kv_test::Argv argv{kProgram, "-1", "-b", "X", "-e", c.params};
        KvPostgresqlUniversal m(module_options());
        // parse_module_options alone reads the -e list, so neither a configuration nor a server is
        // needed.
        ASSERT_TRUE(m.parse_module_options(argv.argc(), argv.argv(), m.options_)) << c.params;
        if (*c.warning != '\0') {
            EXPECT_THAT(kv_test::logged(), HasSubstr(c.warning)) << c.params;
        } else {
            EXPECT_THAT(kv_test::logged(), Not(HasSubstr("Unknown module parameter"))) << c.params;
        }
    }
}

// Init and Run both succeed, but with use_secret_storage set and no secret data the log says the
// operation cannot be executed.
TEST(InitQueries, CheckClientWithSecretStorageAnswersYesWithoutAServer) {
    kv_test::log_everything_to_file();
    kv_test::write_file(kConfig, kValidConfig + "use_secret_storage yes\n");
    kv_test::Argv argv{kProgram, "-t"};
    KvPostgresqlUniversal m(module_options());
    ASSERT_TRUE(m.Init(argv.argc(), argv.argv()));
    EXPECT_EQ(m.Run(), 0);
    EXPECT_THAT(kv_test::logged(), HasSubstr("for this reason it is not possible to execute this operation."));
}

// -h answers with the usage text and 0 at once: no configuration file is
// read (there is none here) and no server is looked for, whatever else the
// command line holds.
TEST(InitQueries, HelpPrintsTheUsageAndEndsWith0) {
    kv_test::log_everything_to_file();
    // The second list adds the options of a backup run; -h must still win over them, and the -d
    // directory must not be created.
    for (std::vector<std::string> args : {std::vector<std::string>{"-h"},
                                          {"-h", "-b", "X", "-d", "/opt/kelvara/var/ops", "-n", "a", "-2", "-s",
                                           "/opt/kelvara/var/ops/ref.snap", "--autonomous"}}) {
        args.insert(args.begin(), kProgram);
        kv_test::Argv argv(args);
        KvPostgresqlUniversal m(module_options());
        testing::internal::CaptureStdout();
        EXPECT_TRUE(m.Init(argv.argc(), argv.argv())) << args.size();
        EXPECT_EQ(m.Run(), 0) << args.size();
        std::string const out = testing::internal::GetCapturedStdout();
        EXPECT_THAT(out, ::testing::StartsWith("This utility is a part of Kelvara project"));
        EXPECT_THAT(out, HasSubstr("Options description"));
        // The MODULE PID line, printed by the backup runs in RunReference, must not appear.
        EXPECT_THAT(out, Not(HasSubstr("MODULE PID:")));
    }
    EXPECT_THAT(kv_test::logged(), Not(HasSubstr("Error")));
    EXPECT_FALSE(boost::filesystem::exists("/opt/kelvara/var/ops"));
}

// An exception that escapes the run (here: the work directory path passes
// through a regular file while the reference snapshot is unpacked) ends it
// with 13 and its Error line rather than aborting the process.
TEST(RunReference, AnEscapingExceptionEndsTheRunWith13) {
    // /opt/kelvara/var/file is a regular file, so the work directory below it cannot be made;
    // prev.snap is an empty reference snapshot.
    kv_test::log_everything_to_file();
    boost::filesystem::create_directories("/opt/kelvara/var");
    kv_test::write_file("/opt/kelvara/var/file", "a regular file");
    kv_test::write_file("/opt/kelvara/var/prev.snap", "");
    KvPostgresqlUniversal m(module_options());
    kv_test::Argv argv{kProgram, "-2", "-b", "X", "-d", "/opt/kelvara/var/file/work", "-n", "a", "-s",
                       "/opt/kelvara/var/prev.snap", "--autonomous"};
    ASSERT_TRUE(m.parse_module_options(argv.argc(), argv.argv(), m.options_));
    testing::internal::CaptureStdout();
    // 13 is the exit code for an exception caught in Run, whose Error line names the function and
    // carries the filesystem error.
    EXPECT_EQ(m.Run(), 13);
    testing::internal::GetCapturedStdout();
    EXPECT_THAT(kv_test::logged(), HasSubstr("int KvPostgresqlUniversal::Run(): filesystem error: "));
}

// The last ENGINE TYPE line decides, with surrounding tabs and spaces trimmed. An engine name the
// module does not know, a file without such a line, a missing file and an empty path all give
// unknown.
TEST(HistoryEngineType, LastEngineLineWins) {
    kv_test::log_everything_to_file();
    std::string const file = "/opt/kelvara/pg_backup_file.backup";
    struct Case {
        std::string content;
        std::string type;
    } const cases[] = {
        {"START WAL LOCATION: 0/2000028\nENGINE TYPE: postgresql\n", "postgresql"},
        {"ENGINE TYPE: postgresql\n\tENGINE TYPE: pg_probackup  \n", "pg_probackup"},
        {"ENGINE TYPE: superb\n", "superb"},
        {"ENGINE TYPE: tape\n", "unknown"},
        {"BACKUP TYPE: full\n", "unknown"},
    };
    for (auto const& c : cases) {
        kv_test::write_file(file, c.content);
        EXPECT_EQ(get_history_engine_type(file), c.type) << c.content;
    }
    EXPECT_EQ(get_history_engine_type("/opt/kelvara/none.backup"), "unknown");
    EXPECT_EQ(get_history_engine_type(""), "unknown");
    // The empty-file and unknown-type messages must each appear somewhere in the log gathered over
    // all the cases.
    EXPECT_THAT(kv_test::logged(), HasSubstr(" backup file is empty!"));
    EXPECT_THAT(kv_test::logged(), HasSubstr("Unknown type == tape"));
}

TEST(RunReference, AnotherEngineForcesAFullBackup) {
    kv_test::log_everything_to_file();
    // A reference snapshot whose history names the pg_probackup engine.
    std::string const work = "/opt/kelvara/var/ops";
    // The history file is packed with tar's -C so the archive holds it at its top level, where it
    // is found after unpacking into prev.snap_dir.
    boost::filesystem::create_directories(work + "/src");
    kv_test::write_file(work + "/src/pg_backup_file.backup", "ENGINE TYPE: pg_probackup\n");
    ASSERT_EQ(system(("tar czf " + work + "/prev.snap -C " + work + "/src pg_backup_file.backup").c_str()), 0);

    // The run stops at the resource lock: what matters is what happens before.
    struct StopAtLock : KvPostgresqlUniversal {
        using KvPostgresqlUniversal::KvPostgresqlUniversal;
        // Returning false here makes Run end with 2 at the resource lock, after the reference
        // snapshot has already been read.
        bool reassign_resource_locker(std::string const&) override { return false; }
    } m(module_options());
    kv_test::Argv argv{kProgram, "-2", "-b", "X", "-d", work, "-n", "a", "-s", work + "/prev.snap", "--autonomous"};
    // Init would check the server; the option parsing alone is enough here.
    ASSERT_TRUE(m.parse_module_options(argv.argc(), argv.argv(), m.options_));
    testing::internal::CaptureStdout();
    // No -e is given, so the current engine is postgresql, and the pg_probackup history forces a
    // full backup: the line is printed and backup_type turns from the 2 of -2 into 1.
    EXPECT_EQ(m.Run(), 2);
    std::string const out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, ::testing::StartsWith("SET BACKUP TYPE TO FULL\nMODULE PID:"));
    EXPECT_EQ(m.options_.backup_type, 1u);
    // The reason of the change, on a run that may well succeed: a Warning.
    EXPECT_THAT(kv_test::logged(),
                HasSubstr("Warning: prev engine type == pg_probackup != current engine type == postgresql"));
    // The snapshot is unpacked next to itself into prev.snap_dir, and unpacking an archive that
    // does not exist yields an empty string.
    EXPECT_TRUE(boost::filesystem::exists(work + "/prev.snap_dir/pg_backup_file.backup"));
    EXPECT_EQ(m.unpack_ref_snapshot(work + "/prev.tar"), "");

    // The same engine, or a history without an engine line, changes nothing.
    kv_test::write_file(work + "/src/pg_backup_file.backup", "ENGINE TYPE: postgresql\n");
    ASSERT_EQ(system(("tar czf " + work + "/prev.snap -C " + work + "/src pg_backup_file.backup").c_str()), 0);
    // A fresh module object, so nothing from the first run carries over; with the same engine the
    // output starts directly with MODULE PID.
    StopAtLock same(module_options());
    ASSERT_TRUE(same.parse_module_options(argv.argc(), argv.argv(), same.options_));
    testing::internal::CaptureStdout();
    EXPECT_EQ(same.Run(), 2);
    EXPECT_THAT(testing::internal::GetCapturedStdout(), ::testing::StartsWith("MODULE PID:"));
    EXPECT_EQ(same.options_.backup_type, 2u);
}

}  // namespace
