/*
 * Runs one module process and turns what it prints into a StepResult. run_module_step installs
 * three handlers: each standard-output line is stripped of terminal sequences, made line-safe and
 * fed to the result's ModuleReport, whose classification decides what reaches the ProgressDisplay;
 * standard-error lines go into a bounded tail. The handlers capture the result and the display by
 * reference, so they are valid only while run_module_process runs, and the wait status it returns
 * is stored last. show_failure later reads the same StepResult to explain a failed run, and the
 * exit-code helpers decode its wait status.
 */
#include "module_step.h"

#include "module_exit_reason.h"
#include "module_process.h"
#include "progress_display.h"
#include "signal_relay.h"
#include "util/quoting.h"

#include <sys/wait.h>

#include <csignal>
#include <cstring>

namespace kv_task_runner {

// WIFEXITED is false both for a death by signal and for a stopped status, so both give -1, and
// succeeded() holds only for a normal exit with 0.
int StepResult::exit_code() const { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

int StepResult::runner_exit_code() const {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    // Follows the shell convention: a module killed by SIGTERM (15) gives 143. Any other status
    // maps to 1, so an abnormal end never reads as success.
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return 1;
}

std::string strip_terminal_codes(std::string const& line) {
    std::string out;
    out.reserve(line.size());
    for (size_t i = 0; i < line.size(); ++i) {
        // A CSI sequence: everything from ESC [ up to the first byte in '@'..'~' is skipped; for
        // ESC [ 3 1 m, j stops on 'm' and ++i moves past it. If no final byte comes, j reaches the
        // end and the rest of the line is dropped.
        if (line[i] == '\033' && i + 1 < line.size() && line[i + 1] == '[') {
            size_t j = i + 2;
            while (j < line.size() && !(line[j] >= '@' && line[j] <= '~')) ++j;
            i = j;
            continue;
        }
        // Carriage returns are dropped, so a progress bar the module redraws in place becomes
        // plain text; an ESC not followed by '[' is kept and left to line_safe.
        if (line[i] == '\r') continue;
        out += line[i];
    }
    return out;
}

StepResult run_module_step(std::vector<std::string> const& argv, ProgressDisplay& display, SignalRelay& relay,
                           bool verbose) {
    StepResult r;
    ModuleProcessHandlers h;
    h.on_stdout_line = [&](std::string const& raw) {
        // Captured before add_line can change the listing state, so the line is judged by the
        // state it arrived in.
        bool const listing = r.report.in_listing();
        // The module writes every name it echoes escaped; what is left of a
        // control character (a tool's or a log line's) is escaped here, so
        // nothing the module prints can drive the terminal.
        std::string const line = kelvara::line_safe(strip_terminal_codes(raw));
        ProtocolLine const p = r.report.add_line(line);
        if (listing) return;  // listing lines are kept, not shown
        switch (p.kind) {
        case LineKind::ModulePid:
            if (verbose) display.message("module pid " + p.value);
            break;
        case LineKind::ArchiverPid:
            // The archiver pid marks the start of archiving; the pid itself is shown only in
            // verbose mode.
            display.step("archiving the data" + (verbose ? " (archiver pid " + p.value + ")" : std::string()));
            break;
        case LineKind::Progress: display.progress(p.value); break;
        case LineKind::Setting: display.message("setting " + p.key + " = " + p.value); break;
        // The result files are shown by the command, which knows where the
        // archive is (in server mode the first of these names the snapshot).
        case LineKind::ArchiveFile:
        case LineKind::SnapshotFile:
        case LineKind::SignFile:
            if (verbose) display.message("| " + line);
            break;
        case LineKind::ForcedFull:
            // forced_full_reason is read after add_line has taken this line, so the message shows
            // whatever reason the report holds by now; an empty reason gives the bare message.
            display.message("the module turned this backup into a full backup (SET BACKUP TYPE TO FULL)" +
                            (r.report.forced_full_reason.empty() ? std::string()
                                                                 : ": " + r.report.forced_full_reason));
            break;
        case LineKind::ListingStart: break;
        case LineKind::ListingEnd:
            display.message("file listing received (" + std::to_string(r.report.listing.size()) + " lines)");
            break;
        case LineKind::ClientStorage: display.message("client-defined storage: " + p.value); break;
        // Unclassified lines: verbose echoes every non-empty one; otherwise only lines
        // parse_log_line accepts get through, and of those only warnings and the Info lines
        // is_step_line picks, shown as timed steps.
        case LineKind::Other:
            if (verbose) {
                if (!p.value.empty()) display.message("| " + p.value);
            } else if (auto const log = parse_log_line(p.value)) {
                // The module's warnings and the steps of its run, as they happen.
                if (log->level == "Warning") display.step("Warning: " + log->text);
                else if (log->level == "Info" && is_step_line(log->text)) display.step(log->text);
            }
            break;
        default:
            if (verbose) display.message(p.value);
            break;
        }
    };
    h.on_stderr_line = [&](std::string const& raw) {
        std::string const line = kelvara::line_safe(strip_terminal_codes(raw));
        // Blank error lines are not kept, so they cannot push real lines out of the tail.
        if (line.empty()) return;
        r.stderr_tail.push_back(line);
        // Keeps at most kTail (12) lines: the 13th pushes the oldest out.
        if (r.stderr_tail.size() > StepResult::kTail) r.stderr_tail.pop_front();
        if (verbose) display.message("! " + line);
    };
    h.on_signal_relayed = [&](int sig, pid_t pid) {
        // Only stop signals set relayed_stop; SIGTSTP and SIGCONT just pause and resume.
        if (sig == SIGINT || sig == SIGTERM || sig == SIGKILL) r.relayed_stop = true;
        std::string text = std::string("sent SIG") + sigabbrev_np(sig) + " to the module (pid " + std::to_string(pid) + ")";
        if (sig == SIGTSTP) text += ": paused; send SIGCONT to the runner to resume";
        if (sig == SIGCONT) text += ": resumed";
        if (sig == SIGKILL) text += ": third stop request, killing it";
        display.message(text);
    };
    // Blocks until the module ends, and every handler runs inside this call; finish then prints
    // any withheld progress line before the caller writes anything.
    r.wait_status = run_module_process(argv, h, relay);
    display.finish();
    return r;
}

void show_failure(StepResult const& r, std::string const& what, std::string const& module_path,
                  ProgressDisplay& display) {
    display.message("FAILED: " + what + ": the module ended with " + describe_wait_status(r.wait_status));
    if (!r.stderr_tail.empty()) {
        display.message("last lines of the module's error output:");
        for (auto const& l : r.stderr_tail) display.message("  " + l);
    } else if (!r.report.other_lines.empty()) {
        display.message("last lines of the module's output:");
        size_t const n = r.report.other_lines.size();
        for (size_t i = n > StepResult::kTail ? n - StepResult::kTail : 0; i < n; ++i)
            display.message("  " + r.report.other_lines[i]);
    }
    // Without a '/', rfind gives npos and npos + 1 wraps to 0, so the whole path is the name.
    std::string const name = module_path.substr(module_path.rfind('/') + 1);
    display.message("the module's log: /opt/kelvara/log/" + name + ".log");
}

}  // namespace kv_task_runner
