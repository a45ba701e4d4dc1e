// One module run as the runner shows it: starts the module, folds its
// standard output into a ModuleReport, shows progress and protocol events on
// the display, keeps the tail of its standard error for a failure message.
#pragma once

#include "module_protocol.h"

#include <deque>
#include <string>
#include <vector>

namespace kv_task_runner {

class ProgressDisplay;
class SignalRelay;

struct StepResult {
    int wait_status = 0;
    ModuleReport report;
    std::deque<std::string> stderr_tail;  // last kTail lines, colour codes removed
    bool relayed_stop = false;            // a SIGINT/SIGTERM was relayed

    static constexpr size_t kTail = 12;

    // The module's exit code; -1 when it was killed by a signal.
    int exit_code() const;
    bool succeeded() const { return exit_code() == 0; }
    // The runner's exit code for this result: the module's exit code, or
    // 128 + signal when it was killed.
    int runner_exit_code() const;
};

// Removes terminal colour sequences (ESC [ ... letter) from a line.
std::string strip_terminal_codes(std::string const& line);

// Runs argv (see module_process.h).  With `verbose`, the module's other
// standard-output lines and its standard error are echoed as they come.
StepResult run_module_step(std::vector<std::string> const& argv, ProgressDisplay& display, SignalRelay& relay,
                           bool verbose);

// Prints why a step failed: the exit status with its meaning, the last
// lines of the module's standard error (or, without any, of its other
// standard-output lines) and where the module's log is
// (/opt/kelvara/log/<module file name>.log).
void show_failure(StepResult const& r, std::string const& what, std::string const& module_path,
                  ProgressDisplay& display);

}  // namespace kv_task_runner
