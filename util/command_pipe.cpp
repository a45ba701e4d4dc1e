#include "util/command_pipe.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace kelvara_common {

CommandPipe::CommandPipe(std::string const& command_line) {
    int fds[2];
    // Close-on-exec: commands started at the same time by other threads do
    // not inherit the pipe.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);

    // A process group of its own (pgid = pid), no blocked signals, and the
    // default action for the signals the module handles or ignores.
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGTSTP, SIGCONT, SIGPIPE, SIGSEGV, SIGHUP, SIGQUIT})
        sigaddset(&defaults, sig);
    ::posix_spawnattr_setflags(&attributes,
                               POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    ::posix_spawnattr_setsigmask(&attributes, &empty);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);

    char shell[] = "/bin/sh";
    char dash_c[] = "-c";
    std::string command = command_line;
    char* argv[] = {shell, dash_c, command.data(), nullptr};
    pid_t pid = -1;
    int const rc = ::posix_spawn(&pid, shell, &actions, &attributes, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    ::close(fds[1]);
    if (rc != 0) {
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
