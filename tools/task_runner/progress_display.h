// Console output of the runner for a person at the terminal.
//
// On a terminal, progress lines replace each other on one line; elsewhere
// (a log file, a pipe) a progress line is printed when the previous printed
// one is at least `interval` old, and the last one is always printed when the
// step ends, so a log shows periodic lines without flooding.  Messages end
// any open progress line first.
#pragma once

#include <chrono>
#include <iosfwd>
#include <string>

namespace kv_task_runner {

class ProgressDisplay {
public:
    ProgressDisplay(std::ostream& out, bool terminal,
                    std::chrono::seconds interval = std::chrono::seconds(5));

    // A line of its own ("==> text").
    void heading(std::string const& text);
    // An ordinary message line ("    text").
    void message(std::string const& text);
    // A step of the module's run, with the time since the display was made:
    // "    [<seconds>s] text".
    void step(std::string const& text);
    // A progress line from the module ("Packed: ..." and the like), with the
    // time since the display was made.
    void progress(std::string const& text);
    // Ends the step: prints a withheld last progress line, closes the
    // updating line.
    void finish();

private:
    void close_line();
    // "[<seconds since the display was made>s] ".
    std::string elapsed() const;

    std::ostream& out_;
    bool terminal_;
    std::chrono::seconds interval_;
    std::chrono::steady_clock::time_point const started_ = std::chrono::steady_clock::now();
    bool line_open_ = false;
    std::string withheld_;
    std::chrono::steady_clock::time_point last_print_{};
    bool printed_any_ = false;
};

}  // namespace kv_task_runner
