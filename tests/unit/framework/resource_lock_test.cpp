// The cross-process resource lock.

#include "framework/resource_lock.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/json.hpp>

#include "recording_module.h"
#include "test_support.h"

using ::testing::HasSubstr;
using namespace kelvara::module;
namespace fs = boost::filesystem;

namespace {

// A child process that holds the lock of (module, resource) until it reads
// a byte from its pipe; it exits as a lock holder would (the lock object's
// destructor runs).
class LockHolder {
public:
    // The child takes the lock, writes 'y' or 'n' on the ready pipe and then blocks reading the
    // release pipe; the parent waits for that byte, so the lock is held when the constructor
    // returns. The inner block makes the lock's destructor run before _exit, and the exit code is
    // 0 only if the lock was taken.
    LockHolder(std::string const& module, std::string const& resource) {
        int ready[2], release[2];
        EXPECT_EQ(pipe(ready), 0);
        EXPECT_EQ(pipe(release), 0);
        pid_ = fork();
        if (pid_ == 0) {
            int code = 1;
            {
                resource_file_lock lock(module, resource);
                char c = lock.try_lock() ? 'y' : 'n';
                code = c == 'y' ? 0 : 1;
                (void)!write(ready[1], &c, 1);
                (void)!read(release[0], &c, 1);
            }
            _exit(code);
        }
        // The parent closes the pipe ends it does not use and keeps only the write end of the
        // release pipe.
        close(ready[1]);
        close(release[0]);
        release_fd_ = release[1];
        char c = 0;
        EXPECT_EQ(read(ready[0], &c, 1), 1);
        EXPECT_EQ(c, 'y') << "the holder could not take the lock";
        close(ready[0]);
    }
    // Lets the child go and waits for it.
    void release() {
        // A pid of zero or below means the child is already gone or was never started, so the
        // destructor does nothing after an explicit release.
        if (pid_ <= 0) return;
        char c = 'x';
        (void)!write(release_fd_, &c, 1);
        close(release_fd_);
        int status = 0;
        // Waiting for the child means its lock destructor has run before release() returns, so a
        // test can check the lock file straight after.
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    ~LockHolder() { release(); }

private:
    pid_t pid_ = -1;
    int release_fd_ = -1;
};

// Each vector gives key_text, message_text and the expected digest_reversed_hex; on failure the
// vector's name is printed.
TEST(LockName, DigestMatchesTheVectors) {
    auto const vectors =
        boost::json::parse(kv_test::read_file(std::string(KV_TEST_DATA_DIR) + "/vectors/lock-hmac-sha256.json"));
    for (auto const& v : vectors.as_array()) {
        auto const& o = v.as_object();
        EXPECT_EQ(lock_name_digest(std::string(o.at("key_text").as_string()),
                                   std::string(o.at("message_text").as_string())),
                  std::string(o.at("digest_reversed_hex").as_string()))
            << o.at("name");
    }
}

TEST(LockName, DependsOnProgramResourceAndKey) {
    // The name is "Kelvara_MOD_mutex_" plus 8 lowercase hex digits, and it is the same on every
    // call for the same program and resource.
    std::string const a = make_lock_file_name("kv_module_postgresql", "/var/lib/pg");
    EXPECT_THAT(a, ::testing::MatchesRegex("Kelvara_MOD_mutex_[0-9a-f]{8}"));
    EXPECT_EQ(a, make_lock_file_name("kv_module_postgresql", "/var/lib/pg"));
    EXPECT_NE(a, make_lock_file_name("kv_module_other", "/var/lib/pg"));
    EXPECT_NE(a, make_lock_file_name("kv_module_postgresql", "/var/lib/pg2"));
    // A key file changes the name for the same program and resource; lock_name_key drops the
    // trailing newline, so "123456\n" is read as "123456".
    kv_test::write_file("/opt/kelvara/etc/kelvara_lock.key", "123456\n");
    EXPECT_EQ(lock_name_key(), "123456");
    EXPECT_NE(a, make_lock_file_name("kv_module_postgresql", "/var/lib/pg"));
}

// The child holds the lock for this program and resource; the same pair fails in this process,
// while another program name gets its own file and succeeds.
TEST(ResourceLock, OneProcessAtATime) {
    LockHolder holder("kv_module_test", "/pg");
    {
        resource_file_lock mine("kv_module_test", "/pg");
        EXPECT_FALSE(mine.try_lock());
        resource_file_lock other_program("kv_module_other", "/pg");
        EXPECT_TRUE(other_program.try_lock());
        EXPECT_NE(mine.resource_lock_file_path(), other_program.resource_lock_file_path());
        // A held lock file stays when a waiting process gives up.
    }
    // One file is left: mine shared the held file and did not remove it on giving up, while
    // other_program's own file went away with it.
    EXPECT_EQ(std::distance(fs::directory_iterator(kResourceLockDirectory), fs::directory_iterator()), 1);
    holder.release();
    resource_file_lock mine("kv_module_test", "/pg");
    EXPECT_TRUE(mine.try_lock());
    // A second try_lock on a lock already held in the same process also succeeds.
    EXPECT_TRUE(mine.try_lock());  // again, in the same process
}

// The file exists from construction on, before try_lock, and is removed when the object that holds
// the lock is destroyed.
TEST(ResourceLock, LastHolderRemovesTheFile) {
    std::string path;
    {
        resource_file_lock lock("kv_module_test", "/pg");
        path = lock.resource_lock_file_path();
        EXPECT_TRUE(fs::exists(path));
        EXPECT_TRUE(lock.try_lock());
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST(ResourceLock, AWaiterOfARemovedFileDoesNotShareTheResource) {
    // The waiter opened the lock file while the holder held it; the holder
    // then removes the file on its way out.  The waiter must end up holding
    // the file now at the path, so that a third process is kept out.
    auto holder = std::make_unique<LockHolder>("kv_module_test", "/pg");
    resource_file_lock waiter("kv_module_test", "/pg");
    EXPECT_FALSE(waiter.try_lock());
    holder->release();
    // The holder's exit has removed the file that the waiter opened earlier.
    EXPECT_FALSE(fs::exists(waiter.resource_lock_file_path()));
    // The waiter's lock must be on a file present at the path again, so a third process opening
    // that path finds it held.
    ASSERT_TRUE(waiter.try_lock());
    ASSERT_TRUE(fs::exists(waiter.resource_lock_file_path()));

    // The child exits 0 when it fails to take the lock, which is the expected result.
    pid_t const pid = fork();
    if (pid == 0) {
        resource_file_lock third("kv_module_test", "/pg");
        _exit(third.try_lock() ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a third process took the lock";
}

// The resource contains quotes, so the log must show it escaped. With a holder alive, run()
// returns 2 and no hook is called; without one it returns 0. After the module is destroyed, the
// lock directory must be empty.
TEST(ResourceLock, DispatcherRefusesABusyResource) {
    kv_test::log_everything_to_file();
    std::string const resource = "pg \"main\"";
    kv_test::Argv argv{"/opt/kelvara/modules/kv_module_test", "-1", "-b", resource, "-d", "/opt/kelvara/var/w",
                       "-n", "a", "--autonomous"};
    {
        LockHolder holder("kv_module_test", resource);
        kv_test::RecordingModule m;
        m.real_lock = true;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(m.init(argv.argc(), argv.argv()));
        EXPECT_EQ(m.run(), 2u);
        // The captured output is read only to end the capture, and is discarded.
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(m.calls.empty());
        EXPECT_THAT(kv_test::logged(), HasSubstr("resource \"pg \\\"main\\\"\" is busy by another process!"));
    }
    {
        auto m = std::make_unique<kv_test::RecordingModule>();
        m->real_lock = true;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(m->init(argv.argc(), argv.argv()));
        EXPECT_EQ(m->run(), 0u);
        testing::internal::GetCapturedStdout();
        EXPECT_THAT(kv_test::logged(), HasSubstr("resource\"pg \\\"main\\\"\" locked."));
        // Destroying the module releases its lock, and with it the lock file.
        m.reset();
        EXPECT_TRUE(fs::is_empty(kResourceLockDirectory)) << "the lock file is left behind";
    }
}

}  // namespace
