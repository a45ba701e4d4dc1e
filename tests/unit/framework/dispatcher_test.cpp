// The dispatcher: the order in which an operation calls the module's hooks,
// and the exit code of each outcome.

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "recording_module.h"
#include "test_support.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Calls = std::vector<std::string>;

namespace {

// Program path passed as argv[0]; it reappears in messages that name the module.
std::string const kProgram = "/opt/kelvara/modules/kv_module_test";
// Operation directory given with -d.
std::string const kWork = "/opt/kelvara/var/ops";

// The exit code and everything the module printed to stdout.
struct RunResult {
    unsigned code;
    std::string out;
};

// init + run of a recording module on a command line, standard output captured.
RunResult run_module(kv_test::RecordingModule& m, std::vector<std::string> args) {
    // args is taken by value, so putting the program path in front does not change the caller's
    // vector.
    kv_test::log_everything_to_file();
    args.insert(args.begin(), kProgram);
    kv_test::Argv argv(args);
    testing::internal::CaptureStdout();
    bool const ok = m.init(argv.argc(), argv.argv());
    // A failed init gives 14 here without calling run, so an expected 14 also covers init
    // failures.
    unsigned const code = ok ? m.run() : 14;
    return {code, testing::internal::GetCapturedStdout()};
}

// Backup command line for resource /var/lib/pg with archive name arch.
std::vector<std::string> const kBackup = {"-1", "-b", "/var/lib/pg", "-d", kWork, "-n", "arch", "--autonomous"};
// Restore command line for archive arch.kvfd.
std::vector<std::string> const kRestore = {"-r", "arch.kvfd", "-d", kWork, "--autonomous"};

TEST(DispatchBackup, HookOrderOfASuccessfulBackup) {
    kv_test::RecordingModule m;
    RunResult r = run_module(m, kBackup);
    EXPECT_EQ(r.code, 0u);
    // The lock hook is recorded together with the resource path it locks.
    EXPECT_THAT(m.calls, ElementsAre("lock /var/lib/pg", "load_module_config", "resource_exists", "prepare",
                                     "make_backup", "release", "close_backup"));
    // The backup leaves the directory <name>.snap_dir/leveldb under the operation directory.
    EXPECT_TRUE(boost::filesystem::is_directory(kWork + "/arch.snap_dir/leveldb"));
    // The missing space after "resource" is part of the message.
    EXPECT_THAT(kv_test::logged(), HasSubstr("resource\"/var/lib/pg\" locked."));
}

// Backup, restore and replica application print the PID line even when the first hook after the
// lock fails, and nothing else reaches stdout.
TEST(DispatchBackup, PidLineComesFirstAndOnlyForResourceOperations) {
    std::string const pid_line = "MODULE PID:" + std::to_string(getpid()) + "\n";
    {
        kv_test::RecordingModule m;
        m.failing = {"load_module_config"};
        EXPECT_EQ(run_module(m, kBackup).out, pid_line);
    }
    {
        kv_test::RecordingModule m;
        m.failing = {"define_restore_directory"};
        EXPECT_EQ(run_module(m, kRestore).out, pid_line);
    }
    {
        kv_test::RecordingModule m;
        m.failing = {"load_module_config"};
        EXPECT_EQ(run_module(m, {"-R", "rec", "-d", kWork}).out, pid_line);
    }
    {
        kv_test::RecordingModule m;
        m.failing = {"load_module_config"};
        // A replica backup for task 1 fails in init because its secret file is missing, so only
        // the code is checked.
        EXPECT_EQ(run_module(m, {"-A", "/var/lib/pg", "-d", kWork, "-n", "a", "-m", "M", "-T", "1"}).code, 14u)
            << "task secret of task 1 is missing";
    }
    // Operations that work on no resource print no PID line.
    for (auto const& args : std::vector<std::vector<std::string>>{{"-t"}, {"-V"}, {"-l"}, {"-2"}, {"-o"}}) {
        kv_test::RecordingModule m;
        EXPECT_THAT(run_module(m, args).out, ::testing::Not(HasSubstr("MODULE PID:"))) << args[0];
    }
}

// The hook that fails, the expected code, the expected calls and an optional log message.
struct BackupFailure {
    std::string failing;
    unsigned code;
    Calls calls;
    std::string message;
};

class DispatchBackupFailures : public ::testing::TestWithParam<BackupFailure> {};

TEST_P(DispatchBackupFailures, EndsWithTheCodeOfTheFailedStep) {
    BackupFailure const& c = GetParam();
    kv_test::RecordingModule m;
    m.failing = {c.failing};
    RunResult r = run_module(m, kBackup);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(m.calls, c.calls);
    if (!c.message.empty()) {
        EXPECT_THAT(kv_test::logged(), HasSubstr(c.message));
    }
}

// A failure in the lock, config or resource_exists step ends with 2; a failure from prepare
// onwards ends with 6. A failed make_backup still calls release but not close_backup. A failed
// release skips close_backup, and a failed close_backup is the last call.
INSTANTIATE_TEST_SUITE_P(
    Steps, DispatchBackupFailures,
    ::testing::Values(
        BackupFailure{"lock /var/lib/pg", 2, {"lock /var/lib/pg"}, ""},
        BackupFailure{"load_module_config", 2, {"lock /var/lib/pg", "load_module_config"},
                      "Unable to load configuration from config file."},
        BackupFailure{"resource_exists", 2, {"lock /var/lib/pg", "load_module_config", "resource_exists"},
                      "Backup module: Unable to backup this resource \"/var/lib/pg\". Resource doesn't exist."},
        BackupFailure{"prepare", 6, {"lock /var/lib/pg", "load_module_config", "resource_exists", "prepare"}, ""},
        // a failed archive still releases the resource, and is not closed
        BackupFailure{"make_backup", 6,
                      {"lock /var/lib/pg", "load_module_config", "resource_exists", "prepare", "make_backup",
                       "release"},
                      ""},
        BackupFailure{"release", 6,
                      {"lock /var/lib/pg", "load_module_config", "resource_exists", "prepare", "make_backup",
                       "release"},
                      ""},
        BackupFailure{"close_backup", 6,
                      {"lock /var/lib/pg", "load_module_config", "resource_exists", "prepare", "make_backup",
                       "release", "close_backup"},
                      ""}));

TEST(DispatchBackup, MissingDirectoryArchiveNameAndBusyResource) {
    {
        kv_test::RecordingModule m;
        // Without -d the run ends with 4.
        EXPECT_EQ(run_module(m, {"-1", "-b", "X", "-n", "a", "--autonomous"}).code, 4u);
        EXPECT_THAT(kv_test::logged(), HasSubstr("Backup module: you must define tmp_operation_directory directory."));
    }
    {
        kv_test::RecordingModule m;
        // Without -n the run ends with 5.
        EXPECT_EQ(run_module(m, {"-1", "-b", "X", "-d", kWork, "--autonomous"}).code, 5u);
        EXPECT_THAT(kv_test::logged(), HasSubstr("Backup module: you must define archive name."));
    }
    {
        kv_test::RecordingModule m;
        m.lock_busy = true;
        // A busy lock ends with 2 after the lock call alone; quotes in the resource name appear
        // backslash-escaped in the message.
        EXPECT_EQ(run_module(m, {"-1", "-b", "pg \"main\"", "-d", kWork, "-n", "a", "--autonomous"}).code, 2u);
        EXPECT_THAT(kv_test::logged(), HasSubstr("resource \"pg \\\"main\\\"\" is busy by another process!"));
        EXPECT_EQ(m.calls, Calls{"lock pg \"main\""});
    }
    {
        // without the one-operation-per-resource property no lock is taken
        KvModuleOptions o = kv_test::test_module_options();
        // Without this property no lock is taken, so lock_busy has no effect and loading the
        // config is the first hook.
        o.single_operation_per_resource = false;
        kv_test::RecordingModule m(o);
        m.lock_busy = true;
        EXPECT_EQ(run_module(m, kBackup).code, 0u);
        EXPECT_EQ(m.calls.front(), "load_module_config");
    }
}

TEST(DispatchBackup, IncrementalUnpacksTheReferenceFirst) {
    kv_test::RecordingModule m;
    // An incremental backup with a reference snapshot given by -s unpacks it after resource_exists
    // and before prepare.
    EXPECT_EQ(run_module(m, {"-2", "-b", "/pg", "-d", kWork, "-n", "a", "-s", "ref.snap", "--autonomous"}).code, 0u);
    EXPECT_THAT(m.calls, ElementsAre("lock /pg", "load_module_config", "resource_exists", "unpack ref.snap", "prepare",
                                     "make_backup", "release", "close_backup"));

    kv_test::RecordingModule f;
    f.failing = {"unpack ref.snap"};
    // A failed unpack of the reference ends with 2.
    EXPECT_EQ(run_module(f, {"-2", "-b", "/pg", "-d", kWork, "-n", "a", "-s", "ref.snap", "--autonomous"}).code, 2u);
    EXPECT_THAT(kv_test::logged(),
                HasSubstr("Backup module: Unable to unpack reference snapshot file: \"ref.snap\"."));
}

TEST(DispatchBackup, LocalRestrictions) {
    // The probe only supplies the restriction list path from its options. The file lists /pg.
    kv_test::RecordingModule probe;
    kv_test::write_file(probe.options_.restriction_list_path, "/pg\n");
    {
        kv_test::RecordingModule m;
        // With -j the list is applied after the config is loaded and before resource_exists. A
        // listed resource ends with 11.
        EXPECT_EQ(run_module(m, {"-1", "-b", "/pg", "-d", kWork, "-n", "a", "-j", "--autonomous"}).code, 11u);
        EXPECT_THAT(kv_test::logged(), HasSubstr("Backup module: Unable to backup this resource \"/pg\". Local "
                                                 "restriction."));
        EXPECT_THAT(m.calls, ElementsAre("lock /pg", "load_module_config"));
    }
    {
        kv_test::RecordingModule m;
        // A resource not on the list runs normally.
        EXPECT_EQ(run_module(m, {"-1", "-b", "/other", "-d", kWork, "-n", "a", "-j", "--autonomous"}).code, 0u);
    }
    {
        kv_test::write_file("/opt/kelvara/list.json", R"([{"path":"/x"},{"path":"/pg"}])");
        kv_test::RecordingModule m;
        // With -B the resources come from a JSON list, and a single listed path among them refuses
        // the whole run.
        EXPECT_EQ(run_module(m, {"-1", "-B", "/opt/kelvara/list.json", "-d", kWork, "-n", "a", "-j", "--autonomous"}).code,
                  11u);
    }
}

TEST(DispatchBackup, ReplicaCreationAndDefect) {
    {
        kv_test::RecordingModule m;
        // With -m and no --autonomous, the replica variants of prepare and close_backup are
        // called.
        EXPECT_EQ(run_module(m, {"-A", "/pg", "-d", kWork, "-n", "a", "-m", "M"}).code, 0u);
        EXPECT_THAT(m.calls, ElementsAre("lock /pg", "load_module_config", "resource_exists", "prepare(replica)",
                                         "make_backup", "release", "close_backup(replica)"));
    }
    {
        struct Defective : kv_test::RecordingModule {
            // make_backup succeeds but sets defect, so the run ends with 100 and logs a warning
            // about completeness.
            bool make_backup() override {
                defect = true;
                return true;
            }
        } m;
        EXPECT_EQ(run_module(m, kBackup).code, 100u);
        EXPECT_THAT(kv_test::logged(), HasSubstr("The work of the module is completed without a guarantee of "
                                                 "completeness and consistency of the data"));
    }
}

struct RestoreCase {
    std::string params;
    std::string failing;
    unsigned code;
    Calls calls;
};

class DispatchRestore : public ::testing::TestWithParam<RestoreCase> {};

TEST_P(DispatchRestore, HookOrderAndExitCode) {
    RestoreCase const& c = GetParam();
    kv_test::RecordingModule m;
    m.failing = {c.failing};
    std::vector<std::string> args = kRestore;
    // -e and its parameters are passed only when the case has some.
    if (!c.params.empty()) args.insert(args.end(), {"-e", c.params});
    EXPECT_EQ(run_module(m, args).code, c.code);
    EXPECT_EQ(m.calls, c.calls);
}

// The hooks every restore runs, in order, when nothing fails.
Calls const kRestoreHead = {"lock arch.kvfd", "load_module_config", "define_restore_directory", "before_restore",
                            "make_restore", "after_restore"};
// Returns head with tail appended; both are taken by value, so the caller's vectors stay
// unchanged.
Calls with(Calls head, Calls tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Without last:true only close_restore follows. last:true adds after_restore_last_file and
// deployment. without_deployment_restore:yes replaces deployment and close_restore with
// remove_reference_snapshot_directory. Failures end with 7 and close_restore(failed), except
// define_restore_directory, which closes nothing, and load_module_config, which ends with 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, DispatchRestore,
    ::testing::Values(
        // not the last archive of the chain: no deployment
        RestoreCase{"", "", 0, with(kRestoreHead, {"close_restore"})},
        RestoreCase{"last:true", "", 0, with(kRestoreHead, {"after_restore_last_file", "deployment", "close_restore"})},
        RestoreCase{"last:true,without_deployment_restore:yes", "", 0,
                    with(kRestoreHead, {"after_restore_last_file", "remove_reference_snapshot_directory"})},
        RestoreCase{"", "define_restore_directory", 7,
                    {"lock arch.kvfd", "load_module_config", "define_restore_directory"}},
        RestoreCase{"", "before_restore", 7,
                    {"lock arch.kvfd", "load_module_config", "define_restore_directory", "before_restore",
                     "close_restore(failed)"}},
        RestoreCase{"", "make_restore", 7, with(kRestoreHead, {"close_restore(failed)"})},
        RestoreCase{"", "after_restore", 7, with(kRestoreHead, {"close_restore(failed)"})},
        RestoreCase{"last:true", "after_restore_last_file", 7,
                    with(kRestoreHead, {"after_restore_last_file", "close_restore(failed)"})},
        RestoreCase{"last:true", "deployment", 7,
                    with(kRestoreHead, {"after_restore_last_file", "deployment", "close_restore(failed)"})},
        RestoreCase{"", "load_module_config", 2, {"lock arch.kvfd", "load_module_config"}}));

TEST(DispatchRestoreFlags, FailureMarksTheRestoreAsLast) {
    kv_test::RecordingModule m;
    m.failing = {"make_restore"};
    EXPECT_EQ(run_module(m, kRestore).code, 7u);
    // A failed restore sets last even though no last:true was passed.
    EXPECT_TRUE(m.last);
}

TEST(DispatchRestoreFlags, SnapshotFileOfTheRestore) {
    kv_test::RecordingModule m;
    m.failing = {"unpack a.snap"};
    std::vector<std::string> args = kRestore;
    args.insert(args.end(), {"-M", "a.snap"});
    // A snapshot given by -M is unpacked, and a failed unpack ends with 2.
    EXPECT_EQ(run_module(m, args).code, 2u);
    EXPECT_THAT(kv_test::logged(), HasSubstr("Unable to unpack snapshot file: \"a.snap\"."));
}

TEST(DispatchApplyReplica, HookOrderAndFailures) {
    // Replica application of rec, with its snapshot given by -M.
    std::vector<std::string> const args = {"-R", "rec", "-d", kWork, "-M", "s.snap"};
    Calls const all = {"lock rec",      "load_module_config", "unpack s.snap",           "before_restore",
                       "apply_replica", "after_restore",      "after_restore_last_file", "deployment(replica)",
                       "remove_reference_snapshot_directory"};
    {
        kv_test::RecordingModule m;
        EXPECT_EQ(run_module(m, args).code, 0u);
        EXPECT_EQ(m.calls, all);
    }
    {
        kv_test::RecordingModule m;
        m.failing = {"unpack s.snap"};
        EXPECT_EQ(run_module(m, args).code, 2u);
        // A failed unpack ends with 2 and still removes the reference snapshot directory.
        EXPECT_THAT(m.calls, ElementsAre("lock rec", "load_module_config", "unpack s.snap",
                                         "remove_reference_snapshot_directory"));
    }
    {
        kv_test::RecordingModule m;
        m.failing = {"apply_replica"};
        EXPECT_EQ(run_module(m, args).code, 7u);
        // after_restore still runs before the failed application is noticed
        EXPECT_THAT(m.calls, ElementsAre("lock rec", "load_module_config", "unpack s.snap", "before_restore",
                                         "apply_replica", "after_restore", "remove_reference_snapshot_directory"));
    }
    {
        kv_test::RecordingModule m;
        m.failing = {"deployment(replica)"};
        EXPECT_EQ(run_module(m, args).code, 7u);
        // Even after a failed deployment, removing the reference snapshot directory is the last
        // call.
        EXPECT_EQ(m.calls.back(), "remove_reference_snapshot_directory");
    }
}

struct SimpleCase {
    std::vector<std::string> args;
    unsigned code;
};

class DispatchSimple : public ::testing::TestWithParam<SimpleCase> {};

TEST_P(DispatchSimple, ExitCode) {
    kv_test::RecordingModule m;
    // Value that the recording module's hooks report for simple operations. -t, -l, -L and -c pass
    // 5 on as the exit code, while the other operations end with codes of their own.
    m.code = 5;
    EXPECT_EQ(run_module(m, GetParam().args).code, GetParam().code) << GetParam().args[0];
}

// For deletion from a storage, an empty argument ends with 14, and a JSON array or a name with the
// unknown type nfs ends with 12. An object of valid names ends with 0, even with an empty value
// beside them. --need_esign with verification ends with 0, but with -b it ends with 14.
INSTANTIATE_TEST_SUITE_P(
    Operations, DispatchSimple,
    ::testing::Values(SimpleCase{{"-t"}, 5}, SimpleCase{{"-l"}, 5}, SimpleCase{{"-L"}, 5}, SimpleCase{{"-c"}, 5},
                      SimpleCase{{"-1"}, 0}, SimpleCase{{"-2"}, 0}, SimpleCase{{"-3"}, 3}, SimpleCase{{"-D"}, 0},
                      SimpleCase{{"-a"}, 16}, SimpleCase{{"-V"}, 0}, SimpleCase{{"--show-backup-options"}, 0},
                      SimpleCase{{"--autonomous"}, 0}, SimpleCase{{"--show-module-properties"}, 0},
                      SimpleCase{{"-o"}, 0}, SimpleCase{{"-u", "a:b:c"}, 0},
                      SimpleCase{{"--need_esign", "--verify_in_client_defined_storage"}, 0},
                      SimpleCase{{"--need_esign", "-b", "X"}, 14},
                      SimpleCase{{"--delete_from_client_defined_storage", ""}, 14},
                      SimpleCase{{"--delete_from_client_defined_storage", "[1]"}, 12},
                      SimpleCase{{"--delete_from_client_defined_storage", R"({"a":"nfs:1@x"})"}, 12},
                      SimpleCase{{"--delete_from_client_defined_storage", R"({"a":"default:12@base_2024","b":""})"}, 0},
                      SimpleCase{{"--verify_in_client_defined_storage"}, 0}));

TEST(DispatchSimpleOutput, VersionAndQueries) {
    {
        kv_test::RecordingModule m;
        EXPECT_EQ(run_module(m, {"-V"}).out, "2.2.0\n");
    }
    {
        KvModuleOptions o = kv_test::test_module_options();
        o.supports_deduplication = false;
        o.supports_archiving = true;
        o.supports_autonomous = false;
        o.supports_incremental = false;
        // Compared with the default options: with deduplication off, -D goes from 0 to 15; with
        // archiving on, -a goes from 16 to 0; with autonomous off, --autonomous ends with 14; with
        // incremental off, -2 ends with 3 and logs the message below.
        for (auto const& [args, code] : std::vector<std::pair<std::string, unsigned>>{
                 {"-D", 15}, {"-a", 0}, {"--autonomous", 14}, {"-2", 3}}) {
            kv_test::RecordingModule m(o);
            EXPECT_EQ(run_module(m, {args}).code, code) << args;
        }
        EXPECT_THAT(kv_test::logged(), HasSubstr("unsigned int KvModuleUniversal::run(): incremental backup is not "
                                                 "supported by module /opt/kelvara/modules/kv_module_test"));
    }
    {
        kv_test::RecordingModule m;
        EXPECT_EQ(run_module(m, {"--delete_from_client_defined_storage", R"({"a":"default:12@base_2024"})"}).code, 0u);
        // Deleting default:12@base_2024 reaches the delete hook as type 3 with name base_2024.
        EXPECT_THAT(m.calls, ::testing::Contains("delete 3:base_2024"));
    }
}

TEST(DispatchExceptions, AStrayExceptionEndsWith13) {
    {
        kv_test::RecordingModule m;
        m.throw_in = "prepare";
        // An exception thrown from a hook ends the run with 13 and logs its message under run()'s
        // signature.
        EXPECT_EQ(run_module(m, kBackup).code, 13u);
        EXPECT_THAT(kv_test::logged(), HasSubstr("unsigned int KvModuleUniversal::run(): Database error: connection lost"));
    }
    {
        kv_test::RecordingModule m;
        m.throw_in = "make_restore";
        // The filesystem error variant ends the same way.
        m.throw_filesystem = true;
        EXPECT_EQ(run_module(m, kRestore).code, 13u);
        EXPECT_THAT(kv_test::logged(), HasSubstr("unsigned int KvModuleUniversal::run(): filesystem error: broken disk"));
    }
}

TEST(DispatchInit, SpecialsAreLoadedForResourceOperations) {
    // A backup of a task whose secret file is missing cannot start.
    kv_test::RecordingModule m;
    // For task 31 with no secret file, init fails and no hook runs.
    EXPECT_EQ(run_module(m, {"-1", "-b", "X", "-d", kWork, "-n", "a", "-m", "M", "-T", "31"}).code, 14u);
    EXPECT_TRUE(m.calls.empty());

    // Once the secret file exists, the same command line succeeds.
    kv_test::write_file("/opt/kelvara/var/tasks/task_secret_31", "secret\n");
    kv_test::RecordingModule ok;
    EXPECT_EQ(run_module(ok, {"-1", "-b", "X", "-d", kWork, "-n", "a", "-m", "M", "-T", "31"}).code, 0u);
}

// A storages file that is empty, or that cannot be opened, lists no
// storage: the run goes on with the media server.
TEST(DispatchInit, EmptyOrUnopenableStoragesFileMeansNoStorages) {
    std::string const tasks = "/opt/kelvara/var/tasks/";
    boost::filesystem::create_directories(tasks);
    kv_test::write_file(tasks + "task_secret_41", "secret\n");
    kv_test::write_file(tasks + "task_secret_42", "secret\n");
    kv_test::write_file(tasks + "41.client_defined_storages", "");
    // A directory in place of the storages file cannot be opened as a file.
    boost::filesystem::create_directories(tasks + "42.client_defined_storages");  // not a file to open
    for (std::string const task : {"41", "42"}) {
        kv_test::RecordingModule m;
        EXPECT_EQ(run_module(m, {"-1", "-b", "X", "-d", kWork, "-n", "a", "-m", "M", "-T", task}).code, 0u) << task;
        EXPECT_TRUE(m.client_defined_storages().empty()) << task;
        // --autonomous is not given and no storage is chosen, so the run is not autonomous.
        EXPECT_FALSE(m.options_.autonomous) << task;
    }
    // The empty file is logged with size 0, and the directory with a "can't open" message.
    EXPECT_THAT(kv_test::logged(), HasSubstr("Found the file of methods: " + tasks + "41.client_defined_storages, size: 0"));
    EXPECT_THAT(kv_test::logged(), HasSubstr(": can't open: " + tasks + "42.client_defined_storages"));
}

}  // namespace
