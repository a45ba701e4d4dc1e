// A real two-node Patroni cluster on loopback for end-to-end tests: etcd,
// Patroni agents pg1 and pg2 and their PostgreSQL 15 servers, set up by
// patroni_lab.sh in a fresh directory /tmp/kv-pcl-XXXXXX.
//
//     kv_test::PatroniLab lab;               // pg1 leads, pg2 streams from it
//     int leader = lab.leader();             // 1 or 2
//     lab.psql(leader, "CREATE TABLE t (i int)");
//     lab.switchover(leader, 3 - leader);
//     lab.wait_healthy();
//
// Every port is chosen free at start.  Cleanup: a watchdog process waits for
// its owner to go away (destructor or crash) and then stops the agents (each
// stops its server), the servers it finds, etcd, and removes the directory.
// Errors throw std::runtime_error.  Not thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>

namespace kv_test {

class PatroniLab {
public:
    // separate_hosts: each node as on a host of its own (patroni_lab.sh,
    // SEPARATE_HOSTS): both servers have the data directory root/node/data,
    // each in its own mount namespace; in this one that path is empty.
    explicit PatroniLab(bool separate_hosts = false);
    ~PatroniLab();
    PatroniLab(PatroniLab const&) = delete;
    PatroniLab& operator=(PatroniLab const&) = delete;

    std::string const& root() const { return root_; }
    std::string archive_dir() const { return root_ + "/archive"; }
    // The node's data directory as its server (and a run on its host) sees it.
    std::string data_dir(int node) const {
        return separate_hosts_ ? root_ + "/node/data" : root_ + "/data/pg" + std::to_string(node);
    }
    // The process id of the node's agent; with separate hosts, `nsenter -t
    // <it> -m` runs a command on the node's host.
    pid_t agent_pid(int node) const;
    int api_port(int node) const { return node == 1 ? api1_ : api2_; }
    int pg_port(int node) const { return node == 1 ? pg1_ : pg2_; }
    // How the cluster view names the node's server: 127.0.0.1 or localhost.
    std::string pg_host(int node) const { return node == 1 ? "127.0.0.1" : "localhost"; }
    double setup_seconds() const { return setup_seconds_; }

    // GET http://127.0.0.1:<api port of node><path>: (code, body).
    std::pair<int64_t, std::string> get(int node, std::string const& path) const;
    // The node whose API answers 200 on /primary; 0 when none does.
    int leader() const;
    // Waits (at most 90 s) until one node leads, the other answers /replica
    // and streams from it; throws otherwise.
    void wait_healthy() const;
    // Waits (at most `seconds`) until GET node path answers `code`.
    bool wait_for(int node, std::string const& path, int code, int seconds = 60) const;
    // patronictl switchover from `from` to `to`; throws when it fails.
    void switchover(int from, int to) const;
    // patronictl edit-config -s <setting> --force.
    void set_dcs(std::string const& setting) const;
    // Holds the node's replay where it is: the agents in maintenance mode
    // (an agent resumes a paused replay otherwise), then
    // pg_wal_replay_pause() on the node.  release_replay undoes both.
    void hold_replay(int node) const;
    void release_replay(int node) const;
    // psql on the node's socket as postgres: unaligned tuples; throws on error.
    std::string psql(int node, std::string const& sql) const;

private:
    // Releases the watchdog and waits until it has removed everything.
    void teardown() noexcept;
    std::string patronictl(std::string const& args) const;

    std::string root_;
    int etcd_client_ = 0, etcd_peer_ = 0, api1_ = 0, api2_ = 0, pg1_ = 0, pg2_ = 0;
    bool separate_hosts_ = false;
    pid_t watchdog_ = -1;
    int watchdog_pipe_ = -1;
    double setup_seconds_ = 0;
};

}  // namespace kv_test
