/*
 * Forks the module with its standard output and error on two non-blocking pipes. A poll loop then
 * waits on those pipes and the SignalRelay's descriptor. On each pass it forwards pending signals,
 * drains output into LineBuffers that call the caller's line handlers, and checks with WNOHANG
 * whether the child has exited. Once it has, leftover pipe data is read once and any last line
 * without a newline is flushed. Before exec the child takes its own process group, resets signal
 * handling and its mask, and gets /dev/null as standard input.
 */
#include "module_process.h"

#include "signal_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kv_task_runner {

namespace {

// Splits a byte stream into lines.
struct LineBuffer {
    // Holds the bytes after the last newline until more data arrives or flush runs.
    std::string pending;
    // Points into the caller's ModuleProcessHandlers; an empty std::function there drops the
    // lines.
    std::function<void(std::string const&)> const* sink;

    void feed(char const* data, size_t n) {
        pending.append(data, n);
        size_t start = 0;
        while (true) {
            size_t const nl = pending.find('\n', start);
            if (nl == std::string::npos) break;
            emit(pending.substr(start, nl - start));
            start = nl + 1;
        }
        // Only the complete lines are erased from the front. For example, feeding "a\nb" emits "a"
        // and keeps "b".
        pending.erase(0, start);
    }
    void flush() {
        if (!pending.empty()) emit(pending);
        pending.clear();
    }
    void emit(std::string const& line) {
        if (*sink) (*sink)(line);
    }
};

// Reads what is available; false at end-of-file or on an error.
bool drain(int fd, LineBuffer& buf) {
    char chunk[8192];
    while (true) {
        // Reads until read would block, which returns true with the pipe still open. End of file
        // or any other error returns false, and the pipe is no longer polled.
        ssize_t const n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            buf.feed(chunk, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
}

// Runs only in the forked child and ends in execv or _exit(127), never returning into the runner's
// code.
[[noreturn]] void exec_child(std::vector<std::string> const& argv, int out_w, int err_w) {
    ::setpgid(0, 0);
    // Ignored dispositions and the blocked-signal mask both survive execv, so they are reset here
    // and the module starts with default handling.
    for (int sig : SignalRelay::relayed_signals()) ::signal(sig, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // If stdin was closed, /dev/null opens as fd 0 and is already in place, so it must not be
    // closed.
    int const in = ::open("/dev/null", O_RDONLY);
    if (in >= 0 && in != 0) {
        ::dup2(in, 0);
        ::close(in);
    }
    ::dup2(out_w, 1);
    ::dup2(err_w, 2);

    // execv takes a null-terminated char* array; the pointers refer into argv, which stays alive
    // until the exec.
    std::vector<char*> args;
    for (auto const& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    // The dup2 copies at fds 1 and 2 do not have close-on-exec set. This message therefore goes to
    // the stderr pipe, and the parent reports it through on_stderr_line.
    std::string const msg = "cannot execute " + argv[0] + ": " + std::strerror(errno) + "\n";
    ssize_t r = ::write(2, msg.data(), msg.size());
    (void)r;
    ::_exit(127);
}

}  // namespace

int run_module_process(std::vector<std::string> const& argv, ModuleProcessHandlers const& handlers,
                       SignalRelay& relay, int tick_ms) {
    if (argv.empty()) throw std::runtime_error("empty command line");
    int out_p[2], err_p[2];
    // O_CLOEXEC keeps these pipe descriptors from passing into the module except as the duplicated
    // fds 1 and 2.
    if (::pipe2(out_p, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    if (::pipe2(err_p, O_CLOEXEC) != 0) {
        ::close(out_p[0]);
        ::close(out_p[1]);
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }

    pid_t const pid = ::fork();
    if (pid < 0) {
        int const err = errno;
        for (int fd : {out_p[0], out_p[1], err_p[0], err_p[1]}) ::close(fd);
        throw std::runtime_error(std::string("fork: ") + std::strerror(err));
    }
    // The child needs only the write ends; its copies of the read ends close at exec.
    if (pid == 0) exec_child(argv, out_p[1], err_p[1]);

    ::setpgid(pid, pid);  // also done by the child; whichever runs first wins
    ::close(out_p[1]);
    ::close(err_p[1]);
    ::fcntl(out_p[0], F_SETFL, O_NONBLOCK);
    ::fcntl(err_p[0], F_SETFL, O_NONBLOCK);

    // The buffers keep pointers to the handler functions, which stay valid for the whole call
    // since `handlers` is a reference parameter.
    LineBuffer out_buf{{}, &handlers.on_stdout_line};
    LineBuffer err_buf{{}, &handlers.on_stderr_line};
    bool out_open = true, err_open = true;
    int stop_requests = 0;
    int status = 0;
    bool exited = false;

    while (!exited) {
        // poll ignores an entry with a negative fd, so a pipe that reached end of file stops
        // waking the loop.
        struct pollfd fds[3] = {{relay.fd(), POLLIN, 0}, {out_open ? out_p[0] : -1, POLLIN, 0},
                                {err_open ? err_p[0] : -1, POLLIN, 0}};
        int const n = ::poll(fds, 3, tick_ms);
        // Any poll error other than EINTR leaves the loop with exited still false, and the
        // blocking waitpid below takes over.
        if (n < 0 && errno != EINTR) break;

        // Each pending signal goes to the module's pid only, not its group. The first two
        // SIGINT/SIGTERM pass unchanged; the third and later become SIGKILL.
        for (int sig : relay.take_pending()) {
            int sent = sig;
            if (sig == SIGINT || sig == SIGTERM) {
                if (++stop_requests >= 3) sent = SIGKILL;
            }
            // The handler runs only when kill succeeded, and it receives SIGKILL when that was
            // substituted.
            if (::kill(pid, sent) == 0 && handlers.on_signal_relayed) handlers.on_signal_relayed(sent, pid);
        }
        if (out_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) out_open = drain(out_p[0], out_buf);
        if (err_open && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) err_open = drain(err_p[0], err_buf);

        // The child is reaped without blocking on every pass, so an exit is noticed within about
        // tick_ms, or sooner when output arrives.
        pid_t const w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) exited = true;
        if (w < 0 && errno == ECHILD) {
            exited = true;
            // ECHILD means there is no child to wait for. It is reported as exit code 127, which
            // is what WEXITSTATUS reads from 127 << 8.
            status = 127 << 8;
        }
        if (!exited && handlers.on_tick) handlers.on_tick();
    }
    if (!exited) {
        // poll itself failed: wait for the process the plain way.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // The process is gone: take what its pipes still hold, without waiting
    // for writers it may have left behind.
    if (out_open) drain(out_p[0], out_buf);
    // drain returns at EAGAIN, so a pipe still held open by a process the module left running does
    // not block here.
    if (err_open) drain(err_p[0], err_buf);
    // Emits any final line that had no newline.
    out_buf.flush();
    err_buf.flush();
    ::close(out_p[0]);
    ::close(err_p[0]);
    // Returns the raw wait status; describe_wait_status or the W* macros decode it.
    return status;
}

}  // namespace kv_task_runner
