/*
 * Builds pg_ctl command lines run through sudo -i as the administrator account, after refusing
 * values the login shell would change, and runs them with execute_command. postgres_start,
 * postgres_stop and postgres_status log the outcome and reduce it to a bool. pg_ctl_status instead
 * returns pg_ctl's exit status to callers that must tell its answers apart. Each call builds its
 * own command; nothing is kept between calls.
 */
#include "postgresql/toolkit/pg_ctl.h"

#include "logging/kv_log.h"
#include "util/execute_command.h"
#include "util/quoting.h"

namespace kv_postgresql_common {

namespace {

using kelvara_common::shell_word;

// Runs a pg_ctl command line with the logging runner; its exit status.
unsigned run(std::string const& command, std::string& output) {
    return kelvara_common::execute_command(command, output);
}

}  // namespace

bool pg_ctl_command(kv_pg_conf const& conf, std::string const& action, std::string const& config_directory,
                    std::string& command) {
    // All five values are checked, although only three enter the command here: postgres_start
    // appends pg_binary and pg_log to this same command afterwards.
    for (std::string const* value : {&conf.postgresql_admin, &conf.pg_ctl, &config_directory, &conf.pg_binary,
                                     &conf.pg_log}) {
        if (value->find('$') != std::string::npos) {
            KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << kelvara::as_quoted(*value)
                                          << " holds \"$\", which the administrator's login shell would expand"
                                          << std::endl;
            return false;
        }
        // sudo -i puts a backslash before a newline, and the login shell
        // reads backslash-newline as a continuation: the newline would vanish
        // and pg_ctl would be given another path.
        if (value->find('\n') != std::string::npos) {
            KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << kelvara::as_quoted(*value)
                                          << " holds a newline, which sudo -i would drop from the command"
                                          << std::endl;
            return false;
        }
    }
    // Each value is made one shell word. `action` is inserted unescaped, so callers pass only
    // fixed words such as "start". For example, admin postgres and directory /etc/pg give
    // "/usr/bin/sudo -iu postgres <pg_ctl> start -D /etc/pg" (as shell_word renders them).
    command = "/usr/bin/sudo -iu " + shell_word(conf.postgresql_admin) + " " + shell_word(conf.pg_ctl) + " " +
              action + " -D " + shell_word(config_directory);
    return true;
}

bool postgres_start(kv_pg_conf const& conf, std::string const& config_directory) {
    KvLogWrapper(KvLogLvl::Info) << " Try to start PostgreSQL..." << std::endl;
    std::string command;
    if (!pg_ctl_command(conf, "start", config_directory, command)) {
        KvLogWrapper(KvLogLvl::Error) << "Can't start PostgreSQL." << std::endl;
        return false;
    }
    if (!conf.pg_binary.empty()) command += " -p " + shell_word(conf.pg_binary);
    // Without a configured log, server output goes to /dev/null, so pg_ctl always gets a log file.
    command += " -l " + (conf.pg_log.empty() ? std::string("/dev/null") : shell_word(conf.pg_log));
    std::string output;
    if (run(command, output) != 0) {
        KvLogWrapper(KvLogLvl::Error) << "Can't start PostgreSQL." << output << std::endl;
        return false;
    }
    KvLogWrapper(KvLogLvl::Info) << "PostgreSQL started" << std::endl;
    return true;
}

bool postgres_stop(kv_pg_conf const& conf, std::string const& config_directory) {
    KvLogWrapper(KvLogLvl::Info) << " Try to stop PostgreSQL..." << std::endl;
    std::string command;
    std::string output;
    // If the command cannot be built, the short-circuit skips running it and the message carries
    // an empty output.
    if (!pg_ctl_command(conf, "stop", config_directory, command) || run(command, output) != 0) {
        KvLogWrapper(KvLogLvl::Error) << "Can't stop PostgreSQL. " << output << std::endl;
        return false;
    }
    KvLogWrapper(KvLogLvl::Info) << "PostgreSQL stopped" << std::endl;
    return true;
}

bool postgres_status(kv_pg_conf const& conf, std::string const& config_directory) {
    KvLogWrapper(KvLogLvl::Info) << "Checking PostgreSQL..." << std::endl;
    std::string command;
    std::string output;
    // Any nonzero result counts as down: 3, 4, or a pg_ctl that could not be run.
    if (!pg_ctl_command(conf, "status", config_directory, command) || run(command, output) != 0) {
        KvLogWrapper(KvLogLvl::Error) << "PostgreSQL is down now." << std::endl;
        return false;
    }
    KvLogWrapper(KvLogLvl::Info) << "PostgreSQL is up now." << std::endl;
    KvLogWrapper(KvLogLvl::Debug) << "PostgreSQL status:" << output << std::endl;
    return true;
}

unsigned pg_ctl_status(kv_pg_conf const& conf, std::string const& config_directory, std::string& output) {
    std::string command;
    // PG_CTL_NOT_RUN lies outside the exit statuses pg_ctl gives, so callers can tell a command
    // that was never built from a real answer.
    if (!pg_ctl_command(conf, "status", config_directory, command)) return PG_CTL_NOT_RUN;
    // execute_command's status is returned unchanged, so 3 and 4 reach the caller as pg_ctl gave
    // them.
    return kelvara_common::execute_command(command, output, 1);
}

}  // namespace kv_postgresql_common
