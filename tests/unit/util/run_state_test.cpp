// Steps and the shutdown: a boundary inside an unbroken step does not hold
// its thread, so the shutdown waits until the outermost unbroken step has
// ended (and what it made is recorded); a boundary inside an ordinary step
// holds the thread at once.  A shutdown cannot be undone, so every case
// runs in a child process of its own.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "util/run_state.h"

namespace {

namespace rs = kelvara::run_state;

enum class Outer { kStep, kUnbroken };

// In a child process: a worker thread enters an `outer` step, waits for the
// shutdown, then reaches the boundary of a nested step (a command it would
// run) and marks what it got past.  This thread carries out the shutdown
// and waits for the steps.  The child's exit code: 1 + how far the worker
// got before wait_for_steps returned (0: nested boundary not passed,
// 1: passed and the outer step ended), or 10 when the wait timed out.
int shutdown_during_nested_step(Outer outer) {
    pid_t const pid = ::fork();
    if (pid == 0) {
        std::atomic<int> reached{0};
        std::atomic<bool> inside{false};
        std::thread worker([&] {
            auto body = [&] {
                inside = true;
                while (!rs::shutdown_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                { rs::Step command; }
                reached = 1;  // e.g. the snapshot made is recorded
            };
            if (outer == Outer::kUnbroken) {
                rs::UnbrokenStep step;
                body();
            } else {
                rs::Step step;
                body();
            }
        });
        worker.detach();
        while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        rs::mark_cleanup_thread();
        rs::begin_shutdown();
        bool const ended = rs::wait_for_steps(std::chrono::seconds(20));
        ::_exit(ended ? 1 + reached.load() : 10);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RunState, AShutdownWaitsForTheOutermostUnbrokenStep) {
    EXPECT_EQ(shutdown_during_nested_step(Outer::kUnbroken), 2);
}

TEST(RunState, AShutdownHoldsAnOrdinaryStepAtItsNextBoundary) {
    EXPECT_EQ(shutdown_during_nested_step(Outer::kStep), 1);
}

}  // namespace
