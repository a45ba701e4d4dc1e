/*
 * Writes the runner's console output and tracks whether a progress line is still open, so every
 * other kind of output ends that line first. On a terminal each progress call overwrites the
 * current line. Elsewhere progress is rate-limited by interval_, and the latest skipped line waits
 * in withheld_ until a later print replaces it or finish prints it.
 */
#include "progress_display.h"

#include <ostream>

namespace kv_task_runner {

ProgressDisplay::ProgressDisplay(std::ostream& out, bool terminal, std::chrono::seconds interval)
    : out_(out), terminal_(terminal), interval_(interval) {}

void ProgressDisplay::close_line() {
    if (line_open_) {
        out_ << "\n";
        line_open_ = false;
    }
}

void ProgressDisplay::heading(std::string const& text) {
    finish();
    out_ << "==> " << text << std::endl;
}

void ProgressDisplay::message(std::string const& text) {
    close_line();
    out_ << "    " << text << std::endl;
}

std::string ProgressDisplay::elapsed() const {
    auto const seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count();
    return "[" + std::to_string(seconds) + "s] ";
}

void ProgressDisplay::step(std::string const& text) { message(elapsed() + text); }

void ProgressDisplay::progress(std::string const& raw) {
    std::string const text = elapsed() + raw;
    if (terminal_) {
        // \r returns to column 0 and ESC [ K erases the rest, so a shorter line leaves no old
        // characters behind. No newline is written, so line_open_ records that one is owed.
        out_ << "\r\033[K    " << text << std::flush;
        line_open_ = true;
        return;
    }
    auto const now = std::chrono::steady_clock::now();
    if (!printed_any_ || now - last_print_ >= interval_) {
        out_ << "    " << text << std::endl;
        last_print_ = now;
        printed_any_ = true;
        withheld_.clear();
    } else {
        withheld_ = text;
    }
}

void ProgressDisplay::finish() {
    if (!withheld_.empty()) {
        out_ << "    " << withheld_ << std::endl;
        withheld_.clear();
    }
    // Resetting printed_any_ makes the first progress line of the next step print at once.
    printed_any_ = false;
    close_line();
}

}  // namespace kv_task_runner
