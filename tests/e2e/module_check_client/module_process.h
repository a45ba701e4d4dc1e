// Running the installed module binary the way the client daemon does, for
// end-to-end tests inside the private /opt/kelvara of tests/support/isolated.sh.
//
//     install_module();                                   // once per test
//     write_module_config(config_for(pg));
//     ModuleResult r = run_module({"-t"});
//     EXPECT_EQ(r.code, 0);
//     EXPECT_THAT(r.out.plain, ElementsAre("PostgreSQL version: 15.14 ..."));
//     EXPECT_THAT(r.err.messages, Contains("Error: ..."));
//
// Output is split into what the client daemon reads (plain lines) and log
// lines ("[<time>] <Level>: <text>", coloured for some levels); log lines are
// kept without their timestamp and colour, e.g. "Error: Please define pg_ctl".
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kv_test {

std::string const kModulePath = "/opt/kelvara/modules/kv_module_postgresql";
std::string const kModuleConfigPath = "/opt/kelvara/etc/kv_module_postgresql.conf";
std::string const kModuleLogPath = "/opt/kelvara/log/kv_module_postgresql.log";

// One output stream of a run, taken apart.
struct ModuleOutput {
    std::string text;                   // everything, as written
    std::vector<std::string> messages;  // log lines: "<Level>: <text>"
    std::vector<std::string> plain;     // every other line
};

ModuleOutput split_output(std::string const& text);

struct ModuleResult {
    int code = -1;  // exit status; 128 + signal when killed
    ModuleOutput out;
    ModuleOutput err;
};

// A module process started in the background; its output is collected when
// it is waited for.  The destructor kills (SIGKILL) and reaps a process that
// was not waited for, so a failed test leaves none behind.
class ModuleProcess {
public:
    explicit ModuleProcess(std::vector<std::string> const& args);
    ~ModuleProcess();
    ModuleProcess(ModuleProcess const&) = delete;
    ModuleProcess& operator=(ModuleProcess const&) = delete;

    // Reads both streams to their end and reaps the process.
    ModuleResult wait();

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
};

// Runs kModulePath with args (argv[0] is kModulePath), standard input
// /dev/null, the PG* environment variables removed, and waits for it.
ModuleResult run_module(std::vector<std::string> const& args);

// Copies the freshly built binary (KV_MODULE_BINARY) to kModulePath.
void install_module();

// Writes `text` to kModuleConfigPath; remove_module_config() removes it.
void write_module_config(std::string const& text);
void remove_module_config();

// The module's log file, taken apart like an output stream.
ModuleOutput module_log();
// Empties the log file, so that module_log() shows the next runs only.
void clear_module_log();

// Writes `data` to `path` (binary), throwing on failure.
void write_file(std::string const& path, std::string const& data);

}  // namespace kv_test
