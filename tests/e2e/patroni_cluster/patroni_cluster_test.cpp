// The installed module on a real two-node Patroni cluster (Patroni 3.0.2,
// etcd 3.4, PostgreSQL 15 on loopback): discovery, the role a backup may
// run on, backups that follow the leader and restore to its data, and
// switchovers during a backup.  One cluster serves every case, in order;
// the first case runs before it exists.

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/module_backup/backup_harness.h"
#include "tests/e2e/module_backup/server_setup.h"
#include "tests/e2e/patroni_cluster/patroni_lab.h"
#include "tests/support/pg_cluster.h"
#include "tests/unit/postgresql_patroni/fake_patroni_api.h"

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
using kv_test::PatroniLab;
using kv_test::RunResult;
using kv_test::sh;

namespace {

std::string const kModule = "/opt/kelvara/modules/kv_module_postgresql";
std::string const kKvfd = "/opt/kelvara/bin/kvfd";
std::string const kWork = "/opt/kelvara/var/ops";
std::string const kLog = "/opt/kelvara/log/kv_module_postgresql.log";
std::string const kPgBin = "/usr/lib/postgresql/15/bin/";
std::string const kStandalone = "Processing as a standalone node...";
std::string const kRefused =
    "Backup does not permitted with current patroni configuration! Please check your config file!";
std::string const kSwitchover = "is not a cluster leader anymore!";

// The cluster, started by the first case that needs it and shared by all.
class LabEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        fs::create_directories("/opt/kelvara/modules");
        fs::copy_file(KV_MODULE_BINARY, kModule, fs::copy_options::overwrite_existing);
        fs::copy_file(KV_KVFD_BINARY, kKvfd, fs::copy_options::overwrite_existing);
        fs::create_directories(kWork);
        // Debug lines show which check ended a run.
        kv_test::write_text("/opt/kelvara/etc/kv_logger.config",
                            "log_level Debug\nlog_file_max_size 100\nlog_file_max_rotate 2\n");
    }
    void TearDown() override {
        lab_.reset();
        separate_lab_.reset();
    }
    static PatroniLab& lab() { return started(lab_, false); }
    // A second cluster whose nodes run as on hosts of their own; the first
    // is stopped before it starts.
    static PatroniLab& separate_lab() {
        lab_.reset();
        return started(separate_lab_, true);
    }

private:
    static PatroniLab& started(std::unique_ptr<PatroniLab>& lab, bool separate_hosts) {
        if (!lab) {
            lab = std::make_unique<PatroniLab>(separate_hosts);
            std::cout << "Patroni cluster ready in " << lab->setup_seconds() << " s" << std::endl;
        }
        return *lab;
    }
    static std::unique_ptr<PatroniLab> lab_;
    static std::unique_ptr<PatroniLab> separate_lab_;
};
std::unique_ptr<PatroniLab> LabEnvironment::lab_;
std::unique_ptr<PatroniLab> LabEnvironment::separate_lab_;

::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new LabEnvironment);

std::string module_log() { return kv_test::read_text(kLog); }
void clear_module_log() { kv_test::write_text(kLog, ""); }

// Writes the module configuration: server host and port, the node type and,
// when api_port is not 0, the Patroni REST endpoint; `extra` lines last.
void write_config(std::string const& host, int pg_port, std::string const& node_type, int api_port,
                  std::string const& archive_dir, std::string const& extra = "") {
    std::string text = "host " + host + "\nport " + std::to_string(pg_port) +
                       "\nusername postgres\npassword superpass\ndbname postgres\narchive_catalog " + archive_dir +
                       "\npg_ctl " + kPgBin + "pg_ctl\npostgresql_admin postgres\n";
    if (!node_type.empty()) text += "patroni_node_type_for_backup " + node_type + "\n";
    if (api_port != 0) text += "patroni_host 127.0.0.1\npatroni_port " + std::to_string(api_port) + "\n";
    text += extra;
    kv_test::write_text("/opt/kelvara/etc/kv_module_postgresql.conf", text);
}

// `on_host`: a command prefix that runs the module on a node's host.
RunResult run_module(std::string const& args, std::string const& on_host = "") {
    return kv_test::run_shell(on_host + kModule + " " + args);
}

RunResult backup(std::string const& name, std::string const& extra = "", std::string const& on_host = "") {
    return run_module("-1 -b postgresql -d " + sh(kWork) + " -n " + sh(name) + " --autonomous" + extra, on_host);
}

// The prefix that runs a command on the node's host of a lab with separate
// hosts: in its agent's mount namespace.
std::vector<std::string> host_of(PatroniLab const& lab, int node) {
    return {"nsenter", "-t", std::to_string(lab.agent_pid(node)), "-m", "--"};
}
std::string host_prefix(PatroniLab const& lab, int node) {
    std::string prefix;
    for (std::string const& word : host_of(lab, node)) prefix += sh(word) + " ";
    return prefix;
}

std::string archive(std::string const& name) { return kWork + "/" + name + ".kvfd"; }
std::string snapshot(std::string const& name) { return kWork + "/" + name + ".snap"; }

// The snapshot's backup_label.
std::string backup_label(std::string const& name) {
    std::string const dir = kWork + "/label-" + name;
    fs::create_directories(dir);
    RunResult const r = kv_test::run_shell("tar xzf " + sh(snapshot(name)) + " -C " + sh(dir));
    EXPECT_EQ(r.code, 0) << r.err;
    return kv_test::read_text(dir + "/backup_label");
}

// A table of the leader and its fingerprint.
std::string const kFingerprint = "SELECT count(*) || ':' || md5(string_agg(v, ',' ORDER BY i)) FROM kv_data";

// The backup `name` of the data directory `data` restored with kvfd,
// recovered with its WAL on a server of its own; the fingerprint of its
// data, the server stopped again.
std::string restore_and_fingerprint(PatroniLab const& lab, std::string const& name, std::string const& data_dir) {
    std::string const dir = lab.root() + "/restore-" + name;
    fs::create_directories(dir + "/sock");
    RunResult r = kv_test::run_shell(kKvfd + " -a sha2 -2 -b 16384 -r " + sh(archive(name)) + " -d " + sh(dir));
    if (r.code != 0) return "kvfd failed: " + r.out + r.err;
    std::string const data = dir + data_dir;
    std::string const wal = dir + lab.archive_dir();
    fs::create_directories(wal);
    kv_test::write_text(data + "/backup_label", backup_label(name));
    for (char const* d : {"pg_replslot", "pg_dynshmem", "pg_notify", "pg_serial", "pg_snapshots", "pg_stat_tmp",
                          "pg_subtrans"})
        fs::create_directories(data + "/" + d);
    fs::remove(data + "/standby.signal");
    int const port = lab.pg_port(1) + 1000 > 65000 ? lab.pg_port(1) - 1000 : lab.pg_port(1) + 1000;
    std::ofstream(data + "/postgresql.auto.conf", std::ios::app)
        << "\narchive_mode = off\nlisten_addresses = ''\nport = " << port << "\nunix_socket_directories = '" << dir
        << "/sock'\n"
        // The agent names the node's own files, which may not be visible
        // here (separate hosts).
        << "hba_file = '" << data << "/pg_hba.conf'\nident_file = '" << data << "/pg_ident.conf'\n";
    kv_test::write_recovery_settings(15, data, "cp " + wal + "/%f %p");
    r = kv_test::run_shell("chown -R postgres:postgres " + sh(dir) + " && chmod 0700 " + sh(data));
    if (r.code != 0) return "chown failed: " + r.err;
    std::string const as_postgres = "runuser -u postgres -- ";
    r = kv_test::run_shell(as_postgres + kPgBin + "pg_ctl -D " + sh(data) + " -l " + sh(dir + "/server.log") +
                           " -w -t 120 start");
    if (r.code != 0) return "start failed: " + r.out + kv_test::read_text(dir + "/server.log");
    std::string const psql =
        as_postgres + "psql -X -h " + sh(dir + "/sock") + " -p " + std::to_string(port) + " -U postgres -Atc ";
    std::string result = "recovery did not end";
    for (int i = 0; i < 600; ++i) {
        if (kv_test::run_shell(psql + sh("SELECT pg_is_in_recovery()")).out == "f\n") {
            result = kv_test::run_shell(psql + sh(kFingerprint)).out;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    kv_test::run_shell(as_postgres + kPgBin + "pg_ctl -D " + sh(data) + " -m immediate -w stop");
    while (!result.empty() && result.back() == '\n') result.pop_back();
    return result;
}

// The module started in the background, output into files.
class ModuleRun {
public:
    // `prefix`: a command that runs the module (host_of).
    explicit ModuleRun(std::vector<std::string> args, std::vector<std::string> prefix = {}) {
        out_ = "/opt/kelvara/log/bg-" + std::to_string(++counter_);
        pid_ = ::fork();
        if (pid_ == 0) {
            int const null = ::open("/dev/null", O_RDONLY);
            int const out = ::open((out_ + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int const err = ::open((out_ + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(null, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            std::vector<char*> argv;
            for (auto& p : prefix) argv.push_back(p.data());
            argv.push_back(const_cast<char*>(kModule.c_str()));
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~ModuleRun() {
        if (code_ < 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    pid_t pid() const { return pid_; }
    std::string out() const { return kv_test::read_text(out_ + ".out"); }
    std::string err() const { return kv_test::read_text(out_ + ".err"); }
    // Exit code; 1000 + signal when killed.  Waits at most `seconds`, then
    // kills the module.
    int wait(int seconds = 180) {
        if (code_ >= 0) return code_;
        int status = 0;
        for (int i = 0; i < seconds * 10; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
                return code_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        return code_ = 1000 + SIGKILL;
    }

private:
    static inline int counter_ = 0;
    pid_t pid_ = -1;
    int code_ = -1;
    std::string out_;
};

template <typename F>
bool eventually(F check, int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
        if (check()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

size_t count_of(std::string const& text, std::string const& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Fills the leader with some data (again: the table is replaced).
std::string fill_leader(PatroniLab const& lab, int leader) {
    lab.psql(leader,
             "DROP TABLE IF EXISTS kv_data; CREATE TABLE kv_data AS SELECT g AS i, md5(g::text) AS v "
             "FROM generate_series(1, 200000) g; CHECKPOINT");
    return lab.psql(leader, kFingerprint);
}

// Asserts that the switchover run `name` left nothing behind: no archive,
// no snapshot, no history file, no server-side backup on the new leader.
void expect_nothing_left(PatroniLab const& lab, std::string const& name, int leader) {
    EXPECT_FALSE(fs::exists(archive(name)));
    EXPECT_FALSE(fs::exists(snapshot(name)));
    EXPECT_FALSE(fs::exists(kWork + "/" + name + ".snap_dir/pg_backup_file.backup"));
    EXPECT_TRUE(eventually(
        [&] {
            return lab.psql(leader, "SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'BackupWaitWalArchive' "
                                    "OR backend_type = 'walsender' AND application_name = 'pg_basebackup'") == "0";
        },
        30));
}

// A program started in the background with its output discarded, killed
// when the object goes.
class Spawned {
public:
    explicit Spawned(std::vector<std::string> argv) {
        pid_ = ::fork();
        if (pid_ == 0) {
            int const null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
    }
    ~Spawned() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Spawned(Spawned const&) = delete;
    Spawned& operator=(Spawned const&) = delete;

private:
    pid_t pid_ = -1;
};

// What the local user nobody can do: a directory of theirs, a program of
// theirs named patroni that answers like an agent's REST API, and a
// PostgreSQL socket there that asks for a clear-text password and keeps it.
class LocalAttacker {
public:
    LocalAttacker() {
        char dir[] = "/tmp/kv-nobody-XXXXXX";
        if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = dir;
        fs::copy_file(KV_LOCAL_ATTACKER, dir_ + "/local_attacker.py");
        fs::create_symlink("/usr/bin/python3", dir_ + "/patroni");
        kv_test::run_shell("chown -R nobody:nogroup " + sh(dir_) + " && chmod 0755 " + sh(dir_));
    }
    ~LocalAttacker() {
        programs_.clear();
        fs::remove_all(dir_);
    }
    std::string const& dir() const { return dir_; }
    // The agent's port, once it listens.
    int start_agent(std::string const& status, std::string const& cluster) {
        as_nobody({dir_ + "/patroni", dir_ + "/local_attacker.py", "agent", dir_ + "/agent-port", status, cluster});
        EXPECT_TRUE(eventually([&] { return fs::exists(dir_ + "/agent-port"); }, 30));
        return std::stoi(kv_test::read_text(dir_ + "/agent-port"));
    }
    // A server socket for `port` in dir(): host dir() and port `port`
    // reach it.
    void start_trap(int port) {
        std::string const socket = dir_ + "/.s.PGSQL." + std::to_string(port);
        as_nobody({"/usr/bin/python3", dir_ + "/local_attacker.py", "trap", socket, dir_ + "/caught"});
        EXPECT_TRUE(eventually([&] { return fs::exists(socket); }, 30));
    }
    // What the trap was given.
    std::string caught() const { return kv_test::read_text(dir_ + "/caught"); }
    static std::string uid() { return std::to_string(::getpwnam("nobody")->pw_uid); }

private:
    void as_nobody(std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
        programs_.push_back(std::make_unique<Spawned>(argv));
    }
    std::string dir_;
    std::vector<std::unique_ptr<Spawned>> programs_;
};

// A Patroni status answer; with a node name as Patroni 3.2+ gives it.
std::string status_body(std::string const& name = "") {
    return std::string(R"({"state": "running", "role": "master", "patroni": {"version": "3.2.0", "scope": "kv")") +
           (name.empty() ? "" : R"(, "name": ")" + name + "\"") + "}}";
}

// A cluster view: the leader pg1 at leader_host:leader_port, the replica
// pg2 at replica_host:5432.
std::string cluster_body(std::string const& leader_host, int leader_port,
                         std::string const& replica_host = "10.0.0.2") {
    boost::json::object leader{{"name", "pg1"}, {"role", "leader"}, {"state", "running"},
                               {"host", leader_host}, {"port", leader_port}};
    boost::json::object replica{{"name", "pg2"}, {"role", "replica"}, {"state", "running"},
                                {"host", replica_host}, {"port", 5432}};
    return boost::json::serialize(boost::json::object{{"members", boost::json::array{leader, replica}}});
}

}  // namespace

// Runs first, before the cluster exists: a configured node type with no
// Patroni agent on the host (only a process whose path holds the word), and
// no node type at all.
TEST(PatroniCluster, StandaloneNodeWithoutAgentOrNodeType) {
    kv_test::PgCluster pg;
    kv_test::set_restore_command(pg);
    // A process that mentions patroni without being an agent.
    std::string const decoy_dir = pg.root() + "/patroni-decoy";
    fs::create_directories(decoy_dir);
    fs::copy_file("/bin/sleep", decoy_dir + "/sleep");
    pid_t const decoy = ::fork();
    if (decoy == 0) {
        ::execl((decoy_dir + "/sleep").c_str(), (decoy_dir + "/sleep").c_str(), "300", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    kv_test::FakePatroniApi api;

    // No node type: no process search, no HTTP request.
    write_config("127.0.0.1", pg.port(), "", api.port(), pg.archive_dir());
    clear_module_log();
    RunResult check = run_module("-t");
    EXPECT_EQ(check.code, 0) << check.out << check.err;
    EXPECT_THAT(check.out, HasSubstr("Patroni node type for backup not set. " + kStandalone));
    EXPECT_THAT(module_log(), Not(HasSubstr("ps -elf")));
    EXPECT_THAT(api.requests(), ::testing::IsEmpty());

    // A node type, but no agent: a standalone node that takes no backup.
    write_config("127.0.0.1", pg.port(), "leader", api.port(), pg.archive_dir());
    check = run_module("-t");
    EXPECT_EQ(check.code, 0) << check.out << check.err;
    EXPECT_THAT(check.out, HasSubstr("Getting information about current patroni cluster..."));
    EXPECT_THAT(check.out, HasSubstr("Patroni process was not found. Assuming this node is not a member of a patroni "
                                     "cluster."));
    EXPECT_THAT(module_log(), HasSubstr("ps -elf"));
    EXPECT_THAT(api.requests(), ::testing::IsEmpty());
    RunResult const refused = backup("standalone");
    EXPECT_EQ(refused.code, 2) << refused.out << refused.err;
    EXPECT_THAT(refused.err, HasSubstr(kRefused));

    ::kill(decoy, SIGKILL);
    ::waitpid(decoy, nullptr, 0);
}

// Also before the cluster exists: what a local user (nobody) can put in
// the way of discovery, and answers that name a socket directory.  The
// password never reaches their socket.
TEST(PatroniCluster, DiscoveryTrustsNoOtherLocalUser) {
    kv_test::PgCluster pg;
    kv_test::set_restore_command(pg);
    LocalAttacker attacker;
    attacker.start_trap(5432);
    attacker.start_agent(status_body(), cluster_body(attacker.dir(), 5432));

    // Nobody's program named patroni is no agent.
    write_config("127.0.0.1", pg.port(), "leader", 0, pg.archive_dir());
    RunResult r = run_module("-t");
    EXPECT_THAT(r.out + r.err, HasSubstr("named patroni runs as user id " + LocalAttacker::uid() +
                                         ", neither the PostgreSQL administrator nor root: ignored."));
    EXPECT_THAT(r.out, HasSubstr("Patroni process was not found."));
    EXPECT_EQ(attacker.caught(), "");

    // An agent of root's beside it: nobody's socket is not its REST API.
    fs::create_directories(pg.root() + "/agent");
    fs::copy_file("/bin/sleep", pg.root() + "/agent/patroni");
    {
        Spawned const agent({pg.root() + "/agent/patroni", "600"});
        ASSERT_TRUE(eventually([&] { return run_module("-t").out.find("Patroni process was found.") != std::string::npos; }, 30));
        r = run_module("-t");
        EXPECT_THAT(r.out + r.err, HasSubstr("Failed to determine the Patroni REST API connection address."));
        EXPECT_THAT(r.out, Not(HasSubstr("Processing as patroni cluster member.")));
        EXPECT_EQ(attacker.caught(), "");

        // A REST answer whose leader is no host name or address: the view is
        // unusable, and no backup runs.
        kv_test::FakePatroniApi api;
        api.answer("", 200, status_body());
        api.answer("/", 200, status_body());
        write_config("127.0.0.1", pg.port(), "leader", api.port(), pg.archive_dir());
        for (std::string const& host : {attacker.dir(), std::string(), std::string("127.0.0.1 port=5432"),
                                        std::string("a,b"), std::string("db host")}) {
            api.answer("/cluster", 200, cluster_body(host, 5432));
            RunResult const refused = backup("evil-leader");
            EXPECT_EQ(refused.code, 2) << host << refused.out << refused.err;
            EXPECT_THAT(refused.err, HasSubstr("it is neither a host name nor an IP address.")) << host;
            EXPECT_THAT(refused.err, HasSubstr(kRefused)) << host;
            EXPECT_FALSE(fs::exists(archive("evil-leader"))) << host;
        }
        EXPECT_EQ(attacker.caught(), "");

        // The data directory comes from the local server, never from the
        // member that a REST answer names this node.
        api.answer("", 200, status_body("pg2"));
        api.answer("/", 200, status_body("pg2"));
        api.answer("/cluster", 200, cluster_body("127.0.0.1", pg.port(), attacker.dir()));
        r = run_module("-t");
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr("Processing as patroni cluster member."));
        EXPECT_THAT(r.out, HasSubstr("PostgreSQL data directory: " + pg.data_dir()));
        EXPECT_EQ(attacker.caught(), "");
    }
}

TEST(PatroniCluster, LeaderTypeFollowsTheLeaderAndItsBackupRestores) {
    PatroniLab& lab = LabEnvironment::lab();
    int const leader = lab.leader();
    ASSERT_NE(leader, 0);
    std::string const before = fill_leader(lab, leader);

    // Configured with the replica's server: discovery points the run's
    // statements at the leader, while the files are the local server's.
    write_config("127.0.0.1", lab.pg_port(3 - leader), "leader", lab.api_port(leader), lab.archive_dir());
    RunResult const check = run_module("-t");
    EXPECT_EQ(check.code, 0) << check.out << check.err;
    for (std::string const& line : std::vector<std::string>{
             "Patroni process was found.",
             "Could not get the node name. Patroni version 3.2 and higher is required to define the node name.",
             "Patroni cluster is accessible. Processing as patroni cluster member.",
             "PostgreSQL data directory: " + lab.data_dir(3 - leader)})
        EXPECT_THAT(check.out, HasSubstr(line));

    clear_module_log();
    RunResult const full = backup("leader");
    ASSERT_EQ(full.code, 0) << full.out << full.err;
    EXPECT_THAT(backup_label("leader"), HasSubstr("BACKUP FROM: primary"));
    EXPECT_EQ(full.setting("data_directory"), lab.data_dir(3 - leader));
    std::string const log = module_log();
    EXPECT_THAT(log, HasSubstr("Starting monitoring thread for patroni cluster..."));
    EXPECT_THAT(log, HasSubstr("Stopping  patroni cluster monitoring thread"));
    EXPECT_THAT(log, HasSubstr("Running CHECKPOINT on the local replica..."));
    EXPECT_EQ(restore_and_fingerprint(lab, "leader", lab.data_dir(3 - leader)), before);

    // The leader is no asynchronous replica.
    write_config("127.0.0.1", lab.pg_port(leader), "async", lab.api_port(leader), lab.archive_dir());
    RunResult const refused = backup("leader-async");
    EXPECT_EQ(refused.code, 2) << refused.out << refused.err;
    EXPECT_THAT(refused.out, HasSubstr("Current node 127.0.0.1 is not a patroni cluster async replica."));
    EXPECT_THAT(refused.err, HasSubstr(kRefused));
    EXPECT_FALSE(fs::exists(archive("leader-async")));
}

TEST(PatroniCluster, ReplicaTypesFollowTheSynchronousMode) {
    PatroniLab& lab = LabEnvironment::lab();
    int const leader = lab.leader();
    ASSERT_NE(leader, 0);
    int const replica = 3 - leader;
    std::string const before = fill_leader(lab, leader);

    // An asynchronous replica takes "async" backups, from the leader.
    write_config(lab.pg_host(replica), lab.pg_port(replica), "async", lab.api_port(replica), lab.archive_dir());
    RunResult const on_replica = backup("replica-async");
    ASSERT_EQ(on_replica.code, 0) << on_replica.out << on_replica.err;
    EXPECT_THAT(backup_label("replica-async"), HasSubstr("BACKUP FROM: primary"));
    EXPECT_EQ(on_replica.setting("data_directory"), lab.data_dir(replica));
    EXPECT_EQ(restore_and_fingerprint(lab, "replica-async", lab.data_dir(replica)), before);

    auto listed = [&](std::string const& type) {
        write_config(lab.pg_host(replica), lab.pg_port(replica), type, lab.api_port(replica), lab.archive_dir());
        RunResult const r = run_module("-l");
        return r.code == 0 && r.plain_starting("PostgreSQL 15.").size() == 1;
    };
    write_config(lab.pg_host(replica), lab.pg_port(replica), "sync", lab.api_port(replica), lab.archive_dir());
    RunResult const refused = backup("replica-sync");
    EXPECT_EQ(refused.code, 2);
    EXPECT_THAT(refused.out, HasSubstr("Current node 127.0.0.1 is not a patroni cluster sync replica."));
    EXPECT_FALSE(listed("sync"));
    EXPECT_FALSE(listed("leader"));

    // Synchronous mode: the replica becomes a sync standby.
    lab.set_dcs("synchronous_mode=true");
    ASSERT_TRUE(lab.wait_for(replica, "/sync", 200));
    EXPECT_TRUE(listed("sync"));
    EXPECT_FALSE(listed("async"));
    lab.set_dcs("synchronous_mode=false");
    ASSERT_TRUE(lab.wait_for(replica, "/async", 200));
    EXPECT_TRUE(listed("async"));
}

TEST(PatroniCluster, EndpointFromTheAgentsListeningSockets) {
    PatroniLab& lab = LabEnvironment::lab();
    int const leader = lab.leader();
    ASSERT_NE(leader, 0);
    // Both agents listen on this host: the first found is used.
    write_config("127.0.0.1", lab.pg_port(leader), "leader", 0, lab.archive_dir());
    RunResult const check = run_module("-t");
    EXPECT_EQ(check.code, 0) << check.out << check.err;
    EXPECT_THAT(check.out + check.err, HasSubstr("Multiple patroni endpoints were found on this host."));
    std::smatch used;
    std::string const text = check.out + check.err;
    ASSERT_TRUE(std::regex_search(text, used, std::regex("Using 127\\.0\\.0\\.1:([0-9]+) endpoint\\.")));
    int const port = std::stoi(used[1]);
    EXPECT_TRUE(port == lab.api_port(1) || port == lab.api_port(2)) << port;
    EXPECT_THAT(text, HasSubstr("Processing as patroni cluster member."));

    // A REST API that does not answer: a standalone node.
    int closed_port = 0;
    {
        kv_test::FakePatroniApi gone;
        closed_port = gone.port();
    }
    write_config("127.0.0.1", lab.pg_port(leader), "leader", closed_port, lab.archive_dir());
    RunResult const unreachable = run_module("-t");
    EXPECT_EQ(unreachable.code, 0) << unreachable.out << unreachable.err;
    EXPECT_THAT(unreachable.err, HasSubstr("Failed GET request: "));
    EXPECT_THAT(unreachable.err, HasSubstr("Failed to get node name. Response code:0"));
    EXPECT_THAT(unreachable.out, Not(HasSubstr("Processing as patroni cluster member.")));
}

TEST(PatroniCluster, SwitchoverWhileArchivingEndsTheRunWith17) {
    PatroniLab& lab = LabEnvironment::lab();
    lab.wait_healthy();
    int const leader = lab.leader();
    ASSERT_NE(leader, 0);
    fill_leader(lab, leader);
    write_config("127.0.0.1", lab.pg_port(leader), "leader", lab.api_port(leader), lab.archive_dir());
    clear_module_log();
    // Only the leader monitoring may see the switchover.
    ModuleRun run({"-1", "-b", "postgresql", "-d", kWork, "-n", "switched", "-z", "4", "--autonomous", "-e",
                   "connection_monitoring:false"});
    ASSERT_TRUE(eventually([&] { return module_log().find("Starting monitoring thread for patroni cluster...") !=
                                        std::string::npos; },
                           120))
        << module_log();
    ASSERT_TRUE(eventually([&] { return run.out().find("KVFD PID: ") != std::string::npos; }, 120)) << run.out();
    ::kill(run.pid(), SIGTSTP);  // hold the archiver where it is
    lab.switchover(leader, 3 - leader);
    EXPECT_EQ(run.wait(60), 17) << run.out() << run.err();
    std::string const log = module_log();
    EXPECT_THAT(log, HasSubstr("The host " + lab.pg_host(leader) + " " + kSwitchover));
    EXPECT_THAT(log, Not(HasSubstr("DB connection broken. Checking Patroni switchover...")));
    EXPECT_THAT(run.out(), Not(HasSubstr("MODULE SETTING:")));
    lab.wait_healthy();
    int const new_leader = lab.leader();
    EXPECT_EQ(new_leader, 3 - leader);
    expect_nothing_left(lab, "switched", new_leader);

    // The next backup runs, on the new leader.
    write_config("127.0.0.1", lab.pg_port(leader), "leader", lab.api_port(new_leader), lab.archive_dir());
    RunResult const next = backup("after-switchover");
    EXPECT_EQ(next.code, 0) << next.out << next.err;
    EXPECT_THAT(backup_label("after-switchover"), HasSubstr("BACKUP FROM: primary"));
    EXPECT_EQ(next.setting("data_directory"), lab.data_dir(leader));  // the configured, local server
}

TEST(PatroniCluster, BrokenConnectionDuringSwitchoverEndsTheRunThroughTheSwitchoverCheck) {
    PatroniLab& lab = LabEnvironment::lab();
    lab.wait_healthy();
    int const leader = lab.leader();
    ASSERT_NE(leader, 0);
    fill_leader(lab, leader);
    write_config(lab.pg_host(leader), lab.pg_port(leader), "leader", lab.api_port(leader), lab.archive_dir());
    clear_module_log();
    ModuleRun run({"-1", "-b", "postgresql", "-d", kWork, "-n", "broken", "-z", "4", "--autonomous"});
    ASSERT_TRUE(eventually([&] { return module_log().find("Starting monitoring thread for DB connection.") !=
                                        std::string::npos; },
                           120))
        << module_log();
    ASSERT_TRUE(eventually([&] { return run.out().find("KVFD PID: ") != std::string::npos; }, 120)) << run.out();
    ::kill(run.pid(), SIGTSTP);
    // The leader monitoring checked just now and waits 10 s; the connection
    // probe (every 3 s) breaks first.
    auto const begin = std::chrono::steady_clock::now();
    lab.switchover(leader, 3 - leader);
    EXPECT_EQ(run.wait(60), 17) << run.out() << run.err();
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::string const log = module_log();
    size_t const checks = count_of(log, "DB connection broken. Checking Patroni switchover...");
    EXPECT_GE(checks, 1u) << log;
    EXPECT_LT(checks, 10u) << log;  // patroni_switchover_timeout: it stopped at the switchover
    EXPECT_THAT(log, HasSubstr(kSwitchover));
    EXPECT_THAT(log, Not(HasSubstr("Connection with database was lost.")));
    EXPECT_LT(seconds, 20) << "switchover to exit";
    lab.wait_healthy();
    expect_nothing_left(lab, "broken", lab.leader());
    std::cout << "switchover to exit: " << seconds << " s, " << checks << " checks" << std::endl;
}

// The nodes as on hosts of their own (each server's files visible only on
// its host, at the same path): a backup taken on the replica while it lags
// behind the leader's start.
// The separate-hosts lab, healthy, with data on its leader and its replica
// held where it is: the leader's node.
static int leader_with_a_held_replica(PatroniLab const& lab) {
    lab.wait_healthy();
    int const leader = lab.leader();
    if (leader == 0) throw std::runtime_error("no leader");
    fill_leader(lab, leader);
    lab.hold_replay(3 - leader);
    return leader;
}

TEST(PatroniCluster, ReplicaThatDoesNotReachTheStartEndsTheRunWith6) {
    PatroniLab& lab = LabEnvironment::separate_lab();
    int const replica = 3 - leader_with_a_held_replica(lab);
    write_config(lab.pg_host(replica), lab.pg_port(replica), "async", lab.api_port(replica), lab.archive_dir(),
                 "wal_wait_timeout 2\n");
    RunResult const held = backup("held-too-long", "", host_prefix(lab, replica));
    lab.release_replay(replica);
    EXPECT_EQ(held.code, 6) << held.out << held.err;
    EXPECT_THAT(held.err, HasSubstr("The local replica has not replayed the WAL up to the backup start "));
    EXPECT_THAT(held.err, HasSubstr(" within 2 seconds (wal_wait_timeout)"));
    EXPECT_FALSE(fs::exists(archive("held-too-long")));
}

TEST(PatroniCluster, BackupOnALaggingReplicaRestoresTheLeadersDataAtItsStop) {
    PatroniLab& lab = LabEnvironment::separate_lab();
    int const leader = leader_with_a_held_replica(lab);
    int const replica = 3 - leader;
    // Changes the replica has not replayed when the backup starts, and
    // whose start checkpoint lies after them.
    lab.psql(leader,
             "UPDATE kv_data SET v = md5(v) WHERE i % 7 = 0; "
             "INSERT INTO kv_data SELECT g, md5(g::text) FROM generate_series(200001, 230000) g");
    write_config(lab.pg_host(replica), lab.pg_port(replica), "async", lab.api_port(replica), lab.archive_dir(),
                 "wal_wait_timeout 300\n");
    clear_module_log();
    ModuleRun run({"-1", "-b", "postgresql", "-d", kWork, "-n", "lagging", "--autonomous"}, host_of(lab, replica));
    ASSERT_TRUE(eventually([&] { return module_log().find("Waiting for the local replica to replay the WAL up to "
                                                          "the backup start") != std::string::npos; },
                           120))
        << module_log() << run.err();
    EXPECT_THAT(run.out(), Not(HasSubstr("KVFD PID: ")));  // nothing is read while it lags
    // A change during the backup, then the replica goes on.
    lab.psql(leader, "UPDATE kv_data SET v = 'during' WHERE i % 11 = 0");
    lab.release_replay(replica);
    ASSERT_EQ(run.wait(), 0) << run.out() << run.err();
    EXPECT_THAT(module_log(), HasSubstr("Running CHECKPOINT on the local replica..."));
    EXPECT_THAT(backup_label("lagging"), HasSubstr("BACKUP FROM: primary"));
    EXPECT_THAT(run.out(), HasSubstr("MODULE SETTING:data_directory:" + lab.data_dir(replica) + "\n"));
    // Nothing is written after the run: the leader's data now is its data
    // at the backup's stop.
    std::string const at_stop = lab.psql(leader, kFingerprint);
    EXPECT_EQ(restore_and_fingerprint(lab, "lagging", lab.data_dir(replica)), at_stop);
}
