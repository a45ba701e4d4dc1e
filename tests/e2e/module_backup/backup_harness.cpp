/*
 * Drives the PostgreSQL backup module and the kvfd archiver from the end-to-end tests. `run_shell`
 * runs each command with its output captured in per-call log files, and `RunResult` filters and
 * searches the module's plain output. `BackupHarness` installs the programs and writes the module
 * config, then runs backups and restores their archives with kvfd. It starts the restored data
 * directory as a second server and fingerprints its pgbench tables, so two states can be compared.
 * WAL naming helpers and a background pgbench load support the test scenarios.
 */
#include "tests/e2e/module_backup/backup_harness.h"
#include "tests/e2e/module_backup/server_setup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace kv_test {

namespace {

std::string const kKvfd = "/opt/kelvara/bin/kvfd";
// These flags are passed to every kvfd restore in `restore_archives`. Listing uses only -l and -v.
std::string const kKvfdFlags = " -a sha2 -2 -b 16384";

// A trailing newline produces no empty final element.
std::vector<std::string> lines_of(std::string const& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Any non-zero code becomes an exception whose message carries the step's output, so failures
// surface at the caller without further checks.
void check(int code, std::string const& what, std::string const& output) {
    if (code != 0) throw std::runtime_error(what + " failed (" + std::to_string(code) + "): " + output);
}

// Server programs (pg_ctl) of the cluster's major; client programs (psql,
// pgbench) of the cluster's client directory.
std::string server_program(PgCluster const& pg, std::string const& name) { return pg.options().bin_dir + "/" + name; }
std::string client_program(PgCluster const& pg, std::string const& name) {
    return pg.options().client_bin_dir + "/" + name;
}

// Stops the server of a recovered data directory when the scope ends.
struct ServerGuard {
    // The cluster is held by reference and must outlive the guard.
    PgCluster const& pg;
    std::string data;
    // The server is stopped with immediate mode, and the result is ignored. Because this runs
    // during unwinding too, a started server is stopped even when a later check throws.
    ~ServerGuard() {
        std::string out;
        pg.run_as_owner({server_program(pg, "pg_ctl"), "-D", data, "-m", "immediate", "-w", "stop"}, out);
    }
};

}  // namespace

// Lines must match exactly; use `plain_starting` for prefixes.
bool RunResult::has_plain(std::string const& line) const {
    return std::find(plain.begin(), plain.end(), line) != plain.end();
}

// rfind(prefix, 0) == 0 is a starts-with test.
std::vector<std::string> RunResult::plain_starting(std::string const& prefix) const {
    std::vector<std::string> found;
    for (std::string const& line : plain)
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
}

// This returns the first line of the form "MODULE SETTING:key:value". For example, key "port" and
// line "MODULE SETTING:port:5432" give "5432". A missing key and an empty value both return "".
std::string RunResult::setting(std::string const& key) const {
    std::string const prefix = "MODULE SETTING:" + key + ":";
    for (std::string const& line : plain)
        if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    return "";
}

// Each single quote becomes '\'' (close, escaped quote, reopen). For example, it's becomes
// 'it'\''s', which the shell reads back as one word.
std::string sh(std::string const& word) {
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Archive listings carry absolute paths without the leading slash, hence substr(1). Only entries
// exactly 24 characters past the prefix are kept. For example, "/wal" and
// "wal/000000010000000000000003" give "000000010000000000000003".
std::vector<std::string> wal_in(std::vector<std::string> const& names, std::string const& archive_dir) {
    std::string const prefix = archive_dir.substr(1) + "/";
    std::vector<std::string> wal;
    for (std::string const& n : names)
        if (n.rfind(prefix, 0) == 0 && n.size() == prefix.size() + 24) wal.push_back(n.substr(prefix.size()));
    return wal;
}

std::vector<std::string> segments(std::string const& first, std::string const& last) {
    auto ordinal = [](std::string const& n) {
        // A name splits into three 8-hex-digit fields. The ordinal is log × 256 plus the last two
        // digits of the segment field, so segment numbers run 00 through FF within each log.
        return std::stoull(n.substr(8, 8), nullptr, 16) * 256 + std::stoull(n.substr(22, 2), nullptr, 16);
    };
    std::vector<std::string> names;
    // For example, first "0000000100000000000000FE" (ordinal 254) and last
    // "000000010000000100000001" (ordinal 257) give FE, FF, 1/00 and 1/01. The timeline comes from
    // `first`, and first > last gives an empty list.
    for (unsigned long long v = ordinal(first); v <= ordinal(last); ++v) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%08llX000000%02llX", v / 256, v % 256);
        names.push_back(first.substr(0, 8) + buf);
    }
    return names;
}

std::vector<std::string> archived_segments(PgCluster const& pg, size_t count) {
    std::vector<std::string> wal;
    // The directory is polled up to 300 times at 100 ms (about 30 s) and fully rescanned each
    // time. The result is sorted and is shorter than `count` if time runs out.
    for (int i = 0; i < 300 && wal.size() < count; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        wal.clear();
        for (auto const& e : fs::directory_iterator(pg.archive_dir()))
            if (e.path().filename().string().size() == 24) wal.push_back(e.path().filename());
        std::sort(wal.begin(), wal.end());
    }
    return wal;
}

RunResult run_shell(std::string const& command) {
    static int counter = 0;
    // The pid and a per-process counter give every call its own .out and .err files, which remain
    // available for inspection afterwards.
    std::string const base = "/opt/kelvara/log/run-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    int const status =
        std::system(("(" + command + ") </dev/null >" + base + ".out 2>" + base + ".err").c_str());
    // std::system returns -1 only when no shell could be started. A failing command just sets
    // `code`.
    if (status == -1) throw std::runtime_error("cannot run: " + command);
    RunResult r;
    // A signal death is reported shell-style as 128 plus the signal number.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_text(base + ".out");
    r.err = read_text(base + ".err");
    for (std::string const& line : lines_of(r.out))
        if (line.empty() || line[0] != '[') r.plain.push_back(line);
    return r;
}

PgbenchLoad::PgbenchLoad(PgCluster const& pg) {
    std::string const port = std::to_string(pg.port());
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::setpgid(0, 0);
        int const null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::string const bin = client_program(pg, "pgbench");
        ::execl(bin.c_str(), bin.c_str(), "-h", "127.0.0.1", "-p", port.c_str(), "-U", "postgres", "-c", "2", "-T",
                "600", "-n", "postgres", static_cast<char*>(nullptr));
        ::_exit(127);
    }
}

PgbenchLoad::~PgbenchLoad() { stop(); }

void PgbenchLoad::stop() {
    // A second call, including the one from the destructor, does nothing once pid_ is -1.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

BackupHarness::BackupHarness(PgCluster& pg, std::string const& extra_config, Programs programs) : pg_(pg) {
    // Installing overwrites any module and kvfd binaries already at the fixed paths.
    if (programs == Programs::Install) {
        fs::create_directories("/opt/kelvara/modules");
        fs::copy_file(KV_MODULE_BINARY, "/opt/kelvara/modules/kv_module_postgresql",
                      fs::copy_options::overwrite_existing);
        fs::copy_file(KV_KVFD_BINARY, kKvfd, fs::copy_options::overwrite_existing);
    }
    set_restore_command(pg_);
    // extra_config is appended verbatim after the generated lines, so a test can add or repeat
    // keys.
    write_text("/opt/kelvara/etc/kv_module_postgresql.conf",
               "host 127.0.0.1\nport " + std::to_string(pg_.port()) +
                   "\nusername postgres\ndbname postgres\narchive_catalog " + pg_.archive_dir() +
                   "\npg_ctl " + server_program(pg_, "pg_ctl") + "\npostgresql_admin postgres\n" + extra_config);
    work_ = "/opt/kelvara/var/ops";
    fs::create_directories(work_);
}

BackupHarness::~BackupHarness() = default;

RunResult BackupHarness::backup(std::vector<std::string> const& args, std::string const& name) const {
    std::string command = "/opt/kelvara/modules/kv_module_postgresql";
    for (std::string const& a : args) command += " " + sh(a);
    // The fixed options follow the caller's arguments, and every word is shell-quoted.
    command += " -b postgresql -d " + sh(work_) + " -n " + sh(name) + " --autonomous";
    return run_shell(command);
}

std::string BackupHarness::unpack_snapshot(std::string const& name) const {
    // restores_ is shared with `restore_archives`, so every unpack and restore directory gets a
    // distinct number.
    std::string const dir = work_ + "/unpacked-" + std::to_string(++restores_);
    fs::create_directories(dir);
    RunResult const r = run_shell("tar xzf " + sh(snapshot(name)) + " -C " + sh(dir));
    check(r.code, "unpacking " + snapshot(name), r.err);
    return dir;
}

std::vector<std::string> BackupHarness::list_archive(std::string const& name) const {
    RunResult const r = run_shell(kKvfd + " -l " + sh(archive(name)) + " -v 0");
    check(r.code, "listing " + archive(name), r.err);
    std::vector<std::string> names = lines_of(r.out);
    std::sort(names.begin(), names.end());
    return names;
}

// All named archives are restored into one fresh directory, in the given order. The first failure
// throws.
std::string BackupHarness::restore_archives(std::vector<std::string> const& names) const {
    std::string const dir = pg_.make_dir("restore-" + std::to_string(++restores_));
    for (std::string const& name : names) {
        RunResult const r = run_shell(kKvfd + kKvfdFlags + " -r " + sh(archive(name)) + " -d " + sh(dir));
        check(r.code, "restoring " + archive(name), r.out + r.err);
    }
    return dir;
}

std::string BackupHarness::recover_and_fingerprint(std::vector<std::string> const& names,
                                                   std::string const& label_from) const {
    std::string const dir = restore_archives(names);
    // The data and WAL directories reappear under `dir` at their original absolute paths, so
    // restored files keep the layout of the original cluster.
    std::string const data = dir + pg_.data_dir();
    std::string const wal = dir + pg_.archive_dir();
    std::string const snap = unpack_snapshot(label_from);
    fs::copy_file(snap + "/backup_label", data + "/backup_label", fs::copy_options::overwrite_existing);
    // tablespace_map is copied only when its text is non-empty.
    if (!read_text(snap + "/tablespace_map").empty())
        fs::copy_file(snap + "/tablespace_map", data + "/tablespace_map", fs::copy_options::overwrite_existing);
    // Directories a backup leaves out and the server expects.
    for (char const* d : {"pg_replslot", "pg_dynshmem", "pg_notify", "pg_serial", "pg_snapshots", "pg_stat_tmp",
                          "pg_subtrans"})
        fs::create_directories(data + "/" + d);
    fs::create_directories(wal);
    std::string const sock = dir + "/sock";
    fs::create_directories(sock);
    // The recovered server listens only on a private Unix socket at port + 1. Archiving is off, so
    // it runs beside the original cluster without touching its archive.
    int const port = pg_.port() + 1;
    std::ofstream(data + "/postgresql.auto.conf", std::ios::app)
        << "\narchive_mode = off\nlisten_addresses = ''\nport = " << port << "\nunix_socket_directories = '" << sock
        << "'\n";
    // The restore command copies segments from the restored WAL directory.
    write_recovery_settings(pg_major(pg_), data, "cp " + wal + "/%f %p");
    // PostgreSQL refuses a data directory not owned by the server user or with looser permissions,
    // so ownership and 0700 are set before start.
    RunResult const chown = run_shell("chown -R postgres:postgres " + sh(dir) + " && chmod 0700 " + sh(data));
    check(chown.code, "chown", chown.err);

    std::string out;
    // The guard is created before the start call, so even a failed or timed-out start is followed
    // by a stop attempt.
    ServerGuard guard{pg_, data};
    check(pg_.run_as_owner({server_program(pg_, "pg_ctl"), "-D", data, "-l", dir + "/server.log", "-w", "-t", "300", "start"},
                           out),
          "starting the recovered server", out + read_text(dir + "/server.log"));
    // Recovery ends by promoting once the restored WAL is used up.
    for (int i = 0; i < 600; ++i) {
        out.clear();
        pg_.run_as_owner({client_program(pg_, "psql"), "-h", sock, "-p", std::to_string(port), "-U", "postgres", "-Atc",
                          "SELECT pg_is_in_recovery()"},
                         out);
        if (out.rfind("f", 0) == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (out.rfind("f", 0) != 0) throw std::runtime_error("recovery did not end: " + out + read_text(dir + "/server.log"));
    // The result is the four table fingerprints, then a line "sums" followed by the balance
    // totals. Two states match only if both parts are equal.
    return data_fingerprint(pg_, sock, port) + "\nsums " + balance_sums(pg_, sock, port);
}

namespace {
std::string query(PgCluster const& pg, std::string const& socket_dir, int port, std::string const& sql) {
    std::string out;
    // -X skips psqlrc, and -A with -t prints bare rows with '|' between columns. A non-zero exit
    // throws with psql's output.
    check(pg.run_as_owner({client_program(pg, "psql"), "-X", "-h", socket_dir, "-p", std::to_string(port), "-U", "postgres", "-Atc",
                           sql},
                          out),
          "psql " + sql, out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}
}  // namespace

std::string BackupHarness::data_fingerprint(PgCluster const& pg, std::string const& socket_dir, int port) {
    std::string all;
    // Each table contributes its name, row count and an md5 of all rows sorted by text form, for
    // example "pgbench_branches 1|<md5>". An empty table hashes ''. Entries are joined with no
    // separator.
    for (char const* table : {"pgbench_accounts", "pgbench_branches", "pgbench_tellers", "pgbench_history"}) {
        all += std::string(table) + " " +
               query(pg, socket_dir, port,
                     std::string("SELECT count(*), md5(coalesce(string_agg(t::text, ',' ORDER BY t::text), '')) FROM ") +
                         table + " t");
    }
    return all;
}

std::string BackupHarness::balance_sums(PgCluster const& pg, std::string const& socket_dir, int port) {
    // A single row with four totals separated by '|'. Only the history total uses coalesce, so an
    // empty history gives 0 instead of an empty field.
    return query(pg, socket_dir, port,
                 "SELECT (SELECT sum(abalance) FROM pgbench_accounts), (SELECT sum(tbalance) FROM pgbench_tellers), "
                 "(SELECT sum(bbalance) FROM pgbench_branches), (SELECT coalesce(sum(delta), 0) FROM pgbench_history)");
}

}  // namespace kv_test
