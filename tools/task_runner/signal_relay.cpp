/*
 * Installs one handler for the four relayed signals that writes each signal's number as one byte
 * into a non-blocking self-pipe, and drains that pipe when asked. The constructor publishes the
 * write end in a process-wide atomic before installing the handler, and keeps the previous
 * dispositions in old_ in relayed_signals() order. The destructor restores those dispositions and
 * clears the atomic before closing both ends, so a late signal never writes to a closed
 * descriptor.
 */
#include "signal_relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace kv_task_runner {

namespace {

std::atomic<int> g_write_fd{-1};

extern "C" void relay_handler(int sig) {
    // The handler keeps errno unchanged for the code it interrupted, and does nothing but an
    // async-signal-safe write.
    int const saved = errno;
    int const fd = g_write_fd.load();
    if (fd >= 0) {
        unsigned char const b = static_cast<unsigned char>(sig);
        // When the pipe is full, this non-blocking write fails and that signal is dropped.
        ssize_t r = ::write(fd, &b, 1);
        (void)r;
    }
    errno = saved;
}

}  // namespace

std::vector<int> const& SignalRelay::relayed_signals() {
    static std::vector<int> const signals{SIGTSTP, SIGCONT, SIGTERM, SIGINT};
    return signals;
}

SignalRelay::SignalRelay() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error(std::string("can't create the signal pipe: ") + std::strerror(errno));
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    g_write_fd.store(write_fd_);

    struct sigaction sa {};
    sa.sa_handler = relay_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    auto const& sigs = relayed_signals();
    // Slot i of old_ keeps the disposition of relayed_signals()[i], and the destructor relies on
    // that pairing.
    for (size_t i = 0; i < sigs.size(); ++i) ::sigaction(sigs[i], &sa, &old_[i]);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    ::sigaction(SIGPIPE, &ign, &old_pipe_);
}

SignalRelay::~SignalRelay() {
    auto const& sigs = relayed_signals();
    for (size_t i = 0; i < sigs.size(); ++i) ::sigaction(sigs[i], &old_[i], nullptr);
    ::sigaction(SIGPIPE, &old_pipe_, nullptr);
    g_write_fd.store(-1);
    ::close(read_fd_);
    ::close(write_fd_);
}

std::vector<int> SignalRelay::take_pending() {
    std::vector<int> out;
    unsigned char buf[64];
    while (true) {
        ssize_t const n = ::read(read_fd_, buf, sizeof buf);
        if (n > 0) {
            for (ssize_t i = 0; i < n; ++i) out.push_back(buf[i]);
            continue;
        }
        // A read on the empty non-blocking pipe returns -1 with EAGAIN, which ends the loop. EINTR
        // retries.
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    return out;
}

}  // namespace kv_task_runner
