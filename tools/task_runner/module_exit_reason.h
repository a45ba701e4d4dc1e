// What the module's exit codes mean, for messages to the person at the
// terminal.
#pragma once

#include <string>

namespace kv_task_runner {

// A short explanation of a module exit code ("restore or replica application
// failed" for 7, ...); "unknown exit code" for codes the module does not use.
std::string module_exit_reason(int code);

// A wait() status as text: "exit code 7 (restore ...)" or "killed by signal 9
// (Killed)".
std::string describe_wait_status(int status);

}  // namespace kv_task_runner
