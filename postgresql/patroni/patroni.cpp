#include "postgresql/patroni/patroni.h"

#include "logging/kv_log.h"

void Patroni::resetChecks() {
    is_member_ = false;
    info_loaded_ = false;
}

void Patroni::patroniClusterInfoInit(bool verbose) {
    if (info_loaded_) return;
    info_loaded_ = true;
    if (conf_ == nullptr || conf_->patroni_node_type_for_backup.empty()) {
        if (verbose)
            KvLogWrapper(KvLogLvl::Info) << "Patroni node type for backup not set. Processing as a standalone node..."
                                         << std::endl;
        return;
    }
    // Cluster discovery through the Patroni REST API is not part of this
    // build: the node is not treated as a member, and backups are refused
    // (isBackupPermitted) rather than taken on a node of unknown role.
    KvLogWrapper(KvLogLvl::Error) << "Patroni cluster support is not available in this build; "
                                     "patroni_node_type_for_backup can't be honoured"
                                  << std::endl;
}

bool Patroni::isPatroniMember(bool verbose) {
    patroniClusterInfoInit(verbose);
    return is_member_;
}

bool Patroni::isBackupPermitted() { return is_member_; }
