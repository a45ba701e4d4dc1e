#include "util/process_signals.h"

#include <signal.h>
#include <unistd.h>

#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "util/execute_command.h"

namespace {

// A fixed-size line built without allocation, for use in signal handlers.
class SignalSafeLine {
public:
    SignalSafeLine& operator<<(char const* text) {
        while (*text != '\0' && length_ < sizeof(buffer_)) buffer_[length_++] = *text++;
        return *this;
    }
    SignalSafeLine& operator<<(long long value) {
        char digits[24];
        std::size_t n = 0;
        // Negative values are formatted from the negated digits so that the
        // smallest value does not overflow.
        bool const negative = value < 0;
        do {
            int digit = static_cast<int>(value % 10);
            digits[n++] = static_cast<char>('0' + (negative ? -digit : digit));
            value /= 10;
        } while (value != 0);
        if (negative) digits[n++] = '-';
        while (n > 0 && length_ < sizeof(buffer_)) buffer_[length_++] = digits[--n];
        return *this;
    }

    // Writes the line with write(2): no stdio lock, no allocation.
    void write_to(int fd) const {
        std::size_t done = 0;
        while (done < length_) {
            ssize_t n = ::write(fd, buffer_ + done, length_ - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

private:
    char buffer_[128];
    std::size_t length_ = 0;
};

std::string error_text(int error) {
    return std::generic_category().message(error);
}

std::string signal_name(int signal) {
    char const* abbrev = ::sigabbrev_np(signal);
    return abbrev != nullptr ? std::string("SIG") + abbrev : std::to_string(signal);
}

}  // namespace

namespace kv_utils_common {

bool send_signal(pid_t pid, int signal) {
    if (pid == 0) return true;
    // A negative pid would address a process group (-1: every process).
    if (pid < 0) return false;

    int const saved_errno = errno;  // the caller may be a signal handler
    bool sent = false;
    if (::kill(pid, 0) == 0) {
        sent = ::kill(pid, signal) == 0;
        SignalSafeLine line;
        if (sent)
            line << "sent signal " << static_cast<long long>(signal)
                 << " to the process: " << static_cast<long long>(pid) << "\n";
        else
            line << "No permissions to send signal " << static_cast<long long>(signal)
                 << " the process: " << static_cast<long long>(pid) << "\n";
        line.write_to(STDOUT_FILENO);
    }
    errno = saved_errno;
    return sent;
}

bool synchronous_terminate(pid_t pid) {
    if (pid == 0) return false;

    if (pid < 0 || ::kill(pid, 0) != 0) {
        std::cerr << "Process with pid:" << pid << " does not exist" << std::endl;
        return false;
    }

    if (::kill(pid, SIGTERM) != 0) {
        std::cerr << " Error send signal:" << signal_name(SIGTERM) << " to process with pid:" << pid
                  << std::endl;
        return false;
    }

    if (::kill(pid, 0) != 0) {
        int const error = errno;
        if (error == ESRCH) {
            std::cerr << "Process with pid:" << pid << " exited" << std::endl;
            return true;
        }
        std::cerr << "Error calling kill for process with pid:" << pid << ", :" << error_text(error)
                  << std::endl;
        return false;
    }
    // Still there: give it a second to finish on SIGTERM.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    if (::kill(pid, SIGKILL) != 0) {
        int const error = errno;
        // It finished during the second: terminated all the same.
        if (error == ESRCH) {
            std::cerr << "Process with pid:" << pid << " exited" << std::endl;
            return true;
        }
        std::cerr << "Error calling kill SIGKILL for process with pid:" << pid
                  << ", :" << error_text(error) << std::endl;
        return false;
    }
    return true;
}

void kill_childs(pid_t pid) {
    try {
        // pid 0 and negative pids name no process (ps would list the
        // children of the kernel, i.e. the whole system).
        std::string output;
        if (pid > 0 &&
            execute_command("ps -eo pid -h --ppid=" + std::to_string(pid), output) == 0) {
            std::vector<std::string> lines;
            boost::algorithm::split(lines, output, [](char c) { return c == '\n'; });
            for (std::string& line : lines) {
                boost::algorithm::trim(line);
                if (line.empty()) continue;
                pid_t const child = static_cast<pid_t>(std::stoi(line));
                // A child that ended since the listing (the listing's own
                // shell among them) is no one to terminate.
                if (::kill(child, 0) != 0 && errno == ESRCH) continue;
                kill_childs(child);
            }
            return;
        }

        if (synchronous_terminate(pid))
            std::cout << "PID was terminated: " << pid << std::endl;
        else
            std::cout << "Error terminate PID: " << pid << std::endl;
    } catch (std::exception const& e) {
        std::cerr << "kv_utils_common::kill_childs: error: " << e.what() << std::endl;
    }
}

}  // namespace kv_utils_common
