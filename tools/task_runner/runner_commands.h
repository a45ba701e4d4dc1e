// The subcommands of kv_task_runner.  Each returns the runner's exit code
// (see runner_options.h) and writes what it does to `out`; `terminal` says
// whether `out` is a terminal (progress on one updating line).
#pragma once

#include "runner_options.h"

#include <iosfwd>

namespace kv_task_runner {

// One backup, recorded in the catalog when the module succeeds (exit 0, or
// 100: recorded with its defect, and the runner ends with 100).
int run_backup(BackupOptions const& o, std::ostream& out, bool terminal);

// The chain that ends with the chosen backup, one module run per archive.
// Every module parameter string is built before the first run, so a
// setting the module could not receive (a "," in its value) stops the
// restore before anything is changed.
int run_restore(RestoreOptions const& o, std::ostream& out, bool terminal);

// A table of the catalog's backups.
int run_list(ListOptions const& o, std::ostream& out);

}  // namespace kv_task_runner
