// The installed module against real servers: check-client and listing on
// every PostgreSQL major, the server settings it refuses, a server that comes
// up late, broken configurations, unknown engines, the capability queries,
// and credentials taken from the task's secret data.
//
// Every test case runs in its own mount namespace with an empty
// /opt/kelvara (isolated.sh).  Servers other than Debian's 15 come from
// scripts/install-pg-majors.sh; a major whose programs are missing fails
// its tests, unless KV_ALLOW_MISSING_PG_MAJORS=1, which skips them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/task_cipher.h"
#include "tests/e2e/module_backup/server_setup.h"
#include "tests/e2e/module_check_client/module_process.h"
#include "tests/support/documented_settings.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/require_major.h"

namespace {

using kv_test::ModuleResult;
using kv_test::PgCluster;
using kv_test::run_module;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

namespace fs = std::filesystem;

std::string const kEnabled = "Info: Enable to work with engine postgresql";
std::string const kUnable = "Info: Unable to work with engine postgresql";
std::string const kSuperbEnabled = "Info: Enable to work with engine superb";
std::string const kSuperbUnable = "Info: Unable to work with engine superb";
std::string const kWrongOptions = "Error: Wrong combination of options";
std::string const kNoSecretData =
    "Error: The use_secret_storage parameter is set in the configuration file, but there is no "
    "data from the "
    "secret information";

Matcher<std::string> const kAnError = StartsWith("Error: ");

// A server the module can back up: archiving on (the fixture's default) and
// the recovery settings of its major (set_restore_command).  `adjust`
// changes the options before initdb.
std::unique_ptr<PgCluster> make_server(int major, bool start = true,
                                       void (*adjust)(PgCluster::Options&) = nullptr) {
    PgCluster::Options options;
    options.bin_dir = kv_test::pg_server_bin_dir(major);
    options.start = false;
    if (adjust != nullptr) adjust(options);
    auto pg = std::make_unique<PgCluster>(options);
    kv_test::set_restore_command(*pg);
    if (start) pg->start();
    return pg;
}

struct ServerVersion {
    std::string text;         // server_version, e.g. "15.14 (Debian 15.14-1.pgdg120+1)"
    std::string major_minor;  // from server_version_num, e.g. "15.14"
};

ServerVersion version_of(PgCluster const& pg) {
    int const num = std::stoi(pg.psql("SHOW server_version_num"));
    return {pg.psql("SHOW server_version"),
            std::to_string(num / 10000) + "." + std::to_string(num % 10000)};
}

// The configuration an administrator writes for this server.
std::string config_for(PgCluster const& pg, std::string const& extra = "") {
    return "host 127.0.0.1\n"
           "port " +
           std::to_string(pg.port()) +
           "\n"
           "username postgres\n"
           "archive_catalog " +
           pg.archive_dir() +
           "\n"
           "pg_ctl " +
           pg.options().bin_dir +
           "/pg_ctl\n"
           "postgresql_admin postgres\n" +
           extra;
}

// Every case starts from a freshly installed binary, no configuration and an
// empty log (also when the whole binary runs in one namespace).
class ModuleE2E : public ::testing::Test {
protected:
    void SetUp() override {
        kv_test::install_module();
        kv_test::remove_module_config();
        kv_test::clear_module_log();
    }
};

// One server per major, shared by the cases of a test process and stopped
// at the end of the suite.
class ModuleE2EServer : public ModuleE2E {
protected:
    static PgCluster& server(int major) {
        auto& slot = servers()[major];
        if (!slot) slot = make_server(major);
        return *slot;
    }
    static void TearDownTestSuite() { servers().clear(); }

private:
    static std::map<int, std::unique_ptr<PgCluster>>& servers() {
        static std::map<int, std::unique_ptr<PgCluster>> map;
        return map;
    }
};

// ---- every major ------------------------------------------------------------

class ModuleE2EMajor : public ModuleE2EServer, public ::testing::WithParamInterface<int> {};

TEST_P(ModuleE2EMajor, CheckClientAndListing) {
    int const major = GetParam();
    KV_REQUIRE_MAJOR(major);
    PgCluster& pg = server(major);
    ServerVersion const version = version_of(pg);
    kv_test::write_module_config(config_for(pg));

    ModuleResult check = run_module({"-t"});
    EXPECT_EQ(check.code, 0) << check.err.text;
    EXPECT_THAT(check.out.plain, ElementsAre("PostgreSQL version: " + version.text));
    EXPECT_THAT(check.err.messages, Not(Contains(kAnError)));
    EXPECT_THAT(kv_test::module_log().messages, AllOf(Contains(kEnabled), Contains(kSuperbEnabled)));

    // Only the resource reaches standard output.
    ModuleResult list = run_module({"-l"});
    EXPECT_EQ(list.code, 0) << list.err.text;
    EXPECT_EQ(list.out.text, "PostgreSQL " + version.major_minor + "\n");
    EXPECT_THAT(list.err.messages, Not(Contains(kAnError)));

    ModuleResult with_headers = run_module({"-L"});
    EXPECT_EQ(with_headers.code, 0) << with_headers.err.text;
    EXPECT_EQ(with_headers.out.text, "Database\n----\nPostgreSQL " + version.major_minor + "\n");
    EXPECT_THAT(with_headers.err.messages, Not(Contains(kAnError)));
}

INSTANTIATE_TEST_SUITE_P(Majors, ModuleE2EMajor, ::testing::Values(10, 11, 12, 13, 14, 15, 16),
                         [](auto const& info) { return "PG" + std::to_string(info.param); });

TEST_F(ModuleE2EServer, NewerMajorIsRefused) {
    int const major = 17;
    KV_REQUIRE_MAJOR(major);
    PgCluster& pg = server(major);
    ServerVersion const version = version_of(pg);
    ASSERT_THAT(version.major_minor, StartsWith("17."));
    kv_test::write_module_config(config_for(pg));
    std::string const refusal = "Error: Unsupported PostgreSQL version: " + version.major_minor;

    ModuleResult check = run_module({"-t"});
    EXPECT_EQ(check.code, 2);
    EXPECT_THAT(check.out.plain, ElementsAre("PostgreSQL version: " + version.text));
    EXPECT_THAT(check.err.messages, Contains(refusal));
    EXPECT_THAT(check.out.messages, Contains("Warning: Unsupported PostgreSQL version: " + version.major_minor));
    auto const log = kv_test::module_log().messages;
    EXPECT_THAT(log, AllOf(Contains(kUnable), Contains(kSuperbUnable)));
    EXPECT_THAT(log, Not(Contains(kEnabled)));

    // A listing checks the server quietly: nothing but the resources may
    // reach standard output, and a refused server lists nothing.
    ModuleResult list = run_module({"-l"});
    EXPECT_EQ(list.code, 2);
    EXPECT_THAT(list.out.plain, IsEmpty());
    EXPECT_THAT(list.out.text, IsEmpty());
}

// The capability queries answer from the module's properties; those that
// are not in the start-up's list of exceptions first check the server.
TEST_F(ModuleE2EServer, CapabilityQueries) {
    PgCluster& pg = server(15);
    kv_test::write_module_config(config_for(pg));
    std::string const properties =
        "Module properties:\n\n"
        "Only one data source backup operation is allowed at one time       : true\n"
        "Does the module support working in the client's autonomous mode    : true\n"
        "Does the module support incremental backup                         : true\n"
        "Does the module support differential backup                        : false\n"
        "Does this module support deduplication                             : true\n"
        "Does this module support archiving                                 : false\n"
        "Location of the restriction list                                   : "
        "/opt/kelvara/etc/kelvara_restriction.list.postgresql";
    struct Query {
        std::string option;
        int code;
        std::vector<std::string> plain;
    };
    Query const queries[] = {
        {"-V", 0, {"2.2.0"}},    {"--show-module-properties", 0, {}},
        {"-D", 0, {}},           {"-a", 16, {}},
        {"-2", 0, {}},           {"-3", 3, {}},
        {"--autonomous", 0, {}},
    };
    for (Query const& q : queries) {
        SCOPED_TRACE(q.option);
        ModuleResult r = run_module({q.option});
        EXPECT_EQ(r.code, q.code) << r.err.text;
        if (q.option == "--show-module-properties") {
            EXPECT_EQ(r.out.text, properties);
        } else {
            EXPECT_THAT(r.out.plain, ElementsAreArray(q.plain));
        }
        if (q.option == "-3") {
            EXPECT_THAT(r.err.messages,
                        ElementsAre(AllOf(
                            kAnError, EndsWith(": differential backup is not supported by module " +
                                               kv_test::kModulePath))));
        } else {
            EXPECT_THAT(r.err.messages, Not(Contains(kAnError)));
        }
    }
}

// ---- server settings that make a cluster unusable ---------------------------

struct SettingsCase {
    char const* name;
    int major;
    void (*adjust)(PgCluster::Options&);
    bool unset_restore_command;
    // Error lines, each matched as the end of a line (some begin with the
    // reporting routine).
    std::vector<std::string> errors;
    // The SuperB engine's warning.
    std::string superb_warning;
};

void wal_level_minimal(PgCluster::Options& o) {
    o.wal_level = "minimal";
    o.archive = false;
    o.settings.push_back({"max_wal_senders", "0"});
}
void archive_mode_off(PgCluster::Options& o) {
    o.archive = false;
}
void archive_command_empty(PgCluster::Options& o) {
    o.settings.push_back({"archive_command", ""});
}

class ModuleE2ESettings : public ModuleE2E, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(ModuleE2ESettings, CheckClientRefusesTheServer) {
    SettingsCase const& c = GetParam();
    KV_REQUIRE_MAJOR(c.major);
    auto pg = make_server(c.major, false, c.adjust);
    if (c.unset_restore_command) pg->set("restore_command", "");
    pg->start();
    kv_test::write_module_config(config_for(*pg));

    ModuleResult r = run_module({"-t"});
    EXPECT_EQ(r.code, 2);
    for (std::string error : c.errors) {
        std::string const marker = "<data_dir>";
        if (auto at = error.find(marker); at != std::string::npos)
            error.replace(at, marker.size(), pg->data_dir());
        EXPECT_THAT(r.err.messages, Contains(AllOf(kAnError, EndsWith(error))));
    }
    std::string warning = c.superb_warning;
    if (auto at = warning.find("<data_dir>"); at != std::string::npos)
        warning.replace(at, std::string("<data_dir>").size(), pg->data_dir());
    EXPECT_THAT(r.out.messages, Contains("Warning: " + warning));
    EXPECT_THAT(kv_test::module_log().messages, AllOf(Contains(kUnable), Contains(kSuperbUnable)));
}

std::string const kArchiveModeOn = "You must turn PostgreSQL archive mode on";

INSTANTIATE_TEST_SUITE_P(
    Cases, ModuleE2ESettings,
    ::testing::Values(
        SettingsCase{"WalLevelMinimal",
                     15,
                     wal_level_minimal,
                     false,
                     {": wal_level must be set to replica or logical", kArchiveModeOn},
                     kArchiveModeOn},
        SettingsCase{"ArchiveModeOff",
                     15,
                     archive_mode_off,
                     false,
                     {": archive_mode must be set to \"on\" or \"always\"", kArchiveModeOn},
                     kArchiveModeOn},
        SettingsCase{"ArchiveCommandEmpty",
                     15,
                     archive_command_empty,
                     false,
                     {": archive_command is empty: the server archives no WAL; set it to copy each segment into "
                      "archive_catalog",
                      kArchiveModeOn},
                     kArchiveModeOn},
        SettingsCase{"NoRestoreCommandPG12",
                     12,
                     nullptr,
                     true,
                     {"Error: You MUST define restore_command in the <data_dir>/postgresql.conf"},
                     "You MUST define restore_command in the <data_dir>/postgresql.conf"},
        SettingsCase{"NoRestoreCommandPG15",
                     15,
                     nullptr,
                     true,
                     {"Error: You MUST define restore_command in the <data_dir>/postgresql.conf"},
                     "You MUST define restore_command in the <data_dir>/postgresql.conf"}),
    [](auto const& info) { return std::string(info.param.name); });

// ---- a server that is still starting ----------------------------------------

TEST_F(ModuleE2E, WaitsForAServerThatStartsLate) {
    auto pg = make_server(15, false);
    int const port = pg->port();
    kv_test::write_module_config(config_for(*pg));

    kv_test::ModuleProcess module({"-t"});
    std::this_thread::sleep_for(std::chrono::seconds(3));
    pg->start();
    ASSERT_EQ(pg->port(), port)
        << "the server had to move to another port; the module cannot find it";
    ModuleResult r = module.wait();

    EXPECT_EQ(r.code, 0) << r.err.text;
    EXPECT_THAT(r.out.plain, ElementsAre("PostgreSQL version: " + version_of(*pg).text));
    EXPECT_THAT(kv_test::module_log().messages, Contains(kEnabled));
    // Each retry says why.
    EXPECT_THAT(r.out.messages,
                Contains(StartsWith("Info: Connection attempt 1 of 60 to host 127.0.0.1, port " +
                                    std::to_string(port) +
                                    ", user postgres, database postgres failed, no server answers: ")));
}

// ---- a login the server refuses ---------------------------------------------

void with_password(PgCluster::Options& o) { o.password = "the-right-password"; }

// A wrong password is not retried: -t and -l end at once with libpq's reason
// and where they connected, on standard error, never with the password.
TEST_F(ModuleE2E, RefusedLoginFailsAtOnceWithLibpqsReason) {
    auto pg = make_server(15, true, with_password);
    std::string const wrong = "not-the-password";
    kv_test::write_module_config(config_for(*pg, "password " + wrong + "\n"));
    std::string const reason = "Error: Can't connect to the database: host 127.0.0.1, port " +
                               std::to_string(pg->port()) + ", user postgres, database postgres: ";

    ModuleResult check = run_module({"-t"});
    EXPECT_EQ(check.code, 2);
    EXPECT_THAT(check.err.messages,
                Contains(AllOf(StartsWith(reason), HasSubstr("password authentication failed for user"))));
    ModuleResult list = run_module({"-l"});
    EXPECT_EQ(list.code, 2);
    EXPECT_THAT(list.out.text, IsEmpty());
    EXPECT_THAT(list.err.messages,
                Contains(AllOf(StartsWith(reason), HasSubstr("password authentication failed for user"))));

    auto const log = kv_test::module_log();
    EXPECT_THAT(log.messages, Not(Contains(HasSubstr("Connection attempt"))));
    for (std::string const& text : {check.out.text, check.err.text, list.err.text, log.text})
        EXPECT_THAT(text, Not(HasSubstr(wrong)));
}

// ---- settings the check names -------------------------------------------------

// A misspelt key leaves archive_catalog unset: -t says so instead of passing.
TEST_F(ModuleE2EServer, MissingArchiveCatalogIsNamed) {
    PgCluster& pg = server(15);
    kv_test::write_module_config("host 127.0.0.1\nport " + std::to_string(pg.port()) +
                                 "\nusername postgres\narchive_catalg " + pg.archive_dir() + "\npg_ctl " +
                                 pg.options().bin_dir + "/pg_ctl\npostgresql_admin postgres\n");
    ModuleResult r = run_module({"-t"});
    EXPECT_THAT(r.err.messages,
                Contains("Error: archive_catalog is not set in the module configuration: it names the directory "
                         "where archive_command puts the WAL segments"));
    EXPECT_THAT(kv_test::module_log().messages, Contains(kUnable));
}

// Polls `sql` until it answers "t" (at most a minute).
bool eventually(PgCluster const& pg, std::string const& sql) {
    for (int i = 0; i < 600; ++i) {
        if (pg.psql(sql) == "t") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// A last archiving attempt that failed is a Warning of -t; once a later
// attempt succeeded (a transient failure) there is none.
TEST_F(ModuleE2E, LastArchivingFailureIsAWarning) {
    auto pg = make_server(15);
    kv_test::write_module_config(config_for(*pg));
    pg->set("archive_command", "exit 1");
    pg->reload();
    pg->psql("CREATE TABLE t AS SELECT 1 AS i");
    pg->psql("SELECT pg_switch_wal()");
    ASSERT_TRUE(eventually(*pg, "SELECT failed_count > 0 FROM pg_stat_archiver"));

    std::string const warning = "Warning: The server's last WAL archiving attempt failed: ";
    ModuleResult failing = run_module({"-t"});
    EXPECT_EQ(failing.code, 0) << failing.err.text;
    EXPECT_THAT(failing.out.messages,
                Contains(AllOf(StartsWith(warning), HasSubstr("check that archive_command copies into " +
                                                              pg->archive_dir()))));

    pg->set("archive_command", kv_test::documented_setting("archive_command", pg->archive_dir()));
    pg->reload();
    ASSERT_TRUE(eventually(*pg, "SELECT last_archived_time > last_failed_time FROM pg_stat_archiver"));
    ModuleResult recovered = run_module({"-t"});
    EXPECT_EQ(recovered.code, 0) << recovered.err.text;
    EXPECT_THAT(recovered.out.messages, Not(Contains(StartsWith(warning))));
}

// ---- start-up refusals: configuration and engine ----------------------------

struct StartupCase {
    char const* name;
    std::vector<std::string> args;
    // Configuration text; "-" for no file at all.  <pg_ctl> stands for an
    // existing pg_ctl.
    std::string config;
    std::vector<std::string> errors;  // each matched as the end of a line
};

class ModuleE2EStartup : public ModuleE2E, public ::testing::WithParamInterface<StartupCase> {};

TEST_P(ModuleE2EStartup, EndsWithWrongCombinationOfOptions) {
    StartupCase const& c = GetParam();
    if (c.config != "-") {
        std::string config = c.config;
        std::string const marker = "<pg_ctl>";
        if (auto at = config.find(marker); at != std::string::npos) {
            config.replace(at, marker.size(), kv_test::pg_server_bin_dir(15) + "/pg_ctl");
        }
        kv_test::write_module_config(config);
    }

    ModuleResult r = run_module(c.args);
    EXPECT_EQ(r.code, 14);
    EXPECT_THAT(r.out.plain, IsEmpty());
    EXPECT_THAT(r.out.messages, Not(Contains(kAnError)));  // errors go to standard error only
    for (std::string const& error : c.errors) {
        EXPECT_THAT(r.err.messages, Contains(AllOf(kAnError, EndsWith(error))));
    }
    EXPECT_THAT(r.err.messages, Contains(kWrongOptions));
    EXPECT_THAT(kv_test::module_log().messages, Contains(kWrongOptions));
}

std::string const kNoModuleConfig = " : Can't load module config : postgresql";
std::string const kSomeConfig =
    "host 127.0.0.1\nport 5432\nusername postgres\narchive_catalog /tmp\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ModuleE2EStartup,
    ::testing::Values(
        StartupCase{
            "NoPgCtl", {"-t"}, kSomeConfig, {"Error: Please define pg_ctl", kNoModuleConfig}},
        StartupCase{"MissingPgCtl",
                    {"-t"},
                    kSomeConfig + "pg_ctl /opt/kelvara/bin/no_such_pg_ctl\n",
                    {"Error: Wrong value pg_ctl",
                     "Error: /opt/kelvara/bin/no_such_pg_ctl doesn't exist", kNoModuleConfig}},
        StartupCase{"NoConfigFile",
                    {"-t"},
                    "-",
                    {": Can't open: /opt/kelvara/etc/kv_module_postgresql.conf; error: No such "
                     "file or directory",
                     kNoModuleConfig}},
        StartupCase{"EngineDefault",
                    {"-1", "-b", "X", "-d", "/opt/kelvara/var/ops", "-n", "A", "-m", "M", "-T",
                     "5", "-e", "engine:default"},
                    kSomeConfig + "pg_ctl <pg_ctl>\n",
                    {" : Can't create engine type: default"}},
        StartupCase{"EngineUnknown",
                    {"-t", "-e", "engine:tape"},
                    kSomeConfig + "pg_ctl <pg_ctl>\n",
                    {" : Can't create engine type: tape"}}),
    [](auto const& info) { return std::string(info.param.name); });

// ---- credentials from the task's secret data --------------------------------

std::string const kTaskSecret = "f3b1c8e2a9d04c57b6e1a2f39c7d8e40";
std::vector<std::string> const kBackupArgs = {
    "-1", "-b", "X", "-d", "/opt/kelvara/var/ops", "-n", "A", "-m", "M", "-T", "5"};

void write_task_secret() {
    kv_test::write_file("/opt/kelvara/var/tasks//task_secret_5", kTaskSecret + "\n");
}

// The module specials file as the client daemon writes it (counter mode:
// enciphering is the same operation as deciphering).
void write_module_specials(std::string const& json) {
    kv_test::write_file("/opt/kelvara/var/tasks/module_specials_5",
                        kv_task_cipher::decipher_module_specials(kTaskSecret, json));
}

TEST_F(ModuleE2E, SecretStorageWithoutSecretDataIsRefused) {
    kv_test::write_module_config(kSomeConfig + "pg_ctl " + kv_test::pg_server_bin_dir(15) +
                                 "/pg_ctl\nuse_secret_storage yes\n");
    write_task_secret();

    ModuleResult r = run_module(kBackupArgs);
    EXPECT_EQ(r.code, 14);
    EXPECT_THAT(r.out.plain, IsEmpty());
    EXPECT_THAT(r.err.messages, AllOf(Contains(kNoSecretData), Contains(kWrongOptions)));
}

// The configuration names a user, password and port that do not work; only
// the secret data's do, so getting through the start-up's readiness check
// shows that they were used.
TEST_F(ModuleE2E, SecretStorageTakesTheCredentialsFromTheSecretData) {
    PgCluster::Options options;
    options.password = "kv-secret-pw";
    options.start = false;
    PgCluster pg(options);
    pg.set("restore_command", "cp " + pg.archive_dir() + "/%f %p");
    pg.start();
    kv_test::write_module_config(
        "host 127.0.0.1\n"
        "port 1\n"
        "username nobody\n"
        "password wrong\n"
        "archive_catalog " +
        pg.archive_dir() +
        "\n"
        "pg_ctl " +
        pg.options().bin_dir +
        "/pg_ctl\n"
        "postgresql_admin postgres\n"
        "use_secret_storage yes\n");
    write_task_secret();
    write_module_specials(R"({"username":"postgres","password":"kv-secret-pw","port":")" +
                          std::to_string(pg.port()) + R"("})");

    ModuleResult r = run_module(kBackupArgs);
    // The run got past the start-up: the dispatcher announced the process.
    ASSERT_THAT(r.out.plain, Not(IsEmpty())) << r.err.text;
    EXPECT_THAT(r.out.plain.front(), MatchesRegex("MODULE PID:[0-9]+"));
    EXPECT_NE(r.code, 14) << r.err.text;
    auto const log = kv_test::module_log().messages;
    EXPECT_THAT(log, Not(Contains(kNoSecretData)));
    EXPECT_THAT(log, Not(Contains(HasSubstr("Can't connect to the database"))));
    EXPECT_THAT(log, Not(Contains("Error: Unable to work with engine postgresql")));
}

}  // namespace
