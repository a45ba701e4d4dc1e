/*
 * Runs one nonblocking inotify descriptor with a watch on each listed directory, and wait_for
 * polls it up to a bound. When no directory could be watched, the descriptor is closed and fd_
 * stays -1, so wait_for just sleeps.
 */
#include "util/directory_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace kelvara {

DirectoryWatch::DirectoryWatch(std::vector<std::string> const& directories) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return;
    int watched = 0;
    for (auto const& d : directories) {
        // IN_ONLYDIR makes a path that is not a directory fail here, so it counts as unwatched.
        if (inotify_add_watch(fd_, d.c_str(),
                              IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CLOSE_WRITE |
                                  IN_ONLYDIR) >= 0)
            ++watched;
    }
    if (watched == 0) {
        close(fd_);
        fd_ = -1;
    }
}

DirectoryWatch::~DirectoryWatch() {
    if (fd_ >= 0) close(fd_);
}

bool DirectoryWatch::wait_for(std::chrono::milliseconds bound) {
    if (fd_ < 0) {
        std::this_thread::sleep_for(bound);
        return false;
    }
    pollfd p{fd_, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(bound.count()));
    if (ready < 0) return errno == EINTR;
    if (ready == 0) return false;
    // Drain the queue: what happened matters, not which names.
    alignas(inotify_event) char buffer[4096];
    // The descriptor is nonblocking, so this loop ends when read fails with EAGAIN instead of
    // blocking for further events.
    while (read(fd_, buffer, sizeof buffer) > 0) {
    }
    return true;
}

}  // namespace kelvara
