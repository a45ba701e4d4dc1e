// The state of a module run that its signal handling shares with the steps
// of the main flow: the shutdown and pause flags, the step in progress and
// the process groups of the commands that run.
//
// A step is anything that runs a command or changes the file system.  Its
// start is a step boundary:
//   - while the run is paused the calling thread waits there;
//   - once a shutdown has begun the calling thread is held there for good:
//     the shutdown ends the process, and the main flow starts no command and
//     changes no file any more.
// The thread that carries out the shutdown (mark_cleanup_thread) passes
// every boundary.  The shutdown waits, bounded, until no thread is inside a
// step (wait_for_steps) before it removes anything.
//
// Every command runner starts its command in a process group of its own
// and records it here, so that a shutdown can signal a whole command
// (its shell and everything the shell started) at once, from a signal
// handler too.
//
// All functions are thread-safe; the ones marked so are also
// async-signal-safe.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace kelvara::run_state {

// ---- shutdown ----------------------------------------------------------------

// True once a shutdown has begun.  Async-signal-safe.
bool shutdown_requested() noexcept;
// Begins the shutdown; true for the first caller only.  Async-signal-safe.
bool begin_shutdown() noexcept;
// The calling thread carries out the shutdown: step boundaries never hold it.
void mark_cleanup_thread() noexcept;
// Waits until no thread is inside a step (threads held at a boundary do not
// count), at most `bound`.  True when none is.
bool wait_for_steps(std::chrono::milliseconds bound);
// The calling thread leaves every step it is in and never comes back (a
// thread that waits in a fatal-signal handler).  Async-signal-safe.
void abandon_steps() noexcept;

// ---- pause -------------------------------------------------------------------

void set_paused(bool paused) noexcept;
bool paused() noexcept;

// ---- steps -------------------------------------------------------------------

// A step boundary (see above).  Logs "Module pid: <pid> waits for the end of
// the pause" when it waits for a pause to end.
void step_boundary();

// A step in progress, from a boundary at its construction to its end.  When
// a shutdown has begun by then, its end is a boundary too: the thread is
// held there instead of going on with what follows a command that the
// shutdown killed.  Steps nest; not copyable.
class Step {
public:
    Step();
    ~Step();
    Step(Step const&) = delete;
    Step& operator=(Step const&) = delete;

private:
    bool counted_ = false;
};

// A step that must run to its end once begun, because what it makes is
// recorded for the clean-up only at its end (a snapshot made, then mounted,
// then recorded).  Its construction is a boundary like a Step's.  Inside
// it, the boundaries of nested steps (the commands it runs) do not hold the
// thread during a shutdown: those commands are killed at once instead, so
// the step soon reaches its end, and the shutdown waits (bounded) until the
// outermost unbroken step of every thread has ended.  Its end holds the
// thread once a shutdown has begun.  Unbroken steps nest; not copyable.
class UnbrokenStep {
public:
    UnbrokenStep();
    ~UnbrokenStep();
    UnbrokenStep(UnbrokenStep const&) = delete;
    UnbrokenStep& operator=(UnbrokenStep const&) = delete;

private:
    Step step_;
};

// True when the calling thread is to give up what it waits for: a shutdown
// has begun and the thread is not the one that carries it out (a long
// network call of a step checks this to end early).
bool shutdown_stops_this_thread() noexcept;

// ---- commands ----------------------------------------------------------------

// Records the process group `pgid` of a running command for as long as the
// object lives.  When a shutdown began before it was recorded, the group is
// killed at once (SIGKILL), unless this is the thread of the shutdown.  At most 64 groups are recorded at a time;
// further ones are not (the shutdown still finds them as children).
class ChildGroup {
public:
    explicit ChildGroup(pid_t pgid) noexcept;
    ~ChildGroup();
    ChildGroup(ChildGroup const&) = delete;
    ChildGroup& operator=(ChildGroup const&) = delete;

private:
    int slot_ = -1;
};

// Sends `signal` to every recorded process group.  Async-signal-safe.
void signal_children(int signal) noexcept;
// Whether some recorded process group still has a member.  Async-signal-safe.
bool children_alive() noexcept;

}  // namespace kelvara::run_state
