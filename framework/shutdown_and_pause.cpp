// The framework's reactions to pause, resume and shutdown requests.

#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <csignal>
#include <thread>

#include "framework/module_universal.h"
#include "logging/kv_log.h"
#include "util/process_signals.h"
#include "util/run_state.h"

void KvModuleUniversal::handle_shutdown_signal() {
    module_interrupted = true;
    switch (options_.operation) {
        case OP_RESTORE:
            // What the earlier steps of a chain restored, or a deployment
            // under way, is kept for a new run of this step.
            if (restore_directory_found_ || deployment_begun_) {
                KvLogWrapper(KvLogLvl::Info) << "The restore directory is kept for a new run of this step: "
                                             << options_.tmp_operation_directory << std::endl;
                break;
            }
            KvLogWrapper(KvLogLvl::Info) << "Remove temporary operation directory: "
                                         << options_.tmp_operation_directory << std::endl;
            try {
                boost::filesystem::remove_all(options_.tmp_operation_directory);
            } catch (std::exception const& e) {
                KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
            }
            break;
        case OP_APPLY_REPLICA:
            remove_reference_snapshot_directory();
            break;
        case OP_BACKUP:
        case OP_BACKUP_LIST:
        case OP_CREATE_REPLICA:
        case OP_CREATE_REPLICA_LIST:
            cancel_resource_work();
            release_resource_after_backup();
            if (!backup_reported_) discard_unfinished_backup();
            break;
        default:
            break;
    }
}

void KvModuleUniversal::set_to_pause() {
    KvLogWrapper(KvLogLvl::Info) << "Module pid: " << ::getpid() << " put on pause" << std::endl;
    paused = true;
    kelvara::run_state::set_paused(true);
}

void KvModuleUniversal::continue_working() {
    KvLogWrapper(KvLogLvl::Info) << "Module pid: " << ::getpid() << " continue working" << std::endl;
    paused = false;
    kelvara::run_state::set_paused(false);
}

void KvModuleUniversal::wait_while_paused() const {
    while (paused.load()) std::this_thread::sleep_for(std::chrono::seconds(1));
}

int KvModuleUniversal::send_signal_to_kvfd(int signal) {
    int const pid = kvfd_pid.load();
    if (pid == 0) return 0;
    bool sent = kv_utils_common::send_signal(pid, signal);
    // The kernel drops SIGTSTP's stop for a process whose process group is
    // orphaned, which is how a daemon's children often run; SIGSTOP behind
    // it stops the archiver in every case.
    if (sent && signal == SIGTSTP) sent = kv_utils_common::send_signal(pid, SIGSTOP);
    return sent ? 1 : 0;
}
