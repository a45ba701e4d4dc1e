// The pg_probackup driver on captured outputs of the tool: the command
// line, the answers it reads, and the run of a real command with progress.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "postgresql/engine_probackup/pg_probackup.h"

namespace {

// A driver whose runs give a captured output and exit status; it records
// the command lines.
class CapturedProbackup : public PgProbackup {
public:
    // Tests the PgProbackup driver, which builds a sudo command line for pg_probackup, runs it
    // through executeCommandWithProgress and interprets what the tool prints. CapturedProbackup
    // overrides only that run method: it records each command and hands back canned output and a
    // status. This lets backup, restore, validate, remove, getVersion, getArchiveSize and
    // getLatestValidBackupId be checked on captured tool text without running the tool. The
    // parsing helpers are called directly as statics. The last tests send real shell commands
    // through the base run method and capture stdout and stderr to see how progress, long lines,
    // exit statuses and signals are handled.
    CapturedProbackup(std::string output, int status = 0)
        : PgProbackup("/usr/bin/pg_probackup", "postgres"), output_(std::move(output)), status_(status) {}
    int executeCommandWithProgress(std::string const& command, std::string& output) override {
        // Every driver action reaches the tool through this method, so the recorded commands show
        // exactly what would have run.
        commands.push_back(command);
        // Appending rather than assigning keeps any text the caller already put into output.
        output += output_;
        return status_;
    }
    std::vector<std::string> commands;

private:
    std::string output_;
    int status_;
};

// commandLine refuses to build a command without both an instance and a catalog, so most tests
// start from this pair.
ProBackupArgs base_args() {
    ProBackupArgs args;
    args.addArgument(ARG_INSTANCE, "data");
    args.addArgument(ARG_BACKUP_DIR, "/opt/kelvara/mnt/pg_probackup");
    return args;
}

// Turns a thrown std::exception into its message and a normal return into "no exception". This
// lets a test compare messages with EXPECT_EQ instead of writing try blocks.
std::string message_of(std::function<void()> const& call) {
    try {
        call();
    } catch (std::exception const& e) {
        return e.what();
    }
    return "no exception";
}

// Every driver error message begins with this text and, as the expectations show, ends with a
// newline.
std::string const kError = "Error when working with pg_probackup: ";

// A backup as pg_probackup 2.5 reports it.
char const* const kBackupOutput =
    "INFO: Backup start, pg_probackup version: 2.5.15, instance: data, backup ID: S5Q1ZK, backup mode: FULL, "
    "wal mode: STREAM, remote: false, compress-algorithm: none, compress-level: 1\n"
    "INFO: Start transferring data files\n"
    "INFO: Data files are transferred, time elapsed: 1s\n"
    "INFO: Backup S5Q1ZK completed\n";

// show --format=json with log lines before the document.
char const* const kShowOutput =
    "WARNING: Current PostgreSQL role is superuser. It is not recommended to run pg_probackup under superuser.\n"
    "INFO: instance data: 2 backups\n"
    "[\n"
    "{\n"
    "    \"instance\": \"data\",\n"
    "    \"backups\": [\n"
    "        {\"id\": \"S5Q22B\", \"parent-backup-id\": \"S5Q1ZK\", \"backup-mode\": \"DELTA\", \"status\": \"OK\",\n"
    "         \"data-bytes\": 2560, \"wal-bytes\": 16777216},\n"
    "        {\"id\": \"S5Q1ZK\", \"backup-mode\": \"FULL\", \"status\": \"OK\",\n"
    "         \"data-bytes\": 24117248, \"wal-bytes\": 33554432}\n"
    "    ]\n"
    "}\n"
    "]\n";

TEST(PgProbackupTest, CommandLineRunsTheToolAsTheAdministrator) {
    // The binary path contains a space, so it must be quoted as one shell word. The action word is
    // quoted too, and the options follow as ProBackupArgs renders them.
    PgProbackup const tool("/usr/lib/pg probackup/pg_probackup", "postgres");
    ProBackupArgs args;
    args.addArgument(ARG_INSTANCE, "data");
    // The version action needs neither an instance nor a catalog, unlike backup below.
    EXPECT_EQ(tool.commandLine(ProbackupAction::version, ProBackupArgs()),
              "sudo -iu postgres \"/usr/lib/pg probackup/pg_probackup\" \"--version\" ");
    args.addArgument(ARG_BACKUP_DIR, "/cat");
    std::string const line = tool.commandLine(ProbackupAction::show, args);
    EXPECT_TRUE(line == "sudo -iu postgres \"/usr/lib/pg probackup/pg_probackup\" \"show\" --instance=\"data\" -B \"/cat\" " ||
                line == "sudo -iu postgres \"/usr/lib/pg probackup/pg_probackup\" \"show\" -B \"/cat\" --instance=\"data\" ")
        << line;
}

TEST(PgProbackupTest, CommandLineRefusals) {
    PgProbackup const tool("/usr/bin/pg_probackup", "postgres");
    ProBackupArgs only_instance;
    only_instance.addArgument(ARG_INSTANCE, "data");
    ProBackupArgs only_catalog;
    only_catalog.addArgument(ARG_BACKUP_DIR, "/cat");
    // Instance alone, catalog alone and neither all give the same message, and no command is
    // built.
    for (ProBackupArgs const& args : {only_instance, only_catalog, ProBackupArgs()})
        EXPECT_EQ(message_of([&] { tool.commandLine(ProbackupAction::backup, args); }),
                  kError + "The main arguments are not specified: instance name and copies catalog\n");

    // sudo -i would hand "$" to the login shell and drop a newline.
    for (std::string const bad : {"da$(id)ta", "da\nta"}) {
        ProBackupArgs args = base_args();
        args.addArgument(ARG_INSTANCE, bad);
        // Only part of the message is checked. The point is that such values are refused instead
        // of being escaped.
        EXPECT_NE(message_of([&] { tool.commandLine(ProbackupAction::backup, args); }).find("sudo -i would not"),
                  std::string::npos);
    }
    PgProbackup const bad_user("/usr/bin/pg_probackup", "post$gres");
    // The user name goes through the same check, even for the version action, which has no options
    // at all.
    EXPECT_NE(message_of([&] { bad_user.commandLine(ProbackupAction::version, ProBackupArgs()); }).find("The user"),
              std::string::npos);
}

TEST(PgProbackupTest, BackupIdentifierFromTheOutput) {
    struct Case {
        char const* output;
        char const* id;
    } const cases[] = {
        {kBackupOutput, "S5Q1ZK"},
        {"INFO: Backup start\nINFO: backup ID: S5Q1ZK\nINFO: backup ID: OTHER, x\n", "S5Q1ZK"},
        {"INFO: backup ID: S5Q1ZK, backup mode: FULL", "S5Q1ZK"},
        {"INFO: Backup S5Q1ZK completed\n", ""},
        {"backup ID:S5Q1ZK\n", ""},
        {"", ""},
    };
    // The identifier is taken from the first "backup ID: " (colon and space) and runs to the next
    // comma or line end. An earlier match wins over later ones. A completed line without that
    // marker, a marker missing its space, and empty input all give an empty result.
    for (Case const& c : cases) EXPECT_EQ(PgProbackup::getBackupidFromProcessInfo(c.output), c.id) << c.output;

    CapturedProbackup tool(kBackupOutput);
    std::string id;
    // backup returns the tool's output unchanged and fills id from it. The single recorded command
    // must begin with the sudo prefix and the quoted backup word.
    EXPECT_EQ(tool.backup(base_args(), id), kBackupOutput);
    EXPECT_EQ(id, "S5Q1ZK");
    ASSERT_EQ(tool.commands.size(), 1u);
    EXPECT_EQ(tool.commands[0].rfind("sudo -iu postgres \"/usr/bin/pg_probackup\" \"backup\" ", 0), 0u);

    CapturedProbackup silent("INFO: Backup completed\n");
    // Exit status 0 without an identifier in the output is still an error.
    EXPECT_EQ(message_of([&] { silent.backup(base_args(), id); }), kError + "Couldn't get ID of the created backup\n");
    // A backup that failed after it began names the unfinished backup.
    CapturedProbackup failed(kBackupOutput, 1);
    // Clearing id first shows that the identifier is parsed and stored even when the run fails,
    // while the exception is still thrown.
    id.clear();
    EXPECT_NE(message_of([&] { failed.backup(base_args(), id); }).find("backup process exited with error"),
              std::string::npos);
    EXPECT_EQ(id, "S5Q1ZK");
}

TEST(PgProbackupTest, FailedRunCarriesTheToolsOutput) {
    CapturedProbackup tool("ERROR: Instance 'data' does not exist in this backup catalog\n", 1);
    std::string const message = message_of([&] { tool.restore(base_args()); });
    // The message is the tool's output, then a blank line (output's own newline plus one more),
    // the action word with "process exited with error", and the exact command that ran.
    EXPECT_EQ(message, kError + "ERROR: Instance 'data' does not exist in this backup catalog\n\n" +
                           "restore process exited with error. Command: " + tool.commands.at(0) + "\n");
}

TEST(PgProbackupTest, ValidationMustReportTheBackupCompleted) {
    ProBackupArgs args = base_args();
    args.addArgument(ARG_BACKUP_ID, "S5Q1ZK");
    std::string const good =
        "INFO: Validating backup S5Q1ZK\nINFO: Backup S5Q1ZK data files are valid\n"
        "INFO: Validate of backup S5Q1ZK completed.\n";
    // validate succeeds only when the output has the completion line for the identifier given in
    // ARG_BACKUP_ID. It returns the output unchanged.
    CapturedProbackup ok(good);
    EXPECT_EQ(ok.validate(args), good);

    std::string const too_short = kError + "Couldn't find information about the successful completion of the copy "
                                           "validation\n";
    CapturedProbackup other("INFO: Validate of backup S5Q22B completed.\n");
    // A completion line for a different backup is refused even though the status is 0.
    EXPECT_EQ(message_of([&] { other.validate(args); }), too_short);
    CapturedProbackup corrupt("WARNING: Backup S5Q1ZK data files are corrupted\n", 1);
    // A non-zero status gives the general exit error rather than the missing-completion message.
    EXPECT_NE(message_of([&] { corrupt.validate(args); }).find("validate process exited with error"),
              std::string::npos);
    // No identifier to look for: refused before the tool runs.
    CapturedProbackup never(good);
    // The identifier is read with getArg before anything runs, so its absence throws the args
    // exception and nothing is recorded.
    EXPECT_EQ(message_of([&] { never.validate(base_args()); }), kError + "The argument is not defined for type: -i \n");
    EXPECT_TRUE(never.commands.empty());
}

TEST(PgProbackupTest, RemoveNamesTheBackup) {
    CapturedProbackup tool("INFO: Delete: S5Q1ZK\n");
    ProBackupArgs args = base_args();
    args.addArgument(ARG_BACKUP_ID, "OLD");
    // remove puts its second parameter into ARG_BACKUP_ID, replacing the identifier already in
    // args, and runs the delete word.
    tool.remove(args, "S5Q1ZK");
    ASSERT_EQ(tool.commands.size(), 1u);
    EXPECT_NE(tool.commands[0].find(" \"delete\" "), std::string::npos);
    EXPECT_NE(tool.commands[0].find("-i \"S5Q1ZK\" "), std::string::npos);
    EXPECT_EQ(tool.commands[0].find("OLD"), std::string::npos);
}

TEST(PgProbackupTest, VersionWords) {
    struct Case {
        char const* output;
        int major, minor;
        bool enterprise;
    } const cases[] = {
        {"pg_probackup 2.5.15\n", 2, 5, false},
        {"pg_probackup 2.6.1 (PostgreSQL 15.4)\n", 2, 6, false},
        {"pg_probackup 2.6.1 standard\n", 2, 6, false},
        {"pg_probackup 2.6.1 enterprise\n", 2, 6, true},
        {"pg_probackup 2.5.15 enterprise (PostgreSQL 15.4)\n", 2, 5, true},
        {"pg_probackup 3\n", 0, 0, false},
        {"pg_probackup\n", 0, 0, false},
        {"", 0, 0, false},
    };
    for (Case const& c : cases) {
        // parseVersion takes major and minor from the dotted number after the tool name and sets
        // enterprise when that word follows; a parenthesised server version is ignored. A number
        // with no dot, no number at all, or empty text gives 0.0 without enterprise rather than
        // throwing.
        ProBackupVersion const v = PgProbackup::parseVersion(c.output);
        EXPECT_EQ(v.major, c.major) << c.output;
        EXPECT_EQ(v.minor, c.minor) << c.output;
        EXPECT_EQ(v.enterprise, c.enterprise) << c.output;
    }
    CapturedProbackup tool("pg_probackup 2.6.1 enterprise\n");
    EXPECT_TRUE(tool.getVersion().enterprise);
    // getVersion runs the version action with no options and parses what comes back.
    EXPECT_EQ(tool.commands.at(0), "sudo -iu postgres \"/usr/bin/pg_probackup\" \"--version\" ");
}

TEST(PgProbackupTest, ShowOutputAfterLogLines) {
    // parseBackupInfo skips the log lines before the JSON array. For each backup of each instance,
    // in document order, it returns a map from the requested keys to their values as text, with
    // numbers as decimal strings.
    auto const backups = PgProbackup::parseBackupInfo(kShowOutput, {"id", "data-bytes", "wal-bytes"});
    ASSERT_EQ(backups.size(), 2u);
    EXPECT_EQ(backups[0].at("id"), "S5Q22B");
    EXPECT_EQ(backups[0].at("wal-bytes"), "16777216");
    EXPECT_EQ(backups[1].at("data-bytes"), "24117248");

    // Every instance of the document.
    std::string const two = "[{\"instance\": \"a\", \"backups\": [{\"id\": \"A1\"}]},\n"
                            " {\"instance\": \"b\", \"backups\": [{\"id\": \"B1\"}, {\"id\": \"B2\"}]}]";
    auto const ids = PgProbackup::parseBackupInfo(two, {"id"});
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[2].at("id"), "B2");
    EXPECT_TRUE(PgProbackup::parseBackupInfo("INFO: nothing\n[]\n", {"id"}).empty());

    // A requested key that a backup lacks, a truncated document, and text with no array all throw.
    EXPECT_ANY_THROW(PgProbackup::parseBackupInfo(kShowOutput, {"id", "recovery-time"}));
    EXPECT_ANY_THROW(PgProbackup::parseBackupInfo("INFO: x\n[{\"backups\": [\n", {"id"}));
    EXPECT_ANY_THROW(PgProbackup::parseBackupInfo("no document at all\n", {"id"}));
}

TEST(PgProbackupTest, ArchiveSizeIsDataAndWalOfTheBackup) {
    CapturedProbackup tool(kShowOutput);
    // getArchiveSize runs show in JSON format for the one backup and adds its data-bytes and
    // wal-bytes: 24117248 + 33554432 = 57671680. The canned output also lists S5Q22B, so the
    // result shows the entry is chosen by id.
    EXPECT_EQ(tool.getArchiveSize(base_args(), "S5Q1ZK"), 24117248 + 33554432);
    ASSERT_EQ(tool.commands.size(), 1u);
    EXPECT_NE(tool.commands[0].find(" \"show\" "), std::string::npos);
    EXPECT_NE(tool.commands[0].find("--format=\"json\" "), std::string::npos);
    EXPECT_NE(tool.commands[0].find("-i \"S5Q1ZK\" "), std::string::npos);
    // An id that no entry in the output has throws with that id in the message.
    EXPECT_EQ(message_of([&] { tool.getArchiveSize(base_args(), "S5Q999"); }),
              kError + "Couldn't find backup id information: S5Q999\n");
}

// ---- a real command through /bin/sh -----------------------------------------

struct RealRun {
    // What executeCommandWithProgress returned, such as the exit code, 128 plus a signal, or -1.
    int status;
    // The text the driver kept as the tool's output.
    std::string output;
    // What the driver itself printed to stdout and stderr during the run.
    std::string out;
    std::string err;
};

RealRun run_real(std::string const& command) {
    // The command is passed straight to executeCommandWithProgress without commandLine, so the
    // binary and user given here are not part of it and any shell text can be run.
    PgProbackup tool("/bin/false", "nobody");
    RealRun r;
    // gtest's internal capture takes over the process's stdout and stderr until the matching Get
    // calls, which must come after the run.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.status = tool.executeCommandWithProgress(command, r.output);
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

TEST(PgProbackupTest, RealRunSeparatesProgressFromOutput) {
    RealRun const r = run_real(
        "sh -c \"printf 'INFO: Backup start\\nINFO: Progress: (1/2). Process file\\n'; echo 'warning' >&2; "
        "printf 'INFO: Progress: (2/2). Process file\\nINFO: backup ID: S5Q1ZK, done\\n'; exit 3\"");
    // The shell's exit code 3 comes back as the status.
    EXPECT_EQ(r.status, 3);
    // Progress lines are dropped, and text written to stderr lands in output in the order it was
    // written.
    EXPECT_EQ(r.output, "INFO: Backup start\nwarning\nINFO: backup ID: S5Q1ZK, done\n");
    // The driver prints exactly one progress report line to stdout for this run.
    EXPECT_EQ(r.out, "ADD DATA TO ARCHIVE:0\n");
    EXPECT_EQ(r.err, "");
}

// A total of zero gives no valid progress. The run returns -1 and reports the error, tagged with
// the method name, on stderr, while stdout stays empty.
TEST(PgProbackupTest, RealRunWithZeroTotalFails) {
    RealRun const r = run_real("printf 'INFO: Progress: (0/0). Process file\\n'");
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "PgProbackup::executeCommandWithProgress: error: Error when working with pg_probackup: The progress in "
              "the pg_probackup utility could not be calculated correctly\n\n");
}

// Lines longer than one read are judged whole: the tail of a long progress
// line is no output, and a long output line is kept entire.
TEST(PgProbackupTest, LongLinesAreJudgedWhole) {
    std::string const name(3000, 'x');
    RealRun const r = run_real("printf 'INFO: Progress: (1/4). Process file \"" + name + "\"\\nINFO: file \"" + name +
                               "\" done\\n'; printf 'INFO: last \"" + name + "\"'");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.output == "INFO: file \"" + name + "\" done\nINFO: last \"" + name + "\"") << r.output.size();
    EXPECT_EQ(r.out, "ADD DATA TO ARCHIVE:0\n");
}

// A command ended by a signal is a failure that names the signal, whether
// the shell itself or the tool under it was killed.
TEST(PgProbackupTest, ACommandEndedByASignalFails) {
    // $$ is the shell's own process id, so the shell kills itself with SIGKILL. The status becomes
    // 128 + 9 = 137, and a line naming the signal is added to the output.
    RealRun const shell = run_real("echo started; kill -KILL $$");
    EXPECT_EQ(shell.status, 128 + 9);
    EXPECT_EQ(shell.output, "started\nThe command was terminated by signal 9 (Killed)\n");

    std::string output = "partial";
    // exitCodeOf decodes a raw wait status. 15 is a signal number in the low bits, giving 128 + 15
    // = 143 and a note. 137 << 8 is a normal exit with code 137, returned as is with a note that
    // 137 - 128 = 9 looks like SIGKILL. 3 << 8 gives 3, and 0 and -1 pass through, none of these
    // adding text.
    EXPECT_EQ(PgProbackup::exitCodeOf(15, output), 128 + 15);
    EXPECT_EQ(output, "partial\nThe command was terminated by signal 15 (Terminated)\n");
    output.clear();
    EXPECT_EQ(PgProbackup::exitCodeOf(137 << 8, output), 137);
    EXPECT_EQ(output, "The command ended with exit status 137, as after signal 9 (Killed)\n");
    output.clear();
    EXPECT_EQ(PgProbackup::exitCodeOf(3 << 8, output), 3);
    EXPECT_EQ(PgProbackup::exitCodeOf(0, output), 0);
    EXPECT_EQ(PgProbackup::exitCodeOf(-1, output), -1);
    EXPECT_EQ(output, "");

    // Through executeAction: the exception carries the signal.
    struct Killed : PgProbackup {
        Killed() : PgProbackup("/usr/bin/pg_probackup", "postgres") {}
        // Returns a raw status of 9 through exitCodeOf, as a run killed by SIGKILL would, so the
        // note reaches the exception.
        int executeCommandWithProgress(std::string const&, std::string& out) override {
            return exitCodeOf(9, out);
        }
    } killed;
    ProBackupArgs args = base_args();
    args.addArgument(ARG_BACKUP_ID, "S5Q1ZK");
    EXPECT_NE(message_of([&] { killed.remove(args, "S5Q1ZK"); }).find("terminated by signal 9"), std::string::npos);
}

TEST(PgProbackupTest, LatestValidBackupIsTheNewestOkOrDone) {
    struct Case {
        char const* backups;
        char const* id;
    } const cases[] = {
        {R"({"id": "C", "status": "ERROR"}, {"id": "B", "status": "OK"}, {"id": "A", "status": "OK"})", "B"},
        {R"({"id": "C", "status": "RUNNING"}, {"id": "B", "status": "DONE"})", "B"},
        {R"({"id": "C", "status": "CORRUPT"})", ""},
        {"", ""},
    };
    // getLatestValidBackupId runs show without -i and takes the first listed backup whose status
    // is OK or DONE. When there is none, including an empty list, it returns an empty string.
    for (Case const& c : cases) {
        // Each case's list is wrapped in one instance after a log line, the same shape the show
        // output has.
        CapturedProbackup tool(std::string("INFO: x\n[{\"instance\": \"data\", \"backups\": [") + c.backups + "]}]\n");
        EXPECT_EQ(tool.getLatestValidBackupId(base_args()), c.id) << c.backups;
        EXPECT_NE(tool.commands.at(0).find(" \"show\" "), std::string::npos);
        EXPECT_EQ(tool.commands.at(0).find("-i "), std::string::npos);
    }
}

}  // namespace
