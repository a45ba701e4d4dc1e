/*
 * Checks the deployment helpers one at a time against real files in scratch directories. The move
 * and chown commands are built, run through execute_command and checked on directory names full of
 * shell characters. clear_destination is tried on directories, links, files and absent paths,
 * check_archive_wal_files on mixes of segment names, and the copy_*_with_uid_gid functions on
 * owner, mode and link handling. Each case makes its own ScratchDir, removed when it goes out of
 * scope, so no case sees another's files. Ownership is compared with the postgres account, so the
 * tests need that account and the right to chown to it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deploy_test_support.h"
#include "postgresql/toolkit/copy_with_owner.h"
#include "postgresql/toolkit/deployment.h"
#include "postgresql/toolkit/wal_archive_check.h"
#include "util/execute_command.h"

namespace {

using namespace deploy_test;

// Directory names a shell would misread if they reached it unescaped.
std::vector<std::string> const kAwkwardNames = {
    "plain", "with space", "it's", "say \"hi\"", "$(touch pwned)", "`touch pwned`", "semi;colon", "back\\slash",
    "star*", "-dash"};

// The source holds one file per awkward name plus ".hidden" and a nested directory. The command
// must therefore quote every argument and also move dot-entries, which a bare * glob would leave
// behind.
TEST(MoveCommand, MovesEveryEntryWhateverTheNames) {
    for (std::string const& name : kAwkwardNames) {
        ScratchDir dir;
        std::string const source = dir.path() + "/from " + name;
        std::string const target = dir.path() + "/to " + name;
        fs::create_directories(target);
        std::vector<std::string> entries = kAwkwardNames;
        entries.push_back(".hidden");
        for (std::string const& entry : entries) write_file(source + "/" + entry, entry);
        fs::create_directories(source + "/sub dir/inner");

        std::string output;
        std::string const command = kv_postgresql_common::move_command(source, target);
        // execute_command returns the command's exit status, and 0u means the whole move
        // succeeded.
        ASSERT_EQ(kelvara_common::execute_command(command, output, 1), 0u) << command << "\n" << output;

        for (std::string const& entry : entries) EXPECT_EQ(read_file(target + "/" + entry), entry) << name;
        EXPECT_TRUE(fs::is_directory(target + "/sub dir/inner")) << name;
        // The source directory itself must still exist afterwards, only emptied.
        EXPECT_TRUE(fs::is_empty(source)) << name;
        // A file named "pwned" in the scratch or current directory would show that "$(touch
        // pwned)" or "`touch pwned`" was run by a shell instead of being taken as a name.
        EXPECT_FALSE(fs::exists(dir.path() + "/pwned")) << name;
        EXPECT_FALSE(fs::exists("pwned"));
    }
}

// Two failures must both give a non-zero status: a missing source, and a move blocked by an
// existing non-empty directory of the same name in the target.
TEST(MoveCommand, FailsWhenTheSourceIsMissingOrAMoveFails) {
    ScratchDir dir;
    std::string output;
    EXPECT_NE(kelvara_common::execute_command(
                  kv_postgresql_common::move_command(dir.path() + "/absent", dir.path()), output, 1),
              0u);
    write_file(dir.path() + "/src/entry/file", "x");
    write_file(dir.path() + "/dst/entry/other", "y");  // a non-empty directory cannot be replaced
    EXPECT_NE(kelvara_common::execute_command(
                  kv_postgresql_common::move_command(dir.path() + "/src", dir.path() + "/dst"), output, 1),
              0u);
}

// The deep file's owner and the top directory's group are both checked, so the command must reach
// the whole tree and set both uid and gid.
TEST(ChownCommand, GivesTheTreeToTheAccountWhateverTheName) {
    for (std::string const& name : kAwkwardNames) {
        ScratchDir dir;
        std::string const tree = dir.path() + "/" + name;
        write_file(tree + "/a/b", "x");
        std::string output;
        std::string const command =
            kv_postgresql_common::chown_command(postgres_uid(), postgres_gid(), tree);
        ASSERT_EQ(kelvara_common::execute_command(command, output, 1), 0u) << command << output;
        EXPECT_EQ(stat_of(tree + "/a/b").st_uid, postgres_uid()) << name;
        EXPECT_EQ(stat_of(tree).st_gid, postgres_gid()) << name;
        EXPECT_FALSE(fs::exists(dir.path() + "/pwned"));
    }
}

// The directory gets mode 0700 and the postgres owner first. If those survive, it was emptied in
// place rather than removed and made again. Hidden entries must go too.
TEST(ClearDestination, EmptiesADirectoryButKeepsItsEntryOwnerAndMode) {
    ScratchDir dir;
    std::string const live = dir.path() + "/live";
    write_file(live + "/base/1/1234", "data");
    write_file(live + "/.hidden", "h");
    fs::permissions(live, fs::perms::owner_all);
    ASSERT_EQ(::chown(live.c_str(), postgres_uid(), postgres_gid()), 0);

    EXPECT_TRUE(kv_postgresql_common::clear_destination(live));
    EXPECT_TRUE(fs::is_directory(live));
    EXPECT_TRUE(fs::is_empty(live));
    EXPECT_EQ(stat_of(live).st_mode & 0777, 0700u);
    EXPECT_EQ(stat_of(live).st_uid, postgres_uid());
}

// For a link to a directory, only the link is removed and the directory it points to keeps its
// contents. A plain file is removed, and an absent path counts as already cleared, so the call
// returns true.
TEST(ClearDestination, RemovesLinksAndFilesButNotWhatLinksPointTo) {
    ScratchDir dir;
    write_file(dir.path() + "/elsewhere/keep", "keep");
    fs::create_directory_symlink(dir.path() + "/elsewhere", dir.path() + "/link");
    write_file(dir.path() + "/file", "f");

    EXPECT_TRUE(kv_postgresql_common::clear_destination(dir.path() + "/link"));
    EXPECT_TRUE(kv_postgresql_common::clear_destination(dir.path() + "/file"));
    EXPECT_TRUE(kv_postgresql_common::clear_destination(dir.path() + "/absent"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() + "/link")));
    EXPECT_FALSE(fs::exists(dir.path() + "/file"));
    EXPECT_EQ(read_file(dir.path() + "/elsewhere/keep"), "keep");
}

// The .backup and .history files do not count as segments. Any mix of a compressed and a plain
// segment fails, whichever comes first. An empty directory passes, but a missing one fails.
TEST(CheckArchiveWalFiles, AllSegmentsMustShareOneExtension) {
    struct {
        char const* label;
        std::vector<std::string> files;
        bool ok;
    } const cases[] = {
        {"empty", {}, true},
        {"plain", {"000000010000000000000001", "000000010000000000000002"}, true},
        {"all compressed", {"000000010000000000000001.gz", "000000010000000000000002.gz"}, true},
        {"backup and history ignored",
         {"000000010000000000000001", "000000010000000000000002.00000028.backup", "00000002.history",
          "000000020000000000000003"},
         true},
        {"one compressed among plain",
         {"000000010000000000000001", "000000010000000000000002.gz", "000000010000000000000003"},
         false},
        {"one plain among compressed", {"000000010000000000000001.zst", "000000010000000000000002"}, false},
    };
    for (auto const& c : cases) {
        ScratchDir dir;
        fs::create_directories(dir.path() + "/wal");
        for (std::string const& f : c.files) write_file(dir.path() + "/wal/" + f, "x");
        EXPECT_EQ(kv_postgresql_common::check_archive_wal_files(dir.path() + "/wal"), c.ok) << c.label;
    }
    EXPECT_FALSE(kv_postgresql_common::check_archive_wal_files("/nonexistent/kv-wal"));
}

// Each copy takes the source's owner rather than that of the running account.
TEST(CopyWithOwner, CopiesKeepTheSourceOwner) {
    ScratchDir dir;
    std::string const src = dir.path() + "/src";
    write_file(src, "label");
    ASSERT_EQ(::chown(src.c_str(), postgres_uid(), postgres_gid()), 0);

    namespace kc = kv_postgresql_common;
    EXPECT_TRUE(kc::copy_file_with_uid_gid(src, dir.path() + "/copy", fs::copy_options::none));
    EXPECT_EQ(read_file(dir.path() + "/copy"), "label");
    EXPECT_EQ(stat_of(dir.path() + "/copy").st_uid, postgres_uid());

    write_file(dir.path() + "/existing", "mine");
    // When skip_existing leaves the target alone, the call still returns false. So false means
    // "nothing copied", and both skip_existing and none keep the existing text "mine".
    EXPECT_FALSE(kc::copy_file_with_uid_gid(src, dir.path() + "/existing", fs::copy_options::skip_existing));
    EXPECT_EQ(read_file(dir.path() + "/existing"), "mine");
    EXPECT_FALSE(kc::copy_file_with_uid_gid(src, dir.path() + "/existing", fs::copy_options::none));
    EXPECT_TRUE(kc::copy_file_with_uid_gid(src, dir.path() + "/existing", fs::copy_options::overwrite_existing));
    EXPECT_EQ(read_file(dir.path() + "/existing"), "label");

    fs::create_directories(dir.path() + "/srcdir/child");
    fs::permissions(dir.path() + "/srcdir", fs::perms::owner_all);
    ASSERT_EQ(::chown((dir.path() + "/srcdir").c_str(), postgres_uid(), postgres_gid()), 0);
    // The directory copy is not recursive, so "child" is not copied. The mode 0700 and the
    // postgres owner are carried over.
    EXPECT_TRUE(kc::copy_directory_with_uid_gid(dir.path() + "/srcdir", dir.path() + "/dircopy"));
    EXPECT_TRUE(fs::is_empty(dir.path() + "/dircopy"));
    EXPECT_EQ(stat_of(dir.path() + "/dircopy").st_mode & 0777, 0700u);
    EXPECT_EQ(stat_of(dir.path() + "/dircopy").st_uid, postgres_uid());

    // A copied link gets the link's owner; what it points to is not changed.
    fs::create_directories(dir.path() + "/walreal");
    fs::create_directory_symlink(dir.path() + "/walreal", dir.path() + "/pg_wal");
    ASSERT_EQ(::lchown((dir.path() + "/pg_wal").c_str(), postgres_uid(), postgres_gid()), 0);
    // The copy points at the same absolute path as the original link.
    EXPECT_TRUE(kc::copy_symlink_with_uid_gid(dir.path() + "/pg_wal", dir.path() + "/pg_wal_copy"));
    EXPECT_EQ(fs::read_symlink(dir.path() + "/pg_wal_copy"), fs::path(dir.path() + "/walreal"));
    EXPECT_EQ(stat_of(dir.path() + "/pg_wal_copy").st_uid, postgres_uid());
    // The link's target stays owned by uid 0, so this expectation assumes the test runs as root.
    EXPECT_EQ(stat_of(dir.path() + "/walreal").st_uid, 0u);
    EXPECT_FALSE(kc::copy_symlink_with_uid_gid(dir.path() + "/absent", dir.path() + "/x"));
}

}  // namespace
