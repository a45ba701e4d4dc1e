// The module's view of a Patroni cluster that the local PostgreSQL server
// may belong to.
//
// With a node type configured for backups (patroni_node_type_for_backup:
// "leader", "sync" or "async") the first question asked discovers the
// cluster: the local Patroni agent (process search), its REST API (the
// configured patroni_host/patroni_port, else the agent's listening socket),
// the local node's name and the leader.  A node found this way is a member:
// from then on the configuration's host and port point at the leader (the
// configured ones, the local server's, stay in localServer), and backups are
// permitted only while the node has the configured role.
//
// Any local user can start a program named patroni and answer HTTP: only
// agents run by the PostgreSQL administrator or root count, the REST port
// found through lsof must be one of theirs, and a leader's host from a
// cluster view must be a host name or an IP address (never a socket
// directory, which would take the password off the network's checks).  With
// no node type, or when anything of the discovery fails, the server is a
// standalone node: no process search and no HTTP request are made without a
// node type.
//
// During a backup a monitoring thread checks the cluster every 10 seconds;
// a new leader (or a cluster view that cannot be had) terminates the run by
// sending SIGTERM to the own process.  After a broken database connection
// the engine asks the same question through makeSwitchoverCheck.
//
// Threads: discovery, isBackupPermitted and the monitoring start and stop
// belong to the engine's main thread.  terminateBySwitchover and
// makeSwitchoverCheck may run in the monitoring thread and the main thread
// at once (serialised by a mutex); isTerminatedBySwitchover from anywhere.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "postgresql/core/kv_pg_conf.h"
#include "postgresql/patroni/curl.h"

namespace kv_module_postgresql {

// Database address of a cluster member; both empty when it was not found.
struct patroni_db_node {
    std::string host;
    std::string port;
};

// What discovery learned; every field empty until learned.
struct patroni_info {
    std::string node_name;    // the local Patroni node's name (Patroni 3.2+)
    std::string rest_host;    // the local REST API
    std::string rest_port;
    std::string base_url;     // "http://" rest_host ":" rest_port "/"
    std::string leader_host;  // the leader's host when following began
};

class Patroni {
public:
    Patroni() = default;
    explicit Patroni(kv_pg_conf* conf) : conf_(conf) {}
    // Stops the monitoring thread if it runs.
    ~Patroni();
    Patroni(Patroni const&) = delete;
    Patroni& operator=(Patroni const&) = delete;

    // The configuration is not owned; discovery overwrites its host and port
    // with the leader's.
    void setConf(kv_pg_conf* conf) {
        conf_ = conf;
        local_server_saved_ = false;
    }
    // The next question rediscovers the cluster.
    void resetChecks();

    // Discovers the cluster once (until resetChecks); `verbose` logs every
    // step at Info (the readiness check).
    void patroniClusterInfoInit(bool verbose);
    // Discovery (if not done yet), then whether this node is a member.
    bool isPatroniMember(bool verbose);
    // A member whose REST API answers 200 for the configured node type.
    // False otherwise, with Info "Current node ... is not a patroni cluster
    // ..." for a member of another role.
    bool isBackupPermitted();

    // Whether a Patroni agent runs on this host (process search; processes
    // that merely mention the word are not counted, nor, with a Warning,
    // those of users other than postgresql_admin and root).
    bool isPatroniRunning(bool verbose);
    // The listening REST address of the agents found by isPatroniRunning,
    // from lsof: 0 and host and port set, or 1 (Info logged, host and port
    // unchanged).
    int getPatroniRestApiEndpoint(std::string& host, std::string& port);
    // GET `cluster_url` (/cluster): local_node from the member named
    // node_name, the configuration's host and port from the leader.  True
    // also without a leader (the configuration is then unchanged); false
    // (Error) when the view cannot be had or read.
    bool configurePatroniLeaderConnectionInfo(std::string const& cluster_url, bool verbose);

    // patroni.name of a status answer; empty when there is none (Patroni
    // before 3.2) or the text is no JSON (Debug when verbose).
    static std::string parseNodeInfo(std::string const& response, bool verbose);
    // Host and port of the member `name` of a /cluster answer; both empty
    // when there is no such member or the text cannot be read (Error).
    static patroni_db_node parseLocalNodeData(std::string const& name, std::string const& response);
    // The listening address in lsof's output (one address a line): 0 with
    // host and port, or 1 when there is none.  Several addresses: two
    // Warnings and the first is used; "*" (all interfaces) is 127.0.0.1.
    static int parseRestApiEndpoint(std::string const& lsof_output, std::string& host, std::string& port);
    // Whether a process with command name `comm` and arguments `args` is a
    // Patroni agent: the command name is "patroni", or the arguments run a
    // program named patroni (directly, through an interpreter, or as
    // "python3 -m patroni").
    static bool isPatroniProgram(std::string const& comm, std::vector<std::string> const& args);
    // Whether a process with these real and effective user ids may be the
    // agent: each is root or `admin`.
    static bool isAgentOwner(uid_t real, uid_t effective, uid_t admin);
    // Whether `host` is an IPv4 or IPv6 address or a host name (dot-separated
    // labels of letters, digits and inner hyphens); never empty, a path or
    // anything a connection string could read otherwise.
    static bool isHostNameOrAddress(std::string const& host);

    patroni_db_node getLocalNodeInfo() const { return local_node_; }
    patroni_info const& getInfo() const { return info_; }
    // The configured host and port, the local server's, once discovery has
    // replaced them with the leader's; both empty before.
    patroni_db_node localServer() const { return local_server_saved_ ? local_server_ : patroni_db_node{}; }

    // Starts the monitoring thread on a member whose thread does not run.
    void clusterMonitoringStart();
    // Stops and joins the thread when it runs; otherwise nothing.
    void clusterMonitoringStop();
    bool isClusterMonitoringRunning() const { return monitoring_thread_.joinable(); }

    // True when the run must end: the leader is not the one seen first, or
    // the cluster view cannot be had or read (Error logged each time).  Once
    // true, always true without a request.  Throws on a view that lacks
    // "members", "role" or "host".
    bool terminateBySwitchover();
    bool isTerminatedBySwitchover() const { return terminated_; }
    // Not a member: true.  Otherwise terminateBySwitchover (an exception
    // logged and taken as no switchover); on a switchover sends SIGTERM to
    // the own process and returns false.
    bool makeSwitchoverCheck();

private:
    // The monitoring thread's body.
    void clusterMonitoring(std::shared_future<void> stop);
    // "http://" rest_host ":" rest_port
    std::string restAddress() const;

    Curl curl_;
    bool is_member_ = false;
    bool info_loaded_ = false;
    std::thread monitoring_thread_;
    std::mutex check_mutex_;
    kv_pg_conf* conf_ = nullptr;
    // A fresh signal for each start, so that one object can follow several
    // backups.
    std::shared_ptr<std::promise<void>> stop_signal_ = std::make_shared<std::promise<void>>();
    patroni_info info_;
    patroni_db_node local_node_;
    patroni_db_node local_server_;
    bool local_server_saved_ = false;
    // The agents' process ids found by the last process search.
    std::vector<std::string> agent_pids_;
    std::atomic<bool> terminated_{false};
};

}  // namespace kv_module_postgresql
