// Catches the signals the client daemon relays to the module (SIGTSTP,
// SIGCONT, SIGTERM, SIGINT) while a module runs, through a self-pipe: the
// handler only writes the signal number into a pipe, and the caller's event
// loop reads it from fd() and forwards it.  SIGPIPE is ignored meanwhile.
//
// One SignalRelay at a time per process.  The destructor puts the previous
// dispositions back.  Signals that arrive before the caller looks are kept
// in the pipe (up to the pipe's capacity).
#pragma once

#include <csignal>
#include <vector>

namespace kv_task_runner {

class SignalRelay {
public:
    SignalRelay();
    ~SignalRelay();
    SignalRelay(SignalRelay const&) = delete;
    SignalRelay& operator=(SignalRelay const&) = delete;

    // Readable when signals are pending; close-on-exec, non-blocking.
    int fd() const { return read_fd_; }

    // The signals caught since the last call, in arrival order.
    std::vector<int> take_pending();

    // The relayed signals, in the order above.
    static std::vector<int> const& relayed_signals();

private:
    int read_fd_ = -1;
    int write_fd_ = -1;
    struct sigaction old_[4]{};
    struct sigaction old_pipe_{};
};

}  // namespace kv_task_runner
