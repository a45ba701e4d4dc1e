// Signals during a run: pause and resume reach the archiver, a shutdown
// kills the children, runs the clean-up and ends the process with 17.

#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <csignal>
#include <thread>

#include "recording_module.h"
#include "test_support.h"
#include "util/execute_command.h"

using ::testing::HasSubstr;
namespace fs = boost::filesystem;

namespace {

std::string const kWork = "/opt/kelvara/var/ops";

// Polls `check` for up to 20 seconds.
template <typename F>
bool eventually(F check) {
    for (int i = 0; i < 400; ++i) {
        if (check()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

char process_state(pid_t pid) {
    std::string const stat = kv_test::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t const close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// A kvfd that reports its pid, then writes progress until the file
// /opt/kelvara/var/ops/finish appears.
void install_slow_kvfd() {
    kv_test::write_file("/opt/kelvara/bin/kvfd",
                        "#!/bin/sh\necho \"KVFD PID: $$\"\necho $$ > /opt/kelvara/var/ops/kvfd.pid\n"
                        "while [ ! -f /opt/kelvara/var/ops/finish ]; do echo 'Packed: 1%'; sleep 0.1; done\n"
                        "exit 0\n");
    fs::permissions("/opt/kelvara/bin/kvfd", fs::perms(0755));
}

// A module whose archiving step runs the real framework runner on kvfd and
// whose release logs that it ran.
struct ArchivingModule : kv_test::RecordingModule {
    bool make_backup() override {
        std::string output, progress;
        return run_kvfd_command("/opt/kelvara/bin/kvfd 2>&1", output, kvfd_pid, progress);
    }
    bool release_resource_after_backup() override {
        KvLogWrapper(KvLogLvl::Info) << "release ran, interrupted=" << is_module_interrupted() << std::endl;
        return true;
    }
};

// Runs a backup of ArchivingModule in a child process; returns its pid.
pid_t start_backup_child() {
    fs::create_directories(kWork);
    install_slow_kvfd();
    pid_t const pid = fork();
    if (pid == 0) {
        kv_test::log_everything_to_file();
        kv_test::Argv argv{"/opt/kelvara/modules/kv_module_test", "-1", "-b", "/pg", "-d", kWork, "-n", "a",
                           "--autonomous"};
        ArchivingModule m;
        int code = 99;
        if (m.init(argv.argc(), argv.argv())) code = static_cast<int>(m.run());
        std::fflush(nullptr);
        _exit(code);
    }
    return pid;
}

pid_t kvfd_pid_of_run() {
    pid_t pid = 0;
    eventually([&] {
        std::string const text = kv_test::read_file(kWork + "/kvfd.pid");
        if (text.empty()) return false;
        pid = std::stoi(text);
        return true;
    });
    return pid;
}

int wait_exit_code(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

TEST(Signals, PauseStopsTheArchiverAndContinueResumesIt) {
    pid_t const module = start_backup_child();
    pid_t const kvfd = kvfd_pid_of_run();
    ASSERT_GT(kvfd, 0);

    kill(module, SIGTSTP);
    EXPECT_TRUE(eventually([&] { return process_state(kvfd) == 'T'; })) << "kvfd was not stopped";
    EXPECT_NE(process_state(module), 'T') << "the module itself must keep running";
    EXPECT_TRUE(eventually([] { return kv_test::logged().find(" put on pause") != std::string::npos; }));

    kill(module, SIGCONT);
    EXPECT_TRUE(eventually([&] { return process_state(kvfd) != 'T'; })) << "kvfd was not resumed";
    EXPECT_TRUE(eventually([] { return kv_test::logged().find(" continue working") != std::string::npos; }));

    kv_test::write_file(kWork + "/finish", "");
    EXPECT_EQ(wait_exit_code(module), 0);
}

TEST(Signals, ShutdownKillsTheArchiverCleansUpAndEndsWith17) {
    // SIGSEGV sent by another process asks for the same shutdown.
    for (int sig : {SIGTERM, SIGINT, SIGSEGV}) {
        fs::remove(kWork + "/kvfd.pid");
        fs::remove(kv_test::kLogFile);
        pid_t const module = start_backup_child();
        pid_t const kvfd = kvfd_pid_of_run();
        ASSERT_GT(kvfd, 0);
        kill(module, sig);
        EXPECT_EQ(wait_exit_code(module), 17) << sig;
        EXPECT_TRUE(eventually([&] { return kill(kvfd, 0) != 0 || process_state(kvfd) == 'Z'; }))
            << "kvfd survived the shutdown";
        std::string const log = kv_test::logged();
        size_t const release = log.find("release ran, interrupted=1");
        size_t const terminated = log.find("Module was terminated. PID: " + std::to_string(module));
        EXPECT_NE(release, std::string::npos) << log;
        EXPECT_NE(terminated, std::string::npos) << log;
        EXPECT_LT(release, terminated) << "the clean-up comes before the message";
        EXPECT_THAT(log, ::testing::Not(HasSubstr("close_backup")));
    }
}

TEST(Signals, ShutdownDuringARestoreRemovesTheRestoreDirectory) {
    fs::create_directories(kWork);
    install_slow_kvfd();
    kv_test::write_file(kWork + "/db_full_7.kvfd", "archive");
    pid_t const pid = fork();
    if (pid == 0) {
        kv_test::log_everything_to_file();
        // The framework's own restore directory and archiver run.
        struct Restoring : kv_test::RecordingModule {
            int define_restore_directory() override { return KvModuleUniversal::define_restore_directory(); }
            bool make_restore(bool replica) override { return KvModuleUniversal::make_restore(replica); }
        } m;
        kv_test::Argv argv{"/opt/kelvara/modules/kv_module_test", "-r", kWork + "/db_full_7.kvfd", "-d", kWork,
                           "--autonomous", "-e", "last:true"};
        int code = 99;
        if (m.init(argv.argc(), argv.argv())) code = static_cast<int>(m.run());
        _exit(code);
    }
    pid_t const kvfd = kvfd_pid_of_run();
    ASSERT_GT(kvfd, 0);
    ASSERT_TRUE(fs::is_directory(kWork + "/7.rest"));
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit_code(pid), 17);
    EXPECT_FALSE(fs::exists(kWork + "/7.rest")) << "the restore directory is left behind";
    EXPECT_TRUE(eventually([&] { return kill(kvfd, 0) != 0 || process_state(kvfd) == 'Z'; }));
    EXPECT_THAT(kv_test::logged(), HasSubstr("Remove temporary operation directory: " + kWork + "/7.rest"));
}

// Runs a backup of `module` (a RecordingModule) in a child process with the
// test's log; returns its pid.
template <typename Module>
pid_t start_child(Module& module) {
    fs::create_directories(kWork);
    pid_t const pid = fork();
    if (pid == 0) {
        kv_test::log_everything_to_file();
        kv_test::Argv argv{"/opt/kelvara/modules/kv_module_test", "-1", "-b", "/pg", "-d", kWork, "-n", "a",
                           "--autonomous"};
        int code = 99;
        if (module.init(argv.argc(), argv.argv())) code = static_cast<int>(module.run());
        std::fflush(nullptr);
        _exit(code);
    }
    return pid;
}

bool logged_line(std::string const& text) { return kv_test::logged().find(text) != std::string::npos; }

// A module whose hooks log that they ran; its preparation runs `command`.
struct CommandModule : kv_test::RecordingModule {
    std::string command;
    bool prepare_resource_before_backup(bool const&) override {
        std::string output;
        kelvara_common::execute_command(command, output);
        KvLogWrapper(KvLogLvl::Info) << "prepare returned" << std::endl;
        return true;
    }
    bool make_backup() override {
        KvLogWrapper(KvLogLvl::Info) << "make_backup ran" << std::endl;
        return true;
    }
    bool release_resource_after_backup() override {
        KvLogWrapper(KvLogLvl::Info) << "release ran, interrupted=" << is_module_interrupted() << std::endl;
        return true;
    }
};

// Starts a backup of `m` whose preparation runs "touch <work>/started; " +
// `rest`; returns its pid once the command has started.
pid_t start_command(CommandModule& m, std::string const& rest) {
    m.command = "touch " + kWork + "/started; " + rest;
    pid_t const pid = start_child(m);
    EXPECT_TRUE(eventually([] { return fs::exists(kWork + "/started"); }));
    return pid;
}

// Once a shutdown begins the main flow goes no further: the command in
// progress is killed whole (its shell starts nothing more), and neither the
// rest of the step nor the next one runs.
TEST(Signals, ShutdownStopsTheMainFlowWhereItIs) {
    CommandModule m;
    pid_t const pid = start_command(m, "sleep 1000; touch " + kWork + "/after");
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit_code(pid), 17);
    EXPECT_FALSE(fs::exists(kWork + "/after")) << "the command's shell went on after the shutdown";
    std::string const log = kv_test::logged();
    EXPECT_THAT(log, HasSubstr("release ran, interrupted=1"));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("prepare returned")));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("make_backup ran")));
}

// A pause holds the main flow at its next step boundary until SIGCONT; then
// the run goes on to its end.
TEST(Signals, PauseHoldsTheMainFlowAtItsNextStep) {
    CommandModule m;
    pid_t const pid = start_command(m, "while [ ! -f " + kWork + "/go ]; do sleep 0.05; done");
    kill(pid, SIGTSTP);
    ASSERT_TRUE(eventually([] { return logged_line(" put on pause"); }));
    kv_test::write_file(kWork + "/go", "");
    EXPECT_TRUE(eventually([] { return logged_line(" waits for the end of the pause"); }))
        << "the main flow went on while paused:\n" << kv_test::logged();
    EXPECT_FALSE(logged_line("make_backup ran"));

    kill(pid, SIGCONT);
    EXPECT_EQ(wait_exit_code(pid), 0);
    EXPECT_TRUE(logged_line("make_backup ran"));
}

// A segmentation fault ends the run through the same shutdown: the
// archiver is killed, the clean-up runs and the termination line is logged.
TEST(Signals, SegmentationFaultEndsThroughTheShutdownWith17) {
    install_slow_kvfd();
    struct Faulting : kv_test::RecordingModule {
        bool make_backup() override {
            // The archiver runs on a second thread while this one faults.
            std::thread([this] {
                std::string output, progress;
                run_kvfd_command("/opt/kelvara/bin/kvfd 2>&1", output, kvfd_pid, progress);
            }).detach();
            while (!fs::exists(kWork + "/kvfd.pid")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            *static_cast<int volatile*>(nullptr) = 1;
            return true;
        }
        bool release_resource_after_backup() override {
            KvLogWrapper(KvLogLvl::Info) << "release ran, interrupted=" << is_module_interrupted() << std::endl;
            return true;
        }
    } m;
    pid_t const pid = start_child(m);
    pid_t const kvfd = kvfd_pid_of_run();
    ASSERT_GT(kvfd, 0);
    EXPECT_EQ(wait_exit_code(pid), 17);
    EXPECT_TRUE(eventually([&] { return kill(kvfd, 0) != 0 || process_state(kvfd) == 'Z'; }))
        << "kvfd survived the fault";
    std::string const log = kv_test::logged();
    EXPECT_THAT(log, HasSubstr("release ran, interrupted=1"));
    EXPECT_THAT(log, HasSubstr("Module was terminated. PID: " + std::to_string(pid)));
}

TEST(Signals, ShutdownWhileTheMainThreadLogsWithoutPause) {
    // The main thread writes log lines as fast as it can when the signal
    // arrives; the shutdown must still complete with 17.
    pid_t const pid = fork();
    if (pid == 0) {
        kv_test::log_everything_to_file();
        struct Busy : kv_test::RecordingModule {
            bool prepare_resource_before_backup(bool const&) override {
                for (;;) KvLogWrapper(KvLogLvl::Info) << "busy line with some text to format" << std::endl;
            }
        } m;
        kv_test::Argv argv{"/opt/kelvara/modules/kv_module_test", "-1", "-b", "/pg", "-d", kWork, "-n", "a",
                           "--autonomous"};
        int code = 99;
        if (m.init(argv.argc(), argv.argv())) code = static_cast<int>(m.run());
        _exit(code);
    }
    ASSERT_TRUE(eventually([] { return kv_test::logged().find("busy line") != std::string::npos; }));
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit_code(pid), 17);
}

}  // namespace
