// Running shell commands.  Both runners run `command + " 2>&1"` through
// /bin/sh, append everything the command prints to `output` byte for byte
// (never clearing it) and return its exit status:
//   - the exit code of the shell (127: command not found);
//   - 128 + the signal number when the shell was killed by a signal;
//   - 1 when the command could not be started (also for a command holding a
//     NUL byte, which the shell could not receive whole);
//   - 4294967295 after an unexpected exception or when the status could not
//     be obtained (e.g. SIGCHLD ignored, so the child was reaped elsewhere).
// On failure `output` holds whatever was read until then.  They never throw
// and block until the command has finished.  Thread-safe; the pipe is not
// inherited by commands started concurrently.
// Each command runs in a process group of its own (util/command_pipe.h) and
// is a step of the run (util/run_state.h): the caller waits before the
// command while the run is paused, and once a shutdown has begun it is held
// for good before a command starts or after one ends; the runners then
// neither start a command nor return.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kelvara_common {

// The logging runner: unless quiet is 1, logs "Execute OS command: " and the
// command line, then every non-empty output line, at Info (output is read in
// chunks of at most 1023 bytes, so a longer line is logged in pieces).
// Failures are logged at Error even when quiet.  With a task id (0 = none)
// every line also goes to /opt/kelvara/log/task_<id>.log.
unsigned execute_command(std::string const& command, std::string& output);
unsigned execute_command(std::string const& command, std::string& output, int quiet);
unsigned execute_command(uint64_t task_id, std::string const& command, std::string& output);
unsigned execute_command(uint64_t task_id, std::string const& command, std::string& output,
                         int quiet);

}  // namespace kelvara_common

namespace kv_utils_common {

// The silent runner: logs nothing; start failures and exceptions are
// reported on standard error.
unsigned execute_command(std::string const& command, std::string& output);

// The streaming runner: silent as the one above, but instead of collecting
// the output it hands every line to `on_line` as soon as it is read, without
// its newline (a last line without one is handed over too).  Memory grows
// with the longest line, never with the whole output.  When `on_line`
// answers false, the pipe is closed without reading the rest (a command
// still writing then gets SIGPIPE, which usually ends it with status 141)
// and the status is returned as above.
unsigned execute_command_lines(std::string const& command,
                               std::function<bool(std::string const&)> const& on_line);

}  // namespace kv_utils_common
