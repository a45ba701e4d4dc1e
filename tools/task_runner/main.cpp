// kv_task_runner: drives the PostgreSQL module by hand, standing in for the
// client daemon.  See docs/task_runner.md.
#include "runner_commands.h"
#include "runner_options.h"

#include <unistd.h>

#include <iostream>

int main(int argc, char** argv) {
    using namespace kv_task_runner;
    try {
        RunnerCommand const cmd = parse_runner_command(argc, argv);
        // Checks whether standard output (fd 1) is a terminal. Only the backup and restore
        // commands receive this.
        bool const terminal = ::isatty(1) == 1;
        switch (cmd.kind) {
        case RunnerCommand::Kind::Help: std::cout << cmd.help_text; return 0;
        case RunnerCommand::Kind::Backup: return run_backup(cmd.backup, std::cout, terminal);
        case RunnerCommand::Kind::Restore: return run_restore(cmd.restore, std::cout, terminal);
        case RunnerCommand::Kind::List: return run_list(cmd.list, std::cout);
        }
    } catch (UsageError const& e) {
        // Only a UsageError adds the --help hint, but it shares kExitUsage with
        // std::invalid_argument.
        std::cerr << "kv_task_runner: " << e.what() << "\n(kv_task_runner --help for help)\n";
        return kExitUsage;
    } catch (std::invalid_argument const& e) {
        // std::invalid_argument is also how module_command_line rejects bad parameter strings and
        // empty required fields, so those count as usage faults.
        std::cerr << "kv_task_runner: " << e.what() << "\n";
        return kExitUsage;
    } catch (std::exception const& e) {
        // Any other exception is a failure of the runner itself, not of its arguments.
        std::cerr << "kv_task_runner: " << e.what() << "\n";
        return kExitRunnerError;
    }
    // Reached only when cmd.kind is none of the four handled kinds, since every case returns.
    return kExitRunnerError;
}
