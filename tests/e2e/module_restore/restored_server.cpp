/*
 * Runs the module binary for end-to-end tests by building shell commands: it takes backups,
 * restores them step by step, waits for a restored server to leave recovery and stops it again.
 * Module appends a pg_log line to the shared config, so a server the module starts logs under the
 * cluster root. take_backup and restore_step build their command lines from the module path, the
 * work directory and each backup's reported settings. restore_chain runs the steps in chain order.
 * BackgroundRun forks a shell that execs the module with its output sent to fixed log files, and
 * wait reaps the process or kills it.
 */
#include "tests/e2e/module_restore/restored_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/e2e/module_backup/backup_harness.h"

namespace kv_test {

// Fast mode with -w means the server started by the module has stopped before the test scope ends.
// The exit code is ignored, so a server that is already down causes no failure.
StartedByModule::~StartedByModule() {
    std::string out;
    pg.run_as_owner(
        {pg.options().bin_dir + "/pg_ctl", "-D", pg.data_dir(), "-m", "fast", "-w", "stop"}, out);
}

bool wait_for_end_of_recovery(PgCluster const& pg, std::string const& server_log) {
    std::string state;
    // Polls at most 900 times, 200 ms apart, which is about three minutes. A psql error while the
    // server is still starting counts as still in recovery. Only "f" ends the loop early.
    for (int i = 0; i < 900 && state != "f"; ++i) {
        try {
            state = pg.psql("SELECT pg_is_in_recovery()");
        } catch (std::exception const&) {
            state.clear();
        }
        if (state != "f") std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (state == "f") return true;
    ADD_FAILURE() << "the restored server did not end its recovery\n" << read_text(server_log);
    return false;
}

int run_program(PgCluster const& pg, std::vector<std::string> argv, std::string& out) {
    argv[0] = pg.options().bin_dir + "/" + argv[0];
    return pg.run_as_owner(argv, out);
}

std::string text_difference(PgCluster const& pg, std::string const& before, std::string const& after) {
    write_text(pg.root() + "/before.txt", before);
    write_text(pg.root() + "/after.txt", after);
    // Only the first 40 lines of the diff are returned, and diff's exit code is not looked at.
    return run_shell("diff " + sh(pg.root() + "/before.txt") + " " + sh(pg.root() + "/after.txt") + " | head -40").out;
}

std::string const kModule = "/opt/kelvara/modules/kv_module_postgresql";

BackgroundRun::BackgroundRun(std::vector<std::string> const& args) {
    // With exec, the shell replaces itself with the module, so pid_ is the module's own pid and
    // kill and waitpid act on it directly.
    std::string command = "exec " + kModule;
    for (std::string const& a : args) command += " " + sh(a);
    command += " >/opt/kelvara/log/background.out 2>/opt/kelvara/log/background.err </dev/null";
    pid_ = ::fork();
    // The child reaches _exit(127) only if execl itself fails.
    if (pid_ == 0) {
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
}

BackgroundRun::~BackgroundRun() {
    // With zero seconds the polling loop never runs, so a child that is still running is killed at
    // once.
    if (pid_ > 0) wait(0);
}

int BackgroundRun::wait(int seconds) {
    int status = 0;
    // Polls every 100 ms, ten times per second. For example, wait(5) gives up after about 50
    // polls.
    for (int i = 0; i < seconds * 10 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    // Follows the shell convention: a SIGKILL'd child reports 128 + 9 = 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool eventually(std::function<bool()> const& check) {
    // 1200 tries 50 ms apart, which allows about one minute.
    for (int i = 0; i < 1200; ++i) {
        if (check()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}
std::string const kConfig = "/opt/kelvara/etc/kv_module_postgresql.conf";
std::string const kRestoreWork = "/opt/kelvara/var/restore";

Module::Module(PgCluster& pg, std::string const& extra_config)
    : harness_(std::make_unique<BackupHarness>(pg, extra_config)) {
    // The line is appended after the harness is built, so restored.log under the cluster root is
    // the log that the wait and expect helpers read.
    write_text(kConfig, read_text(kConfig) + "pg_log " + pg.root() + "/restored.log\n");
}

RunResult Module::backup(std::vector<std::string> const& args, std::string const& name) const {
    std::string command = kModule;
    for (std::string const& a : args) command += " " + sh(a);
    return run_shell(command + " -b postgresql -d " + sh(kWork) + " -n " + sh(name) + " --autonomous");
}

Backup take_backup(PgCluster& pg, Module const& h, std::string const& name,
                   std::vector<std::string> const& args) {
    pg.psql("CHECKPOINT");
    Backup b{name, h.backup(args, name)};
    EXPECT_EQ(b.result.code, 0) << name << "\n" << b.result.out << b.result.err;
    // Fails if the module reported that it switched an incremental backup to a full one.
    EXPECT_THAT(b.result.plain, ::testing::Not(::testing::Contains("SET BACKUP TYPE TO FULL"))) << name;
    return b;
}

// For example, a non-deployed last step gives
// "data_directory:D,pg_version:V,config_file:C,without_deployment_restore:yes,last:true".
std::string params_of(Backup const& b, bool last, bool deploy) {
    std::string p = "data_directory:" + b.result.setting("data_directory") +
                    ",pg_version:" + b.result.setting("pg_version") +
                    ",config_file:" + b.result.setting("config_file");
    if (!deploy) p += ",without_deployment_restore:yes";
    if (last) p += ",last:true";
    return p;
}

std::string restore_dir_of(std::string const& first) { return kRestoreWork + "/" + first + ".rest"; }

RunResult restore_step(Module const& h, Backup const& b, std::string const& first, bool last, bool deploy,
                       std::string const& extra) {
    std::filesystem::create_directories(kRestoreWork);
    std::string command = kModule + " -r " + sh(h.archive(b.name)) + " -M " +
                          sh(h.snapshot(b.name)) + " -d " + sh(kRestoreWork) + " --autonomous";
    // Every step after the first names the first backup with -i, so all steps work in that
    // backup's .rest directory.
    if (b.name != first) command += " -i " + sh(first);
    command += " -e " + sh(params_of(b, last, deploy) + (extra.empty() ? "" : "," + extra));
    return run_shell(command);
}

void restore_chain(Module const& h, std::vector<Backup> const& chain, bool deploy) {
    for (size_t i = 0; i < chain.size(); ++i) {
        // Only the final step is marked last. With three backups, that is index 2.
        RunResult const r = restore_step(h, chain[i], chain.front().name, i + 1 == chain.size(), deploy);
        ASSERT_EQ(r.code, 0) << "restore of " << chain[i].name << "\n" << r.out << r.err;
        // The substring length 11 matches "MODULE PID:" exactly. An empty output compares as ""
        // and fails.
        EXPECT_EQ(r.plain.empty() ? "" : r.plain.front().substr(0, 11), "MODULE PID:") << r.out;
        // The snapshot of an autonomous restore is left to its owner; the
        // directory it was unpacked into is gone.
        EXPECT_TRUE(std::filesystem::exists(h.snapshot(chain[i].name))) << chain[i].name;
        EXPECT_FALSE(std::filesystem::exists(restore_dir_of(chain.front().name) + "/" + chain[i].name + ".snap_dir"))
            << chain[i].name;
    }
}


}  // namespace kv_test
