// A stand-in for the module in tests of the task runner: a shell script that
// logs how it was called and answers with scripted output.
//
//     FakeModule fake;                       // script in a fresh temp dir
//     fake.script_step(1, {"MODULE SETTING:pg_version:15"}, {}, 0);
//     RunResult r = run_runner({"backup", "--module", fake.path(), ...}, fake.env());
//     fake.call_args(1)    // argv of the first call, without argv[0]
//
// Per call n (counted from 1) the script:
//   - writes its arguments to call_<n>.args, and copies the -s / -M file it
//     was given to call_<n>.refsnap / call_<n>.snap and then deletes the
//     original (as the module does in server mode), and copies the task
//     files of its -T id to call_<n>.secret / call_<n>.specials;
//   - prints "MODULE PID:" + its pid;
//   - with step_<n>.wait present: traps SIGTSTP, SIGCONT (logged to the file
//     "signals"), SIGTERM and SIGINT (logged, then exit 17), creates
//     ready_<n> and waits until the file "release" exists (at most about a
//     minute);  the destructor kills a fake still waiting;
//   - prints step_<n>.out to standard output and step_<n>.err to standard
//     error, takes its exit code from step_<n>.code (default 0);
//   - for a backup (-b) ending with 0 or 100, writes <d>/<n>.snap ("snapshot
//     of <n>"), for --autonomous also <d>/<n>.kvfd, and prints the three
//     result-file lines (-d d, -n n).
// The destructor removes the directory.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kv_test {

class FakeModule {
public:
    FakeModule();
    ~FakeModule();
    FakeModule(FakeModule const&) = delete;
    FakeModule& operator=(FakeModule const&) = delete;

    std::string const& dir() const { return dir_; }
    std::string path() const { return dir_ + "/fake_module"; }
    std::map<std::string, std::string> env() const { return {{"FAKE_DIR", dir_}}; }

    void script_step(int n, std::vector<std::string> const& out, std::vector<std::string> const& err, int code);
    void make_step_wait(int n);

    int calls() const;
    std::vector<std::string> call_args(int n) const;
    // Content of a file in dir(); empty when missing.
    std::string file(std::string const& name) const;
    bool has_file(std::string const& name) const;

private:
    std::string dir_;
};

struct RunResult {
    int code = -1;  // exit status, 128 + signal when killed
    std::string out;
    std::string err;
};

// The kv_task_runner binary started in the background with extra
// environment variables; output goes to files until wait().  The destructor
// kills and reaps a process that was not waited for.
class RunnerProcess {
public:
    RunnerProcess(std::vector<std::string> const& args, std::map<std::string, std::string> const& env);
    ~RunnerProcess();
    RunnerProcess(RunnerProcess const&) = delete;
    RunnerProcess& operator=(RunnerProcess const&) = delete;

    int pid() const { return pid_; }
    void signal(int sig) const;
    RunResult wait();

private:
    int pid_ = -1;
    std::string out_file_;
    std::string err_file_;
};

RunResult run_runner(std::vector<std::string> const& args, std::map<std::string, std::string> const& env);

// Polls for a file until it exists (gives up after a minute; the test then
// fails on what it expected to find).
bool wait_for_file(std::string const& path);

// Lines of a text.
std::vector<std::string> lines_of(std::string const& text);

}  // namespace kv_test
