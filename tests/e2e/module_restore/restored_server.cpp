#include "tests/e2e/module_restore/restored_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/e2e/module_backup/backup_harness.h"

namespace kv_test {

StartedByModule::~StartedByModule() {
    std::string out;
    pg.run_as_owner(
        {pg.options().bin_dir + "/pg_ctl", "-D", pg.data_dir(), "-m", "fast", "-w", "stop"}, out);
}

bool wait_for_end_of_recovery(PgCluster const& pg, std::string const& server_log) {
    std::string state;
    for (int i = 0; i < 900 && state != "f"; ++i) {
        try {
            state = pg.psql("SELECT pg_is_in_recovery()");
        } catch (std::exception const&) {
            state.clear();
        }
        if (state != "f") std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (state == "f") return true;
    ADD_FAILURE() << "the restored server did not end its recovery\n" << read_text(server_log);
    return false;
}

}  // namespace kv_test
