// Tablespace locations that root may read: a real directory of the server's
// owner, reached without a link below the owner's first directory.  The
// owner here is "nobody", who lays the traps as the server's owner would.

#include "postgresql/toolkit/tablespace_location.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/tatlin_test_support.h"
#include "toolkit_test_support.h"

namespace fs = std::filesystem;
namespace kv = kv_postgresql_common;

namespace {

// 65534 plays the PostgreSQL administrator, and 12345 is some other user.
constexpr uid_t kAdmin = 65534;

// Runs `command` in a shell as the administrator.
void as_admin(std::string const& command) {
    // setpriv switches to that user and group with no supplementary groups. The command sits
    // inside single quotes, so it must not contain one.
    std::string const line = "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '" + command + "'";
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

TEST(TablespaceLocation, OnlyTheAdministratorsOwnDirectoriesReachedWithoutItsLinks) {
    kv_test::TempDir t;
    std::string const d = t.path();
    ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
    fs::create_directories(d + "/pg");
    // pg is the administrator's first directory below root-owned ones; rootonly belongs to root
    // and is closed to others.
    ASSERT_EQ(::chown((d + "/pg").c_str(), kAdmin, kAdmin), 0);
    fs::create_directories(d + "/rootonly");
    ASSERT_EQ(::chmod((d + "/rootonly").c_str(), 0700), 0);
    fs::create_directories(d + "/other/ts3");
    ASSERT_EQ(::chown((d + "/other").c_str(), kAdmin, kAdmin), 0);
    // other is the administrator's but ts3 inside it is another user's; theirs under pg belongs to
    // another user as well.
    ASSERT_EQ(::chown((d + "/other/ts3").c_str(), 12345, 12345), 0);
    fs::create_directories(d + "/pg/theirs");
    ASSERT_EQ(::chown((d + "/pg/theirs").c_str(), 12345, 12345), 0);
    // Two links to pg sit above it: rootlink is owned by root, and userlink is re-owned by another
    // user through lchown.
    fs::create_directory_symlink(d + "/pg", d + "/rootlink");
    fs::create_directory_symlink(d + "/pg", d + "/userlink");
    ASSERT_EQ(::lchown((d + "/userlink").c_str(), 12345, 12345), 0);
    // The attacker's steps, as the administrator.
    as_admin("mkdir " + d + "/pg/ts1; ln -s " + d +
             "/rootonly " + d + "/pg/ts1/x; ln -s " + d + "/pg/ts1 " + d + "/pg/link; touch " + d + "/pg/file");
    // ts4 is the administrator's, but it lies under theirs, which belongs to another user.
    fs::create_directories(d + "/pg/theirs/ts4");
    ASSERT_EQ(::chown((d + "/pg/theirs/ts4").c_str(), kAdmin, kAdmin), 0);

    struct Case {
        std::string location;
        std::string problem;  // "" when accepted
    } const cases[] = {
        {d + "/pg/ts1", ""},
        {d + "/rootlink/ts1", ""},
        {d + "/pg/./ts1/", ""},
        {d + "/rootonly", "the directory is not owned by the PostgreSQL administrator"},
        {d + "/pg/ts1/x", "\"" + d + "/pg/ts1/x\" is a symbolic link inside a directory of the PostgreSQL administrator"},
        {d + "/pg/ts1/x/ts2", "\"" + d + "/pg/ts1/x\" is a symbolic link inside a directory of the PostgreSQL administrator"},
        {d + "/pg/link", "\"" + d + "/pg/link\" is a symbolic link inside a directory of the PostgreSQL administrator"},
        {d + "/userlink/ts1", "\"" + d + "/userlink\" is a symbolic link not owned by root"},
        {d + "/pg/ts1/../ts1", "\"" + d + "/pg/ts1/..\" climbs out of a directory of the PostgreSQL administrator"},
        {d + "/pg/theirs/ts4", "\"" + d + "/pg/theirs\" is owned by another user than the PostgreSQL administrator"},
        {d + "/other/ts3", "\"" + d + "/other/ts3\" is owned by another user than the PostgreSQL administrator"},
        {d + "/pg/file", "\"" + d + "/pg/file\" is not a directory"},
        {d + "/pg/missing", "can't examine \"" + d + "/pg/missing\": No such file or directory"},
        {"pg/ts1", "it is not an absolute path"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.location);
        std::string problem;
        // Accepted are the direct path, the path through root's link above pg, and "." with a
        // trailing slash. A refusal names the first component that fails, such as /pg/ts1/x for
        // /pg/ts1/x/ts2. The reasons are: a link inside pg, a link not owned by root, a ".."
        // inside pg, a component owned by someone else, a non-directory, a failed lookup, or a
        // relative path.
        EXPECT_EQ(kv::is_safe_tablespace_location(c.location, kAdmin, problem), c.problem.empty());
        EXPECT_EQ(problem, c.problem);
    }

    kv_toolkit_test::LogCapture log;
    // One refused location makes the whole check false and logs one Error line naming it and the
    // reason; the accepted location logs nothing.
    EXPECT_FALSE(kv::check_tablespace_locations({d + "/pg/ts1", d + "/rootonly"}, kAdmin));
    EXPECT_EQ(log.count("Error: ", "Tablespace location \"" + d + "/rootonly\" can't be backed up: the directory "
                                   "is not owned by the PostgreSQL administrator"),
              1u)
        << log.text();
    EXPECT_EQ(log.lines().size(), 1u);
    // Both the direct path and the path through root's link pass, so the check is true.
    EXPECT_TRUE(kv::check_tablespace_locations({d + "/pg/ts1", d + "/rootlink/ts1"}, kAdmin));
}

}  // namespace
