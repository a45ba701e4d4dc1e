// The Postgres Pro engine inside the module, without a server: its module
// parameters, and the module's forwarding of the client-defined storage
// operations, which falls back to the framework's own only when the engine
// answers "not implemented" (999).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../framework/test_support.h"
#include "postgresql/core/kv_postgresql_universal.h"
#include "postgresql/engine_probackup/kv_engine_postgres_pro.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

std::string const kProgram = "/opt/kelvara/modules/kv_module_postgresql";
std::string const kConfig = "/opt/kelvara/etc/kv_module_postgresql.conf";
std::string const kValidConfig = "pg_ctl /bin/sh\narchive_catalog /tmp\npg_probackup /bin/sh\n";

KvModuleOptions module_options() {
    KvModuleOptions o;
    o.supports_incremental = true;
    o.supports_autonomous = true;
    return o;
}

// Init of a restore (Init asks no server for one) with these module
// parameters.
bool init_with(KvPostgresqlUniversal& m, std::string const& params) {
    kv_test::write_file(kConfig, kValidConfig);
    kv_test::Argv argv{kProgram, "-r", "record", "-d", "/opt/kelvara/var/restore", "--autonomous", "-e", params};
    testing::internal::CaptureStdout();
    bool const ok = m.Init(argv.argc(), argv.argv());
    testing::internal::GetCapturedStdout();
    return ok;
}

// A thread count is a whole number from 1 up; anything else ends the run
// with 14 (Init fails) and names the key.
TEST(ProbackupEngineParameters, ThreadCountMustBeAWholeNumberFromOne) {
    kv_test::log_everything_to_file();
    struct Case {
        char const* value;
        uint32_t threads;  // 0: refused
    } const cases[] = {
        {"1", 1}, {"4", 4}, {"016", 16}, {"-1", 0}, {"3x", 0}, {"0", 0}, {" 3", 0}, {"+3", 0}, {"1e3", 0},
        {"4294967297", 0},
    };
    for (Case const& c : cases) {
        KvPostgresqlUniversal m(module_options());
        bool const ok = init_with(m, std::string("engine:pg_probackup,pg_pro_threads:") + c.value);
        EXPECT_EQ(ok, c.threads != 0) << c.value;
        if (c.threads != 0) {
            EXPECT_EQ(m.engine()->getConf().pg_pro_threads, c.threads) << c.value;
        } else {
            EXPECT_THAT(kv_test::logged(), HasSubstr("The module parameter pg_pro_threads must be a whole number "
                                                     "from 1 up, not \"" +
                                                     std::string(c.value) + "\""))
                << c.value;
        }
    }
}

// The module forwards the storage operations to its engine; only an
// engine's 999 hands them to the framework.  The default engine implements
// none of them, the Postgres Pro engine all.
TEST(ProbackupEngineForwarding, NotImplementedFallsBackToTheFramework) {
    std::string const framework_delete = "The module doesn't support deletion from client defined storage";
    struct Case {
        char const* engine;
        bool deleted;            // without a snapshot to read
        bool framework_message;  // the framework's own deletion answered
        bool type3, type1;
        bool esign_for_verify;
    } const cases[] = {
        {"postgresql", true, true, false, false, true},
        {"pg_probackup", false, false, true, false, false},
    };
    for (Case const& c : cases) {
        kv_test::log_everything_to_file();
        kv_test::write_file(kv_test::kLogFile, "");
        KvPostgresqlUniversal m(module_options());
        ASSERT_TRUE(init_with(m, std::string("engine:") + c.engine)) << c.engine << kv_test::logged();
        EXPECT_EQ(m.delete_from_client_defined_storage({{3, "x"}}), c.deleted) << c.engine;
        EXPECT_EQ(kv_test::logged().find(framework_delete) != std::string::npos, c.framework_message) << c.engine;
        EXPECT_EQ(m.check_supported_client_defined_storage(3), c.type3) << c.engine;
        EXPECT_EQ(m.check_supported_client_defined_storage(1), c.type1) << c.engine;
        EXPECT_EQ(m.need_esign_for_operation(OP_VERIFY_IN_CLIENT_DEFINED_STORAGE), c.esign_for_verify) << c.engine;
    }
}

}  // namespace
