// The Patroni client against a fake REST API: discovery, the role check,
// the switchover checks and the monitoring thread; the parsers of the
// process search and lsof's output on their own.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "postgresql/patroni/patroni.h"
#include "tests/support/log_capture.h"
#include "tests/unit/postgresql_patroni/fake_patroni_api.h"

using kv_module_postgresql::Patroni;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

namespace {

// Incremented from the signal handler and read by the tests, hence atomic; each SigtermCounter
// resets it to 0.
std::atomic<int> g_sigterms{0};

// Counts SIGTERMs instead of ending the test.
struct SigtermCounter {
    // The action in place before, which the destructor puts back so later tests get the usual
    // SIGTERM handling.
    struct sigaction old {};
    SigtermCounter() {
        g_sigterms = 0;
        struct sigaction action {};
        // A lambda without captures converts to the plain function pointer that sa_handler takes.
        action.sa_handler = [](int) { ++g_sigterms; };
        sigemptyset(&action.sa_mask);
        sigaction(SIGTERM, &action, &old);
    }
    ~SigtermCounter() { sigaction(SIGTERM, &old, nullptr); }
    // Polls every 10 ms, seconds * 100 times at most (500 for the default 5 s), and reports
    // whether count SIGTERMs have arrived.
    bool wait_for(int count, int seconds = 5) {
        for (int i = 0; i < seconds * 100 && g_sigterms < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return g_sigterms >= count;
    }
};

// A process whose command name is "patroni" (a copy of sleep under that
// name), so that the process search finds a local agent.
class FakeAgent {
public:
    // The copy sits in a directory named after this process's pid. The child execs it with argv[0]
    // "patroni" to sleep 600 s, and _exit(127) ends a child whose exec failed without running the
    // parent's cleanup.
    FakeAgent() {
        dir_ = fs::temp_directory_path() / ("kv-agent-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        fs::copy_file("/bin/sleep", dir_ / "patroni", fs::copy_options::overwrite_existing);
        pid_ = ::fork();
        if (pid_ == 0) {
            std::string const program = (dir_ / "patroni").string();
            ::execl(program.c_str(), "patroni", "600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    // SIGKILL and then waitpid, so no zombie is left behind before the copy is removed.
    ~FakeAgent() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        fs::remove_all(dir_);
    }

private:
    fs::path dir_;
    pid_t pid_ = -1;
};

// Builds a status answer in which the name field appears only when given. For example, ("master",
// "pg1") yields {"state": "running", "role": "master", "patroni": {"version": "3.2.0", "scope":
// "lab", "name": "pg1"}}.
std::string status_body(std::string const& role, std::string const& name = "") {
    std::string patroni = R"({"version": "3.2.0", "scope": "lab")" +
                          (name.empty() ? std::string() : R"(, "name": ")" + name + "\"") + "}";
    return R"({"state": "running", "role": ")" + role + R"(", "patroni": )" + patroni + "}";
}

std::string cluster_body(std::string const& leader_host, int leader_port = 5441) {
    return R"({"members": [{"name": "pg1", "role": "leader", "state": "running", "host": ")" + leader_host +
           R"(", "port": )" + std::to_string(leader_port) +
           R"(}, {"name": "pg2", "role": "replica", "state": "running", "host": "10.0.0.2", "port": 5442, "lag": 0}]})";
}

// Members are built in declaration order. api_ exists before the constructor body reads its port,
// agent_ gives the process search a local agent, and conf_ is built before patroni_, which keeps a
// pointer to it.
class PatroniWithApi : public ::testing::Test {
protected:
    PatroniWithApi() : patroni_(&conf_) {
        conf_.host = "192.0.2.1";
        conf_.port = "5432";
        conf_.patroni_host = "127.0.0.1";
        conf_.patroni_port = std::to_string(api_.port());
        conf_.patroni_node_type_for_backup = "leader";
    }
    std::string url(std::string const& path) const { return "http://127.0.0.1:" + conf_.patroni_port + path; }
    // A leader named pg1 on 10.0.0.1:5441.
    void answer_leader() {
        // The empty path and / both get a status naming pg1 with role master.
        api_.answer("", 200, status_body("master", "pg1"));
        api_.answer("/", 200, status_body("master", "pg1"));
        api_.answer("/cluster", 200, cluster_body("10.0.0.1"));
    }

    kv_test::LogCapture log_{KvLogLvl::InfoMask | KvLogLvl::DebugMask};
    FakeAgent agent_;
    kv_test::FakePatroniApi api_;
    kv_pg_conf conf_;
    Patroni patroni_;
};

}  // namespace

// An agent is a process whose command is patroni, or python running a patroni script or module.
// Patroni appearing merely in an argument, a patronictl or patroni_test command, or pytest given
// patroni does not count.
TEST(PatroniProgram, OnlyPatroniAgentsCount) {
    struct Case {
        std::string comm;
        std::vector<std::string> args;
        bool agent;
    };
    for (Case const& c : std::vector<Case>{
             {"patroni", {"/usr/bin/python3", "/usr/bin/patroni", "/etc/patroni.yml"}, true},
             {"python3", {"/usr/bin/python3", "/usr/bin/patroni", "pg1.yml"}, true},
             {"python3", {"python3", "-u", "/usr/local/bin/patroni", "pg1.yml"}, true},
             {"python3", {"python3", "-m", "patroni", "pg1.yml"}, true},
             {"patroni", {}, true},
             {"etcd", {"etcd", "--data-dir", "/srv/patroni/etcd"}, false},
             {"postgres", {"/usr/lib/postgresql/15/bin/postgres", "-D", "/srv/patroni/data"}, false},
             {"patroni_test", {"/build/tests/patroni_test"}, false},
             {"python3", {"python3", "/usr/bin/patronictl", "list"}, false},
             {"python3", {"python3", "-m", "pytest", "patroni"}, false},
             {"less", {"less", "/var/log/patroni"}, false},
         }) {
        // The label shows the command and the argument count because a vector cannot be streamed
        // into the message.
        EXPECT_EQ(Patroni::isPatroniProgram(c.comm, c.args), c.agent) << c.comm << " " << c.args.size();
    }
}

// A leader's host from a cluster view goes into a connection string as the
// place the password is sent to: host names and addresses only.
TEST(PatroniHost, OnlyHostNamesAndAddressesAreHosts) {
    // The rejected inputs are empty, socket paths and abstract names, spaces, commas, key=value
    // text, quotes, a leading dash, empty labels, a newline, 254 characters and a 64-character
    // label.
    for (std::string const& host : {"10.0.0.1", "::1", "fe80::1", "db-1.example.com", "localhost", "pg1"})
        EXPECT_TRUE(Patroni::isHostNameOrAddress(host)) << host;
    for (std::string const& host : std::vector<std::string>{"", "/tmp/sockets", "/var/run/postgresql", "@abstract", "db host", "a,b", "h port=1", "h'x", "-h", "a..b",
          ".a", "a\nb", std::string(254, 'a'), std::string(64, 'a') + ".com"})
        EXPECT_FALSE(Patroni::isHostNameOrAddress(host)) << host;
}

// Each of the first two ids must be root or admin; 65534 in either place is refused.
TEST(PatroniAgent, OnlyTheAdministratorsAndRootsProcessesAreAgents) {
    uid_t const admin = 111;
    EXPECT_TRUE(Patroni::isAgentOwner(admin, admin, admin));
    EXPECT_TRUE(Patroni::isAgentOwner(0, 0, admin));
    EXPECT_TRUE(Patroni::isAgentOwner(0, admin, admin));
    EXPECT_FALSE(Patroni::isAgentOwner(65534, 65534, admin));
    EXPECT_FALSE(Patroni::isAgentOwner(65534, admin, admin));
    EXPECT_FALSE(Patroni::isAgentOwner(admin, 65534, admin));
}

// The first listed address wins, and * becomes 127.0.0.1. Several addresses add two warnings
// naming the chosen one. Empty or blank output returns 1 with host and port left empty.
TEST(PatroniEndpoint, TakesTheFirstListeningAddress) {
    struct Case {
        std::string lsof;
        int rc;
        std::string host, port;
        std::vector<std::string> warnings;
    };
    for (Case const& c : std::vector<Case>{
             {"127.0.0.1:8008\n", 0, "127.0.0.1", "8008", {}},
             {"*:8008\n", 0, "127.0.0.1", "8008", {}},
             {"10.1.2.3:8009\n127.0.0.1:8008\n",
              0,
              "10.1.2.3",
              "8009",
              {"Warning: Multiple patroni endpoints were found on this host.\n",
               "Warning: Using 10.1.2.3:8009 endpoint.\n"}},
             {"", 1, "", "", {}},
             {"\n \n", 1, "", "", {}},
         }) {
        kv_test::LogCapture log;
        std::string host, port;
        EXPECT_EQ(Patroni::parseRestApiEndpoint(c.lsof, host, port), c.rc) << c.lsof;
        EXPECT_EQ(host, c.host) << c.lsof;
        EXPECT_EQ(port, c.port) << c.lsof;
        EXPECT_EQ(log.lines(), c.warnings) << c.lsof;
    }
}

// parseNodeInfo returns the status's name, or empty for a missing name or bad JSON, without
// logging. parseLocalNodeData finds a member's host and port by name, and only the view whose
// members is no array logs a processing error.
TEST(PatroniParse, NodeNameAndLocalMember) {
    kv_test::LogCapture log;
    EXPECT_EQ(Patroni::parseNodeInfo(status_body("replica", "pg2"), false), "pg2");
    EXPECT_EQ(Patroni::parseNodeInfo(status_body("replica"), false), "");  // before Patroni 3.2
    EXPECT_EQ(Patroni::parseNodeInfo("{not json", false), "");
    EXPECT_THAT(log.lines(), IsEmpty());

    auto const node = Patroni::parseLocalNodeData("pg2", cluster_body("10.0.0.1"));
    EXPECT_EQ(node.host, "10.0.0.2");
    EXPECT_EQ(node.port, "5442");
    EXPECT_EQ(Patroni::parseLocalNodeData("pg3", cluster_body("10.0.0.1")).port, "");
    EXPECT_EQ(Patroni::parseLocalNodeData("pg2", R"({"members": 1})").port, "");
    EXPECT_EQ(log.count("Error: ", "processing error: "), 1u);
}

// Discovery takes the name from the status and the leader from the cluster view, then points conf_
// at the leader. The second call asks nothing, so only / and /cluster were requested.
TEST_F(PatroniWithApi, StatusWithANameMakesAMemberThatFollowsTheLeader) {
    answer_leader();
    EXPECT_TRUE(patroni_.isPatroniMember(true));
    EXPECT_EQ(patroni_.getInfo().node_name, "pg1");
    EXPECT_EQ(patroni_.getInfo().base_url, url("/"));
    EXPECT_EQ(patroni_.getInfo().leader_host, "10.0.0.1");
    EXPECT_EQ(conf_.host, "10.0.0.1");
    EXPECT_EQ(conf_.port, "5441");
    EXPECT_EQ(patroni_.getLocalNodeInfo().host, "10.0.0.1");
    EXPECT_EQ(patroni_.getLocalNodeInfo().port, "5441");
    // The configured server stays known as the local one.
    EXPECT_EQ(patroni_.localServer().host, "192.0.2.1");
    EXPECT_EQ(patroni_.localServer().port, "5432");
    EXPECT_THAT(log_.lines(), Contains("Info: Patroni node name:pg1\n"));
    EXPECT_THAT(log_.lines(), Contains("Info: Patroni cluster is accessible. Processing as patroni cluster member.\n"));
    // Discovery runs once.
    EXPECT_TRUE(patroni_.isPatroniMember(false));
    EXPECT_THAT(api_.requests(), ElementsAre("/", "/cluster"));
}

// A replica's status answers 503 yet its body names it. After /replica confirms the role, the
// local node is pg2's address while conf_ still moves to the leader.
TEST_F(PatroniWithApi, ReplicaIsNamedFromItsFirst503Answer) {
    api_.answer("/", 503, status_body("replica", "pg2"));
    api_.answer("/replica", 200, status_body("replica"));
    api_.answer("/cluster", 200, cluster_body("10.0.0.1"));
    EXPECT_TRUE(patroni_.isPatroniMember(false));
    EXPECT_EQ(patroni_.getInfo().node_name, "pg2");
    EXPECT_EQ(patroni_.getLocalNodeInfo().host, "10.0.0.2");
    EXPECT_EQ(conf_.host, "10.0.0.1");
    EXPECT_THAT(api_.requests(), ElementsAre("/", "/replica", "/cluster"));
}

// Each case has its own fake and Patroni so no earlier discovery is reused. Every case ends
// standalone, with backup not permitted, conf_ unchanged and exactly one matching Error line.
TEST_F(PatroniWithApi, UnusableAnswersLeaveAStandaloneNode) {
    struct Case {
        std::string name;
        int status_code, replica_code, cluster_code;
        std::string cluster;
        std::string error;
    };
    for (Case const& c : std::vector<Case>{
             {"no role answers", 503, 503, 200, cluster_body("10.0.0.1"),
              // (Error lines fold runs of white space)
              "Error: Failed to get node name. Response code:503 Response body:{\"state\": \"running\", \"role\": "
              "\"replica\""},
             {"no cluster view", 200, 503, 500, "{}",
              "/cluster returned 500 http code. Response body: {}"},
             {"malformed view", 200, 503, 200, R"({"members": [)", ": boost::json: "},
             {"view without members", 200, 503, 200, R"({"nodes": []})", "HTTP response body: {\"nodes\": []}"},
         }) {
        kv_test::FakePatroniApi api;
        conf_.patroni_port = std::to_string(api.port());
        conf_.host = "192.0.2.1";
        api.answer("/", c.status_code, status_body("replica"));
        api.answer("/replica", c.replica_code, "{}");
        api.answer("/cluster", c.cluster_code, c.cluster);
        Patroni patroni(&conf_);
        log_.clear();
        EXPECT_FALSE(patroni.isPatroniMember(false)) << c.name;
        EXPECT_FALSE(patroni.isBackupPermitted()) << c.name;
        EXPECT_EQ(conf_.host, "192.0.2.1") << c.name;
        EXPECT_EQ(log_.count("Error: ", c.error), 1u) << c.name << "\n" << log_.text();
    }
}

// A leader host that is a socket path, is empty or carries connection parameters is refused, so
// conf_ keeps the configured host.
TEST_F(PatroniWithApi, LeaderHostThatIsNoHostLeavesAStandaloneNode) {
    for (std::string const& host : {std::string("/tmp/sockets"), std::string(), std::string("h port=1")}) {
        answer_leader();
        api_.answer("/cluster", 200, cluster_body(host));
        Patroni patroni(&conf_);
        log_.clear();
        EXPECT_FALSE(patroni.isPatroniMember(false)) << host;
        EXPECT_EQ(conf_.host, "192.0.2.1") << host;
        EXPECT_EQ(log_.count("Error: ", "it is neither a host name nor an IP address."), 1u) << log_.text();
    }
}

// A view with no leader leaves conf_ as configured while the node still counts as a member; the
// status without a name logs why no node name was found.
TEST_F(PatroniWithApi, NoLeaderKeepsTheConfiguredServer) {
    api_.answer("/", 200, status_body("master"));
    api_.answer("/cluster", 200, R"({"members": [{"name": "pg1", "role": "replica", "host": "10.0.0.1", "port": 1}]})");
    EXPECT_TRUE(patroni_.isPatroniMember(true));
    EXPECT_EQ(conf_.host, "192.0.2.1");
    EXPECT_EQ(conf_.port, "5432");
    EXPECT_THAT(log_.lines(), Contains("Info: Could not get the node name. Patroni version 3.2 and higher is required "
                                       "to define the node name.\n"));
}

// An empty node type makes the client standalone before any request: the switchover check passes,
// monitoring does not start and exactly one Info line is logged.
TEST_F(PatroniWithApi, EmptyNodeTypeAsksNobody) {
    answer_leader();
    conf_.patroni_node_type_for_backup.clear();
    EXPECT_FALSE(patroni_.isPatroniMember(true));
    // Written as not-false, which means the check reports success.
    EXPECT_FALSE(patroni_.makeSwitchoverCheck() == false);
    patroni_.clusterMonitoringStart();
    EXPECT_FALSE(patroni_.isClusterMonitoringRunning());
    EXPECT_THAT(api_.requests(), IsEmpty());
    EXPECT_THAT(log_.lines(),
                ElementsAre("Info: Patroni node type for backup not set. Processing as a standalone node...\n"));
}

// The role is asked at / plus the node type. 200 permits the backup, and 503 refuses it with one
// Info line naming the Patroni host.
TEST_F(PatroniWithApi, BackupIsPermittedOnTheConfiguredRoleOnly) {
    struct Case {
        std::string type;
        bool has_role;
        std::string info;
    };
    for (Case const& c : std::vector<Case>{
             {"leader", true, ""},
             {"leader", false, "Info: Current node 127.0.0.1 is not a patroni cluster leader.\n"},
             {"sync", true, ""},
             {"sync", false, "Info: Current node 127.0.0.1 is not a patroni cluster sync replica.\n"},
             {"async", true, ""},
             {"async", false, "Info: Current node 127.0.0.1 is not a patroni cluster async replica.\n"},
         }) {
        conf_.patroni_node_type_for_backup = c.type;
        answer_leader();
        api_.answer("/" + c.type, c.has_role ? 200 : 503, "{}");
        Patroni patroni(&conf_);
        log_.clear();
        EXPECT_EQ(patroni.isBackupPermitted(), c.has_role) << c.type;
        std::vector<std::string> expected, infos;
        if (!c.info.empty()) expected.push_back(c.info);
        for (std::string const& line : log_.lines())
            if (line.rfind("Info: ", 0) == 0) infos.push_back(line);
        EXPECT_EQ(infos, expected) << c.type;
    }
}

TEST_F(PatroniWithApi, LeaderMovingBetweenChecksTerminatesTheRun) {
    answer_leader();
    ASSERT_TRUE(patroni_.isPatroniMember(false));
    SigtermCounter sigterms;
    EXPECT_TRUE(patroni_.makeSwitchoverCheck());
    EXPECT_FALSE(patroni_.isTerminatedBySwitchover());

    api_.answer("/cluster", 200, cluster_body("10.0.0.2"));
    EXPECT_FALSE(patroni_.makeSwitchoverCheck());
    EXPECT_TRUE(sigterms.wait_for(1));
    EXPECT_TRUE(patroni_.isTerminatedBySwitchover());
    EXPECT_EQ(log_.count("Error: ", "The host 10.0.0.1 is not a cluster leader anymore!"), 1u) << log_.text();
    EXPECT_THAT(log_.text(), HasSubstr("Patroni leader switchover detected. Backup could be inconsistent. Please "
                                       "restart backup process when switchover is finished. Terminating backup "
                                       "process..."));
    // Once terminated, always terminated, without asking again.
    size_t const asked = api_.requests().size();
    api_.answer("/cluster", 200, cluster_body("10.0.0.1"));
    // terminateBySwitchover answers true from that mark without a request, even though the view
    // names the old leader again.
    EXPECT_TRUE(patroni_.terminateBySwitchover());
    EXPECT_EQ(api_.requests().size(), asked);
}

// While a backup runs, each of these terminates it with its own Error line: a failed request, bad
// JSON, members that is no array, no leader, or a leader host that is a path.
TEST_F(PatroniWithApi, UnusableClusterViewDuringABackupTerminatesIt) {
    struct Case {
        int code;
        std::string view;
        std::string error;
    };
    for (Case const& c : std::vector<Case>{
             {503, "{}", "Error: Cannot get information about patroni cluster: "},
             {200, "{oops", "Error: Cannot parse json response for GET request on "},
             {200, R"({"members": {}})", "Error: Failed to parsed response from patroni REST API. Terminating"},
             {200, R"({"members": [{"role": "replica", "host": "h"}]})",
              "Error: Failed to find cluster leader. Terminating backup process..."},
             {200, cluster_body("/tmp/sockets"),
              "Error: Refusing the leader's host \"/tmp/sockets\" from "},
         }) {
        answer_leader();
        Patroni patroni(&conf_);
        ASSERT_TRUE(patroni.isPatroniMember(false));
        api_.answer("/cluster", c.code, c.view);
        log_.clear();
        EXPECT_TRUE(patroni.terminateBySwitchover()) << c.view;
        EXPECT_TRUE(patroni.isTerminatedBySwitchover()) << c.view;
        EXPECT_EQ(log_.count("Error: ", c.error), 1u) << c.view << "\n" << log_.text();
    }
}

// A view lacking members logs a check failure but neither terminates nor signals; the 100 ms sleep
// gives a stray SIGTERM time to arrive.
TEST_F(PatroniWithApi, ViewWithoutMembersIsACheckFailureNotASwitchover) {
    answer_leader();
    ASSERT_TRUE(patroni_.isPatroniMember(false));
    api_.answer("/cluster", 200, R"({"nodes": []})");
    SigtermCounter sigterms;
    EXPECT_TRUE(patroni_.makeSwitchoverCheck());
    EXPECT_FALSE(patroni_.isTerminatedBySwitchover());
    EXPECT_EQ(log_.count("Error: ", "Patroni leader switchover check failed. Exception: "), 1u) << log_.text();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(g_sigterms, 0);
}

// Stop ends the thread well under 5 s, and a second stop logs nothing. Two rounds show the thread
// can start again, each logging one start line and one stop line.
TEST_F(PatroniWithApi, MonitoringThreadStopsOnRequestAndCanStartAgain) {
    answer_leader();
    ASSERT_TRUE(patroni_.isPatroniMember(false));
    for (int round = 0; round < 2; ++round) {
        log_.clear();
        patroni_.clusterMonitoringStart();
        EXPECT_TRUE(patroni_.isClusterMonitoringRunning());
        auto const begin = std::chrono::steady_clock::now();
        patroni_.clusterMonitoringStop();
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
        EXPECT_FALSE(patroni_.isClusterMonitoringRunning());
        patroni_.clusterMonitoringStop();  // nothing happens the second time
        EXPECT_THAT(log_.lines(), ElementsAre("Info: Starting monitoring thread for patroni cluster...\n",
                                              "Info: Stopping  patroni cluster monitoring thread\n"))
            << round;
    }
}

// The view already names a new leader, so the monitoring thread sends exactly one SIGTERM and
// leaves the client marked terminated.
TEST_F(PatroniWithApi, MonitoringThreadSeeingANewLeaderSendsSigterm) {
    answer_leader();
    ASSERT_TRUE(patroni_.isPatroniMember(false));
    api_.answer("/cluster", 200, cluster_body("10.0.0.2"));
    SigtermCounter sigterms;
    patroni_.clusterMonitoringStart();
    EXPECT_TRUE(sigterms.wait_for(1));
    patroni_.clusterMonitoringStop();
    EXPECT_TRUE(patroni_.isTerminatedBySwitchover());
    EXPECT_EQ(g_sigterms, 1);
}

// localCurlGetRequest returns the code and the body. Once the fake is destroyed its port is
// closed, so the answer is 0 with an empty body and one Error line is logged.
TEST(PatroniCurl, AnswersCodeAndBodyAndNothingWhenUnreachable) {
    kv_test::LogCapture log;
    Curl curl;
    int port = 0;
    {
        kv_test::FakePatroniApi api;
        api.answer("/patroni", 200, R"({"state": "running"})");
        port = api.port();
        auto const answer = curl.localCurlGetRequest("http://127.0.0.1:" + std::to_string(port) + "/patroni");
        EXPECT_EQ(answer.first, 200);
        EXPECT_EQ(answer.second, R"({"state": "running"})");
        EXPECT_EQ(curl.localCurlGetRequest("http://127.0.0.1:" + std::to_string(port) + "/x").first, 503);
    }
    EXPECT_THAT(log.lines(), IsEmpty());
    auto const answer = curl.localCurlGetRequest("http://127.0.0.1:" + std::to_string(port) + "/patroni");
    EXPECT_EQ(answer.first, 0);
    EXPECT_EQ(answer.second, "");
    EXPECT_THAT(log.lines(), ElementsAre(HasSubstr("Error: Failed GET request: ")));
}
