// Starting, stopping and asking about the server with pg_ctl, run as the
// cluster's administrator account:
//
//     /usr/bin/sudo -iu <postgresql_admin> <pg_ctl> <action> -D <configuration directory>
//
// Every value is escaped for /bin/sh.  sudo -i hands the command to the
// administrator's login shell and escapes everything for it except "$", and
// the backslash it puts before a newline makes a line continuation, so a
// value holding "$" or a newline cannot be passed unchanged: such a command
// is not run (Error, and the wrapper fails).  The wrappers block until pg_ctl ends and
// never throw.
#pragma once

#include <string>

#include "postgresql/core/kv_pg_conf.h"

namespace kv_postgresql_common {

// pg_ctl status answers: 0 the server runs, 3 it does not, 4 there is no
// accessible data directory.  Anything else means pg_ctl itself could not be
// run; PG_CTL_NOT_RUN is that answer when the command could not be built.
constexpr unsigned PG_CTL_STATUS_RUNNING = 0;
constexpr unsigned PG_CTL_STATUS_NOT_RUNNING = 3;
constexpr unsigned PG_CTL_STATUS_NO_DATA_DIRECTORY = 4;
constexpr unsigned PG_CTL_NOT_RUN = 1000;

// The command line above for `action` ("start", "stop", "status"), without
// the options of a start.  False (Error, `command` unchanged) when a value
// holds "$" or a newline.
bool pg_ctl_command(kv_pg_conf const& conf, std::string const& action, std::string const& config_directory,
                    std::string& command);

// Info " Try to start PostgreSQL..."; the start command plus " -p <pg_binary>"
// when pg_binary is set and " -l <pg_log>" (or " -l /dev/null").  True when
// pg_ctl succeeded (Info "PostgreSQL started"); false with Error
// "Can't start PostgreSQL." and pg_ctl's output.
bool postgres_start(kv_pg_conf const& conf, std::string const& config_directory);

// Info " Try to stop PostgreSQL..."; true when pg_ctl stop succeeded (Info
// "PostgreSQL stopped"); false with Error "Can't stop PostgreSQL. " and the
// output.
bool postgres_stop(kv_pg_conf const& conf, std::string const& config_directory);

// Info "Checking PostgreSQL..."; true when the server runs (Info
// "PostgreSQL is up now." and Debug "PostgreSQL status:" with the output);
// false otherwise (Error "PostgreSQL is down now."), also when pg_ctl could
// not be run at all.  Callers that must tell "not running" from "could not
// ask" use pg_ctl_status.
bool postgres_status(kv_pg_conf const& conf, std::string const& config_directory);

// Runs pg_ctl status quietly and returns its exit status (see above) with
// its output in `output`; PG_CTL_NOT_RUN when the command could not be built.
unsigned pg_ctl_status(kv_pg_conf const& conf, std::string const& config_directory, std::string& output);

}  // namespace kv_postgresql_common
