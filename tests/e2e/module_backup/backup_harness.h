// Running backups with the installed module and checking what they made,
// inside the private /opt/kelvara of tests/support/isolated.sh.
//
//     BackupHarness h(pg);                 // installs module + kvfd, writes the config
//     RunResult full = h.backup({"-1"}, "full");
//     RunResult inc = h.backup({"-2", "-s", h.snapshot("full")}, "inc");
//     std::string data = h.restore_chain({"full", "inc"});   // started server on it
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/pg_cluster.h"
#include "tests/support/text_file.h"

namespace kv_test {

struct RunResult {
    int code = -1;
    std::vector<std::string> plain;  // standard output lines that are not log lines
    std::string out;                 // standard output, whole
    std::string err;                 // standard error, whole
    bool has_plain(std::string const& line) const;
    // The plain lines beginning with `prefix`, in order.
    std::vector<std::string> plain_starting(std::string const& prefix) const;
    // Value of "MODULE SETTING:<key>:<value>".
    std::string setting(std::string const& key) const;
};

// The WAL segment names in an archive listing: entries directly below the
// archive directory with a segment's 24-character name, in listing order.
std::vector<std::string> wal_in(std::vector<std::string> const& names, std::string const& archive_dir);
// Segment names from `first` to `last` (same timeline), inclusive, with 256
// segments of 16 MB per log identifier.
std::vector<std::string> segments(std::string const& first, std::string const& last);

// The WAL segment names in `pg`'s archive directory, sorted, once it holds
// at least `count` of them (or after 30 s of waiting, whatever it holds).
std::vector<std::string> archived_segments(PgCluster const& pg, size_t count);

// Runs `command` through /bin/sh, standard input /dev/null; throws when it
// cannot be started.
RunResult run_shell(std::string const& command);
// Quotes one shell word.
std::string sh(std::string const& word);

// A background pgbench run against `pg`, stopped (and reaped) by the
// destructor or stop().
class PgbenchLoad {
public:
    explicit PgbenchLoad(PgCluster const& pg);
    ~PgbenchLoad();
    void stop();

private:
    pid_t pid_ = -1;
};

class BackupHarness {
public:
    // Installs the module and kvfd, gives `pg` the recovery settings its
    // major accepts (set_restore_command, server_setup.h), writes the module
    // configuration with the pg_ctl of the cluster's bin directory (extra
    // lines appended) and makes the work dir.  Any major from 10 on.
    // With Programs::AlreadyInstalled the programs in /opt/kelvara (put
    // there by a package, say) are used as they are.
    enum class Programs { Install, AlreadyInstalled };
    BackupHarness(PgCluster& pg, std::string const& extra_config = "", Programs programs = Programs::Install);
    ~BackupHarness();

    std::string const& work() const { return work_; }
    // Autonomous backup: args (e.g. {"-1"} or {"-2", "-s", snap}) plus
    // -b postgresql -d work -n name --autonomous.
    RunResult backup(std::vector<std::string> const& args, std::string const& name) const;
    std::string archive(std::string const& name) const { return work_ + "/" + name + ".kvfd"; }
    std::string snapshot(std::string const& name) const { return work_ + "/" + name + ".snap"; }
    // The snapshot unpacked into a fresh directory; returns it.
    std::string unpack_snapshot(std::string const& name) const;
    // Names in the archive (kvfd -l -v 0), sorted.
    std::vector<std::string> list_archive(std::string const& name) const;
    // Restores the archives in order into a fresh directory with kvfd and
    // returns that directory (the data directory is below it under its
    // absolute path).
    std::string restore_archives(std::vector<std::string> const& names) const;
    // Restores the chain, puts `label_from`'s backup_label and
    // tablespace_map into the data directory, recovers it with the restored
    // WAL on a server of its own (the cluster's major, recovery settings in
    // that major's form) and returns data_fingerprint of it.  The server is
    // stopped before returning.
    std::string recover_and_fingerprint(std::vector<std::string> const& names, std::string const& label_from) const;

    // Per-table row count and md5 of the ordered rows of the pgbench tables.
    static std::string data_fingerprint(PgCluster const& pg, std::string const& socket_dir, int port);
    // The pgbench invariant: sum of account, teller, branch balances and
    // history deltas all equal.  Returns the four sums "a|t|b|h".
    static std::string balance_sums(PgCluster const& pg, std::string const& socket_dir, int port);

private:
    PgCluster& pg_;
    std::string work_;
    mutable int restores_ = 0;
};

}  // namespace kv_test
