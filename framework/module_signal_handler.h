// The run's reactions to the signals of the client daemon:
//   SIGTSTP          pause: the archiver is stopped and the run waits;
//   SIGCONT          resume the run and the archiver;
//   SIGINT, SIGTERM  shutdown: children killed, the module's clean-up, the
//                    line "Module was terminated. PID: <pid>", exit status 17;
//   SIGSEGV          the archiver is killed and the process ends with 17;
//   SIGPIPE          nothing.
//
// The asynchronous handlers only write the signal number into a pipe; a
// thread of the handler object reads it and does the work, so the work may
// log, take locks and start processes without deadlocking against the
// thread that was interrupted.
#pragma once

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
    static bool shutdown_in_progress() { return shutting_down_.load(); }

    static KvModuleUniversal* module_ptr_;

private:
    static void on_signal(int sig);
    static void on_fatal_signal(int sig);
    void dispatch_loop();
    void shutdown_handler(int sig);
    void pause_handler();
    void continue_handler();

    // Write end of the pipe of the newest handler object: where the
    // asynchronous handlers put the signal numbers.
    static std::atomic<int> pipe_write_fd_;
    static std::atomic<bool> shutting_down_;
    int pipe_read_fd_ = -1;
    int own_write_fd_ = -1;
    KvModuleUniversal* owner_ = nullptr;
    std::thread thread_;
};
