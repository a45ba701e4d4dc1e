/*
 * Runs the module binary as a child process and collects its standard output while it runs. The
 * constructor forks and execs the module with stdout on a pipe, and a reader thread appends
 * whatever arrives to a buffer under a mutex. out() and kvfd_pid() can poll that buffer at any
 * time. wait() reaps the child once and caches its exit code. The destructor kills a child that
 * was never waited for.
 */
#include "tests/e2e/module_backup/module_run.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace kv_test {

std::string const kModuleBinary = "/opt/kelvara/modules/kv_module_postgresql";

char process_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The state letter follows the ") " closing the command name, which may itself contain ')', so
    // the last ')' is used; '?' means the file could not be read.
    size_t const close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// A zombie counts as gone, because kill(pid, 0) still succeeds for a process that has exited but
// not yet been reaped.
bool gone(pid_t pid) { return kill(pid, 0) != 0 || process_state(pid) == 'Z'; }

ModuleRun::ModuleRun(std::vector<std::string> const& args, std::string const& path_first) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[1]);  // children left behind must not keep the output open
        int const null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDERR_FILENO);
        close(out[0]);
        if (!path_first.empty()) setenv("PATH", (path_first + ":" + getenv("PATH")).c_str(), 1);
        std::vector<char*> argv;
        std::string program = kModuleBinary;
        argv.push_back(program.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(kModuleBinary.c_str(), argv.data());
        // Reached only if execv fails; _exit stops the child from running the parent's test code.
        _exit(127);
    }
    close(out[1]);
    reader_ = std::thread([this, fd = out[0]] {
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
            std::lock_guard<std::mutex> lock(mutex_);
            out_.append(buf, static_cast<size_t>(n));
        }
        close(fd);
    });
}

ModuleRun::~ModuleRun() {
    if (pid_ > 0 && code_ < 0) {
        kill(pid_, SIGKILL);
        wait();
    }
    if (reader_.joinable()) reader_.join();
}

std::string ModuleRun::out() {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

pid_t ModuleRun::kvfd_pid() {
    pid_t pid = 0;
    eventually(
        [&] {
            std::string const text = out();
            size_t const at = text.find("KVFD PID: ");
            if (at == std::string::npos) return false;
            // std::stoi reads the decimal digits after the 10-character prefix and stops at the
            // line break.
            pid = std::stoi(text.substr(at + 10));
            return true;
        },
        120);
    return pid;
}

int ModuleRun::wait() {
    if (code_ >= 0) return code_;
    int status = 0;
    waitpid(pid_, &status, 0);
    // A process killed by a signal gives 1000 plus the signal number, for example 1009 for
    // SIGKILL, which can never be mistaken for an exit status of 0 to 255.
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    if (reader_.joinable()) reader_.join();
    return code_;
}

}  // namespace kv_test
