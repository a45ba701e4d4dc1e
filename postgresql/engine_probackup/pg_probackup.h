// The driver of pg_probackup, the outside backup manager of the Postgres Pro
// engine: builds its command lines, runs it as the cluster's operating-system
// user with its output captured and its progress forwarded to the client
// daemon (pro_backup_progress.h), and reads its answers.
//
//     PgProbackup tool("/usr/bin/pg_probackup", "postgres");
//     ProBackupArgs args;
//     args.addArgument(ARG_INSTANCE, "main");
//     args.addArgument(ARG_BACKUP_DIR, "/opt/kelvara/mnt/pg_probackup");
//     std::string id;
//     tool.backup(args, id);
//
// Every call runs one child process and waits for it.  Failures throw
// ProBackupException, whose text holds the tool's own output.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "postgresql/engine_probackup/pro_backup_args.h"
#include "postgresql/engine_probackup/pro_backup_exception.h"

struct ProBackupVersion {
    int major = 0;
    int minor = 0;
    bool enterprise = false;
};

class PgProbackup {
public:
    // `executable`: path of pg_probackup; `user`: the account it runs as.
    PgProbackup(std::string executable, std::string user);
    virtual ~PgProbackup() = default;

    // The command line of an action:
    //     sudo -iu <user> "<executable>" "<command word>" <args.toStr()>
    // Throws when an action other than version lacks ARG_INSTANCE or
    // ARG_BACKUP_DIR ("The main arguments are not specified: instance name
    // and copies catalog"), and when the user, the executable or a value
    // holds "$" or a line break: sudo -i leaves "$" to the login shell,
    // which would expand it, and turns a newline into a line continuation.
    std::string commandLine(ProbackupAction action, ProBackupArgs const& args) const;
    // Runs the action and returns its output without the progress lines.  A
    // non-zero exit throws with the output, a line feed and
    // "<command word> process exited with error. Command: <command line>".
    std::string executeAction(ProbackupAction action, ProBackupArgs const& args);

    // backup; `backup_id` := the identifier the tool reports ("Couldn't get
    // ID of the created backup" when there is none).  When the tool fails
    // after it reported an identifier, `backup_id` holds it on the throw:
    // that backup is in the catalog, unfinished.
    std::string backup(ProBackupArgs const& args, std::string& backup_id);
    std::string restore(ProBackupArgs const& args);
    // validate; the output must say "Validate of backup <id> completed" for
    // the ARG_BACKUP_ID of `args`, else "Couldn't find information about the
    // successful completion of the copy validation".
    std::string validate(ProBackupArgs const& args);
    // delete of `backup_id` (replacing any ARG_BACKUP_ID of `args`).
    std::string remove(ProBackupArgs const& args, std::string const& backup_id);
    // The tool's version: "pg_probackup 2.5.15 [enterprise]" gives 2, 5 and
    // whether the third word is "enterprise"; parts missing stay 0 / false.
    ProBackupVersion getVersion();
    // data-bytes + wal-bytes of the backup from show --format=json; throws
    // "Couldn't find backup id information: <id>" when it is not listed.
    int64_t getArchiveSize(ProBackupArgs const& args, std::string const& backup_id);

    // The identifier of the newest backup of the instance whose status is OK
    // or DONE, which an incremental backup takes as its parent (show lists
    // the newest first); "" when there is none.  `args` must not hold
    // ARG_BACKUP_ID.
    std::string getLatestValidBackupId(ProBackupArgs const& args);

    // ---- steps of the above ------------------------------------------------
    // The text after "backup ID: " up to the next "," or the end of the
    // first line holding it; "" when no line does.
    static std::string getBackupidFromProcessInfo(std::string const& output);
    static bool hasValidateResultInProcessInfo(ProBackupArg const& backup_id, std::string const& output);
    // The JSON document of show (from the first line holding "[" or "{" to
    // the end; log lines before it are skipped): for every backup of every
    // instance, the values of `keys` as text.  A syntax error is logged
    // (Error) and rethrown; a missing key throws.
    static std::vector<std::map<std::string, std::string>> parseBackupInfo(std::string const& output,
                                                                          std::vector<std::string> const& keys);
    static ProBackupVersion parseVersion(std::string const& output);
    // Runs `command` + " 2>&1" through /bin/sh; its output without the
    // progress lines goes to `output`, the progress to standard output.
    // Lines are judged whole, however long.  The exit status of the
    // command; 128 + n when signal n ended it (exitCodeOf); 1 when it could
    // not be started and -1 after an error while reading (each reported on
    // standard error).  Virtual: a test puts a captured run in its place.
    virtual int executeCommandWithProgress(std::string const& command, std::string& output);
    // The result of a command from its wait status: its exit status; for a
    // command ended by a signal 128 + the signal's number, with the line
    // "The command was terminated by signal <n> (<name>)" appended to
    // `output`; -1 for a status that is neither (or negative).  An exit
    // status from 129 to 192, a shell's report of a program ended by signal
    // status - 128, appends "The command ended with exit status <s>, as
    // after signal <n> (<name>)".
    static int exitCodeOf(int wait_status, std::string& output);

private:
    // The action's command line run; its result as executeCommandWithProgress.
    int runAction(ProbackupAction action, ProBackupArgs const& args, std::string& output);
    // The error of a failed run: the output, a line feed and
    // "<command word> process exited with error. Command: <command line>".
    ProBackupException actionFailure(ProbackupAction action, ProBackupArgs const& args,
                                     std::string const& output) const;

    std::string executable_;
    std::string user_;
};
