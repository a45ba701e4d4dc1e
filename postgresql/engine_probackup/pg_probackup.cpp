/*
 * Drives the pg_probackup command-line tool. It builds a "sudo -iu" command line for one action
 * and runs it through a shell pipe that diverts progress lines to standard output. The exit status
 * then becomes either the collected output or a ProBackupException. Every action reaches the shell
 * through commandLine, runAction and executeCommandWithProgress; all but backup go through
 * executeAction, which throws on any non-zero status. Results are read back from the tool's text:
 * the new backup's identifier from a "backup ID: " line, validation success from a "Validate of
 * backup <id> completed" line, and sizes and statuses from the JSON that show prints. The user,
 * the executable path and every argument value are checked for "$" and line breaks before the
 * command line is built.
 */
#include "postgresql/engine_probackup/pg_probackup.h"

#include <sys/wait.h>

#include <boost/algorithm/string.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>

#include "logging/kv_log.h"
#include "postgresql/engine_probackup/pro_backup_progress.h"
#include "util/command_pipe.h"
#include "util/quoting.h"

namespace {

// sudo -i hands "$" to the login shell unescaped and makes a newline a line
// continuation: such a value would not reach pg_probackup as it is.
void refuse_unsafe(std::string const& what, std::string const& value) {
    // Any "$", line feed or carriage return anywhere in the value throws, so no command is ever
    // built from it.
    if (value.find('$') != std::string::npos || value.find('\n') != std::string::npos ||
        value.find('\r') != std::string::npos)
        throw ProBackupException(what + " " + kelvara::as_quoted(kelvara::escape_line(value)) +
                                 " holds \"$\" or a line break, which sudo -i would not pass on unchanged");
}

// "signal <n> (<name>)".
std::string signal_text(int signal) {
    // strsignal may give null, in which case "unknown signal" is used: for example, 15 gives
    // "signal 15 (<name>)".
    char const* const name = ::strsignal(signal);
    return "signal " + std::to_string(signal) + " (" + (name != nullptr ? name : "unknown signal") + ")";
}

// `line` and a line feed at the end of `text`, on a line of its own.
void add_line(std::string& text, std::string const& line) {
    // A line feed is added only when text is non-empty and lacks one: "abc" plus "x" gives
    // "abc\nx\n", and "" plus "x" gives "x\n".
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += line + "\n";
}

std::vector<std::string> lines_of(std::string const& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops each line feed and still yields a last line that has none; an empty text gives
    // no lines.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

PgProbackup::PgProbackup(std::string executable, std::string user)
    : executable_(std::move(executable)), user_(std::move(user)) {}

std::string PgProbackup::commandLine(ProbackupAction action, ProBackupArgs const& args) const {
    // Only the version action may run without an instance and a catalog; any other action throws
    // before anything runs.
    if (action != ProbackupAction::version && (!args.hasArg(ARG_INSTANCE) || !args.hasArg(ARG_BACKUP_DIR)))
        throw ProBackupException("The main arguments are not specified: instance name and copies catalog");
    refuse_unsafe("The user", user_);
    refuse_unsafe("The path of pg_probackup", executable_);
    for (auto const& [type, arg] : args.arguments()) refuse_unsafe(args.getPrefix(type), arg.getValue());
    std::string user = user_;
    // The user is shielded for the shell on a copy, while the executable and the action name go
    // through probackup_quoted.
    kelvara_common::shield_string_for_command(user);
    return "sudo -iu " + user + " " + probackup_quoted(executable_) + " " +
           probackup_quoted(PROBACKUP_ACTIONS.at(action)) + " " + args.toStr();
}

std::string PgProbackup::executeAction(ProbackupAction action, ProBackupArgs const& args) {
    std::string output;
    int const status = runAction(action, args, output);
    if (status != 0) throw actionFailure(action, args, output);
    return output;
}

int PgProbackup::runAction(ProbackupAction action, ProBackupArgs const& args, std::string& output) {
    std::string const command = commandLine(action, args);
    KvLogWrapper(KvLogLvl::Debug) << __PRETTY_FUNCTION__ << ": PgProbackup command: " << command << std::endl;
    return executeCommandWithProgress(command, output);
}

ProBackupException PgProbackup::actionFailure(ProbackupAction action, ProBackupArgs const& args,
                                              std::string const& output) const {
    // The message carries the tool's whole output and the full command, so the log shows both what
    // failed and how it was called.
    return ProBackupException(output + "\n" + PROBACKUP_ACTIONS.at(action) +
                              " process exited with error. Command: " + commandLine(action, args));
}

std::string PgProbackup::backup(ProBackupArgs const& args, std::string& backup_id) {
    std::string output;
    int const status = runAction(ProbackupAction::backup, args, output);
    // A backup that failed after it began is in the catalog too: its
    // identifier is the caller's to delete it.
    backup_id = getBackupidFromProcessInfo(output);
    if (status != 0) throw actionFailure(ProbackupAction::backup, args, output);
    // A zero exit status is still a failure when no "backup ID: " line was found.
    if (backup_id.empty()) throw ProBackupException("Couldn't get ID of the created backup");
    return output;
}

std::string PgProbackup::restore(ProBackupArgs const& args) { return executeAction(ProbackupAction::restore, args); }

std::string PgProbackup::validate(ProBackupArgs const& args) {
    ProBackupArg const id = args.getArg(ARG_BACKUP_ID);
    std::string const output = executeAction(ProbackupAction::validate, args);
    // A zero exit status is not enough: the output must also name this backup's completed
    // validation.
    if (!hasValidateResultInProcessInfo(id, output))
        throw ProBackupException(
            "Couldn't find information about the successful completion of the copy validation");
    return output;
}

std::string PgProbackup::remove(ProBackupArgs const& args, std::string const& backup_id) {
    // The identifier is added to a copy, so the caller's base arguments stay free of it.
    ProBackupArgs with_id = args;
    with_id.addArgument(ARG_BACKUP_ID, backup_id);
    return executeAction(ProbackupAction::remove, with_id);
}

ProBackupVersion PgProbackup::getVersion() {
    return parseVersion(executeAction(ProbackupAction::version, ProBackupArgs()));
}

ProBackupVersion PgProbackup::parseVersion(std::string const& output) {
    ProBackupVersion version;
    // The line ends the last word.
    std::vector<std::string> words;
    // Trailing whitespace is cut before splitting on spaces. The second word's first two
    // dot-separated parts become major and minor, and stoi throws if they are not numbers.
    boost::split(words, boost::trim_right_copy(output), boost::is_any_of(" "));
    if (words.size() >= 2) {
        std::vector<std::string> parts;
        boost::split(parts, words[1], boost::is_any_of("."));
        if (parts.size() >= 2) {
            version.major = std::stoi(parts[0]);
            version.minor = std::stoi(parts[1]);
        }
    }
    // enterprise is set only when a third word exists, and it is true only when that word is
    // exactly "enterprise".
    if (words.size() >= 3) version.enterprise = words[2] == "enterprise";
    return version;
}

int64_t PgProbackup::getArchiveSize(ProBackupArgs const& args, std::string const& backup_id) {
    ProBackupArgs show = args;
    show.addArgument(ARG_BACKUP_ID, backup_id);
    show.addArgument(ARG_FORMAT, "json");
    std::string const output = executeAction(ProbackupAction::show, show);
    for (auto const& backup : parseBackupInfo(output, {"id", "data-bytes", "wal-bytes"})) {
        if (backup.at("id") != backup_id) continue;
        // The first entry with this identifier gives the size as data bytes plus WAL bytes: 1000
        // and 24 give 1024. stoll throws on text that is not a number.
        return std::stoll(backup.at("data-bytes")) + std::stoll(backup.at("wal-bytes"));
    }
    throw ProBackupException("Couldn't find backup id information: " + backup_id);
}

std::string PgProbackup::getLatestValidBackupId(ProBackupArgs const& args) {
    ProBackupArgs show = args;
    show.addArgument(ARG_FORMAT, "json");
    std::string const output = executeAction(ProbackupAction::show, show);
    for (auto const& backup : parseBackupInfo(output, {"id", "status"}))
        if (backup.at("status") == "OK" || backup.at("status") == "DONE") return backup.at("id");
    return "";
}

std::string PgProbackup::getBackupidFromProcessInfo(std::string const& output) {
    static std::string const marker = "backup ID: ";
    for (std::string const& line : lines_of(output)) {
        size_t const at = line.find(marker);
        if (at == std::string::npos) continue;
        size_t const begin = at + marker.size();
        size_t const comma = line.find(',', begin);
        // Only the first line that holds the marker counts. "... backup ID: ABC, ..." gives "ABC";
        // without a comma, the rest of the line is taken.
        return line.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
    }
    return "";
}

bool PgProbackup::hasValidateResultInProcessInfo(ProBackupArg const& backup_id, std::string const& output) {
    // A plain substring search: the phrase may sit anywhere in the output.
    return output.find("Validate of backup " + backup_id.getValue() + " completed") != std::string::npos;
}

std::vector<std::map<std::string, std::string>> PgProbackup::parseBackupInfo(std::string const& output,
                                                                             std::vector<std::string> const& keys) {
    // The document starts at the beginning of the first line that opens one.
    size_t start = 0;
    // Lines before the first one holding "[" or "{", such as warnings, are skipped. If no such
    // line exists, start reaches the end, so read_json gets an empty text and its error is logged
    // and rethrown.
    while (start < output.size()) {
        size_t const end = output.find('\n', start);
        std::string const line = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (line.find('[') != std::string::npos || line.find('{') != std::string::npos) break;
        start = end == std::string::npos ? output.size() : end + 1;
    }
    boost::property_tree::ptree document;
    try {
        std::istringstream in(output.substr(start));
        boost::property_tree::read_json(in, document);
    } catch (boost::property_tree::json_parser_error const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << "Error parsing JSON: " << e.what() << std::endl;
        throw;
    }
    std::vector<std::map<std::string, std::string>> backups;
    for (auto const& instance : document) {
        // Each top-level element is taken as an instance with a "backups" array; get_child throws
        // when that array or a requested key is missing.
        for (auto const& backup : instance.second.get_child("backups")) {
            std::map<std::string, std::string> values;
            for (std::string const& key : keys)
                values[key] = backup.second.get_child(boost::property_tree::ptree::path_type(key, '\0')).data();
            backups.push_back(std::move(values));
        }
    }
    return backups;
}

int PgProbackup::executeCommandWithProgress(std::string const& command, std::string& output) {
    try {
        ProBackupProgress progress(std::cout, ProBackupProgress::Clock::now());
        // Standard error is merged into the pipe, so the tool's error messages end up in output
        // too.
        kelvara_common::CommandPipe pipe(command + " 2>&1");
        if (!pipe.started()) {
            std::cerr << "Couldn't start OS command: " << command << " 2>&1" << std::endl;
            return 1;
        }
        // A line longer than the buffer arrives in pieces; it is judged
        // whole, so that the tail of a long progress line never lands in
        // the output (nor a long output line among the progress).
        char buffer[1024];
        std::string line;
        while (std::fgets(buffer, sizeof buffer, pipe.stream()) != nullptr) {
            line += buffer;
            if (line.back() != '\n') continue;
            // A whole line goes either to the progress display or to output, never to both.
            if (!progress.take(line, ProBackupProgress::Clock::now())) output += line;
            line.clear();
        }
        // A last line with no line feed is judged once the pipe reaches end of file.
        if (!line.empty() && !progress.take(line, ProBackupProgress::Clock::now())) output += line;
        // close gives the raw wait status, which exitCodeOf turns into a code and, where it helps,
        // a note in output.
        return exitCodeOf(pipe.close(), output);
    } catch (std::exception const& e) {
        std::cerr << "PgProbackup::executeCommandWithProgress: error: " << e.what() << std::endl;
    }
    // Any exception gives -1, which every caller treats as failure.
    return -1;
}

int PgProbackup::exitCodeOf(int wait_status, std::string& output) {
    // A negative status means the wait itself failed.
    if (wait_status < 0) return -1;
    if (WIFEXITED(wait_status)) {
        int const status = WEXITSTATUS(wait_status);
        // The shells between (sh, sudo's login shell) report a program
        // ended by signal n as exit status 128 + n.
        if (status > 128 && status <= 128 + 64)
            add_line(output, "The command ended with exit status " + std::to_string(status) + ", as after " +
                                 signal_text(status - 128));
        return status;
    }
    if (WIFSIGNALED(wait_status)) {
        int const signal = WTERMSIG(wait_status);
        add_line(output, "The command was terminated by " + signal_text(signal));
        // A direct signal is reported as 128 + n, the same code a shell would give, so callers see
        // one convention.
        return 128 + signal;
    }
    // A status that is neither an exit nor a signal gives -1.
    return -1;
}
