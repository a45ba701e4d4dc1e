// Copies out of a directory that the server's owner controls: what the
// owner put at the name is read only when it is a regular file.

#include "postgresql/toolkit/no_follow.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "postgresql/toolkit/wal_archive.h"
#include "tests/support/tatlin_test_support.h"
#include "tests/support/text_file.h"

namespace fs = std::filesystem;
namespace kv = kv_postgresql_common;

namespace {

using kv_test::read_text;
using kv_test::write_text;

TEST(CopyRegularFile, TheNewestBackupFileIsCopiedOnlyWhenItIsARegularFile) {
    kv_test::TempDir t;
    std::string const archive = t / "archive", copy = t / "copy.backup";
    // Mode 0755 lets user 65534 reach the archive below this directory to plant files there.
    ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
    fs::create_directories(archive);
    // The archive belongs to 65534, standing in for the server's owner; chown to another user
    // needs the test to run as root.
    ASSERT_EQ(::chown(archive.c_str(), 65534, 65534), 0);
    std::string const name = archive + "/000000010000000000000002.00000028.backup";
    write_text(t / "secret", "root's own\n");
    // A file only root may read, used as the target of the planted link.
    ASSERT_EQ(::chmod((t / "secret").c_str(), 0600), 0);

    struct Case {
        char const* name;
        std::string attack;  // run as nobody, the archive directory's owner
        std::string problem;
    } const cases[] = {
        {"a regular file", "printf \"START WAL LOCATION: 0/2000028\\n\" > " + name, ""},
        {"a pipe", "mkfifo " + name, "\"" + name + "\" is a pipe, not a regular file"},
        {"a link", "ln -s " + (t / "secret") + " " + name, "\"" + name + "\" is a symbolic link, not a regular file"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(name);
        fs::remove(copy);
        // The planted command sits inside single quotes, so it must not contain one.
        std::string const attack = "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '" + c.attack + "'";
        ASSERT_EQ(std::system(attack.c_str()), 0);
        std::string latest, problem;
        // get_latest_backup_file returns the planted name whatever its type; only
        // copy_regular_file tells a regular file from a pipe or a link.
        ASSERT_EQ(kv::get_latest_backup_file(archive, latest), 0);
        ASSERT_EQ(latest, name);
        EXPECT_EQ(kv::copy_regular_file(latest, copy, problem), c.problem.empty());
        EXPECT_EQ(problem, c.problem);
        if (c.problem.empty()) {
            EXPECT_EQ(read_text(copy), "START WAL LOCATION: 0/2000028\n");
            struct stat st {};
            ASSERT_EQ(::stat(copy.c_str(), &st), 0);
            // The copy gets mode 0600 whatever the source's mode.
            EXPECT_EQ(st.st_mode & 07777, 0600u);
        } else {
            EXPECT_FALSE(fs::exists(copy));
        }
    }

    // Nor is the copy written through a link put where it goes.
    fs::remove(name);
    write_text(name, "label\n");
    // The destination is now a link to the root-only file; the copy must fail, and that file must
    // keep its content.
    fs::create_symlink(t / "secret", copy);
    std::string problem;
    EXPECT_FALSE(kv::copy_regular_file(name, copy, problem));
    EXPECT_EQ(read_text(t / "secret"), "root's own\n");
}

}  // namespace
