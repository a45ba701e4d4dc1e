// The installed module run in the background, for tests that signal or kill
// it at a chosen moment.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kv_test {

// The module as the isolated installation holds it.
extern std::string const kModuleBinary;

// Calls `check` every 50 ms until it answers true, at most `seconds` long.
template <typename F>
bool eventually(F check, int seconds = 30) {
    for (int i = 0; i < seconds * 20; ++i) {
        if (check()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The state letter of /proc/<pid>/stat ('?' when there is none).
char process_state(pid_t pid);
// Whether `pid` has ended (gone or a zombie).
bool gone(pid_t pid);

// The module started in the background with `args`, standard input and
// error /dev/null, its standard output collected by a reader thread.  The
// destructor kills it (SIGKILL) when it still runs.
class ModuleRun {
public:
    // `path_first`: a directory put in front of PATH for the module.
    explicit ModuleRun(std::vector<std::string> const& args, std::string const& path_first = "");
    ~ModuleRun();
    ModuleRun(ModuleRun const&) = delete;
    ModuleRun& operator=(ModuleRun const&) = delete;

    pid_t pid() const { return pid_; }
    std::string out();
    // The archiver's pid from its "KVFD PID: " line, once it has started
    // (0 when it does not within two minutes).
    pid_t kvfd_pid();
    // Waits for the end: the exit code, or 1000 + the signal that ended it.
    int wait();

private:
    pid_t pid_ = -1;
    int code_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::string out_;
};

}  // namespace kv_test
