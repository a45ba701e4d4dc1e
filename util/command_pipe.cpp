#include "util/command_pipe.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace kelvara_common {

namespace {

// The first process of a command: the leader of the command's process group
// and the parent of its shell.  Only async-signal-safe calls from here on:
// the module may run other threads, so the forked copy must not take a lock.
//
// The kernel tells a process of its parent's death only when it asked
// (PR_SET_PDEATHSIG), and that request is not inherited by what it starts;
// a shell's commands would outlive a killed module.  The guard asks, and on
// the parent's death kills the whole group.  Otherwise it waits for the
// shell and ends as the shell ended, so its wait status is the shell's.
[[noreturn]] void run_guard(pid_t module, int out_fd, char* const* argv, int parent_death_signal) {
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t waited;
    sigemptyset(&waited);
    sigaddset(&waited, SIGCHLD);
    sigaddset(&waited, parent_death_signal);
    ::sigprocmask(SIG_SETMASK, &waited, nullptr);
    ::prctl(PR_SET_PDEATHSIG, parent_death_signal);
    // The module may have died before the request was made.
    if (::getppid() != module) ::_exit(127);
    if (::dup2(out_fd, STDOUT_FILENO) < 0) ::_exit(127);
    // Descriptors of the module (other commands' pipes among them) are the
    // shell's business no more than the guard's.
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0)
        for (int fd = 3; fd < 4096; ++fd) ::close(fd);

    pid_t const guard = ::getpid();
    pid_t const shell = ::fork();
    if (shell < 0) ::_exit(127);
    if (shell == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != guard) ::_exit(127);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(argv[0], argv, environ);
        ::_exit(127);
    }
    for (;;) {
        siginfo_t info {};
        int const sig = ::sigwaitinfo(&waited, &info);
        if (sig == parent_death_signal) {
            ::kill(0, SIGKILL);  // the whole group, the guard included
            ::_exit(137);
        }
        if (sig != SIGCHLD) continue;
        int status = 0;
        pid_t const done = ::waitpid(shell, &status, WNOHANG);
        if (done != shell) continue;
        if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
        if (WIFSIGNALED(status)) {
            int const term = WTERMSIG(status);
            sigset_t only;
            sigemptyset(&only);
            sigaddset(&only, term);
            ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
            ::kill(::getpid(), term);
            ::_exit(128 + term);
        }
    }
}

}  // namespace

CommandPipe::CommandPipe(std::string const& command_line) {
    int fds[2];
    // Close-on-exec: commands started at the same time by other threads do
    // not inherit the pipe.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;

    // Everything the guard needs is made before the fork.
    char shell[] = "/bin/sh";
    char dash_c[] = "-c";
    std::string command = command_line;
    char* argv[] = {shell, dash_c, command.data(), nullptr};
    int const parent_death_signal = SIGRTMAX - 1;
    pid_t const module = ::getpid();

    pid_t const pid = ::fork();
    if (pid == 0) {
        // A process group of its own (pgid = pid).
        ::setpgid(0, 0);
        run_guard(module, fds[1], argv, parent_death_signal);
    }
    // Also set here, so that the group exists before it is recorded.
    if (pid > 0) ::setpgid(pid, pid);
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return;
    }
    pid_ = pid;
    group_ = std::make_unique<kelvara::run_state::ChildGroup>(pid);
    stream_ = ::fdopen(fds[0], "r");
    if (stream_ == nullptr) {
        ::close(fds[0]);
        close();
    }
}

CommandPipe::~CommandPipe() {
    if (pid_ > 0) close();
}

int CommandPipe::close() {
    if (stream_ != nullptr) {
        std::fclose(stream_);
        stream_ = nullptr;
    }
    if (pid_ <= 0) return -1;
    int status = 0;
    pid_t rc;
    do {
        rc = ::waitpid(pid_, &status, 0);
    } while (rc < 0 && errno == EINTR);
    pid_ = -1;
    group_.reset();
    return rc < 0 ? -1 : status;
}

}  // namespace kelvara_common
