#include "util/process_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>

#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// A pipe on which a forked process announces a pid once it is set up.
class Announcement {
public:
    Announcement() { EXPECT_EQ(pipe(fds_), 0); }
    ~Announcement() {
        close(fds_[0]);
        close(fds_[1]);
    }
    void send(pid_t pid) const {
        if (write(fds_[1], &pid, sizeof pid) != sizeof pid) _exit(90);
    }
    pid_t receive() const {
        pid_t pid = 0;
        EXPECT_EQ(read(fds_[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
        return pid;
    }

private:
    int fds_[2];
};

// Forks a process that runs `body` and never returns into the test.
pid_t spawn(std::function<void()> const& body) {
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    EXPECT_GT(pid, 0);
    return pid;
}

[[noreturn]] void wait_for_signals() {
    for (;;) pause();
}

// Wait status of a child of the test process.
int reap(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Signal that ended the process, or 0 if it exited normally.
int killed_by(int status) {
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// A pid that no process has: a child that ended and was reaped.
pid_t vanished_pid() {
    pid_t pid = spawn([] {});
    reap(pid);
    return pid;
}

// A sleeping child, set up (signal dispositions included) when this returns.
pid_t sleeper(bool ignore_sigterm = false) {
    Announcement ready;
    pid_t pid = spawn([&] {
        if (ignore_sigterm) signal(SIGTERM, SIG_IGN);
        ready.send(getpid());
        wait_for_signals();
    });
    ready.receive();
    return pid;
}

class ProcessSignals : public ::testing::Test {
protected:
    void SetUp() override { kv_test::require_isolated(); }

    // Runs `action` and returns what it printed on standard output and error.
    static std::pair<std::string, std::string> printed(std::function<void()> const& action) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        action();
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        return {out, err};
    }
};

TEST_F(ProcessSignals, SendSignalWithoutATarget) {
    pid_t const missing = vanished_pid();
    struct Case {
        pid_t pid;
        int signal;
        bool result;
    } const cases[] = {
        {0, SIGTERM, true},         // nothing to do
        {missing, SIGTERM, false},  // process gone
        {-1, 0, false},             // a process group is never addressed
    };
    for (auto const& c : cases) {
        bool result = false;
        auto const [out, err] =
            printed([&] { result = kv_utils_common::send_signal(c.pid, c.signal); });
        EXPECT_EQ(result, c.result) << c.pid;
        EXPECT_EQ(out + err, "") << c.pid;
    }
}

TEST_F(ProcessSignals, SendSignalDeliversAndReports) {
    pid_t const child = sleeper();
    errno = EDOM;
    bool result = false;
    auto const [out, err] = printed([&] { result = kv_utils_common::send_signal(child, SIGUSR1); });
    EXPECT_EQ(errno, EDOM);  // untouched, as a signal handler needs it
    EXPECT_TRUE(result);
    EXPECT_EQ(out, "sent signal 10 to the process: " + std::to_string(child) + "\n");
    EXPECT_EQ(killed_by(reap(child)), SIGUSR1);
}

TEST_F(ProcessSignals, SendSignalThatCannotBeSentIsReported) {
    pid_t const child = sleeper();
    bool result = true;
    auto const [out, err] = printed([&] { result = kv_utils_common::send_signal(child, 1000); });
    EXPECT_FALSE(result);
    EXPECT_EQ(out,
              "No permissions to send signal 1000 the process: " + std::to_string(child) + "\n");
    kill(child, SIGKILL);
    reap(child);
}

TEST_F(ProcessSignals, SynchronousTerminateWithoutATarget) {
    pid_t const missing = vanished_pid();
    struct Case {
        pid_t pid;
        std::string err;
    } const cases[] = {
        {0, ""},
        {missing, "Process with pid:" + std::to_string(missing) + " does not exist\n"},
        {-1, "Process with pid:-1 does not exist\n"},
    };
    for (auto const& c : cases) {
        bool result = true;
        auto const [out, err] =
            printed([&] { result = kv_utils_common::synchronous_terminate(c.pid); });
        EXPECT_FALSE(result) << c.pid;
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(out, "");
    }
}

TEST_F(ProcessSignals, SynchronousTerminateEndsProcessesThatObeyOrIgnoreSigterm) {
    struct Case {
        bool ignore_sigterm;
        int killed_by;
    } const cases[] = {{false, SIGTERM}, {true, SIGKILL}};
    for (auto const& c : cases) {
        pid_t const child = sleeper(c.ignore_sigterm);
        auto const start = Clock::now();
        EXPECT_TRUE(kv_utils_common::synchronous_terminate(child));
        // An unreaped child stays visible as a zombie, so the grace second
        // always passes before SIGKILL.
        EXPECT_GE(Clock::now() - start, std::chrono::seconds(1));
        EXPECT_EQ(killed_by(reap(child)), c.killed_by) << c.ignore_sigterm;
    }
}

// A process that is not ours, needs a moment to shut down on SIGTERM and is
// reaped by its parent during the grace second: SIGKILL finds nothing, and
// that still counts as terminated.
TEST_F(ProcessSignals, SynchronousTerminateCountsAnExitDuringTheGraceSecond) {
    Announcement ready;
    pid_t const parent = spawn([&] {
        pid_t const slow = spawn([&] {
            signal(SIGTERM, [](int) {
                usleep(300 * 1000);
                _exit(0);
            });
            ready.send(getpid());
            wait_for_signals();
        });
        _exit(WIFEXITED(reap(slow)) ? 0 : 1);
    });
    pid_t const slow = ready.receive();

    bool result = false;
    auto const [out, err] = printed([&] { result = kv_utils_common::synchronous_terminate(slow); });
    EXPECT_TRUE(result);
    EXPECT_EQ(err, "Process with pid:" + std::to_string(slow) + " exited\n");
    EXPECT_EQ(reap(parent), 0);  // the slow process left through its handler
}

TEST_F(ProcessSignals, KillChildsTerminatesALoneProcess) {
    pid_t const child = sleeper();
    auto const [out, err] = printed([&] { kv_utils_common::kill_childs(child); });
    EXPECT_EQ(out, "PID was terminated: " + std::to_string(child) + "\n");
    EXPECT_EQ(killed_by(reap(child)), SIGTERM);
}

TEST_F(ProcessSignals, KillChildsTerminatesOnlyTheLeaf) {
    // parent -> leaf; the parent exits with 100 + the signal that ended the leaf.
    Announcement ready;
    pid_t const parent = spawn([&] {
        pid_t const leaf = spawn([&] {
            ready.send(getpid());
            wait_for_signals();
        });
        int const status = reap(leaf);
        _exit(100 + killed_by(status));
    });
    pid_t const leaf = ready.receive();

    auto const [out, err] = printed([&] { kv_utils_common::kill_childs(parent); });
    EXPECT_EQ(out, "PID was terminated: " + std::to_string(leaf) + "\n");
    int const status = reap(parent);
    ASSERT_TRUE(WIFEXITED(status)) << "the parent itself was signalled";
    EXPECT_EQ(WEXITSTATUS(status), 100 + SIGTERM);
}

// The listing of a process's children is made by a child of its own (the
// command that lists them), gone by the time the list is read: a child that
// ended since the listing is no one to terminate and nothing to report.
TEST_F(ProcessSignals, KillChildsOfItselfSkipsChildrenThatEndedSinceTheListing) {
    pid_t const child = sleeper();
    auto const [out, err] = printed([&] { kv_utils_common::kill_childs(getpid()); });
    EXPECT_EQ(out, "PID was terminated: " + std::to_string(child) + "\n");
    EXPECT_EQ(err, "");
    EXPECT_EQ(killed_by(reap(child)), SIGTERM);
}

TEST_F(ProcessSignals, KillChildsWithoutATargetTerminatesNothing) {
    pid_t const missing = vanished_pid();
    for (pid_t pid : {missing, 0, -1}) {
        auto const [out, err] = printed([&] { kv_utils_common::kill_childs(pid); });
        EXPECT_EQ(out, "Error terminate PID: " + std::to_string(pid) + "\n");
    }
}

}  // namespace
