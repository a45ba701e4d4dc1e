// The server a restore with deployment leaves behind: the module starts it
// on the cluster's data directory, so the PgCluster object does not know
// that it runs.
#pragma once

#include <string>

#include "tests/support/pg_cluster.h"

namespace kv_test {

// Stops the server the module started on `pg`'s data directory when the
// scope ends.
struct StartedByModule {
    PgCluster const& pg;
    ~StartedByModule();
};

// Waits (a bounded number of tries, no timed assertion) until the restored
// server accepts queries and has ended its recovery. When it does not: a
// gtest failure showing the server's log `server_log`, and false.
bool wait_for_end_of_recovery(PgCluster const& pg, std::string const& server_log);

}  // namespace kv_test
