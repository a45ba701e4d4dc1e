// The default engine's connection monitoring: while the archiver runs, the
// server-side backup lives only as long as the engine's connection, so a
// lost connection ends the run at once instead of producing an archive
// whose backup can no longer be stopped.

#include <csignal>
#include <unistd.h>

#include <chrono>

#include "logging/kv_log.h"
#include "postgresql/engine_default/kv_backup_interface.h"
#include "postgresql/engine_default/kv_engine_postgresql.h"

using namespace kv_module_postgresql;

KvEnginePostgreSQL::~KvEnginePostgreSQL() {
    connectionMonitoringStop();
    patroni_.clusterMonitoringStop();
}

void KvEnginePostgreSQL::connectionMonitoringStart() {
    if (!conf_.connection_monitoring || monitoring_thread_.joinable()) return;
    KvLogWrapper(KvLogLvl::Info) << "Starting monitoring thread for DB connection. " << std::endl;
    monitoring_stop_ = std::make_shared<std::promise<void>>();
    monitoring_thread_ = std::thread(&KvEnginePostgreSQL::connectionMonitoring, this);
}

void KvEnginePostgreSQL::connectionMonitoringStop() {
    if (!monitoring_thread_.joinable()) return;
    monitoring_stop_->set_value();
    monitoring_thread_.join();
    KvLogWrapper(KvLogLvl::Info) << "Stopping monitoring thread for DB connection." << std::endl;
}

void KvEnginePostgreSQL::connectionMonitoring() {
    std::future<void> stop = monitoring_stop_->get_future();
    for (;;) {
        int rc = KV_DB_COMMAND_FAILED;
        try {
            pqxx::result result;
            rc = executeSqlCommandSingleNontransaction("SELECT 1", result);
        } catch (std::exception const& e) {
            KvLogWrapper(KvLogLvl::Debug) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
        }
        // A reconnect is a loss too: the server-side backup belonged to the
        // old connection.
        if (rc != KV_DB_COMMAND_SUCCESSFUL) {
            if (!patroni_.isTerminatedBySwitchover()) {
                KvLogWrapper(KvLogLvl::Error) << "Connection with database was lost. Terminating backup process. "
                                              << std::endl;
                ::kill(::getpid(), SIGTERM);
            }
            return;
        }
        if (stop.wait_for(std::chrono::seconds(3)) == std::future_status::ready) return;
    }
}
