// A shell command whose standard output is read through a pipe, as popen
// gives it, but started in a process group of its own that is recorded in
// the run state (util/run_state.h): a shutdown can then stop the command
// and everything it started at once, and a terminal's signals reach only
// the module, which decides what its commands get.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <string>

#include "util/run_state.h"

namespace kelvara_common {

class CommandPipe {
public:
    // Runs `command_line` with /bin/sh -c; standard input and error are the
    // caller's.  started() tells whether that worked.
    explicit CommandPipe(std::string const& command_line);
    // Closes the pipe and waits for the command if close() was not called.
    ~CommandPipe();
    CommandPipe(CommandPipe const&) = delete;
    CommandPipe& operator=(CommandPipe const&) = delete;

    bool started() const { return stream_ != nullptr; }
    // The read end of the command's standard output.
    FILE* stream() const { return stream_; }
    // The shell's process id, also the id of the command's process group.
    pid_t pid() const { return pid_; }
    // Closes the pipe and waits for the shell: its wait status as pclose
    // gives it, or -1 when the status could not be obtained.
    int close();

private:
    FILE* stream_ = nullptr;
    pid_t pid_ = -1;
    std::unique_ptr<kelvara::run_state::ChildGroup> group_;
};

}  // namespace kelvara_common
