#include "framework/module_signal_handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "framework/module_universal.h"
#include "logging/kv_log.h"
#include "util/process_signals.h"
#include "util/run_state.h"

KvModuleUniversal* KvModuleSignalHandler::module_ptr_ = nullptr;
std::atomic<int> KvModuleSignalHandler::pipe_write_fd_{-1};
std::atomic<pid_t> KvModuleSignalHandler::dispatch_tid_{0};

namespace {

// How long the shutdown waits for the step in progress to return once its
// command has been killed.
constexpr auto kStepWait = std::chrono::seconds(5);
// How long a thread that hit a segmentation fault waits for the shutdown
// thread to end the process before it ends it itself.
constexpr int kFatalWaitSeconds = 30;

int const kHandledSignals[] = {SIGINT, SIGTERM, SIGTSTP, SIGCONT, SIGPIPE};

void install(int sig, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(sig, &action, nullptr);
}

void restore_default(int sig) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
}

}  // namespace

std::unique_ptr<KvModuleSignalHandler> KvModuleSignalHandler::init(KvModuleUniversal* module) {
    return std::make_unique<KvModuleSignalHandler>(module);
}

KvModuleSignalHandler::KvModuleSignalHandler(KvModuleUniversal* module) : owner_(module) {
    module_ptr_ = module;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
        pipe_read_fd_ = fds[0];
        own_write_fd_ = fds[1];
        pipe_write_fd_ = fds[1];
        thread_ = std::thread(&KvModuleSignalHandler::dispatch_loop, this);
    }
    // A handler (not SIG_IGN) for SIGPIPE, so that the programs the module
    // starts get the default disposition back when they are executed.
    for (int sig : kHandledSignals) install(sig, &KvModuleSignalHandler::on_signal);
    struct sigaction fatal {};
    fatal.sa_sigaction = &KvModuleSignalHandler::on_fatal_signal;
    sigemptyset(&fatal.sa_mask);
    fatal.sa_flags = SA_SIGINFO | SA_RESTART;
    sigaction(SIGSEGV, &fatal, nullptr);
}

bool KvModuleSignalHandler::shutdown_in_progress() { return kelvara::run_state::shutdown_requested(); }

KvModuleSignalHandler::~KvModuleSignalHandler() {
    if (module_ptr_ == owner_) {
        for (int sig : kHandledSignals) restore_default(sig);
        restore_default(SIGSEGV);
    }
    int expected = own_write_fd_;
    pipe_write_fd_.compare_exchange_strong(expected, -1);
    if (own_write_fd_ >= 0) ::close(own_write_fd_);  // ends the dispatch loop
    if (thread_.joinable()) thread_.join();
    if (pipe_read_fd_ >= 0) ::close(pipe_read_fd_);
    if (module_ptr_ == owner_) module_ptr_ = nullptr;
}

void KvModuleSignalHandler::on_signal(int sig) {
    if (sig == SIGPIPE) return;
    int const saved_errno = errno;
    int const fd = pipe_write_fd_.load();
    if (fd >= 0) {
        unsigned char const byte = static_cast<unsigned char>(sig);
        ssize_t const written = ::write(fd, &byte, 1);
        (void)written;
    }
    errno = saved_errno;
}

void KvModuleSignalHandler::on_fatal_signal(int sig, siginfo_t* info, void*) {
    int const saved_errno = errno;
    int const fd = pipe_write_fd_.load();
    unsigned char const byte = static_cast<unsigned char>(sig);
    // Sent by another process (kill): a shutdown request like SIGTERM.
    if (info != nullptr && info->si_code == SI_USER && fd >= 0) {
        ssize_t const written = ::write(fd, &byte, 1);
        (void)written;
        errno = saved_errno;
        return;
    }
    // A fault: this thread cannot go on.  The shutdown thread does the
    // work, unless the fault is its own.
    if (fd >= 0 && ::gettid() != dispatch_tid_.load()) {
        kelvara::run_state::abandon_steps();
        ssize_t const written = ::write(fd, &byte, 1);
        (void)written;
        for (int i = 0; i < kFatalWaitSeconds; ++i) {
            struct timespec second {1, 0};
            ::nanosleep(&second, nullptr);
        }
    }
    end_without_cleanup();
}

void KvModuleSignalHandler::end_without_cleanup() {
    // Nothing but async-signal-safe calls: kill the commands and the
    // archiver, and end.
    kelvara::run_state::begin_shutdown();
    kelvara::run_state::signal_children(SIGKILL);
    KvModuleUniversal* module = module_ptr_;
    if (module != nullptr) {
        int const pid = module->kvfd_pid.load();
        if (pid > 0) ::kill(pid, SIGKILL);
    }
    static char const message[] = "Module was terminated by SIGSEGV\n";
    ssize_t const written = ::write(STDERR_FILENO, message, sizeof message - 1);
    (void)written;
    ::_exit(17);
}

void KvModuleSignalHandler::dispatch_loop() {
    kelvara::run_state::mark_cleanup_thread();
    dispatch_tid_ = ::gettid();
    for (;;) {
        unsigned char sig = 0;
        ssize_t const n = ::read(pipe_read_fd_, &sig, 1);
        if (n == 0) return;  // the write end was closed: the handler is going away
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        switch (sig) {
            case SIGINT:
            case SIGTERM:
            case SIGSEGV:
                shutdown_handler(sig);
                break;
            case SIGTSTP:
                pause_handler();
                break;
            case SIGCONT:
                continue_handler();
                break;
            default:
                break;
        }
    }
}

void KvModuleSignalHandler::shutdown_handler(int) {
    // From here on the main flow starts no command and changes no file: it
    // is held at its next step boundary.
    if (!kelvara::run_state::begin_shutdown()) return;

    // Every command at once (its shell and what the shell started, so that
    // none of them goes on with a next command), a stopped archiver
    // included; then whatever else runs below this process.
    kelvara::run_state::signal_children(SIGTERM);
    kelvara::run_state::signal_children(SIGCONT);
    kv_utils_common::kill_childs(::getpid());

    // Nothing is removed while the step in progress may still change files.
    if (!kelvara::run_state::wait_for_steps(kStepWait))
        KvLogWrapper(KvLogLvl::Warning) << "The step in progress did not end within "
                                        << std::chrono::seconds(kStepWait).count()
                                        << " seconds of the shutdown; the clean-up goes on." << std::endl;
    kelvara::run_state::signal_children(SIGKILL);

    if (module_ptr_ != nullptr) module_ptr_->handle_shutdown_signal();
    KvLogWrapper(KvLogLvl::Info) << "Module was terminated. PID: " << ::getpid() << std::endl;
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(17);
}

void KvModuleSignalHandler::pause_handler() {
    if (module_ptr_ == nullptr) return;
    module_ptr_->send_signal_to_kvfd(SIGTSTP);
    module_ptr_->set_to_pause();
}

void KvModuleSignalHandler::continue_handler() {
    if (module_ptr_ == nullptr) return;
    module_ptr_->continue_working();
    module_ptr_->send_signal_to_kvfd(SIGCONT);
}
