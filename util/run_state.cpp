#include "util/run_state.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "logging/kv_log.h"

namespace kelvara::run_state {

namespace {

// Sequentially consistent throughout: a step counts itself in before it
// looks at the shutdown flag, the shutdown sets the flag before it looks at
// the count, so one of the two always sees the other.
std::atomic<bool> g_shutdown{false};
std::atomic<bool> g_paused{false};
std::atomic<int> g_threads_in_steps{0};

thread_local int t_depth = 0;        // steps the thread is in
thread_local bool t_cleanup = false;  // the thread carries out the shutdown
thread_local int t_unbroken = 0;      // unbroken steps the thread is in

constexpr int kMaxGroups = 64;
std::atomic<pid_t> g_groups[kMaxGroups];

void leave_steps() noexcept {
    if (t_depth > 0) {
        t_depth = 0;
        g_threads_in_steps.fetch_sub(1);
    }
}

[[noreturn]] void hold_for_shutdown() {
    leave_steps();
    for (;;) ::pause();
}

// Holds the thread once a shutdown has begun, unless an unbroken step is in
// progress on it: that step runs on to its end, where it is held.
void hold_if_shutdown() {
    if (g_shutdown.load() && t_unbroken == 0) hold_for_shutdown();
}

}  // namespace

bool shutdown_requested() noexcept { return g_shutdown.load(); }

bool begin_shutdown() noexcept { return !g_shutdown.exchange(true); }

void mark_cleanup_thread() noexcept { t_cleanup = true; }

bool wait_for_steps(std::chrono::milliseconds bound) {
    auto const deadline = std::chrono::steady_clock::now() + bound;
    while (g_threads_in_steps.load() > 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void abandon_steps() noexcept { leave_steps(); }

void set_paused(bool paused) noexcept { g_paused.store(paused); }

bool paused() noexcept { return g_paused.load(); }

void step_boundary() {
    if (t_cleanup) return;
    hold_if_shutdown();
    if (g_paused.load()) {
        // A thread waiting for the end of a pause is not inside a step: a
        // shutdown during the pause need not wait for it.  Inside an
        // unbroken step it is: that step goes on to its end after a
        // shutdown.
        bool const counted = t_depth > 0 && t_unbroken == 0;
        if (counted) g_threads_in_steps.fetch_sub(1);
        KvLogWrapper(KvLogLvl::Info) << "Module pid: " << ::getpid() << " waits for the end of the pause"
                                     << std::endl;
        while (g_paused.load() && !g_shutdown.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (counted) g_threads_in_steps.fetch_add(1);
    }
    hold_if_shutdown();
}

Step::Step() {
    if (t_cleanup) return;
    step_boundary();
    if (t_depth++ == 0) g_threads_in_steps.fetch_add(1);
    counted_ = true;
    hold_if_shutdown();
}

Step::~Step() {
    if (!counted_) return;
    hold_if_shutdown();
    if (t_depth > 0 && --t_depth == 0) g_threads_in_steps.fetch_sub(1);
}

// step_ is constructed (a boundary) before the count goes up, and destroyed
// (held during a shutdown) after it went down again.
UnbrokenStep::UnbrokenStep() { ++t_unbroken; }

UnbrokenStep::~UnbrokenStep() { --t_unbroken; }

bool shutdown_stops_this_thread() noexcept { return g_shutdown.load() && !t_cleanup; }

ChildGroup::ChildGroup(pid_t pgid) noexcept {
    if (pgid <= 0) return;
    for (int i = 0; i < kMaxGroups; ++i) {
        pid_t expected = 0;
        if (g_groups[i].compare_exchange_strong(expected, pgid)) {
            slot_ = i;
            break;
        }
    }
    // A shutdown that began before the group was recorded may have missed
    // it; the shutdown's own commands run on.
    if (g_shutdown.load() && !t_cleanup) ::kill(-pgid, SIGKILL);
}

ChildGroup::~ChildGroup() {
    if (slot_ >= 0) g_groups[slot_].store(0);
}

void signal_children(int signal) noexcept {
    int const saved_errno = errno;
    for (auto& group : g_groups) {
        pid_t const pgid = group.load();
        if (pgid > 0) ::kill(-pgid, signal);
    }
    errno = saved_errno;
}

bool children_alive() noexcept {
    int const saved_errno = errno;
    bool alive = false;
    for (auto& group : g_groups) {
        pid_t const pgid = group.load();
        if (pgid > 0 && ::kill(-pgid, 0) == 0) alive = true;
    }
    errno = saved_errno;
    return alive;
}

}  // namespace kelvara::run_state
