#include "postgresql/toolkit/backup_stop_wake.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>

#include "util/directory_watch.h"

namespace kv_postgresql_common {

namespace {

std::string proc_cwd(pid_t pid) { return "/proc/" + std::to_string(pid) + "/cwd"; }

// The archiver renames a file's .ready mark to .done once it is archived.
std::string archive_status_directory(std::string const& data_directory) {
    struct stat st {};
    std::string const wal = data_directory + "/pg_wal";
    if (::stat(wal.c_str(), &st) != 0 && ::stat((data_directory + "/pg_xlog").c_str(), &st) == 0)
        return data_directory + "/pg_xlog/archive_status";
    return wal + "/archive_status";
}

}  // namespace

BackupStopWake::BackupStopWake(pid_t backend_pid, std::string const& data_directory) : pid_(backend_pid) {
    struct stat st {};
    if (pid_ <= 0 || data_directory.empty() || ::stat(data_directory.c_str(), &st) != 0) return;
    data_device_ = st.st_dev;
    data_inode_ = st.st_ino;
    if (!serves()) return;
    watch_ = std::make_unique<kelvara::DirectoryWatch>(
        std::vector<std::string>{archive_status_directory(data_directory)});
    thread_ = std::thread([this] { run(); });
}

BackupStopWake::~BackupStopWake() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

bool BackupStopWake::serves() const {
    struct stat st {};
    return ::stat(proc_cwd(pid_).c_str(), &st) == 0 && st.st_dev == data_device_ && st.st_ino == data_inode_;
}

void BackupStopWake::wake() const {
    // Looked at again before each signal: a process that ended and whose
    // number was given to another is never signalled.
    if (serves()) ::kill(pid_, SIGUSR1);
}

void BackupStopWake::run() {
    while (!stop_) {
        if (watch_->wait_for(std::chrono::milliseconds(100))) wake();
    }
}

}  // namespace kv_postgresql_common
