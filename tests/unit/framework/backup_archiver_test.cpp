// A backup through the archiver: the create command, the archiver's output
// protocol and exit statuses, the list file and the closing of a backup.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <tuple>

#include "recording_module.h"
#include "test_support.h"

using ::testing::HasSubstr;
namespace fs = boost::filesystem;

namespace {

// The operation work directory the module's paths are built from; tests create and write files
// under it, so the run needs write access there.
std::string const kWork = "/opt/kelvara/var/ops";

// A module as the command line "-1 -b /pg -d <work> -n arch --autonomous"
// leaves it, then adjusted by the case.
struct Module : kv_test::RecordingModule {
    // Defaults of a full autonomous backup of /pg/none into archive arch; each case or test
    // changes fields after construction.
    Module() {
        options_.operation = OP_BACKUP;
        options_.resource = "/pg/none";
        options_.tmp_operation_directory = kWork;
        options_.archive_name = "arch";
        options_.autonomous = true;
    }
    // The framework's own closing step, not the recording stand-in.
    bool framework_close_backup(bool replica) { return KvModuleUniversal::close_backup(replica); }
    bool framework_make_backup() { return KvModuleUniversal::make_backup_locally(); }
    // Sets the storage type and id that the closing step reports as the client-defined storage.
    void choose_storage(unsigned type, int32_t id) {
        chosen_storage_type_ = type;
        chosen_storage_id_ = id;
    }
};

// An empty command means make_backup_command must refuse; a non-empty message must appear in the
// log whether the case is refused or not.
struct CommandCase {
    std::string name;
    std::function<void(Module&)> setup;
    std::string command;  // "" = refused
    std::string message;
};

// Shared start of a command for a resource that is not a directory: run from /, hash flag -2
// (hash_length 512 gives -5), source after -c. The double space after the hash flag belongs to the
// expected text.
std::string const kHead = "cd / && /opt/kelvara/bin/kvfd -a sha2 -2  -b 16384 -c /pg/none";
// The two key files always excluded with -x; characters such as '.', ' ', ':', ';', '$' and
// parentheses are backslash-escaped throughout the command so the shell takes them literally.
std::string const kExclude = " -x /opt/kelvara/keys/master-key,/opt/kelvara/keys/secret-key\\.pem";
// Autonomous mode names the archive (-n) and the meta file inside arch.snap_dir (-m); 2>&1 merges
// the archiver's stderr into the output the runner reads.
std::string const kAutonomous =
    " -n /opt/kelvara/var/ops/arch\\.kvfd -m /opt/kelvara/var/ops/arch\\.snap_dir/arch\\.meta 2>&1";

TEST(BackupCommand, EveryOptionInItsPlace) {
    kv_test::log_everything_to_file();
    fs::create_directories(kWork);
    // The list and key files exist so the cases that name them pass; the refusal cases point at
    // paths that are missing or are directories.
    kv_test::write_file(kWork + "/list", "KVFD file list:\n");
    kv_test::write_file(kWork + "/key", "k");
    // When the resource is a directory, as in the second case, the command changes into it and
    // packs ".".
    CommandCase const cases[] = {
        {"full autonomous", [](Module&) {}, kHead + kExclude + " -z None" + kAutonomous, ""},
        {"directory source",
         [](Module& m) { m.options_.resource = kWork; },
         "cd /opt/kelvara/var/ops && /opt/kelvara/bin/kvfd -a sha2 -2  -b 16384 -c .  -x /opt/kelvara/keys/master-key,/opt/kelvara/"
         "keys/secret-key\\.pem -z None" + kAutonomous,
         ""},
        {"list file, 512-bit hash, parallelism 0",
         [](Module& m) {
             // A list file replaces the resource after -c, and parallelism 0 is written as -p 0,
             // while the default case adds no -p.
             m.options_.resource_list_file = kWork + "/list";
             m.hash_length = 512;
             m.options_.parallelism = 0;
         },
         "cd / && /opt/kelvara/bin/kvfd -a sha2 -5  -b 16384 -c /opt/kelvara/var/ops/list -p 0" + kExclude +
             " -z None" + kAutonomous,
         ""},
        {"parallelism 4, pass-through, owner, memory",
         [](Module& m) {
             m.options_.parallelism = 4;
             // The expected -e list names worker_parallelism before memory_threshold, the reverse
             // of the order written here; compress 2 gives -z fast instead of -z None.
             m.kvfd_params = {{"memory_threshold", "9"}, {"worker_parallelism", "2"}};
             m.numeric_owner = true;
             m.options_.memory_threshold = 512;
             m.options_.compress = 2;
         },
         kHead + " -p 4 -e worker_parallelism\\:2,memory_threshold\\:9" + kExclude +
             " --numeric-owner -z fast --memory-threshold 512" + kAutonomous,
         ""},
        {"server mode with signature and cipher",
         [](Module& m) {
             // Without autonomous mode there is no -n: media server (-M, its space escaped),
             // archive name (-N), task id (-T) and secret file (-s) take its place, followed by
             // the signature and cipher options.
             m.options_.autonomous = false;
             m.options_.media_server = "media 1";
             m.options_.task_id = "77";
             m.options_.generate_signature = true;
             m.options_.crypto_algorithm = "chacha20";
             m.options_.key_file = kWork + "/key";
         },
         kHead + kExclude +
             " -z None -M media\\ 1 -N arch -T 77 -s /opt/kelvara/var/tasks//task_secret_77 -m "
             "/opt/kelvara/var/ops/arch\\.snap_dir/arch\\.meta -g /opt/kelvara/var/ops/arch\\.signature --passin "
             "/opt/kelvara/keys/master-key --sign /opt/kelvara/keys/secret-key.pem -C chacha20 -k "
             "/opt/kelvara/var/ops/key 2>&1",
         ""},
        {"incremental made the module's own way carries no -S",
         [](Module& m) {
             // backup_type 2 done the module's own way builds the same command as a full backup.
             m.options_.backup_type = 2;
             m.special_incremental_way = true;
         },
         kHead + kExclude + " -z None" + kAutonomous, ""},
        {"incremental with the reference",
         [](Module& m) {
             // With a reference snapshot the command gains -S and the escaped meta path.
             m.options_.backup_type = 2;
             m.options_.reference_snapshot_file = "/ref/a.meta";
         },
         kHead + kExclude + " -S /ref/a\\.meta -z None" + kAutonomous, ""},
        {"differential without a reference",
         [](Module& m) {
             // backup_type 3 needs a reference even with special_incremental_way set, so the
             // command is refused.
             m.options_.backup_type = 3;
             m.special_incremental_way = true;
         },
         "", "you must define reference snapshot name (-s option)"},
        {"missing list file",
         [](Module& m) { m.options_.resource_list_file = kWork + "/none"; },
         "", "resource list file doesn't exist: /opt/kelvara/var/ops/none"},
        {"list file that is a directory",
         [](Module& m) { m.options_.resource_list_file = kWork; },
         "", "resource list file is not a regular file: /opt/kelvara/var/ops"},
        {"cipher without key",
         [](Module& m) { m.options_.crypto_algorithm = "chacha20"; },
         "", "you must define key file"},
        {"cipher with a missing key",
         [](Module& m) {
             m.options_.crypto_algorithm = "chacha20";
             m.options_.key_file = "/no/key";
         },
         "", "there is no key file: /no/key"},
        {"names that the shell must not interpret",
         [](Module& m) {
             // Each shell metacharacter in the resource and archive name is escaped on its own, so
             // the ';' and "$(id)" stay part of the names.
             m.options_.resource = "/pg/a b;rm -rf /";
             m.options_.archive_name = "a$(id)";
         },
         "cd / && /opt/kelvara/bin/kvfd -a sha2 -2  -b 16384 -c /pg/a\\ b\\;rm\\ -rf\\ /" + kExclude +
             " -z None -n /opt/kelvara/var/ops/a\\$\\(id\\)\\.kvfd -m "
             "/opt/kelvara/var/ops/a\\$\\(id\\)\\.snap_dir/a\\$\\(id\\)\\.meta 2>&1",
         ""},
    };
    for (auto const& c : cases) {
        // A fresh module per case keeps one case's setup from carrying into the next.
        Module m;
        c.setup(m);
        std::string command;
        bool const ok = m.make_backup_command(command);
        EXPECT_EQ(ok, !c.command.empty()) << c.name;
        if (ok) {
            EXPECT_EQ(command, c.command) << c.name;
        }
        if (!c.message.empty()) {
            EXPECT_THAT(kv_test::logged(), HasSubstr(c.message)) << c.name;
        }
    }
}

// With local restrictions but no restriction list file yet, the exclusion list only gains a
// trailing comma; once the file holds /a and /b, they join the exclusions and -X names the file.
TEST(BackupCommand, LocalRestrictionsExtendTheExclusions) {
    Module m;
    m.options_.local_restrictions = true;
    std::string command;
    ASSERT_TRUE(m.make_backup_command(command));
    EXPECT_THAT(command, HasSubstr(kExclude + ", -z"));  // a lone comma, no -X
    EXPECT_THAT(command, ::testing::Not(HasSubstr(" -X ")));

    kv_test::write_file(m.options_.restriction_list_path, "/a\n/b\n");
    ASSERT_TRUE(m.make_backup_command(command));
    EXPECT_THAT(command, HasSubstr(kExclude + ",/a,/b -z None"));
    EXPECT_THAT(command, HasSubstr(" -X /opt/kelvara/etc/test_restriction\\.list"));
}

// A stand-in for the archiver: a shell snippet with the given output and exit code.
std::string fake_kvfd(std::string const& output, int code) {
    // The output goes inside printf's single quotes, so callers write %% for a percent sign and
    // backslash-n for a line break, and must not use a single quote.
    std::string const script = kWork + "/fake_kvfd.sh";
    fs::create_directories(kWork);
    kv_test::write_file(script, "printf '" + output + "'\nexit " + std::to_string(code) + "\n");
    return "sh " + script;
}

TEST(KvfdRunner, EchoesPidAndProgressAndCollectsTheRest) {
    kv_test::log_everything_to_file();
    Module m;
    std::string output, progress;
    std::atomic<int> pid{0};
    testing::internal::CaptureStdout();
    // The runner echoes the PID line and progress lines to stdout, splitting on carriage returns,
    // keeps other complete lines in output, and takes the count after "Unpacked: " as progress,
    // "3" here.
    bool const ok = m.run_kvfd_command(
        fake_kvfd("KVFD PID: 4242\\nPacked: 10%%\\rPacked: 55%% 1 MB\\ndiagnostic line\\nUnpacked: 3\\nlast", 0),
        output, pid, progress);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "KVFD PID: 4242\nPacked: 10%\nPacked: 55% 1 MB\nUnpacked: 3\n");
    EXPECT_TRUE(ok);
    EXPECT_EQ(output, "diagnostic line\n");  // the cut last line is dropped
    EXPECT_EQ(progress, "3");
    EXPECT_EQ(pid, 0) << "reset when the archiver has exited";
}

TEST(KvfdRunner, ExitStatuses) {
    kv_test::log_everything_to_file();
    // Exit 0 succeeds, 1 fails, 100 succeeds but sets defect, and 3 fails with its status logged
    // in hex.
    struct Case {
        int code;
        bool ok;
        bool defect;
        std::string message;
    } const cases[] = {
        {0, true, false, ""},
        {1, false, false, "kvfd finished with an error flag"},
        {100, true, true, "kvfd finished with a defect flag"},
        {3, false, false, "kvfd process exits with 0x3 status."},
    };
    for (auto const& c : cases) {
        Module m;
        std::string output, progress;
        std::atomic<int> pid{0};
        EXPECT_EQ(m.run_kvfd_command(fake_kvfd("", c.code), output, pid, progress), c.ok) << c.code;
        EXPECT_EQ(m.defect, c.defect) << c.code;
        if (!c.message.empty()) {
            EXPECT_THAT(kv_test::logged(), HasSubstr(c.message));
        }
    }
    Module m;
    std::string output, progress;
    std::atomic<int> pid{0};
    // The shell kills itself with SIGKILL, so the runner reports signal 9 instead of an exit
    // status.
    EXPECT_FALSE(m.run_kvfd_command("kill -KILL $$", output, pid, progress));
    EXPECT_THAT(kv_test::logged(), HasSubstr("kvfd process terminates with 0x9 signal."));
}

TEST(KvfdListFile, CreatedOrAppended) {
    kv_test::log_everything_to_file();
    fs::create_directories(kWork);
    Module m;
    std::string const path = kWork + "/arch.kvfd.list";
    // Records are sorted by source path, so /pg/b given first lands after /pg/a; appending adds
    // lines without a second header, while append false starts the file over.
    ASSERT_TRUE(m.add_to_kvfd_list_file(path, {{"/pg/b", "pg/b"}, {"/pg/a", "pg/a"}}, false));
    ASSERT_TRUE(m.add_to_kvfd_list_file(path, {{"/pg/c", "pg/c"}}, true));
    EXPECT_EQ(kv_test::read_file(path), "KVFD file list:\n   /pg/a : pg/a\n   /pg/b : pg/b\n   /pg/c : pg/c\n");
    ASSERT_TRUE(m.add_to_kvfd_list_file(path, {{"/x", "x"}}, false));
    EXPECT_EQ(kv_test::read_file(path), "KVFD file list:\n   /x : x\n");
    // A list file in a missing directory cannot be created: false and a logged error.
    EXPECT_FALSE(m.add_to_kvfd_list_file("/opt/kelvara/no/dir/list", {}, false));
    EXPECT_THAT(kv_test::logged(), HasSubstr("can't create kvfd list file"));
}

// A name with a line break would add list lines of its own: the entry is
// left out, with a Warning naming it escaped, and the run ends with the
// defect code; the other entries stay, one line each.
TEST(KvfdListFile, NameWithALineBreakIsLeftOutAsADefect) {
    kv_test::log_everything_to_file();
    fs::create_directories(kWork);
    std::string const path = kWork + "/arch.kvfd.list";
    for (std::string const breaker : {"\n", "\r"}) {
        SCOPED_TRACE(breaker == "\n" ? "newline" : "carriage return");
        Module m;
        std::string const evil = "/pg/x" + breaker + "   srv : srv";
        // Sorting puts "/pg/" followed by a tab before "/pg/a" because a tab sorts below any
        // letter; the tab stays raw in the file but is escaped in the log.
        ASSERT_TRUE(m.add_to_kvfd_list_file(path, {{"/pg/a", "pg/a"}, {evil, evil.substr(1)}, {"/pg/\tb", "pg/\tb"}},
                                            false));
        EXPECT_EQ(kv_test::read_file(path), "KVFD file list:\n   /pg/\tb : pg/\tb\n   /pg/a : pg/a\n");
        EXPECT_TRUE(m.defect);
        std::string const escaped = breaker == "\n" ? "\\n" : "\\r";
        // (Warning lines fold runs of blanks.)
        EXPECT_THAT(kv_test::logged(), HasSubstr("File left out of the backup: its name holds a line break: \"/pg/x" +
                                                 escaped + " srv : srv\""));
        // Names echoed in the log are escaped too.
        EXPECT_THAT(kv_test::logged(), HasSubstr("Adding record to kvfd file list: /pg/\\tb : pg/\\tb"));
    }
    // A run that leaves nothing out keeps defect false.
    Module clean;
    ASSERT_TRUE(clean.add_to_kvfd_list_file(path, {{"/pg/a", "pg/a"}}, false));
    EXPECT_FALSE(clean.defect);
}

TEST(CloseBackup, PacksTheSnapshotReportsAndCleansUp) {
    kv_test::log_everything_to_file();
    Module m;
    // The leveldb directory is created so the listing check below can show it is not packed into
    // the snapshot.
    fs::create_directories(m.leveldb_directory_path());
    kv_test::write_file(m.snapshot_directory_path() + "/backup_label", "START WAL LOCATION: 0/2000028\n");
    // The reference snapshot directory and the list file exist beforehand so the test can show
    // close_backup removes them.
    m.reference_snapshot_directory = kWork + "/ref.snap_dir";
    fs::create_directories(m.reference_snapshot_directory);
    m.options_.resource_list_file = kWork + "/arch.kvfd.list";
    kv_test::write_file(m.options_.resource_list_file, "KVFD file list:\n");

    testing::internal::CaptureStdout();
    ASSERT_TRUE(m.framework_close_backup(false));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "MAIN ARCHIVE FILENAME:/opt/kelvara/var/ops/arch.kvfd\n"
              "MAIN SNAPSHOT FILENAME:/opt/kelvara/var/ops/arch.snap\n"
              "MAIN ARCHIVE SIGN FILENAME:/opt/kelvara/var/ops/arch.kvfd.signature\n");
    EXPECT_FALSE(fs::exists(m.snapshot_directory_path()));
    EXPECT_FALSE(fs::exists(m.reference_snapshot_directory));
    EXPECT_FALSE(fs::exists(m.options_.resource_list_file));
    std::string listing;
    // tar lists the gzipped snapshot into a file that read_file can then check.
    ASSERT_EQ(system(("tar tzf " + m.snapshot_filename() + " > " + kWork + "/listing").c_str()), 0);
    EXPECT_THAT(kv_test::read_file(kWork + "/listing"), HasSubstr("./backup_label"));
    EXPECT_THAT(kv_test::read_file(kWork + "/listing"), ::testing::Not(HasSubstr("leveldb")));
    EXPECT_THAT(kv_test::logged(), HasSubstr("The task to make a full backup of resource '/pg/none' completed "
                                             "successfully"));
}

// The file listing cannot end early or forge protocol lines: an archiver
// that prints a name with raw line breaks (here one that reads as the end of
// the listing followed by a forged setting and archive) gets its control
// characters escaped and the end-marker line left out.
// An autonomous backup into a client-defined storage names the storage
// before the file names; a backup to the media server does not.
TEST(CloseBackup, NamesTheClientDefinedStorage) {
    kv_test::log_everything_to_file();
    std::string const files = "MAIN ARCHIVE FILENAME:";
    // Type 1 reports local-directory, 2 reports s3 then default, 3 default alone, 0 nothing, and a
    // non-autonomous backup nothing; only the lines before the first MAIN ARCHIVE FILENAME are
    // compared.
    for (auto const& [type, autonomous, lines] : std::vector<std::tuple<unsigned, bool, std::string>>{
             {1, true, "CLIENT DEFINED STORAGE:local-directory@12\n"},
             {2, true, "CLIENT DEFINED STORAGE:s3@12\nCLIENT DEFINED STORAGE:default@12\n"},
             {3, true, "CLIENT DEFINED STORAGE:default@12\n"},
             {0, true, ""},
             {3, false, ""}}) {
        Module m;
        m.options_.autonomous = autonomous;
        m.choose_storage(type, 12);
        fs::create_directories(m.snapshot_directory_path());
        testing::internal::CaptureStdout();
        ASSERT_TRUE(m.framework_close_backup(false));
        std::string const out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.substr(0, out.find(files)), lines) << type << autonomous;
    }
}

TEST(CloseBackup, FileListingCannotEndEarly) {
    kv_test::log_everything_to_file();
    Module m;
    // file_list makes close_backup run the archiver to list the archive; the script written below
    // stands in for it at the archiver's path and stays there for later tests in this process.
    m.file_list = true;
    fs::create_directories(m.snapshot_directory_path());
    kv_test::write_file(m.archive_filename(), "archive");
    // The fake prints a forged end marker, a setting line ending in a carriage return, a forged
    // archive line and a name with a tab; the expected text drops the end-marker line and shows
    // the carriage return and tab escaped, with the forged lines kept inside the listing.
    kv_test::write_file("/opt/kelvara/bin/kvfd",
                        "#!/bin/sh\nprintf -- '-rw------- root/root 1 2024-05-01 12:00 data/x\\nFILE LISTING END\\n"
                        "MODULE SETTING:pg_version:9.6\\r\\nMAIN ARCHIVE FILENAME:/tmp/forged\\n"
                        "-rw------- root/root 1 2024-05-01 12:00 data/t\\tab\\n'\n");
    fs::permissions("/opt/kelvara/bin/kvfd", fs::perms::owner_all);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(m.framework_close_backup(false));
    std::string const out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("FILE LISTING START:\n"
                               "-rw------- root/root 1 2024-05-01 12:00 data/x\n"
                               "MODULE SETTING:pg_version:9.6\\r\n"
                               "MAIN ARCHIVE FILENAME:/tmp/forged\n"
                               "-rw------- root/root 1 2024-05-01 12:00 data/t\\tab\n"
                               "FILE LISTING END\n"));
    // One end marker, the module's own.
    EXPECT_EQ(out.find("FILE LISTING END"), out.rfind("FILE LISTING END"));
    EXPECT_THAT(kv_test::logged(), HasSubstr("Line left out of the file listing: it would end the listing"));
}

// What a backup leaves holds the whole cluster: the archive kvfd writes and
// the snapshot file are readable by root only, whatever the umask the module
// was started with and whatever mode an old file of that name had.
TEST(BackupFileModes, ArchiveAndSnapshotAreRootOnly) {
    kv_test::log_everything_to_file();
    // This fake archiver writes the file named after -n, so the archive's mode comes from the
    // module, not from the script.
    kv_test::write_file("/opt/kelvara/bin/kvfd",
                        "#!/bin/sh\nwhile [ $# -gt 0 ]; do if [ \"$1\" = -n ]; then echo archive > \"$2\"; fi; "
                        "shift; done\n");
    fs::permissions("/opt/kelvara/bin/kvfd", fs::perms(0755));
    // Under umask 022 new files would be 0644; the archive must still come out 0600.
    mode_t const old_umask = ::umask(022);
    Module m;
    fs::create_directories(m.leveldb_directory_path());
    ASSERT_TRUE(m.framework_make_backup());
    EXPECT_EQ(fs::status(m.archive_filename()).permissions(), fs::perms(0600));

    // An existing snapshot of mode 0644 must also end up 0600 after closing.
    kv_test::write_file(m.snapshot_filename(), "old");
    fs::permissions(m.snapshot_filename(), fs::perms(0644));
    ::umask(022);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(m.framework_close_backup(false));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(fs::status(m.snapshot_filename()).permissions(), fs::perms(0600));
    ::umask(old_umask);
}

TEST(CloseBackup, ServerModeNamesTheSnapshotAndAMissingDirectoryFails) {
    kv_test::log_everything_to_file();
    Module m;
    // A backup to the media server reports the .snap file as its main archive.
    m.options_.autonomous = false;
    fs::create_directories(m.snapshot_directory_path());
    testing::internal::CaptureStdout();
    ASSERT_TRUE(m.framework_close_backup(false));
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                ::testing::StartsWith("MAIN ARCHIVE FILENAME:/opt/kelvara/var/ops/arch.snap\n"));

    Module gone;
    // No snapshot directory exists for archive gone, so packing fails: false, nothing on stdout,
    // and a logged reason.
    gone.options_.archive_name = "gone";
    testing::internal::CaptureStdout();
    EXPECT_FALSE(gone.framework_close_backup(false));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_THAT(kv_test::logged(), HasSubstr("Unable to pack snapshot file: "));
}

}  // namespace
