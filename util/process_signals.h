// Signals to other processes: pausing, resuming and terminating children.
#pragma once

#include <sys/types.h>

namespace kv_utils_common {

// Sends `signal` to `pid` when the process exists.  pid 0: nothing is sent,
// true.  Reports the sending on standard output.  Safe to call from the
// module's signal handling: it only probes and sends.
bool send_signal(pid_t pid, int signal);

// SIGTERM, then (if the process is still there one second later) SIGKILL.
// True when the process was terminated.
bool synchronous_terminate(pid_t pid);

// Terminates the leaves of the process tree under `pid` (found with ps); a
// process without children is terminated itself.
void kill_childs(pid_t pid);

}  // namespace kv_utils_common
