// The restore flow: restore directory, snapshot files, the kvfd restore
// command (through a stand-in kvfd that records its arguments) and clean-up.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <tuple>

#include "recording_module.h"
#include "test_support.h"

using ::testing::HasSubstr;
namespace fs = boost::filesystem;

namespace {

// The space in this path means every path built from it must stay one argument: make_snapshot
// single-quotes the snapshot path for tar, and the fake kvfd writes each argument whole on its own
// line.
std::string const kWork = "/opt/kelvara/var/ops dir";

// Every instance starts as an autonomous restore whose working directory is kWork; each test then
// changes options_ to select its case.
struct Module : kv_test::RecordingModule {
    Module() {
        options_.operation = OP_RESTORE;
        options_.tmp_operation_directory = kWork;
        options_.autonomous = true;
    }
    // These wrappers call KvModuleUniversal's implementations by qualified name, which skips
    // virtual dispatch, so the framework's own code runs instead of any override in the recording
    // base.
    int framework_unpack(std::string const& path) { return KvModuleUniversal::unpack_snapshot_file(path); }
    int framework_define() { return KvModuleUniversal::define_restore_directory(); }
    bool framework_restore(bool replica) { return KvModuleUniversal::make_restore(replica); }
    void framework_close(bool failed) { KvModuleUniversal::close_restore(failed); }
    // Forwards to the framework's removal, so close_restore really deletes the snapshot directory
    // that CloseRestore checks for.
    void remove_reference_snapshot_directory() override { KvModuleUniversal::remove_reference_snapshot_directory(); }
};

// A kvfd that records its arguments, one per line, and exits with `code`.
void install_fake_kvfd(int code = 0) {
    // Each argument goes on its own line, so a path with a space comes back as a single entry from
    // kvfd_args. The "KVFD PID: " line is what AutonomousAndServerMode expects at the start of
    // captured stdout. `code` becomes the script's exit status.
    kv_test::write_file("/opt/kelvara/bin/kvfd",
                        "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > /opt/kelvara/kvfd.args\n"
                        "echo \"KVFD PID: $$\"\necho 'Unpacked: 100%'\nexit " +
                            std::to_string(code) + "\n");
    // The framework runs the script directly, so it needs the execute bits.
    fs::permissions("/opt/kelvara/bin/kvfd", fs::perms(0755));
}

// Splits the argument file on newlines, giving one entry per argument in the order the script
// received them.
std::vector<std::string> kvfd_args() {
    std::vector<std::string> args;
    std::istringstream in(kv_test::read_file("/opt/kelvara/kvfd.args"));
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
}

// A snapshot file holding the given files.
void make_snapshot(std::string const& snap, std::vector<std::string> const& files) {
    std::string const src = "/opt/kelvara/var/snapsrc";
    // The source directory is emptied first, so files from an earlier call don't end up in this
    // snapshot.
    fs::remove_all(src);
    fs::create_directories(src);
    for (auto const& f : files) kv_test::write_file(src + "/" + f, f);
    // The snapshot may sit in a directory that doesn't exist yet, as under kWork in a fresh run.
    fs::create_directories(fs::path(snap).parent_path());
    // Running tar from inside src ("-C src .") stores bare file names, so they unpack straight
    // into the snapshot directory. Only the snapshot path needs quoting, since src has no spaces.
    ASSERT_EQ(system(("tar czf '" + snap + "' -C " + src + " .").c_str()), 0);
}

// The cases fix the naming. In autonomous mode the name comes from archive_name, or from record_id
// when archive_name is empty: "/backups/db_full_2024.kvfd" gives "2024.rest" and
// "/backups/plain.kvfd" gives "plain.rest". Outside autonomous mode record_id is used as given and
// archive_name is ignored.
TEST(RestoreDirectory, NamedAfterTheArchiveOrRecord) {
    kv_test::log_everything_to_file();
    struct Case {
        bool autonomous;
        std::string archive_name, record_id, directory;
    } const cases[] = {
        {true, "/backups/db_full_2024.kvfd", "", kWork + "/2024.rest"},
        {true, "/backups/db_FULL_2024_full_x.kvfd", "", kWork + "/2024.rest"},
        {true, "/backups/plain.kvfd", "", kWork + "/plain.rest"},
        {true, "", "/backups/db_full_7.kvfd", kWork + "/7.rest"},
        {false, "ignored", "rec42", kWork + "/rec42.rest"},
    };
    for (auto const& c : cases) {
        Module m;
        m.options_.autonomous = c.autonomous;
        m.options_.archive_name = c.archive_name;
        m.options_.record_id = c.record_id;
        // On success define returns 0, replaces tmp_operation_directory with the new subdirectory
        // and creates it.
        EXPECT_EQ(m.framework_define(), 0);
        EXPECT_EQ(m.options_.tmp_operation_directory, c.directory);
        EXPECT_TRUE(fs::is_directory(c.directory));
    }
    // With archive_to_patch set, the directory must already exist: define returns 1, creates
    // nothing and logs the missing path.
    Module patch;
    patch.options_.archive_to_patch = "base";
    EXPECT_EQ(patch.framework_define(), 1);
    EXPECT_FALSE(fs::exists(kWork + "/base.rest"));
    EXPECT_THAT(kv_test::logged(), HasSubstr("catalog 'archive to patch' doesn't exist: " + kWork + "/base.rest"));
    // Once "base.rest" exists, the same settings succeed and reuse it as the working directory.
    fs::create_directories(kWork + "/base.rest");
    Module patch2;
    patch2.options_.archive_to_patch = "base";
    EXPECT_EQ(patch2.framework_define(), 0);
    EXPECT_EQ(patch2.options_.tmp_operation_directory, kWork + "/base.rest");
}

// Directories the restore works in: made readable by root only, never taken
// when something else (a link above all) sits at their name.
TEST(RestoreDirectory, PrivateAndNeverALink) {
    kv_test::log_everything_to_file();
    std::string const outside = "/opt/kelvara/var/outside";
    fs::create_directories(outside);
    // outside starts at 0755, so the later permission check can tell whether the framework changed
    // its mode through a link.
    fs::permissions(outside, fs::perms(0755));
    fs::create_directories(kWork);

    Module fresh;
    fresh.options_.record_id = "rec1";
    fresh.options_.autonomous = false;
    ASSERT_EQ(fresh.framework_define(), 0);
    // A freshly made restore directory gets mode 0700.
    EXPECT_EQ(fs::status(kWork + "/rec1.rest").permissions(), fs::perms(0700));

    // Each case either plants a link or a file at the restore name, or uses a name containing
    // "..". define must return 1 without writing into outside, changing its mode or creating
    // anything above kWork.
    struct Case {
        char const* label;
        std::string name;        // record id
        std::string patch;       // archive to patch
        std::string planted;     // what is put at <work>/<name>.rest
    } const cases[] = {
        {"restore directory is a link", "rec2", "", "link"},
        {"patched directory is a link", "", "base2", "link"},
        {"restore directory is a file", "rec3", "", "file"},
        {"name climbs out", "../escape", "", ""},
        {"patched name climbs out", "", "../escape", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // Both modes place the directory at <work>/<name>.rest, with the patch name replacing
        // record_id when it is given.
        std::string const at = kWork + "/" + (c.patch.empty() ? c.name : c.patch) + ".rest";
        if (c.planted == "link") fs::create_directory_symlink(outside, at);
        if (c.planted == "file") kv_test::write_file(at, "x");
        Module m;
        m.options_.autonomous = false;
        m.options_.record_id = c.name;
        m.options_.archive_to_patch = c.patch;
        EXPECT_EQ(m.framework_define(), 1);
        EXPECT_TRUE(fs::is_empty(outside));
        EXPECT_EQ(fs::status(outside).permissions(), fs::perms(0755));
        // For "../escape" the joined path "/opt/kelvara/var/ops dir/../escape.rest" resolves to
        // "/opt/kelvara/var/escape.rest", one level above kWork, and that path must not appear.
        EXPECT_FALSE(fs::exists("/opt/kelvara/var/escape.rest"));
    }

    // The directory a snapshot is unpacked into: a link there is refused,
    // not emptied.
    std::string const snap = kWork + "/arch.snap";
    make_snapshot(snap, {"arch.meta", "backup_label"});
    kv_test::write_file(outside + "/keep", "keep");
    // The unpack directory for arch.snap is "arch.snap_dir" beside it. A link planted there points
    // at outside, which already holds "keep".
    fs::create_directory_symlink(outside, kWork + "/arch.snap_dir");
    Module m;
    // Unpacking fails with 12, the code the other unpack failures also return, and leaves the link
    // target's contents as they were.
    EXPECT_EQ(m.framework_unpack(snap), 12);
    EXPECT_EQ(kv_test::read_file(outside + "/keep"), "keep");
    EXPECT_FALSE(fs::exists(outside + "/backup_label"));
    EXPECT_THAT(kv_test::logged(), HasSubstr("is a symbolic link"));
    // With the link gone, the same snapshot unpacks and the directory is created with mode 0700.
    fs::remove(kWork + "/arch.snap_dir");
    Module again;
    EXPECT_EQ(again.framework_unpack(snap), 0);
    EXPECT_EQ(fs::status(kWork + "/arch.snap_dir").permissions(), fs::perms(0700));
}

TEST(SnapshotFile, UnpackedIntoItsDirectory) {
    kv_test::log_everything_to_file();
    std::string const snap = kWork + "/arch one.snap";
    make_snapshot(snap, {"arch one.meta", "backup_label"});
    Module m;
    // A leftover directory at the unpack location is removed whole, then recreated, and the
    // removal is logged.
    fs::create_directories(kWork + "/arch one.snap_dir/stale");
    EXPECT_EQ(m.framework_unpack(snap), 0);
    // The unpack directory is the snapshot path with "_dir" appended ("arch one.snap" gives "arch
    // one.snap_dir"). reference_snapshot_file points at the ".meta" file inside it.
    EXPECT_EQ(m.reference_snapshot_directory, kWork + "/arch one.snap_dir");
    EXPECT_EQ(m.options_.reference_snapshot_file, kWork + "/arch one.snap_dir/arch one.meta");
    EXPECT_TRUE(fs::exists(kWork + "/arch one.snap_dir/backup_label"));
    EXPECT_FALSE(fs::exists(kWork + "/arch one.snap_dir/stale"));
    EXPECT_THAT(kv_test::logged(), HasSubstr("Removing already existing directory " + kWork + "/arch one.snap_dir"));
    EXPECT_TRUE(fs::exists(snap)) << "an autonomous run keeps its snapshot file";

    // A verification in a client-defined storage checks the file it was
    // given afterwards: it stays.
    Module verify;
    verify.options_.autonomous = false;
    verify.options_.operation = OP_VERIFY_IN_CLIENT_DEFINED_STORAGE;
    EXPECT_EQ(verify.framework_unpack(snap), 0);
    EXPECT_TRUE(fs::exists(snap)) << "a verified snapshot file is kept";

    Module server;
    server.options_.autonomous = false;
    // A non-autonomous run that is not a client-defined-storage verification deletes the snapshot
    // file once it is unpacked.
    EXPECT_EQ(server.framework_unpack(snap), 0);
    EXPECT_FALSE(fs::exists(snap)) << "the server's snapshot file is removed once unpacked";
}

TEST(SnapshotFile, FailuresAndMetaFiles) {
    kv_test::log_everything_to_file();
    Module m;
    // A ".meta" path is taken as the reference snapshot file directly. Nothing is unpacked or
    // created, and the file need not exist.
    EXPECT_EQ(m.framework_unpack("/x/a.meta"), 0);
    EXPECT_EQ(m.options_.reference_snapshot_file, "/x/a.meta");
    EXPECT_FALSE(fs::exists("/x"));

    // Any extension other than the snapshot and meta ones is refused with 12.
    EXPECT_EQ(m.framework_unpack("/x/a.tar"), 12);
    EXPECT_THAT(kv_test::logged(), HasSubstr("Invalid snapshot file extension: \"/x/a.tar\""));

    make_snapshot(kWork + "/nometa.snap", {"backup_label"});
    // A snapshot holding no ".meta" file is refused after unpacking.
    EXPECT_EQ(m.framework_unpack(kWork + "/nometa.snap"), 12);
    EXPECT_THAT(kv_test::logged(), HasSubstr("Snapshot doesn't contain any metafile!"));

    EXPECT_EQ(m.framework_unpack(kWork + "/missing.snap"), 12);
    // For a missing snapshot, the unpack command's non-zero exit status appears in the log.
    EXPECT_THAT(kv_test::logged(), HasSubstr("returned code: 2"));
}

TEST(RestoreCommand, AutonomousAndServerMode) {
    kv_test::log_everything_to_file();
    install_fake_kvfd();
    fs::create_directories(kWork);
    kv_test::write_file(kWork + "/a b.kvfd", "archive");
    {
        Module m;
        m.options_.record_id = kWork + "/a b.kvfd";
        m.options_.parallelism = 2;
        m.options_.granular_list = "/tmp/list x";
        m.kvfd_params = {{"worker_parallelism", "3"}};
        // stdout is captured because the framework passes kvfd's output through, starting with the
        // fake's PID line.
        testing::internal::CaptureStdout();
        EXPECT_TRUE(m.framework_restore(false));
        EXPECT_EQ(testing::internal::GetCapturedStdout().substr(0, 10), "KVFD PID: ");
        // The expected list shows autonomous mode: -r takes the archive path, -d the working
        // directory, -p the parallelism and -f the granular list. Each kvfd_params entry becomes
        // "-e key:value".
        EXPECT_EQ(kvfd_args(), (std::vector<std::string>{"-a", "sha2", "-2", "-b", "16384", "-r", kWork + "/a b.kvfd",
                                                         "-d", kWork, "-p", "2", "-f", "/tmp/list x", "-e",
                                                         "worker_parallelism:3"}));
        EXPECT_THAT(kv_test::logged(), HasSubstr("The archive '" + kWork + "/a b.kvfd' has been unpacked successfully"));
    }
    {
        Module m;
        m.options_.autonomous = false;
        m.options_.record_id = "rec7";
        m.options_.media_server = "media";
        m.options_.task_id = "9";
        m.options_.reference_snapshot_file = kWork + "/s.meta";
        // Compared with the first case, hash_length 512 turns "-2" into "-5".
        m.hash_length = 512;
        testing::internal::CaptureStdout();
        EXPECT_TRUE(m.framework_restore(true));
        testing::internal::GetCapturedStdout();
        // Server mode uses -R, -M and -T for the record, media server and task, -s for the task
        // secret path and -m for the reference meta file. With replica true the list ends with -E.
        EXPECT_EQ(kvfd_args(), (std::vector<std::string>{"-a", "sha2", "-5", "-b", "16384", "-R", "rec7", "-M", "media",
                                                         "-T", "9", "-s", "/opt/kelvara/var/tasks//task_secret_9",
                                                         "-m", kWork + "/s.meta", "-d", kWork, "-E"}));
    }
    {
        Module m;
        m.options_.record_id = kWork + "/none.kvfd";
        // A missing local archive fails, and the missing path is logged.
        EXPECT_FALSE(m.framework_restore(false));
        EXPECT_THAT(kv_test::logged(), HasSubstr("file " + kWork + "/none.kvfd doesn't exist"));
    }
}

// With client-defined storages the archive name is a storage reference: a
// local directory's archive is restored from its path, the module's default
// storage needs no archiver run, other storages are refused.
TEST(RestoreCommand, FromClientDefinedStorage) {
    kv_test::log_everything_to_file();
    install_fake_kvfd();
    // The log message is prefixed with the method's full signature.
    std::string const sig = "bool KvModuleUniversal::make_restore(const bool&)";
    for (auto const& [name, ok, args] : std::vector<std::tuple<std::string, bool, std::vector<std::string>>>{
             {"local-directory:2@/st/a b.kvfd", true,
              {"-a", "sha2", "-2", "-b", "16384", "-r", "/st/a b.kvfd", "-d", kWork}},
             {"default:7@base_2024", true, {}},
             {"s3:1@a.kvfd", false, {}},
             {"nfs:1@a.kvfd", false, {}}}) {
        // The argument file is removed before each case, so a case that runs no kvfd shows no
        // arguments instead of the previous case's.
        fs::remove("/opt/kelvara/kvfd.args");
        Module m;
        // The same single storage entry is configured for every case; "default:7" is the reference
        // handled as the module's default storage.
        m.client_defined_storages_ = {{3, 7, ""}};
        m.options_.archive_name = name;
        testing::internal::CaptureStdout();
        EXPECT_EQ(m.framework_restore(false), ok) << name;
        testing::internal::GetCapturedStdout();
        // An absent argument file counts as an empty argument list, which is what the cases that
        // skip kvfd expect.
        EXPECT_EQ(fs::exists("/opt/kelvara/kvfd.args") ? kvfd_args() : std::vector<std::string>{}, args) << name;
        if (!ok) {
            EXPECT_THAT(kv_test::logged(), HasSubstr(sig + ": unsupported client defined storage here: " + name));
        }
    }
    EXPECT_THAT(kv_test::logged(), HasSubstr("Module default storage. Skipping kvfd run."));
    // A local-directory restore logs the rename of the restored object to the path after the "@".
    EXPECT_THAT(kv_test::logged(), HasSubstr("Rename restored object to: /st/a b.kvfd"));
}

TEST(RestoreCommand, ArchiverFailureIsReported) {
    kv_test::log_everything_to_file();
    install_fake_kvfd(1);
    fs::create_directories(kWork);
    kv_test::write_file(kWork + "/a.kvfd", "archive");
    Module m;
    m.options_.record_id = kWork + "/a.kvfd";
    testing::internal::CaptureStdout();
    // A non-zero kvfd exit makes make_restore return false, and both the error and kvfd's output
    // are logged.
    EXPECT_FALSE(m.framework_restore(false));
    testing::internal::GetCapturedStdout();
    EXPECT_THAT(kv_test::logged(), HasSubstr("kvfd finished with an error flag"));
    EXPECT_THAT(kv_test::logged(), HasSubstr("kvfd out:"));
}

TEST(CloseRestore, RemovesTheRestoreDirectoryOnlyAfterTheLastArchive) {
    kv_test::log_everything_to_file();
    std::string const dir = kWork + "/x.rest";
    // The snapshot directory is removed on every close; the restore directory goes only when
    // `last` is set.
    for (bool last : {false, true}) {
        // Both directories are recreated on each pass, because the first pass already removed the
        // snapshot directory.
        fs::create_directories(dir);
        fs::create_directories(kWork + "/s.snap_dir");
        Module m;
        m.options_.tmp_operation_directory = dir;
        m.reference_snapshot_directory = kWork + "/s.snap_dir";
        m.last = last;
        m.framework_close(false);
        EXPECT_FALSE(fs::exists(kWork + "/s.snap_dir"));
        EXPECT_EQ(fs::exists(dir), !last);
    }
}

}  // namespace
