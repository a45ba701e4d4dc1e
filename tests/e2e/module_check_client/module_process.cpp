/*
 * Starts the module binary as a child process with its standard output and error on two pipes,
 * collects both until they close, and splits each into log messages and plain lines. ModuleProcess
 * owns the child's pid and the two read ends. wait drains the pipes, reaps the child and marks
 * itself done, so it can be called only once. The destructor kills and reaps any child that was
 * not waited for. run_module combines the two into one blocking run, and the remaining helpers
 * install the binary and write, remove or read the module's configuration and log.
 */
#include "tests/e2e/module_check_client/module_process.h"

#include "tests/support/text_file.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace kv_test {

namespace {

namespace fs = std::filesystem;

// errno is read while the error is built, so this must be called straight after the failing call,
// before anything else can change errno.
std::runtime_error failure(std::string const& what) {
    return std::runtime_error("module_process: " + what + ": " + std::strerror(errno));
}

std::string without_colour(std::string const& line) {
    // Removes colour escape sequences such as ESC[1;31m so the log-line pattern sees the bare
    // text.
    static std::regex const colour("\x1b\\[[0-9;]*m");
    return std::regex_replace(line, colour, "");
}

}  // namespace

ModuleOutput split_output(std::string const& text) {
    // "[2024-05-17 14:03:07] Info: text"; the timestamp is missing on the
    // few lines written before the log destinations exist.
    static std::regex const log_line(
        R"(^(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] )?((Error|Warning|Info|Debug\d?): .*)$)");
    ModuleOutput output;
    output.text = text;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::string const clean = without_colour(line);
        std::smatch match;
        // A log line contributes only group 2, the level and its text without the timestamp; any
        // other line goes to plain. text keeps the raw output.
        if (std::regex_match(clean, match, log_line)) {
            output.messages.push_back(match[2]);
        } else {
            output.plain.push_back(clean);
        }
    }
    return output;
}

ModuleProcess::ModuleProcess(std::vector<std::string> const& args) {
    std::vector<std::string> env_strings;
    // Variables starting with "PG" are dropped, so the test's PG-prefixed environment does not
    // reach the module.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (std::strncmp(*e, "PG", 2) != 0) env_strings.emplace_back(*e);
    }
    std::vector<char*> envp;
    // These pointers point into env_strings and argv_strings, which stay in scope until after the
    // execve.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_strings{kModulePath};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    int out_pipe[2];
    int err_pipe[2];
    // O_CLOEXEC keeps the pipe ends out of the executed module; dup2 clears that flag on
    // descriptors 1 and 2, so only those copies survive exec.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) throw failure("pipe");
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        throw failure("pipe");
    }
    pid_ = fork();
    if (pid_ == 0) {
        int const null_fd = open("/dev/null", O_RDONLY);
        if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out_pipe[1], 1) < 0 ||
            dup2(err_pipe[1], 2) < 0) {
            // A failed redirection exits with 126 and a failed execve with 127; both reach wait()
            // as ordinary exit codes.
            _exit(126);
        }
        if (chdir("/") != 0) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // The parent closes its write ends at once, also when fork failed; otherwise its read ends
    // would never see end-of-file and wait() would block forever.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid_ < 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        throw failure("fork");
    }
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
}

ModuleProcess::~ModuleProcess() {
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

ModuleResult ModuleProcess::wait() {
    if (pid_ <= 0) throw std::logic_error("module_process: waited for twice");
    std::string out;
    std::string err;
    // Both pipes are polled together, so a child that fills one pipe while the other is unread
    // cannot stall the run.
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open_count = 2;
    char buffer[4096];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            throw failure("poll");
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t const n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                (i == 0 ? out_fd_ : err_fd_) = -1;
                --open_count;
            }
        }
    }

    int status = 0;
    while (waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) throw failure("waitpid");
    }
    // Clearing the pid makes a second wait throw and stops the destructor from signalling a pid
    // that was already reaped.
    pid_ = -1;
    ModuleResult result;
    // A signal gives 128 plus its number; SIGKILL (9), for example, gives 137.
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = split_output(out);
    result.err = split_output(err);
    return result;
}

ModuleResult run_module(std::vector<std::string> const& args) {
    return ModuleProcess(args).wait();
}

void install_module() {
    fs::copy_file(KV_MODULE_BINARY, kModulePath, fs::copy_options::overwrite_existing);
    // The installed copy always ends up rwxr-xr-x (0755), whatever mode the source had.
    fs::permissions(kModulePath, fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
}

void write_file(std::string const& path, std::string const& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    // Closing before the check makes a failed flush at close count as a failure.
    out.close();
    if (!out) throw std::runtime_error("module_process: cannot write " + path);
}

void write_module_config(std::string const& text) {
    write_file(kModuleConfigPath, text);
}

void remove_module_config() {
    fs::remove(kModuleConfigPath);
}

ModuleOutput module_log() {
    return split_output(read_text(kModuleLogPath));
}

void clear_module_log() {
    // Only an existing log is truncated; a missing log stays missing.
    if (fs::exists(kModuleLogPath)) write_file(kModuleLogPath, "");
}

}  // namespace kv_test
