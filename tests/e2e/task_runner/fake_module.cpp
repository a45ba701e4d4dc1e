/*
 * Stands in for a backup module and runs the task runner as a child process for end-to-end tests.
 * FakeModule writes a bash script into a fresh temporary directory, and every run of that script
 * numbers itself from a counter file there. Each run records its arguments, PID and any files it
 * was handed, then replays the output, errors and exit code scripted for its call number. Tests
 * script steps before the runner calls the fake and read the record files afterwards.
 * RunnerProcess forks and execs the runner binary with extra environment and captures stdout and
 * stderr in temporary files until wait() reaps it.
 */
#include "fake_module.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace kv_test {

namespace {

// The script keeps its state under $FAKE_DIR: call n reads step_n.out, .err, .code and .wait, and
// writes call_n.args, pid_n and done_n. Files named by -s and -M are moved into that directory.
// With a .wait file, it logs signals, creates ready_n and polls for "release" at most 3000 times
// 20 ms. -b also consumes the next argument; with -b and exit code 0 or 100, it creates the
// snapshot, plus an archive with --autonomous, and prints their names.
char const* const kScript = R"SH(#!/bin/bash
d="$FAKE_DIR"
n=$(( $(cat "$d/count" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$d/count"
for a in "$@"; do printf '%s\n' "$a"; done > "$d/call_$n.args"
work= name= snap= ref= task= backup=0 auto=0
while [ $# -gt 0 ]; do
    case "$1" in
        -d) work=$2; shift ;;
        -n) name=$2; shift ;;
        -M) snap=$2; shift ;;
        -s) ref=$2; shift ;;
        -T) task=$2; shift ;;
        -b) backup=1; shift ;;
        --autonomous) auto=1 ;;
    esac
    shift
done
if [ -n "$ref" ] && [ -f "$ref" ]; then cp "$ref" "$d/call_$n.refsnap"; rm -f "$ref"; fi
if [ -n "$snap" ] && [ -f "$snap" ]; then cp "$snap" "$d/call_$n.snap"; rm -f "$snap"; fi
if [ -n "$task" ]; then
    [ -f "/opt/kelvara/var/tasks//task_secret_$task" ] && cp "/opt/kelvara/var/tasks//task_secret_$task" "$d/call_$n.secret"
    [ -f "/opt/kelvara/var/tasks/module_specials_$task" ] && cp "/opt/kelvara/var/tasks/module_specials_$task" "$d/call_$n.specials"
fi
echo "$$" > "$d/pid_$n"
echo "MODULE PID:$$"
if [ -f "$d/step_$n.wait" ]; then
    trap 'echo TSTP >> "$d/signals"' TSTP
    trap 'echo CONT >> "$d/signals"' CONT
    trap 'echo TERM >> "$d/signals"; touch "$d/done_$n"; exit 17' TERM
    trap 'echo INT >> "$d/signals"; touch "$d/done_$n"; exit 17' INT
    touch "$d/ready_$n"
    # Bounded, so that a failed test never leaves it behind for long.
    i=0
    while [ ! -f "$d/release" ] && [ $i -lt 3000 ]; do sleep 0.02; i=$((i + 1)); done
fi
[ -f "$d/step_$n.out" ] && cat "$d/step_$n.out"
[ -f "$d/step_$n.err" ] && cat "$d/step_$n.err" >&2
code=$(cat "$d/step_$n.code" 2>/dev/null || echo 0)
if [ "$backup" = 1 ] && { [ "$code" = 0 ] || [ "$code" = 100 ]; }; then
    echo "snapshot of $name" > "$work/$name.snap"
    arch="$work/$name.snap"
    if [ "$auto" = 1 ]; then echo "archive $name" > "$work/$name.kvfd"; arch="$work/$name.kvfd"; fi
    echo "MAIN ARCHIVE FILENAME:$arch"
    echo "MAIN SNAPSHOT FILENAME:$work/$name.snap"
    echo "MAIN ARCHIVE SIGN FILENAME:$arch.signature"
fi
touch "$d/done_$n"
exit "$code"
)SH";

void write_file(std::string const& path, std::string const& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    // The stream's state is checked after the write, so a failure to open or to write throws.
    if (!f) throw std::runtime_error("can't write " + path);
}

// Ends every line with "\n": {"a","b"} gives "a\nb\n", and an empty list gives "".
std::string join_lines(std::vector<std::string> const& lines) {
    std::string s;
    for (auto const& l : lines) s += l + "\n";
    return s;
}

}  // namespace

FakeModule::FakeModule() {
    char tmpl[] = "/tmp/kv-fake-module.XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    write_file(path(), kScript);
    // owner_all replaces the mode with read, write and execute for the owner only, so the script
    // can be executed by its owner.
    fs::permissions(path(), fs::perms::owner_all);
}

FakeModule::~FakeModule() {
    // A fake still waiting (a failed test) is ended: it runs in a process
    // group of its own, out of reach of the runner's kill.
    for (int n = 1; n <= calls(); ++n) {
        std::string const pid = file("pid_" + std::to_string(n));
        // Only calls that wrote a PID but no done_n marker are killed; stoi stops at the PID's
        // trailing newline.
        if (!pid.empty() && !has_file("done_" + std::to_string(n))) ::kill(std::stoi(pid), SIGKILL);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

// These files are matched by the script's call number, so step 1 shapes the first call. An empty
// list gives an empty file, and the code is stored as text.
void FakeModule::script_step(int n, std::vector<std::string> const& out, std::vector<std::string> const& err,
                             int code) {
    std::string const base = dir_ + "/step_" + std::to_string(n);
    write_file(base + ".out", join_lines(out));
    write_file(base + ".err", join_lines(err));
    write_file(base + ".code", std::to_string(code) + "\n");
}

void FakeModule::make_step_wait(int n) { write_file(dir_ + "/step_" + std::to_string(n) + ".wait", ""); }

// With no count file there has been no call yet, and 0 is returned.
int FakeModule::calls() const {
    std::string const c = file("count");
    return c.empty() ? 0 : std::stoi(c);
}

std::vector<std::string> FakeModule::call_args(int n) const {
    return lines_of(file("call_" + std::to_string(n) + ".args"));
}

// A missing file reads as an empty string.
std::string FakeModule::file(std::string const& name) const {
    std::ifstream f(dir_ + "/" + name, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool FakeModule::has_file(std::string const& name) const { return fs::exists(dir_ + "/" + name); }

RunnerProcess::RunnerProcess(std::vector<std::string> const& args, std::map<std::string, std::string> const& env) {
    char tmpl[] = "/tmp/kv-runner-out.XXXXXX";
    // mkstemp reserves a unique name; the descriptor is closed at once and the name is reused for
    // the child's stdout, while stderr goes to the same name plus ".err".
    int const fd = ::mkstemp(tmpl);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    out_file_ = tmpl;
    err_file_ = out_file_ + ".err";
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // In the child, env entries override inherited variables. Exit code 126 means a redirect
        // failed and 127 that execv failed. argv[0] is the KV_TASK_RUNNER_BINARY path, and the
        // pointers stay valid because their strings live until execv.
        for (auto const& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        if (!std::freopen(out_file_.c_str(), "w", stdout) || !std::freopen(err_file_.c_str(), "w", stderr))
            ::_exit(126);
        std::vector<char*> argv;
        std::string const bin = KV_TASK_RUNNER_BINARY;
        argv.push_back(const_cast<char*>(bin.c_str()));
        for (auto const& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
}

RunnerProcess::~RunnerProcess() {
    // A runner never waited for is killed and reaped here, so no child outlives the object; the
    // output files are then removed, ignoring errors.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove(out_file_, ec);
    fs::remove(err_file_, ec);
}

void RunnerProcess::signal(int sig) const { ::kill(pid_, sig); }

RunResult RunnerProcess::wait() {
    RunResult r;
    int status = 0;
    // waitpid is retried when a signal interrupts it, and pid_ is then set to -1 so the destructor
    // does not kill again. A death by signal maps to 128 plus its number, so SIGKILL gives 137.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    auto slurp = [](std::string const& p) {
        std::ifstream f(p, std::ios::binary);
        std::ostringstream s;
        s << f.rdbuf();
        return s.str();
    };
    r.out = slurp(out_file_);
    r.err = slurp(err_file_);
    return r;
}

RunResult run_runner(std::vector<std::string> const& args, std::map<std::string, std::string> const& env) {
    RunnerProcess p(args, env);
    return p.wait();
}

bool wait_for_file(std::string const& path) {
    // Polls every 10 ms for up to one minute and returns false if the file still does not exist.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::vector<std::string> lines_of(std::string const& text) {
    // Splits on "\n" with getline, so a final newline adds no empty entry: "a\n\nb\n" gives {"a",
    // "", "b"}.
    std::vector<std::string> out;
    std::istringstream s(text);
    std::string line;
    while (std::getline(s, line)) out.push_back(line);
    return out;
}

}  // namespace kv_test
