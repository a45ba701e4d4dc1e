// Signals to other processes: pausing, resuming and terminating children.
#pragma once

#include <sys/types.h>

namespace kv_utils_common {

// Sends `signal` to `pid` when the process exists.  pid 0: nothing is sent,
// true.  A missing process (or one the probe may not signal) and a negative
// pid (a process group): nothing is sent or printed, false.  Otherwise
// prints "sent signal ..." (true) or "No permissions to send signal ..."
// (false) to standard output.  Async-signal-safe: probes, kill() and one
// write(2) of a line built on the stack; errno is preserved.  The line goes
// to file descriptor 1 directly, past any stdio buffering.
bool send_signal(pid_t pid, int signal);

// SIGTERM; if the process is still there, one second later SIGKILL.  True
// when the process was terminated (or exited during the second); false for
// pid 0, a negative or missing pid, or a signal that could not be sent.
// Reports on standard error.  Blocks up to about one second.  A child of the
// caller that is not reaped stays a zombie and is therefore always waited
// for and sent SIGKILL.
bool synchronous_terminate(pid_t pid);

// Terminates the leaves of the process tree under `pid`, found with ps
// through the silent runner: each process without children is terminated
// with synchronous_terminate and reported on standard output ("PID was
// terminated: " or "Error terminate PID: "); a process with children is not
// terminated itself.  pid 0 or negative: nothing is terminated.  Never
// throws; errors go to standard error.
void kill_childs(pid_t pid);

}  // namespace kv_utils_common
