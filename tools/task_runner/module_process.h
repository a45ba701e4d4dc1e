// Runs the module as a child process and feeds its output to the caller
// line by line while relaying signals to it.
//
// The module is executed with execv (argument vector, no shell), standard
// input /dev/null, standard output and error on pipes, in a process group of
// its own (so a terminal's Ctrl-C or Ctrl-Z reaches only the runner, which
// relays it), with the runner's environment.
//
// While it runs, every signal caught by the SignalRelay is sent to the
// module's process id.  A third SIGINT/SIGTERM sends SIGKILL instead, so a
// module that ignores the stop request can still be ended from the terminal.
//
// The run ends when the module process has exited: whatever its pipes still
// hold is read, but the runner does not wait for end-of-file, since programs
// the module leaves running (a database server it started) may have
// inherited the pipes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace kv_task_runner {

class SignalRelay;

struct ModuleProcessHandlers {
    std::function<void(std::string const&)> on_stdout_line;
    std::function<void(std::string const&)> on_stderr_line;
    // After a signal was sent to the module (the signal actually sent).
    std::function<void(int sig, pid_t pid)> on_signal_relayed;
    // Called about every `tick_ms` while the module runs (may be empty).
    std::function<void()> on_tick;
};

// Runs argv (argv[0] is the program path) and returns its wait() status.
// A program that cannot be executed gives exit status 127, with the reason
// on its standard error.  Throws std::runtime_error when no process can be
// made at all.
int run_module_process(std::vector<std::string> const& argv, ModuleProcessHandlers const& handlers,
                       SignalRelay& relay, int tick_ms = 500);

}  // namespace kv_task_runner
