// The module's view of a Patroni cluster that the local PostgreSQL server
// may belong to.  With no node type configured for backups
// (patroni_node_type_for_backup empty) the local server is a standalone
// node: no process search and no HTTP request are made.
#pragma once

#include <string>

#include "postgresql/core/kv_pg_conf.h"

// Database address of a Patroni member.
struct patroni_db_node {
    std::string host;
    std::string port;
};

class Patroni {
public:
    Patroni() = default;
    explicit Patroni(kv_pg_conf* conf) : conf_(conf) {}

    void setConf(kv_pg_conf* conf) { conf_ = conf; }
    // The next query rediscovers the cluster.
    void resetChecks();

    // Discovers the cluster once (until resetChecks).
    void patroniClusterInfoInit(bool verbose);
    bool isPatroniMember(bool verbose);
    // Whether this node has the role that backups are taken on.
    bool isBackupPermitted();
    patroni_db_node getLocalNodeInfo() const { return local_node_; }
    bool isTerminatedBySwitchover() const { return false; }

private:
    kv_pg_conf* conf_ = nullptr;
    bool is_member_ = false;
    bool info_loaded_ = false;
    patroni_db_node local_node_;
};
