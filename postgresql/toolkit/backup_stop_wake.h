// The server's stop of a backup waits until its last WAL segment and the
// backup history file are archived, and looks for that once a second.  A
// BackupStopWake wakes that server process each time the archiver marks a
// file archived, so that the stop returns as soon as the archiving is done
// rather than at the server's next look.  The outcome is the server's own:
// a process that is woken early looks again and, the files not yet
// archived, goes on waiting.
//
// The wake-up is SIGUSR1, which a PostgreSQL process takes as "look at your
// latch" and nothing more when no request is posted for it.  It is sent
// only to a process of this host whose working directory is the data
// directory (every server process works there), so a server on another host
// or in another namespace is never signalled and simply waits as before.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace kelvara {
class DirectoryWatch;
}

namespace kv_postgresql_common {

class BackupStopWake {
public:
    // Starts watching before the stop statement is sent; `backend_pid` is
    // the server process of the connection that will send it.
    BackupStopWake(pid_t backend_pid, std::string const& data_directory);
    // Stops watching (the statement has returned).
    ~BackupStopWake();
    BackupStopWake(BackupStopWake const&) = delete;
    BackupStopWake& operator=(BackupStopWake const&) = delete;

private:
    void run();
    bool serves() const;
    void wake() const;

    pid_t pid_;
    dev_t data_device_ = 0;
    ino_t data_inode_ = 0;
    std::unique_ptr<kelvara::DirectoryWatch> watch_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace kv_postgresql_common
