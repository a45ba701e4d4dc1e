// The server a restore with deployment leaves behind: the module starts it
// on the cluster's data directory, so the PgCluster object does not know
// that it runs.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/module_backup/backup_harness.h"
#include "tests/support/pg_cluster.h"

namespace kv_test {

// Stops the server the module started on `pg`'s data directory when the
// scope ends.
struct StartedByModule {
    PgCluster const& pg;
    ~StartedByModule();
};

// Waits (a bounded number of tries, no timed assertion) until the restored
// server accepts queries and has ended its recovery. When it does not: a
// gtest failure showing the server's log `server_log`, and false.
bool wait_for_end_of_recovery(PgCluster const& pg, std::string const& server_log);

// A server program of the cluster's major (argv[0] is its name), run as the
// cluster's owner; its exit status, with its output in `out`.
int run_program(PgCluster const& pg, std::vector<std::string> argv, std::string& out);

// The differences of two texts (dumps, configuration files) as diff shows
// them, the first 40 lines; empty when they are the same.  gtest's own
// comparison of such long texts would take hours.
std::string text_difference(PgCluster const& pg, std::string const& before, std::string const& after);

// ---- chains restored the way the client daemon restores them ---------------

extern std::string const kModule;

// The installed module run in the background with `args`, its output in
// /opt/kelvara/log/background.out and background.err.
class BackgroundRun {
public:
    explicit BackgroundRun(std::vector<std::string> const& args);
    // Waits for the end (killing a run still going).
    ~BackgroundRun();
    BackgroundRun(BackgroundRun const&) = delete;
    BackgroundRun& operator=(BackgroundRun const&) = delete;
    pid_t pid() const { return pid_; }
    // The exit status (128 + signal for a killed process); a run that has
    // not ended within `seconds` is killed (and gives 128 + SIGKILL).
    int wait(int seconds = 120);

private:
    pid_t pid_ = -1;
};

// Polls `check` every 50 ms until it holds (true) or a minute has passed
// (false).
bool eventually(std::function<bool()> const& check);
extern std::string const kConfig;
// The restore work directory (-d); the chain's restore directory is below
// it, named after the first archive.
extern std::string const kRestoreWork;

// The installed module and its backup work directory, set up by the backup
// harness for the cluster's major (with `extra_config` lines), with a log
// for the server the module starts.
class Module {
public:
    explicit Module(PgCluster& pg, std::string const& extra_config = "");

    std::string archive(std::string const& name) const { return kWork + "/" + name + ".kvfd"; }
    std::string snapshot(std::string const& name) const { return kWork + "/" + name + ".snap"; }
    RunResult backup(std::vector<std::string> const& args, std::string const& name) const;
    BackupHarness const& harness() const { return *harness_; }

private:
    std::string const kWork = "/opt/kelvara/var/ops";
    std::unique_ptr<BackupHarness> harness_;
};

// One backup of a chain: its name and what the module printed.
struct Backup {
    std::string name;
    RunResult result;
};

// A CHECKPOINT, then the backup; a gtest failure unless it succeeds without
// becoming a full backup.
Backup take_backup(PgCluster& pg, Module const& h, std::string const& name, std::vector<std::string> const& args);

// The -e parameters the client daemon gives back for `b`.
std::string params_of(Backup const& b, bool last, bool deploy);

// The restore directory of a chain whose first archive is `first`.
std::string restore_dir_of(std::string const& first);

// One restore step: archive `b` of the chain that starts with `first`, with
// `extra` module parameters ("k:v,...") after the recorded ones.
RunResult restore_step(Module const& h, Backup const& b, std::string const& first, bool last, bool deploy,
                       std::string const& extra = "");

// Restores the whole chain in order; every step must succeed.
void restore_chain(Module const& h, std::vector<Backup> const& chain, bool deploy);

}  // namespace kv_test
