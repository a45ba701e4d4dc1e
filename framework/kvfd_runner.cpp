// Running the archiver and reading its output protocol.

#include <sys/wait.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>

#include "framework/module_universal.h"
#include "logging/kv_log.h"
#include "util/command_pipe.h"

namespace {

char const* const kRunSignature =
    "bool KvModuleUniversal::run_kvfd_command(const string&, std::__cxx11::string&, pid_t&, "
    "std::__cxx11::string&)";

// True when s begins with prefix: rfind starting at position 0 can only match there, so "KVFD PID:
// 4312" starts with "KVFD PID: " but "x KVFD PID: 1" does not.
bool starts_with(std::string const& s, char const* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

bool KvModuleUniversal::run_kvfd_command(std::string const& command, std::string& output, std::atomic<int>& pid,
                                         std::string& progress) {
    try {
        KvLogWrapper(KvLogLvl::Info) << kRunSignature << ":kvfd command: " << command << std::endl;
        kelvara::run_state::Step step;  // waits while paused; held once a shutdown began
        kelvara_common::CommandPipe command_pipe(command);
        FILE* const pipe = command_pipe.stream();
        if (pipe == nullptr) {
            KvLogWrapper(KvLogLvl::Error) << kRunSignature << ": couldn't start OS command: " << command << std::endl;
            return false;
        }

        // Lines end at "\n" or "\r"; a last line cut by the end of the output
        // is dropped.
        std::string line;
        // Sorts each finished line by its prefix: the pid line and the progress lines are echoed
        // to stdout and kept out of output, and every other line is appended to output with a
        // "\n". The line buffer is cleared afterwards for the next one.
        auto handle_line = [&]() {
            if (starts_with(line, "KVFD PID: ")) {
                try {
                    // Skips the 10 characters of "KVFD PID: ", so "KVFD PID: 4312" sets pid to
                    // 4312; text stoi can't parse leaves pid as it was.
                    pid = std::stoi(line.substr(10));
                } catch (std::exception const&) {
                }
                std::cout << line << std::endl;
            } else if (starts_with(line, "Packed: ") || starts_with(line, "Unpacked: ") ||
                       starts_with(line, "Transferred: ")) {
                // Keeps only what follows the first ": ", e.g. "Packed: 45%" leaves "45%" in
                // progress.
                progress = line.substr(line.find(": ") + 2);
                std::cout << line << std::endl;
            } else {
                output += line + "\n";
            }
            line.clear();
        };
        // A "\r\n" ending gives two calls, and the second, empty line adds a bare "\n" to output.
        for (int c; (c = std::fgetc(pipe)) != EOF;) {
            if (c == '\n' || c == '\r')
                handle_line();
            else
                line += static_cast<char>(c);
        }

        // The status is decoded with the wait macros below; -1 is reported as an unknown exit.
        int const status = command_pipe.close();
        KvLogWrapper(KvLogLvl::Debug) << "kvfd process status 0x" << std::hex << status << std::dec << "." << std::endl;
        if (status == -1) {
            KvLogWrapper(KvLogLvl::Warning) << "kvfd process unknown exit." << std::endl;
            pid = 0;
            return false;
        }
        // The process was killed by a signal, so its pid no longer names a running archiver and is
        // reset.
        if (WIFSIGNALED(status)) {
            KvLogWrapper(KvLogLvl::Warning) << "kvfd process terminates with 0x" << std::hex << WTERMSIG(status)
                                            << std::dec << " signal." << std::endl;
            if (WCOREDUMP(status)) KvLogWrapper(KvLogLvl::Warning) << "core dump occured." << std::endl;
            pid = 0;
            return false;
        }
        // A stopped process still exists, so pid is left set here.
        if (WIFSTOPPED(status)) {
            KvLogWrapper(KvLogLvl::Warning) << "kvfd process stops with 0x" << std::hex << WSTOPSIG(status) << std::dec
                                            << " signal." << std::endl;
            return false;
        }
        if (!WIFEXITED(status)) {
            KvLogWrapper(KvLogLvl::Warning) << "kvfd process unknown exit." << std::endl;
            return false;
        }
        int const code = WEXITSTATUS(status);
        KvLogWrapper(KvLogLvl::Debug) << "kvfd process exits with 0x" << std::hex << code << std::dec << " status."
                                      << std::endl;
        // From here the process has exited normally, so pid is cleared whatever the code.
        pid = 0;
        // Output is logged line by line only for the two codes that count as success.
        if (code == 0 || code == 100) {
            // The callers log kvfd's diagnostics when it fails; those of a
            // run that succeeded (options it ignored, files it skipped) are
            // logged here, one log line each.
            std::istringstream lines(output);
            for (std::string text; std::getline(lines, text);)
                KvLogWrapper(KvLogLvl::Info) << "kvfd out: " << text << std::endl;
        }
        // 0 succeeds; 100 also succeeds but sets defect; 1 and every other code fail.
        switch (code) {
            case 0:
                return true;
            case 1:
                KvLogWrapper(KvLogLvl::Warning) << "kvfd finished with an error flag" << std::endl;
                return false;
            case 100:
                // The defect member is only ever set to true in this method, never cleared.
                defect = true;
                KvLogWrapper(KvLogLvl::Warning) << "kvfd finished with a defect flag" << std::endl;
                return true;
            default:
                return false;
        }
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << kRunSignature << ": " << e.what() << std::endl;
        return false;
    }
}
