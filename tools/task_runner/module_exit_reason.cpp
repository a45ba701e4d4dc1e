/*
 * Maps the module's exit codes to short phrases and turns a waitpid status into a message for the
 * terminal. describe_wait_status uses module_exit_reason for a normal exit and the C library's
 * signal description for a killed process.
 */
#include "module_exit_reason.h"

#include <sys/wait.h>

#include <cstring>

namespace kv_task_runner {

// Codes with no case, namely 8 to 10, 18 to 99, negatives and anything above 100, give "unknown
// exit code".
std::string module_exit_reason(int code) {
    switch (code) {
    case 0: return "success";
    case 1: return "no operation given, or configuration update failed";
    case 2:
        return "configuration not loaded, resource busy or lock failure, resource missing, snapshot file not "
               "unpacked, or host not usable";
    case 3: return "backup type not supported";
    case 4: return "no temporary operation directory";
    case 5: return "no archive name";
    case 6: return "backup or replica creation failed";
    case 7: return "restore or replica application failed";
    case 11: return "refused by the local restriction list";
    case 12: return "client-defined storage operation failed";
    case 13: return "unexpected exception in the module";
    case 14: return "wrong combination of options, task files unreadable, or engine not usable";
    case 15: return "deduplication not supported";
    case 16: return "archiving not supported";
    case 17: return "ended by SIGINT, SIGTERM or SIGSEGV";
    case 100: return "completed with a defect: the data may be incomplete";
    default: return "unknown exit code";
    }
}

std::string describe_wait_status(int status) {
    if (WIFEXITED(status)) {
        int const code = WEXITSTATUS(status);
        return "exit code " + std::to_string(code) + " (" + module_exit_reason(code) + ")";
    }
    if (WIFSIGNALED(status)) {
        int const sig = WTERMSIG(status);
        return "killed by signal " + std::to_string(sig) + " (" + strsignal(sig) + ")";
    }
    // A status that is neither a normal exit nor a death by signal, such as a stopped process, is
    // shown as its raw number.
    return "unexpected wait status " + std::to_string(status);
}

}  // namespace kv_task_runner
