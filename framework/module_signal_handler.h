// The run's reactions to the signals of the client daemon:
//   SIGTSTP          pause: the archiver is stopped and the run waits;
//   SIGCONT          resume the run and the archiver;
//   SIGINT, SIGTERM, SIGSEGV
//                    shutdown: the run state's shutdown flag is set (the
//                    main flow starts no command and changes no file any
//                    more), the children are killed, the step in progress
//                    is waited for (at most a few seconds), the module's
//                    clean-up runs, the line "Module was terminated. PID:
//                    <pid>" is logged and the process ends with 17;
//   SIGPIPE          nothing.
// A pause holds the main flow at its next step boundary and stops the
// archiver at once (util/run_state.h).
//
// The asynchronous handlers only write the signal number into a pipe; a
// thread of the handler object reads it and does the work, so the work may
// log, take locks and start processes without deadlocking against the
// thread that was interrupted.  A segmentation fault hands the shutdown to
// that thread as well and waits for it in its handler; when the thread
// cannot do it (the fault is its own, or it does not end the process in
// time), the handler kills the recorded children and the archiver and ends
// the process with 17 itself.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <thread>

class KvModuleUniversal;

class KvModuleSignalHandler {
public:
    // Installs the handlers for `module`; they stay until the object is
    // destroyed.
    static std::unique_ptr<KvModuleSignalHandler> init(KvModuleUniversal* module);

    explicit KvModuleSignalHandler(KvModuleUniversal* module);
    KvModuleSignalHandler(KvModuleSignalHandler const&) = delete;
    KvModuleSignalHandler& operator=(KvModuleSignalHandler const&) = delete;
    // Restores the default dispositions of the six signals and stops the thread.
    ~KvModuleSignalHandler();

    // True from the moment a shutdown signal is being handled; the run must
    // then not end on its own: the handler ends the process with 17.
    static bool shutdown_in_progress();

    static KvModuleUniversal* module_ptr_;

private:
    static void on_signal(int sig);
    static void on_fatal_signal(int sig, siginfo_t* info, void* context);
    [[noreturn]] static void end_without_cleanup();
    void dispatch_loop();
    void shutdown_handler(int sig);
    void pause_handler();
    void continue_handler();

    // Write end of the pipe of the newest handler object: where the
    // asynchronous handlers put the signal numbers.
    static std::atomic<int> pipe_write_fd_;
    // Thread id of the newest handler object's thread.
    static std::atomic<pid_t> dispatch_tid_;
    int pipe_read_fd_ = -1;
    int own_write_fd_ = -1;
    KvModuleUniversal* owner_ = nullptr;
    std::thread thread_;
};
