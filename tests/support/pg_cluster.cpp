/*
 * Runs a throwaway PostgreSQL cluster for tests under a fresh /tmp/kv-pg-XXXXXX root. make_root
 * creates the root and starts a watchdog shell that blocks on a pipe. The constructors then create
 * the data directory with initdb (or pg_basebackup for a standby), pick a loopback port, append
 * settings to postgresql.conf and start the server with pg_ctl. Every child program goes through
 * run_process; server tools run as the cluster's OS user through runuser, while psql and pgbench
 * run as the test's own user over the socket directory. finish_watchdog closes the pipe, so the
 * watchdog stops any server still running and deletes the root, whether the test ends normally or
 * dies.
 */
#include "tests/support/pg_cluster.h"

#include "tests/support/documented_settings.h"

#include "tests/support/text_file.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kv_test {

namespace {

// An absolute path is needed because run_process uses execve, which does not search PATH.
char const kRunuser[] = "/usr/sbin/runuser";

// The watchdog: waits until its standard input reaches end of file (the
// owner closed the pipe or died), then stops a server still running in
// $1/data and removes $1.  A postmaster is recognised by its pid file and
// by having its working directory in that data directory, so a stale pid
// file never makes it kill an unrelated process (and a zombie, which has
// no working directory, counts as ended).
char const kWatchdogScript[] = R"sh(
read -r _ignored
data="$1/data"
ours() { [ "$(readlink "/proc/$pid/cwd" 2>/dev/null)" = "$data" ]; }
pid=
if [ -f "$data/postmaster.pid" ]; then
    pid=$(head -n 1 "$data/postmaster.pid")
    case "$pid" in ''|*[!0-9]*) pid= ;; esac
fi
if [ -n "$pid" ] && ours; then
    kill -QUIT "$pid" 2>/dev/null
    i=0
    while ours && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done
    if ours; then
        kill -KILL "$pid" 2>/dev/null
        i=0
        while ours && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
    fi
fi
rm -rf -- "$1"
)sh";

std::runtime_error failure(std::string const& what) { return std::runtime_error("PgCluster: " + what); }

// Must be called before anything else can change errno, hence the saved errno values below.
std::string errno_text(std::string const& what) { return what + ": " + std::strerror(errno); }

// Closes every descriptor from 3 up; only async-signal-safe calls.
void close_from_3() {
#ifdef SYS_close_range
    // close_range fails where the kernel lacks it; the loop then closes descriptors up to 65535
    // one by one.
    if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
#endif
    for (int fd = 3; fd < 65536; ++fd) close(fd);
}

// Joins with single spaces and no quoting; used only to show a failed command.
std::string join(std::vector<std::string> const& argv) {
    std::string text;
    for (auto const& a : argv) {
        if (!text.empty()) text += ' ';
        text += a;
    }
    return text;
}

// Runs argv (argv[0] an absolute path) in `cwd` with the environment of the
// process minus the PG* variables plus `env`.  Standard input is /dev/null;
// standard output goes to `out`, standard error to `err` (or to `out` when
// err is null).  Returns the exit status, 128 + signal for a killed
// process, -1 when it could not be started.
int run_process(std::vector<std::string> const& argv, std::string const& cwd,
                std::vector<std::string> const& env, std::string& out, std::string* err) {
    // Everything the child needs is prepared before fork.
    std::vector<std::string> env_strings;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        // Dropping every inherited PG* variable (PGHOST, PGPORT, ...) keeps host settings from
        // redirecting the tools; `env` is appended afterwards, so a caller's PGPASSWORD still
        // applies.
        if (std::strncmp(*e, "PG", 2) != 0) env_strings.emplace_back(*e);
    }
    env_strings.insert(env_strings.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    // Copied so that data() yields the mutable char* that execve takes.
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& s : args) argp.push_back(s.data());
    argp.push_back(nullptr);

    int out_pipe[2];
    int err_pipe[2] = {-1, -1};
    // O_CLOEXEC keeps these ends out of other programs; the child's dup2 copies on 0-2 have no
    // such flag.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) throw failure(errno_text("pipe"));
    if (err != nullptr && pipe2(err_pipe, O_CLOEXEC) != 0) {
        int const saved = errno;
        close(out_pipe[0]);
        close(out_pipe[1]);
        errno = saved;
        throw failure(errno_text("pipe"));
    }

    pid_t const pid = fork();
    if (pid == 0) {
        int const null_fd = open("/dev/null", O_RDONLY);
        // 126 marks a failed setup in the child and 127 a failed exec, apart from any exit code of
        // the program.
        if (null_fd < 0 || dup2(null_fd, 0) < 0) _exit(126);
        if (dup2(out_pipe[1], 1) < 0) _exit(126);
        // Without `err`, standard error shares the output pipe, so both streams interleave in
        // `out`.
        if (dup2(err != nullptr ? err_pipe[1] : out_pipe[1], 2) < 0) _exit(126);
        close_from_3();
        if (chdir(cwd.c_str()) != 0) _exit(126);
        execve(argp[0], argp.data(), envp.data());
        _exit(127);
    }
    int const fork_errno = errno;
    // The parent drops its write ends, otherwise its reads would never see end of file.
    close(out_pipe[1]);
    if (err != nullptr) close(err_pipe[1]);
    if (pid < 0) {
        close(out_pipe[0]);
        if (err != nullptr) close(err_pipe[0]);
        errno = fork_errno;
        throw failure(errno_text("fork"));
    }

    // poll ignores a negative descriptor, so with err null only the output pipe is watched.
    // Draining both pipes together keeps a child blocked on a full stderr pipe from stalling the
    // reads on stdout.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err != nullptr ? err_pipe[0] : -1, POLLIN, 0}};
    std::string* sinks[2] = {&out, err};
    int open_count = err != nullptr ? 2 : 1;
    char buffer[4096];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t const n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (auto const& f : fds) {
        if (f.fd >= 0) close(f.fd);
    }

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // A child killed by SIGKILL (9) gives 137.
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Removes one newline only: psql's "1\n" becomes "1", and rows inside keep their separators.
std::string strip_final_newline(std::string s) {
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

}  // namespace

PgCluster::PgCluster() : PgCluster(Options()) {}

// Local connections are trusted; TCP ones need md5 only when a password is set. The password file
// is chowned so initdb, running as the OS user, can read it, and it is unlinked whatever initdb
// returns.
PgCluster::PgCluster(Options options) : options_(std::move(options)) {
    make_root();
    try {
        std::string const pwfile = root_ + "/initdb.pw";
        std::vector<std::string> initdb = {options_.bin_dir + "/initdb",
                                           "-D",
                                           data_dir(),
                                           "-U",
                                           options_.superuser,
                                           "--auth-local=trust",
                                           options_.password.empty() ? "--auth-host=trust"
                                                                     : "--auth-host=md5",
                                           "-E",
                                           "UTF8",
                                           "--locale=C",
                                           "--no-sync"};
        if (!options_.password.empty()) {
            std::ofstream(pwfile) << options_.password << "\n";
            if (chown(pwfile.c_str(), uid_, gid_) != 0) throw failure(errno_text("chown " + pwfile));
            initdb.push_back("--pwfile=" + pwfile);
        }
        std::string output;
        int const rc = run_as_owner(initdb, output);
        unlink(pwfile.c_str());
        if (rc != 0) throw failure("initdb failed (" + std::to_string(rc) + "): " + output);
        // The port must be chosen before the settings are written, since they include it.
        choose_port();
        write_initial_settings();
        if (options_.start) start();
    } catch (...) {
        // On any failure the watchdog is released, so it deletes the root along with the partial
        // data directory.
        finish_watchdog();
        throw;
    }
}

// The standby copies the primary's options but always starts, whatever options_.start says.
PgCluster::PgCluster(PgCluster const& primary, StandbyOf) : options_(primary.options_) {
    if (!primary.running()) throw failure("make_standby: the primary is not running");
    make_root();
    try {
        // pg_basebackup connects over TCP to the running primary; -R writes the standby
        // configuration and -X stream copies WAL during the backup.
        std::vector<std::string> argv = {options_.client_bin_dir + "/pg_basebackup",
                                         "-D",
                                         data_dir(),
                                         "-h",
                                         "127.0.0.1",
                                         "-p",
                                         std::to_string(primary.port()),
                                         "-U",
                                         options_.superuser,
                                         "-R",
                                         "-X",
                                         "stream",
                                         "-c",
                                         "fast",
                                         "--no-sync"};
        std::istringstream locations(primary.psql(
            "SELECT pg_tablespace_location(oid) FROM pg_tablespace "
            "WHERE spcname NOT IN ('pg_default', 'pg_global') ORDER BY oid"));
        std::string location;
        int n = 0;
        // Each non-default tablespace is mapped to its own directory under this root: two at /a
        // and /b give "-T /a=<root>/tablespace_1" and "-T /b=<root>/tablespace_2".
        while (std::getline(locations, location)) {
            if (location.empty()) continue;
            argv.push_back("-T");
            argv.push_back(location + "=" + make_dir("tablespace_" + std::to_string(++n)));
        }
        std::vector<std::string> env;
        // TCP connections need md5 when a password is set, and pg_basebackup reads it from
        // PGPASSWORD.
        if (!options_.password.empty()) env.push_back("PGPASSWORD=" + options_.password);
        std::string output;
        int const rc = run_as_owner(argv, output, env);
        if (rc != 0) throw failure("pg_basebackup failed (" + std::to_string(rc) + "): " + output);
        choose_port();
        write_initial_settings();
        start();
    } catch (...) {
        finish_watchdog();
        throw;
    }
}

PgCluster::~PgCluster() {
    try {
        // stop sets running_ to false even when it throws, and finish_watchdog then waits for the
        // watchdog to clean up.
        stop();
    } catch (...) {
        // The watchdog stops whatever is left.
    }
    finish_watchdog();
}

void PgCluster::make_root() {
    passwd const* pw = getpwnam(options_.os_user.c_str());
    if (pw == nullptr) throw failure("no OS user " + options_.os_user);
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;

    char pattern[] = "/tmp/kv-pg-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw failure(errno_text("mkdtemp"));
    char resolved[PATH_MAX];
    // The path is resolved because the watchdog compares "$1/data" as a string with the server's
    // working directory read from /proc.
    if (realpath(pattern, resolved) == nullptr) {
        std::string const message = errno_text("realpath");
        rmdir(pattern);
        throw failure(message);
    }
    root_ = resolved;

    int fds[2];
    // The root is handed to the OS user so initdb and pg_basebackup, running as that user, can
    // create the data directory in it.
    if (chown(root_.c_str(), uid_, gid_) != 0 || pipe2(fds, O_CLOEXEC) != 0) {
        std::string const message = errno_text("preparing " + root_);
        rmdir(root_.c_str());
        throw failure(message);
    }
    std::string const sh = "/bin/sh";
    pid_t const pid = fork();
    if (pid == 0) {
        // Own session: a signal sent to the test's process group does not
        // end the watchdog before it has cleaned up.
        setsid();
        // The watchdog's standard input is the read end of the pipe; close_from_3 also closes its
        // copy of the write end, so only this process holds it.
        if (dup2(fds[0], 0) < 0) _exit(126);
        int const null_fd = open("/dev/null", O_WRONLY);
        if (null_fd < 0 || dup2(null_fd, 1) < 0 || dup2(null_fd, 2) < 0) _exit(126);
        close_from_3();
        // "kv-pg-watchdog" becomes $0 and the root $1 of the script.
        execl(sh.c_str(), "sh", "-c", kWatchdogScript, "kv-pg-watchdog", root_.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int const fork_errno = errno;
    close(fds[0]);
    if (pid < 0) {
        close(fds[1]);
        rmdir(root_.c_str());
        errno = fork_errno;
        throw failure(errno_text("fork"));
    }
    watchdog_ = pid;
    watchdog_pipe_ = fds[1];

    // Failures here come after the watchdog exists, so it removes the root itself.
    try {
        make_dir("archive");
        make_dir("archive.part");  // the copies in progress of the documented archive_command
        make_dir("sock");
    } catch (...) {
        finish_watchdog();
        throw;
    }
}

void PgCluster::finish_watchdog() noexcept {
    if (watchdog_pipe_ >= 0) {
        // End of file wakes the watchdog's read; the wait below can last up to about 30 s while it
        // stops a server, and the root is gone once it returns.
        close(watchdog_pipe_);
        watchdog_pipe_ = -1;
    }
    if (watchdog_ > 0) {
        int status = 0;
        while (waitpid(watchdog_, &status, 0) < 0 && errno == EINTR) {
        }
        watchdog_ = -1;
    }
    running_ = false;
}

std::string PgCluster::make_dir(std::string const& name) const {
    std::string const path = root_ + "/" + name;
    // mkdir fails if the path exists, so each name can be made only once per root.
    if (mkdir(path.c_str(), 0700) != 0) throw failure(errno_text("mkdir " + path));
    if (chown(path.c_str(), uid_, gid_) != 0) throw failure(errno_text("chown " + path));
    return path;
}

int PgCluster::run_as_owner(std::vector<std::string> const& argv, std::string& output,
                            std::vector<std::string> const& env) const {
    std::vector<std::string> full = {kRunuser, "-u", options_.os_user, "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    // Runs in the root, with standard error merged into `output`.
    return run_process(full, root_, env, output, nullptr);
}

void PgCluster::choose_port() {
    int const fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw failure(errno_text("socket"));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 makes the kernel pick a free port. The socket is closed before the server binds, so
    // another process can take the port; start() handles that case.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::string const message = errno_text("choosing a port");
        close(fd);
        throw failure(message);
    }
    close(fd);
    port_ = ntohs(address.sin_port);
}

void PgCluster::write_initial_settings() {
    set("listen_addresses", "127.0.0.1");
    set("port", std::to_string(port_));
    set("unix_socket_directories", socket_dir());
    // Later lines in postgresql.conf override earlier ones, so options_.settings, written last,
    // win over everything above.
    if (options_.archive) {
        // The settings a user pastes from docs/preparing_the_server.md;
        // restore_command is left to the major's own recovery settings
        // (server_setup.h), since before 12 it is no server setting.
        for (auto const& [name, value] : documented_settings(archive_dir()))
            if (name != "restore_command") set(name, value);
        if (options_.wal_level != "replica") set("wal_level", options_.wal_level);
    } else {
        set("wal_level", options_.wal_level);
        set("archive_mode", "off");
        set("archive_command", "");
    }
    if (options_.fsync_off) set("fsync", "off");
    for (auto const& [name, value] : options_.settings) set(name, value);
}

void PgCluster::set(std::string const& name, std::string const& value) {
    std::string quoted;
    for (char c : value) {
        // Single quotes are doubled: "it's" is written as 'it''s'.
        if (c == '\'') quoted += '\'';
        quoted += c;
    }
    std::string const path = data_dir() + "/postgresql.conf";
    std::ofstream conf(path, std::ios::app);
    // Appends rather than edits, so setting the same name twice leaves the last value in force, as
    // start's port retry relies on.
    conf << name << " = '" << quoted << "'\n";
    conf.close();
    if (!conf) throw failure("cannot write " + path);
}

std::string PgCluster::tail_of_log() const {
    std::string const text = read_text(log_file());
    // Only the last 4000 bytes, to keep error messages short.
    return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

void PgCluster::start() {
    if (running_) return;
    for (int attempt = 1;; ++attempt) {
        // The log length before the attempt marks where this attempt's lines begin; if the log
        // shrank, the whole log is searched.
        std::string const log_before = read_text(log_file());
        std::string output;
        int const rc = run_as_owner({options_.bin_dir + "/pg_ctl", "start", "-D", data_dir(), "-l",
                                     log_file(), "-w", "-t", "300", "-s"},
                                    output);
        if (rc == 0) {
            running_ = true;
            return;
        }
        // A server that came up but did not answer in time is ended here,
        // so that no attempt leaves one behind.
        std::string ignored;
        try_stop("immediate", ignored);
        std::string const log = read_text(log_file());
        std::string const attempt_log =
            log.size() >= log_before.size() ? log.substr(log_before.size()) : log;
        bool const port_taken = attempt_log.find("could not bind") != std::string::npos ||
                                attempt_log.find("could not create any TCP/IP sockets") !=
                                    std::string::npos;
        // Only a failed bind is retried, on a new port, up to the fifth attempt; any other failure
        // throws with the log's tail.
        if (!port_taken || attempt >= 5) {
            throw failure("pg_ctl start failed (" + std::to_string(rc) + "): " + output +
                          "\nserver log:\n" + tail_of_log());
        }
        choose_port();
        set("port", std::to_string(port_));
    }
}

void PgCluster::try_stop(char const* mode, std::string& output) {
    output.clear();
    // The exit code is ignored; callers judge the result by whether postmaster.pid remains.
    run_as_owner({options_.bin_dir + "/pg_ctl", "stop", "-D", data_dir(), "-m", mode, "-w", "-t",
                  "300", "-s"},
                 output);
}

void PgCluster::stop() {
    if (!running_) return;
    std::string output;
    try_stop("fast", output);
    std::string const pid_file = data_dir() + "/postmaster.pid";
    // A pid file left after the fast stop leads to an immediate stop.
    if (access(pid_file.c_str(), F_OK) == 0) {
        std::string second;
        try_stop("immediate", second);
        output += second;
    }
    running_ = false;
    if (access(pid_file.c_str(), F_OK) == 0) {
        throw failure("pg_ctl stop failed: " + output + "\nserver log:\n" + tail_of_log());
    }
}

void PgCluster::restart() {
    stop();
    start();
}

void PgCluster::reload() {
    if (!running_) throw failure("reload: the server is not running");
    // Connections pick up the new load time once the postmaster has re-read its files; 6000 polls
    // 10 ms apart wait at most about 60 s.
    std::string const query = "SELECT pg_conf_load_time()";
    std::string const before = psql(query);
    std::string output;
    int const rc = run_as_owner({options_.bin_dir + "/pg_ctl", "reload", "-D", data_dir(), "-s"},
                                output);
    if (rc != 0) throw failure("pg_ctl reload failed (" + std::to_string(rc) + "): " + output);
    // The postmaster re-reads the files asynchronously; new sessions inherit
    // its load time once it has done so.  The bound only guards against a
    // server that never reloads.
    for (int i = 0; i < 6000; ++i) {
        if (psql(query) != before) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw failure("reload: the server did not re-read its configuration");
}

std::string PgCluster::psql(std::string const& sql, std::string const& dbname) const {
    // The text goes through a file so that several statements run one by one
    // (psql -c would run them as one implicit transaction).
    char pattern[] = "/tmp/kv-pg-sql-XXXXXX";
    // The file is created by the test's own user with mode 0600; psql runs as that same user
    // (without runuser), so it can read it.
    int const fd = mkstemp(pattern);
    if (fd < 0) throw failure(errno_text("mkstemp"));
    std::string const script = pattern;
    bool written = ::write(fd, sql.data(), sql.size()) == static_cast<ssize_t>(sql.size());
    close(fd);
    if (!written) {
        unlink(script.c_str());
        throw failure("cannot write " + script);
    }
    // -X skips psqlrc, -A and -t print bare rows, and ON_ERROR_STOP turns a failing statement into
    // a nonzero exit; the connection goes through the socket directory.
    std::vector<std::string> argv = {options_.client_bin_dir + "/psql",
                                     "-X",
                                     "-A",
                                     "-t",
                                     "-q",
                                     "-v",
                                     "ON_ERROR_STOP=1",
                                     "-h",
                                     socket_dir(),
                                     "-p",
                                     std::to_string(port_),
                                     "-U",
                                     options_.superuser,
                                     "-d",
                                     dbname,
                                     "-f",
                                     script};
    std::string out;
    std::string err;
    int rc = -1;
    try {
        rc = run_process(argv, "/", {}, out, &err);
    } catch (...) {
        unlink(script.c_str());
        throw;
    }
    // The script is removed on every path, including when run_process throws.
    unlink(script.c_str());
    if (rc != 0) {
        // Only standard error goes into the message; the output is kept apart.
        throw failure("psql failed (" + std::to_string(rc) + ") for: " + sql + "\n" + err);
    }
    return strip_final_newline(out);
}

std::string PgCluster::connection_string(std::string const& dbname) const {
    // Uses TCP rather than the socket directory, so a set password is included.
    std::string text = "host=127.0.0.1 port=" + std::to_string(port_) +
                       " user=" + options_.superuser + " dbname=" + dbname;
    if (!options_.password.empty()) text += " password=" + options_.password;
    return text;
}

void PgCluster::run_pgbench_init(int scale, std::string const& dbname) const {
    // pgbench -i creates and fills its tables at the given scale over the socket directory, as the
    // test's own user.
    std::vector<std::string> argv = {options_.client_bin_dir + "/pgbench",
                                     "-i",
                                     "-q",
                                     "-s",
                                     std::to_string(scale),
                                     "-h",
                                     socket_dir(),
                                     "-p",
                                     std::to_string(port_),
                                     "-U",
                                     options_.superuser,
                                     dbname};
    std::string output;
    int const rc = run_process(argv, "/", {}, output, nullptr);
    if (rc != 0) {
        throw failure("pgbench -i failed (" + std::to_string(rc) + "): " + join(argv) + "\n" +
                      output);
    }
}

std::unique_ptr<PgCluster> PgCluster::make_standby() const {
    return std::unique_ptr<PgCluster>(new PgCluster(*this, StandbyOf{}));
}

// Major 15 has a fixed directory; an unset or empty KV_PG_MAJORS_DIR uses the default, so major 13
// gives "/var/cache/kelvara-test/pg/13/bin".
std::string pg_server_bin_dir(int major) {
    if (major == 15) return "/usr/lib/postgresql/15/bin";
    char const* base = std::getenv("KV_PG_MAJORS_DIR");
    std::string const dir = base != nullptr && *base != '\0' ? base : "/var/cache/kelvara-test/pg";
    return dir + "/" + std::to_string(major) + "/bin";
}

bool has_pg_server_programs(std::string const& bin_dir) {
    for (char const* program : {"initdb", "pg_ctl", "postgres"}) {
        std::string const path = bin_dir + "/" + program;
        struct stat st {};
        // stat follows links, so a symbolic link to an executable regular file also passes.
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0) {
            return false;
        }
    }
    return true;
}

std::string missing_major(int major) {
    std::string const bin_dir = pg_server_bin_dir(major);
    // An empty string means the major is present; otherwise the text says what is missing and
    // where.
    if (has_pg_server_programs(bin_dir)) return "";
    return "PostgreSQL " + std::to_string(major) + ": no initdb, pg_ctl and postgres in " + bin_dir +
           " (run scripts/install-pg-majors.sh)";
}

bool missing_majors_allowed() {
    char const* value = std::getenv("KV_ALLOW_MISSING_PG_MAJORS");
    // Only the exact value "1" allows missing majors; "true" or "yes" do not.
    return value != nullptr && std::string(value) == "1";
}

}  // namespace kv_test
