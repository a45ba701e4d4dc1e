// Running shell commands.  Both runners run `command + " 2>&1"` through the
// shell, append everything the command prints to `output` (never clearing
// it) and return its exit code.  A command that cannot be started counts as
// status 1; an unexpected exception as 4294967295.  They never throw.
#pragma once

#include <cstdint>
#include <string>

namespace kelvara_common {

// The logging runner: logs "Execute OS command: ..." and every non-empty
// output line at Info unless quiet is 1.  With a task id the lines also go to
// /opt/kelvara/log/task_<id>.log.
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

}  // namespace kv_utils_common
