#include "util/execute_command.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <limits>
#include <thread>
#include <vector>

#include "logging/kv_log.h"
#include "util/command_pipe.h"
#include "util/run_state.h"

namespace {

constexpr unsigned kStatusUnexpected = std::numeric_limits<unsigned>::max();  // 4294967295
constexpr unsigned kStatusNotStarted = 1;
// A chunk holds at most this many bytes; it also ends after a newline.
constexpr std::size_t kChunkMax = 1023;
// The streaming runner reads blocks of this size from a pipe it has asked
// to hold kLinePipeSize bytes, and pauses after a read that found the pipe
// less than half as full.
constexpr std::size_t kLineReadBlock = 1 << 16;
constexpr int kLinePipeSize = 1 << 20;
constexpr std::chrono::milliseconds kLineReadPause{1};

// Reads the output of a started command in chunks.
class ChunkReader {
public:
    explicit ChunkReader(kelvara_common::CommandPipe& pipe) : pipe_(pipe) {}

    // Reads the next chunk of output into `chunk` (replacing its content):
    // up to kChunkMax bytes, ending after a newline.  Bytes are kept as they
    // are, NUL bytes included.  False at the end of the output.
    bool read_chunk(std::string& chunk) {
        FILE* const stream = pipe_.stream();
        chunk.clear();
        while (chunk.size() < kChunkMax) {
            errno = 0;
            int c = getc_unlocked(stream);
            if (c == EOF) {
                // A signal handler (pause and resume) may interrupt the read.
                if (std::ferror(stream) && errno == EINTR) {
                    std::clearerr(stream);
                    continue;
                }
                break;
            }
            chunk += static_cast<char>(c);
            if (c == '\n') break;
        }
        return !chunk.empty();
    }

    // Closes the pipe and waits for the command.  Returns its exit code, or
    // 128 + the signal number when the shell was killed by a signal (as the
    // shell reports it for its own children), or kStatusUnexpected when the
    // status could not be obtained.
    unsigned close() {
        int const status = pipe_.close();
        if (status == -1) return kStatusUnexpected;
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return static_cast<unsigned>(status) / 256;
    }

private:
    kelvara_common::CommandPipe& pipe_;
};

// popen takes a C string: a command with a NUL byte would run truncated.
bool runnable(std::string const& command_line) {
    return command_line.find('\0') == std::string::npos;
}

// One log statement of the logging runner: with a task id it also goes to
// the task's own log file.
KvLogWrapper task_log(uint64_t task_id, KvLogLvl::Level level) {
    if (task_id == 0) return KvLogWrapper(level);
    return KvLogWrapper(
        level, KvDestinationStrategy::STRATEGY_ALL,
        KvDestination::File("/opt/kelvara/log/task_" + std::to_string(task_id) + ".log"));
}

// Logs every non-empty line of `chunk` at Info.
void log_chunk(uint64_t task_id, std::string const& chunk) {
    std::size_t start = 0;
    while (start < chunk.size()) {
        std::size_t end = chunk.find('\n', start);
        if (end == std::string::npos) end = chunk.size();
        if (end > start)
            task_log(task_id, KvLogLvl::Info) << chunk.substr(start, end - start) << std::endl;
        start = end + 1;
    }
}

}  // namespace

namespace kelvara_common {

unsigned execute_command(std::string const& command, std::string& output) {
    return execute_command(0, command, output, 0);
}

unsigned execute_command(std::string const& command, std::string& output, int quiet) {
    return execute_command(0, command, output, quiet);
}

unsigned execute_command(uint64_t task_id, std::string const& command, std::string& output) {
    return execute_command(task_id, command, output, 0);
}

unsigned execute_command(uint64_t task_id, std::string const& command, std::string& output,
                         int quiet) {
    bool const logging = quiet != 1;
    try {
        std::string const command_line = command + " 2>&1";
        if (logging)
            task_log(task_id, KvLogLvl::Info)
                << "Execute OS command: " << command_line << std::endl;

        auto not_started = [&] {
            task_log(task_id, KvLogLvl::Error)
                << "Couldn't execute OS command: " << command_line << std::endl;
            return kStatusNotStarted;
        };
        if (!runnable(command_line)) return not_started();
        // Held here for good once a shutdown has begun, and while paused.
        kelvara::run_state::Step step;
        CommandPipe pipe(command_line);
        if (!pipe.started()) return not_started();

        ChunkReader reader(pipe);
        std::string chunk;
        while (reader.read_chunk(chunk)) {
            if (logging) log_chunk(task_id, chunk);
            output += chunk;
        }

        unsigned const status = reader.close();
        if (status == kStatusUnexpected)
            task_log(task_id, KvLogLvl::Error)
                << "Couldn't get the exit status of OS command: " << command_line << std::endl;
        return status;
    } catch (std::exception const& e) {
        task_log(task_id, KvLogLvl::Error) << e.what() << std::endl;
    } catch (...) {
        task_log(task_id, KvLogLvl::Error) << "unknown exception" << std::endl;
    }
    return kStatusUnexpected;
}

}  // namespace kelvara_common

namespace {

// Hands every line of the command's output to `on_line` (without its
// newline; a last line without one too) until the output ends or `on_line`
// answers false.  The output is read straight from the pipe in large
// blocks, and the pipe is enlarged: a command that writes a lot of short
// lines (pg_waldump) then seldom waits for the reader, and neither process
// is woken for every few kilobytes.
void hand_over_lines(kelvara_common::CommandPipe& pipe, std::function<bool(std::string const&)> const& on_line) {
    int const fd = ::fileno(pipe.stream());
    ::fcntl(fd, F_SETPIPE_SZ, kLinePipeSize);  // best effort: the default size works too
    std::vector<char> block(kLineReadBlock);
    std::string line;
    for (;;) {
        ssize_t const n = ::read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;  // a pause and resume
        if (n <= 0) break;
        // The pipe was nearly empty: let the command write some more first
        // rather than waking up for every few lines.
        if (static_cast<std::size_t>(n) < block.size() / 2) std::this_thread::sleep_for(kLineReadPause);
        char const* at = block.data();
        char const* const end = at + n;
        while (char const* const newline = static_cast<char const*>(std::memchr(at, '\n', end - at))) {
            line.append(at, newline);
            if (!on_line(line)) return;
            line.clear();
            at = newline + 1;
        }
        line.append(at, end);
    }
    if (!line.empty()) on_line(line);
}

// The silent runner's body: `read_output` reads the command's output from
// the pipe; when it returns early the pipe is closed unread (a command
// still writing gets SIGPIPE).
unsigned run_silently(std::string const& command,
                      std::function<void(kelvara_common::CommandPipe&)> const& read_output) {
    try {
        std::string const command_line = command + " 2>&1";
        auto not_started = [&] {
            std::cerr << "Couldn't start OS command: " << command_line << std::endl;
            return kStatusNotStarted;
        };
        if (!runnable(command_line)) return not_started();
        kelvara::run_state::Step step;
        kelvara_common::CommandPipe pipe(command_line);
        if (!pipe.started()) return not_started();

        read_output(pipe);
        unsigned const status = ChunkReader(pipe).close();
        if (status == kStatusUnexpected)
            std::cerr << "Couldn't get the exit status of OS command: " << command_line
                      << std::endl;
        return status;
    } catch (std::exception const& e) {
        std::cerr << "kv_utils_common::execute_command: error: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "kv_utils_common::execute_command: error: unknown exception" << std::endl;
    }
    return kStatusUnexpected;
}

}  // namespace

namespace kv_utils_common {

unsigned execute_command(std::string const& command, std::string& output) {
    return run_silently(command, [&output](kelvara_common::CommandPipe& pipe) {
        ChunkReader reader(pipe);
        std::string chunk;
        while (reader.read_chunk(chunk)) output += chunk;
    });
}

unsigned execute_command_lines(std::string const& command,
                               std::function<bool(std::string const&)> const& on_line) {
    return run_silently(command, [&](kelvara_common::CommandPipe& pipe) { hand_over_lines(pipe, on_line); });
}

}  // namespace kv_utils_common
