/*
 * Starts a two-node Patroni lab and stops it again. It picks six distinct free loopback ports,
 * makes a fresh root directory and runs the lab script's "up" with the ports in its environment.
 * Before that, it forks a watchdog that blocks reading a pipe and runs the script's "down" once
 * the pipe reaches end of file, so teardown only has to close the write end and wait for the
 * child. The helpers reach a node through its REST API, through patronictl with pg1.yml, or
 * through psql on the run socket; patronictl and psql throw on a nonzero exit.
 */
#include "tests/e2e/patroni_cluster/patroni_lab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "postgresql/patroni/curl.h"
#include "tests/e2e/module_backup/backup_harness.h"

namespace kv_test {

namespace {

// A TCP port on 127.0.0.1 that is free now.  Ports handed out before are
// skipped, since they are free until their server starts too.
int free_port(std::vector<int>& taken) {
    for (;;) {
        int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // Binding port 0 lets the kernel choose a port, which getsockname then reads back into
        // address.
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no free port");
        ::close(fd);
        int const port = ntohs(address.sin_port);
        bool seen = false;
        // Once closed, a port may be handed out again by the kernel, so a repeat is dropped and
        // the loop asks again.
        for (int t : taken) seen = seen || t == port;
        if (!seen) {
            taken.push_back(port);
            return port;
        }
    }
}

}  // namespace

PatroniLab::PatroniLab(bool separate_hosts) : separate_hosts_(separate_hosts) {
    std::vector<int> taken;
    etcd_client_ = free_port(taken);
    etcd_peer_ = free_port(taken);
    api1_ = free_port(taken);
    api2_ = free_port(taken);
    pg1_ = free_port(taken);
    pg2_ = free_port(taken);
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
    char dir[] = "/tmp/kv-pcl-XXXXXX";
    if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = dir;
    std::string const env = "ETCD_CLIENT=" + std::to_string(etcd_client_) + " ETCD_PEER=" +
                            std::to_string(etcd_peer_) + " API1=" + std::to_string(api1_) + " API2=" +
                            std::to_string(api2_) + " PG1=" + std::to_string(pg1_) + " PG2=" + std::to_string(pg2_) +
                            (separate_hosts ? " SEPARATE_HOSTS=1" : "");
    std::string const script = sh(KV_PATRONI_LAB_SCRIPT);

    // The watchdog tears the lab down once the pipe closes: at the
    // destructor, or when this process dies.
    int fds[2];
    // Close-on-exec: no program started later may keep the pipe open.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    watchdog_ = ::fork();
    if (watchdog_ < 0) throw std::runtime_error("fork failed");
    // In the child, setsid moves it into its own session, so signals sent to the test's process
    // group miss it. The read end becomes stdin, and cat returns only when every write end is
    // closed. The child closes its own copy of fds[1] so that it cannot keep itself waiting.
    if (watchdog_ == 0) {
        ::setsid();
        ::dup2(fds[0], 0);
        ::close(fds[0]);
        ::close(fds[1]);
        std::string const command = "cat >/dev/null; " + env + " exec bash " + script + " down " + sh(root_);
        ::execl("/bin/bash", "bash", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[0]);
    // The parent keeps only the write end; closing it, or the parent exiting, releases the
    // watchdog.
    watchdog_pipe_ = fds[1];

    auto const begin = std::chrono::steady_clock::now();
    RunResult const up = run_shell(env + " bash " + script + " up " + sh(root_));
    setup_seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // A throwing constructor skips the destructor, so teardown is called here to still run "down".
    if (up.code != 0) {
        teardown();
        throw std::runtime_error("the Patroni cluster did not start:\n" + up.out + up.err);
    }
}

PatroniLab::~PatroniLab() { teardown(); }

void PatroniLab::teardown() noexcept {
    if (watchdog_pipe_ >= 0) ::close(watchdog_pipe_);
    watchdog_pipe_ = -1;
    // Waiting here means the down script has finished before teardown returns. Both fields reset
    // to -1, so a second call does nothing.
    if (watchdog_ > 0) ::waitpid(watchdog_, nullptr, 0);
    watchdog_ = -1;
}

std::pair<int64_t, std::string> PatroniLab::get(int node, std::string const& path) const {
    Curl curl;
    return curl.localCurlGetRequest("http://127.0.0.1:" + std::to_string(api_port(node)) + path);
}

pid_t PatroniLab::agent_pid(int node) const {
    // std::stol throws when the pid file holds no number.
    return static_cast<pid_t>(std::stol(read_text(root_ + "/pg" + std::to_string(node) + ".pid")));
}

int PatroniLab::leader() const {
    for (int node : {1, 2})
        if (get(node, "/primary").first == 200) return node;
    return 0;
}

bool PatroniLab::wait_for(int node, std::string const& path, int code, int seconds) const {
    // Polls five times a second: the default 60 seconds gives 300 tries. The time each GET takes
    // adds to that.
    for (int i = 0; i < seconds * 5; ++i) {
        if (get(node, path).first == code) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

void PatroniLab::wait_healthy() const {
    for (int i = 0; i < 90 * 5; ++i) {
        int const lead = leader();
        // With nodes 1 and 2, 3 - lead names the other node: a leader of 2 gives 1.
        if (lead != 0 && get(3 - lead, "/replica").first == 200 &&
            get(lead, "/").second.find("\"state\": \"streaming\"") != std::string::npos)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    throw std::runtime_error("the Patroni cluster did not become healthy: " + get(1, "/cluster").second);
}

std::string PatroniLab::patronictl(std::string const& args) const {
    RunResult const r = run_shell("/usr/bin/python3 /usr/bin/patronictl -c " + sh(root_ + "/pg1.yml") + " " + args);
    if (r.code != 0) throw std::runtime_error("patronictl " + args + " failed: " + r.out + r.err);
    return r.out;
}

void PatroniLab::switchover(int from, int to) const {
    patronictl("switchover --leader pg" + std::to_string(from) + " --candidate pg" + std::to_string(to) + " --force");
}

void PatroniLab::hold_replay(int node) const {
    // Maintenance mode comes first and is left last, so no agent resumes the paused replay in
    // between.
    patronictl("pause --wait");
    psql(node, "SELECT pg_wal_replay_pause()");
}

void PatroniLab::release_replay(int node) const {
    psql(node, "SELECT pg_wal_replay_resume()");
    patronictl("resume --wait");
}

void PatroniLab::set_dcs(std::string const& setting) const { patronictl("edit-config -s " + sh(setting) + " --force"); }

std::string PatroniLab::psql(int node, std::string const& sql) const {
    RunResult const r = run_shell("runuser -u postgres -- psql -X -q -v ON_ERROR_STOP=1 -h " + sh(root_ + "/run") +
                                  " -p " + std::to_string(pg_port(node)) + " -U postgres -Atc " + sh(sql));
    if (r.code != 0) throw std::runtime_error("psql failed: " + sql + ": " + r.err);
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace kv_test
