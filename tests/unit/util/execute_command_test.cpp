/*
 * Tests the two shell-command runners side by side: both return the shell's exit status and append
 * stdout and stderr to the caller's string byte for byte. Only kelvara_common::execute_command
 * writes the command line and each non-empty output line to the module log, and also to a task log
 * when given a task id. The line-by-line variant is tested on its own, for handing over every line
 * and for stopping early.
 */
#include "util/execute_command.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using Lines = std::vector<std::string>;
using Runner = std::function<unsigned(std::string const&, std::string&)>;

// Pins down the two-argument call as one function for the table, since
// kelvara_common::execute_command is also called here with a quiet flag and a task id.
unsigned logging_runner(std::string const& command, std::string& output) {
    return kelvara_common::execute_command(command, output);
}

struct NamedRunner {
    char const* name;
    Runner run;
};
NamedRunner const kRunners[] = {{"logging", logging_runner},
                                {"silent", kv_utils_common::execute_command}};

class ExecuteCommand : public ::testing::Test {
protected:
    void SetUp() override {
        kv_test::require_isolated();
        kv_test::log_to_module_file();
    }
    static Lines module_log() { return kv_test::log_lines(kv_test::kModuleLog); }
};

TEST_F(ExecuteCommand, BothRunnersReturnTheExitStatus) {
    struct Case {
        char const* command;
        unsigned status;
    } const cases[] = {
        {"true", 0},
        {"exit 3", 3},
        {"sh -c 'exit 255'", 255},
        {"kv_no_such_command_7f3e", 127},
        // The shell killed by a signal is a failure, never 0.
        {"kill -9 $$", 128 + SIGKILL},
    };
    // Statuses follow the shell's conventions: 127 for a command it cannot find, and 128 plus the
    // signal number when the shell itself is killed, so 137 for SIGKILL.
    for (auto const& runner : kRunners) {
        for (auto const& c : cases) {
            std::string output;
            EXPECT_EQ(runner.run(c.command, output), c.status) << runner.name << ": " << c.command;
        }
    }
}

TEST_F(ExecuteCommand, BothRunnersCaptureOutputUnchangedAndAppend) {
    struct Case {
        char const* command;
        std::string captured;
    } const cases[] = {
        {"printf 'one\\ntwo'", "one\ntwo"},
        {"sh -c 'echo out; echo err >&2'", "out\nerr\n"},
        {"kv_no_such_command_7f3e", "kv_no_such_command_7f3e: not found\n"},
        {"printf 'a\\000b\\n'", std::string("a\0b\n", 4)},
        {"head -c 2500 /dev/zero | tr '\\0' x", std::string(2500, 'x')},
        {"printf '\\n\\n'", "\n\n"},
        {"true", ""},
    };
    for (auto const& runner : kRunners) {
        for (auto const& c : cases) {
            // Starting with text in the buffer shows the runner appends rather than replaces. The
            // cases cover stderr merged after stdout, a NUL byte, output longer than the 1023-byte
            // log chunk, and no output at all.
            std::string output = "kept:";
            runner.run(c.command, output);
            // The shell prefixes its own name to "not found"; compare the end.
            std::string const tail =
                output.substr(output.size() - std::min(output.size(), c.captured.size()));
            // The min in the tail computation keeps substr's start at zero when the output is
            // shorter than expected, so a short capture fails the comparison instead of throwing.
            EXPECT_EQ(output.rfind("kept:", 0), 0u) << runner.name << ": " << c.command;
            EXPECT_EQ(tail, c.captured) << runner.name << ": " << c.command;
            // Only the not-found case skips the exact match, since its message carries the shell's
            // name in front.
            if (c.command != std::string("kv_no_such_command_7f3e")) {
                EXPECT_EQ(output, "kept:" + c.captured) << runner.name << ": " << c.command;
            }
        }
    }
}

TEST_F(ExecuteCommand, LogsTheCommandLineAndEachNonEmptyLine) {
    std::string output;
    EXPECT_EQ(kelvara_common::execute_command("printf 'one\\ntwo'", output), 0u);
    // The logged command line ends in the 2>&1 that merges stderr into the captured output.
    EXPECT_EQ(module_log(), (Lines{"Info: Execute OS command: printf 'one\\ntwo' 2>&1", "Info: one",
                                   "Info: two"}));
}

TEST_F(ExecuteCommand, LogsEmptyLinesNotAtAll) {
    std::string output;
    // Four of the five output lines are empty, so only x follows the command line in the log.
    kelvara_common::execute_command("printf '\\n\\nx\\n\\n'", output);
    EXPECT_EQ(module_log(),
              (Lines{"Info: Execute OS command: printf '\\n\\nx\\n\\n' 2>&1", "Info: x"}));
}

TEST_F(ExecuteCommand, LogsALongLineInChunksOf1023Bytes) {
    std::string output;
    // A chunk ends at a newline too, so the long line starts a new chunk.
    kelvara_common::execute_command("echo short; head -c 2000 /dev/zero | tr '\\0' x; echo",
                                    output);
    EXPECT_EQ(output, "short\n" + std::string(2000, 'x') + "\n");
    Lines const log = module_log();
    // The four log lines are the command line, short, then the 2000 x's split as 1023 plus 977;
    // the empty line left by the final echo is not logged.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1], "Info: short");
    EXPECT_EQ(log[2], "Info: " + std::string(1023, 'x'));
    EXPECT_EQ(log[3], "Info: " + std::string(977, 'x'));
}

TEST_F(ExecuteCommand, QuietLogsNothingButStillCaptures) {
    for (auto const& call : std::vector<std::function<unsigned(std::string&)>>{
             [](std::string& out) {
                 return kelvara_common::execute_command("echo hi; exit 2", out, 1);
             },
             [](std::string& out) {
                 return kelvara_common::execute_command(7, "echo hi; exit 2", out, 1);
             },
             [](std::string& out) {
                 return kv_utils_common::execute_command("echo hi; exit 2", out);
             },
         }) {
        // Quiet set to 1 on the plain and task-id calls, and the kv_utils_common runner as it is,
        // print nothing and write neither the module log nor task 7's log, yet still return 2 and
        // capture hi.
        std::string output;
        testing::internal::CaptureStdout();
        EXPECT_EQ(call(output), 2u);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(output, "hi\n");
    }
    EXPECT_EQ(kv_test::read_file(kv_test::kModuleLog), "");
    EXPECT_EQ(kv_test::read_file("/opt/kelvara/log/task_7.log"), "");
}

TEST_F(ExecuteCommand, QuietOtherThanOneStillLogs) {
    std::string output;
    // Only the value 1 silences logging; 2 logs as if no quiet flag were given.
    kelvara_common::execute_command("echo hi", output, 2);
    EXPECT_EQ(module_log(), (Lines{"Info: Execute OS command: echo hi 2>&1", "Info: hi"}));
}

TEST_F(ExecuteCommand, TaskIdAlsoWritesTheTaskLog) {
    std::string output;
    // With a task id, the same lines go to task_42.log and to the module log.
    EXPECT_EQ(kelvara_common::execute_command(42, "printf 'one\\ntwo'", output), 0u);
    Lines const expected{"Info: Execute OS command: printf 'one\\ntwo' 2>&1", "Info: one",
                         "Info: two"};
    EXPECT_EQ(kv_test::log_lines("/opt/kelvara/log/task_42.log"), expected);
    EXPECT_EQ(module_log(), expected);
}

TEST_F(ExecuteCommand, StatusUnavailableIsAFailure) {
    // With SIGCHLD ignored the kernel reaps the shell itself, so no exit
    // status can be collected: that must not look like success.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &previous), 0);
    std::string out1, out2;
    testing::internal::CaptureStderr();
    unsigned const logged = kelvara_common::execute_command("echo hi", out1);
    unsigned const silent = kv_utils_common::execute_command("echo hi", out2);
    std::string const err = testing::internal::GetCapturedStderr();
    // Putting back the previous handler before the checks keeps the ignored SIGCHLD from reaching
    // later tests in this process.
    sigaction(SIGCHLD, &previous, nullptr);

    // Both runners report the all-ones unsigned value while the output is still captured. Across
    // the two calls stderr holds exactly one message line, and the module log ends with it as an
    // error.
    EXPECT_EQ(logged, 4294967295u);
    EXPECT_EQ(silent, 4294967295u);
    EXPECT_EQ(out1, "hi\n");
    EXPECT_EQ(err, "Couldn't get the exit status of OS command: echo hi 2>&1\n");
    EXPECT_EQ(module_log().back(),
              "Error: Couldn't get the exit status of OS command: echo hi 2>&1");
}

TEST_F(ExecuteCommand, CommandWithNulByteIsNotRun) {
    // popen would see only "echo a" and run something else than asked.
    std::string const command("echo a\0; touch /opt/kelvara/ran", 31);
    std::string out1, out2;
    testing::internal::CaptureStderr();
    // Each runner returns 1 and captures nothing. The stderr text and the module log line begin
    // with different wording.
    EXPECT_EQ(kelvara_common::execute_command(command, out1), 1u);
    EXPECT_EQ(kv_utils_common::execute_command(command, out2), 1u);
    std::string const err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out1 + out2, "");
    EXPECT_EQ(err.rfind("Couldn't start OS command: echo a", 0), 0u);
    EXPECT_EQ(module_log().back().rfind("Error: Couldn't execute OS command: echo a", 0), 0u);
}

}  // namespace

namespace {

TEST(ExecuteCommandLines, HandsOverEveryLineAndStopsWhenAsked) {
    // Longer than the blocks the output is read in, and written in pieces.
    std::string const long_line(150000, 'x');
    Lines lines;
    // Unlike the logging runner, this one hands over every line, the empty one included. Stderr
    // lines arrive in the same stream, and a last line without a newline is still delivered before
    // status 4 comes back.
    unsigned status = kv_utils_common::execute_command_lines(
        "{ printf 'a\\n\\n'; head -c 150000 /dev/zero | tr '\\0' x; printf '\\nb\\n'; printf 'err\\n' >&2; "
        "sleep 0.1; printf 'last'; exit 4; }",
        [&lines](std::string const& line) {
            lines.push_back(line);
            return true;
        });
    EXPECT_EQ(status, 4u);
    EXPECT_EQ(lines, (Lines{"a", "", long_line, "b", "err", "last"}));

    // Stopping early closes the pipe: an endless writer ends by SIGPIPE.
    int seen = 0;
    // The callback returns true for the first two lines and false on the third, so exactly three
    // lines are seen and the command does not end normally.
    status = kv_utils_common::execute_command_lines("exec yes", [&seen](std::string const&) { return ++seen < 3; });
    EXPECT_EQ(seen, 3);
    EXPECT_NE(status, 0u);
}

}  // namespace
