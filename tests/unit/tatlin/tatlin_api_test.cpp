/*
 * Tests TatlinAPI, the REST client that logs in to the storage, lists volumes, copies a volume as
 * a snapshot plus a clone volume given hosts and ports, and deletes such copies. Each fixture test
 * gets a FakeTatlin built from storage_config() and a client connected to it. The fake logs each
 * request as method, path and body, and reports unexpected requests as violations, which TearDown
 * checks. Tests steer the fake with command() and fail() to inject statuses, bodies, token expiry
 * and readiness delays. They then compare the request log, the log lines and made_on_storage()
 * with what each step should cause.
 */
#include "snapshots/tatlin/tatlin_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "tests/support/tatlin_test_support.h"
#include "tests/support/fake_tatlin.h"
#include "tests/support/log_capture.h"

namespace {

using kelvara::modules_common::Curl;
using kelvara::modules_common::TatlinAPI;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string const kWwid = "6145290000000000000000000000a001";
// The exact login request, so counting it counts logins.
std::string const kLogin = "POST /api/v1/login {\"username\":\"admin\",\"password\":\"pw\"}";

// vol-1's wwid carries a naa. prefix, vol-3 has direct addressing, and vol-4 has an old snapshot
// that _ready_after -1 keeps in creating forever. New snapshots and clones become ready on their
// second poll.
boost::json::object storage_config() {
    boost::json::object direct = kv_test::fake_volume("vol-3", "6145290000000000000000000000a003");
    direct["addressing"] = "direct";
    boost::json::object busy = kv_test::fake_volume("vol-4", "6145290000000000000000000000a004");
    return {{"users", {{"admin", "pw"}}},
            {"volumes", {kv_test::fake_volume("vol-1", "naa." + kWwid),
                         kv_test::fake_volume("vol-2", "6145290000000000000000000000a002"), direct, busy}},
            {"snapshots", {{{"id", "old-4"}, {"volume", "vol-4"}, {"state", "creating"}, {"_ready_after", -1}}}},
            {"snapshot_ready_after", 2},
            {"clone_ready_after", 2}};
}

// One connected client of a fresh fake storage; the storage must have seen
// no request outside the client's table.
class TatlinApiTest : public ::testing::Test {
protected:
    // Pauses are recorded rather than slept, and each test starts logged in with a 10-second
    // timeout.
    void SetUp() override { connect(10); }
    void TearDown() override { EXPECT_THAT(storage_.violations(), IsEmpty()); }

    void connect(uint64_t timeout) {
        api_ = std::make_unique<TatlinAPI>([this](unsigned seconds) { pauses_.push_back(seconds); });
        // The fields are host, login, password, timeout, CA file and insecure. insecure lets the
        // login go over the fake's plain HTTP.
        ASSERT_TRUE(api_->connect({storage_.url(), "admin", "pw", timeout, "", true}));
    }
    std::size_t count(std::string const& request) {
        auto const all = storage_.requests();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), request));
    }
    // Snapshots and clones on the storage (the four origin volumes and the
    // old snapshot of vol-4 are not counted).
    std::size_t made_on_storage() {
        auto const state = storage_.state();
        // Subtracts the four origin volumes and the old snapshot, giving 2 after a copy and 0
        // after its deletion.
        return state.at("volumes").as_array().size() - 4 + state.at("snapshots").as_array().size() - 1;
    }

    kv_test::FakeTatlin storage_{storage_config()};
    kv_test::LogCapture log_{KvLogLvl::InfoMask | KvLogLvl::DebugMask};
    std::vector<unsigned> pauses_;
    std::unique_ptr<TatlinAPI> api_;
};

TEST_F(TatlinApiTest, ACopyAndItsDeletionSendTheRequestsOfTheTable) {
    TatlinAPI::ResourceCopy const copy = api_->makeResourceCopy(kWwid);
    ASSERT_FALSE(copy.snapshot.empty());
    EXPECT_EQ(copy.wwid.substr(0, 7), "6145290");
    EXPECT_EQ(made_on_storage(), 2u);
    ASSERT_TRUE(api_->deleteResourceCopy(copy));

    // The snapshot list is read once to find unready snapshots, then polled twice for the new
    // snapshot. The clone is polled twice through the volume list.
    std::string const snapshots = "GET /api/v1/volume-snapshots?volume=vol-1";
    EXPECT_THAT(storage_.requests(),
                ElementsAre(kLogin, "GET /api/v1/volumes", snapshots,
                            "POST /api/v1/volume-snapshots { \"comment\" : \"Kelvara snapshot\", \"volume\" : \"vol-1\"}",
                            snapshots, snapshots,
                            "POST /api/v1/volumes {\"alertThreshold\": 1, \"baseSnapshot\": \"" + copy.snapshot +
                                "\", \"name\": \"" + copy.snapshot +
                                "-kelvara-clone\", \"readCache\":\"enabled\", \"writeCache\":\"disabled\" }",
                            "GET /api/v1/volumes", "GET /api/v1/volumes",
                            "POST /api/v1/volumes/" + copy.volume + "/add-hosts {\"hosts\":[ \"h1\",\"h2\"]}",
                            "POST /api/v1/volumes/" + copy.volume + "/add-ports {\"ports\":[ \"p1\"]}",
                            "DELETE /api/v1/volumes/" + copy.volume,
                            "DELETE /api/v1/volume-snapshots/" + copy.snapshot));
    // There is one 5-second pause between each pair of polls.
    EXPECT_THAT(pauses_, ElementsAre(5u, 5u));
    EXPECT_EQ(made_on_storage(), 0u);
    EXPECT_EQ(log_.count("Info: ", "Copy created:" + copy.volume + " Copy WWID:" + copy.wwid), 1u);
}

TEST_F(TatlinApiTest, AnExpiredTokenCostsExactlyOneNewLogin) {
    // Expires in the middle of the copy: the request that met the 401 is
    // sent again after one login, and the copy goes on.
    storage_.command({{"cmd", "expire_tokens"}, {"after", 3}});
    TatlinAPI::ResourceCopy const copy = api_->makeResourceCopy(kWwid);
    ASSERT_FALSE(copy.snapshot.empty());
    auto const requests = storage_.requests();
    // The three requests after the login pass. The fourth, index 4, meets a 401; index 5 is the
    // one new login, and index 6 repeats index 4.
    EXPECT_EQ(std::count(requests.begin(), requests.end(), kLogin), 2);
    ASSERT_EQ(requests[5], kLogin);
    EXPECT_EQ(requests[4], requests[6]);
    EXPECT_TRUE(api_->deleteResourceCopy(copy));

    // A storage that answers 401 again gets no third login.
    storage_.command({{"cmd", "clear_log"}});
    // The retry after the new login also gets a 401, and the client gives up with an empty list.
    storage_.fail("GET", "/api/v1/volumes", 401, 2);
    EXPECT_THAT(api_->listVolumes(), IsEmpty());
    EXPECT_THAT(storage_.requests(), ElementsAre("GET /api/v1/volumes", kLogin, "GET /api/v1/volumes"));
    EXPECT_EQ(log_.count("Error: ", "List volumes error. HTTP Code: 401 REST API responce:"), 1u);
}

TEST_F(TatlinApiTest, VolumeRecordsAreReadAndBrokenOnesSkipped) {
    std::string const broken = R"({"id": "x", "wwid": "6145290f"})";
    // The injected answer holds one full record, with a naa. wwid, a non-string host and no
    // addressing, then a record that lacks most fields.
    storage_.fail("GET", "/api/v1/volumes", 200, 1,
                  R"([{"id": "v", "wwid": "naa.6145290abc", "readCache": "r", "writeCache": "w",
                       "state": "ready", "hosts": ["h", 5], "ports": [], "size": 1}, )" + broken + "]");
    auto const volumes = api_->listVolumes();
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0].id, "v");
    // The prefix is stripped, the missing addressing reads as empty, and the non-string host is
    // dropped.
    EXPECT_EQ(volumes[0].wwid, "6145290abc");
    EXPECT_EQ(volumes[0].addressing, "");
    EXPECT_THAT(volumes[0].hosts, ElementsAre("h"));
    // The broken record is skipped with one debug line.
    EXPECT_EQ(log_.count("Debug: ", "parsing volume record: "), 1u);

    // An object instead of an array and unparseable JSON each give an empty list and one error.
    struct Case {
        char const* body;
        char const* message;
    } const cases[] = {
        {"{}", "Volumes responce is not an array"},
        {"[{", ": boost::json: "},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.body);
        log_.clear();
        storage_.fail("GET", "/api/v1/volumes", 200, 1, c.body);
        EXPECT_THAT(api_->listVolumes(), IsEmpty());
        EXPECT_EQ(log_.count("Error: ", c.message), 1u);
    }
}

TEST_F(TatlinApiTest, RefusesACopyThatCannotBeMadeAndMakesNothing) {
    // An unknown WWID, direct addressing and an unready earlier snapshot are each refused before
    // anything is made.
    struct Case {
        std::string wwid;
        char const* message;
    } const cases[] = {
        {"6145290000000000000000000000ffff", "Device with 6145290000000000000000000000ffff not found"},
        {"6145290000000000000000000000a003",
         "Volume adressing is direct Can not make a copy. Indirect adressing is required"},
        {"6145290000000000000000000000a004", "Not ready snapshots exists. Aborting cloning"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.message);
        log_.clear();
        TatlinAPI::ResourceCopy const copy = api_->makeResourceCopy(c.wwid);
        EXPECT_TRUE(copy.wwid.empty() && copy.volume.empty() && copy.snapshot.empty());
        EXPECT_EQ(log_.count("Error: ", c.message), 1u);
    }
    EXPECT_EQ(log_.count("Info: ", "Not ready snapshot exists. Id: old-4 State:creating."), 1u);
    // Only reads and logins reached the storage.
    for (std::string const& request : storage_.requests())
        EXPECT_TRUE(request.rfind("GET ", 0) == 0 || request == kLogin) << request;
}

TEST_F(TatlinApiTest, AFailedCopyDeletesWhatItMade) {
    // deletes counts the cleanup requests. There are none when the snapshot is refused, one for
    // the snapshot when it never gets ready or the clone is refused, and two for clone and
    // snapshot once the clone exists.
    struct Case {
        char const* name;
        boost::json::object set;
        char const* fail_method;
        char const* fail_path;
        char const* message;
        std::size_t deletes;
    } const cases[] = {
        {"snapshot refused", {}, "POST", "/api/v1/volume-snapshots", "Create snapshot error. HTTP Code: 500", 0},
        {"snapshot never ready", {{"snapshot_ready_after", -1}}, "", "", "Timeout waiting for snapshot", 1},
        {"clone refused", {}, "POST", "/api/v1/volumes", "Clone volume error. HTTP Code: 500", 1},
        {"clone never ready", {{"clone_ready_after", -1}}, "", "", "Timeout waiting for clone device", 2},
        {"hosts refused", {}, "POST", "/api/v1/volumes/*/add-hosts", "Add hosts error. HTTP Code: 500", 2},
        {"ports refused", {}, "POST", "/api/v1/volumes/*/add-ports", "Add ports error. HTTP Code: 500", 2},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        pauses_.clear();
        storage_.command({{"cmd", "clear_log"}});
        // Reset per case, since the never-ready cases set the counts to -1.
        storage_.command({{"cmd", "set"}, {"snapshot_ready_after", 2}, {"clone_ready_after", 2}});
        if (!c.set.empty()) {
            boost::json::object set = c.set;
            set["cmd"] = "set";
            storage_.command(set);
        }
        // An empty fail_method means the case fails by timeout instead.
        if (*c.fail_method != '\0') {
            storage_.fail(c.fail_method, c.fail_path, 500);
        }
        TatlinAPI::ResourceCopy const copy = api_->makeResourceCopy(kWwid);
        EXPECT_TRUE(copy.snapshot.empty());
        EXPECT_EQ(log_.count("Error: ", c.message), 1u);
        auto const requests = storage_.requests();
        EXPECT_EQ(static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(),
                                                         [](std::string const& r) { return r.rfind("DELETE ", 0) == 0; })),
                  c.deletes);
        EXPECT_EQ(made_on_storage(), 0u);
        // Waits are bounded by the timeout of 10 seconds, in 5-second steps.
        EXPECT_LE(pauses_.size(), 3u);
    }
}

TEST_F(TatlinApiTest, DeletionStopsAtTheFirstFailure) {
    TatlinAPI::ResourceCopy const copy = api_->makeResourceCopy(kWwid);
    ASSERT_FALSE(copy.snapshot.empty());
    storage_.command({{"cmd", "clear_log"}});
    // The clone is deleted before the snapshot, and its failure stops deletion before the
    // snapshot's request is sent.
    storage_.fail("DELETE", "/api/v1/volumes/" + copy.volume, 500);
    EXPECT_FALSE(api_->deleteResourceCopy(copy));
    EXPECT_THAT(storage_.requests(), ElementsAre("DELETE /api/v1/volumes/" + copy.volume));
    EXPECT_EQ(log_.count("Error: ", "Delete volume error. HTTP Code: 500"), 1u);
    // A retry then deletes both.
    EXPECT_TRUE(api_->deleteResourceCopy(copy));
    EXPECT_EQ(made_on_storage(), 0u);
}

TEST_F(TatlinApiTest, LoginFailures) {
    // status 0 injects nothing, so the empty login and the wrong password meet the fake as it is.
    // The other two cases answer the login with 200 and a body that has no token or is not JSON.
    struct Case {
        char const* name;
        TatlinAPI::ConnectInfo info;
        int status;
        char const* body;
        char const* message;
    } const cases[] = {
        {"no login", {storage_.url(), "", "pw", 10, "", true}, 0, "", "No login data for Tatlin"},
        {"wrong password", {storage_.url(), "admin", "bad", 10, "", true}, 0, "",
         "Login error. Curl code: 0 HTTP Code: 401 REST API responce: "},
        {"no token", {storage_.url(), "admin", "pw", 10, "", true}, 200, "{}", ": error: "},
        {"not JSON", {storage_.url(), "admin", "pw", 10, "", true}, 200, "tok", ": boost::json: "},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        if (c.status != 0) storage_.fail("POST", "/api/v1/login", c.status, 1, c.body);
        TatlinAPI api([](unsigned) {});
        EXPECT_FALSE(api.connect(c.info));
        EXPECT_EQ(log_.count("Error: ", c.message), 1u);
        // No failure path may log the password.
        EXPECT_EQ(log_.text().find("pw"), std::string::npos) << "the password was logged";
    }
}

// Certificates are made once per suite, as in the Curl TLS tests, but none are made for a client.
class TatlinApiTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new kv_test::TempDir;
        kv_test::make_certificate(*dir_, "server");
        kv_test::make_certificate(*dir_, "other");
    }
    static void TearDownTestSuite() { delete dir_; }
    static kv_test::TempDir* dir_;
};
kv_test::TempDir* TatlinApiTls::dir_ = nullptr;

TEST_F(TatlinApiTls, TheStorageIsVerifiedUnlessTheFileSaysInsecure) {
    // Only the matching CA or insecure logs in, and only insecure logs a warning.
    kv_test::FakeTatlin storage(storage_config(), {"--tls", *dir_ / "server.crt", *dir_ / "server.key"});
    struct Case {
        char const* name;
        std::string ca_file;
        bool insecure;
        bool logged_in;
        std::size_t warnings;
    } const cases[] = {
        {"no CA file: the system's store", "", false, false, 0},
        {"the storage's CA", *dir_ / "server.crt", false, true, 0},
        {"another CA", *dir_ / "other.crt", false, false, 0},
        {"insecure", "", true, true, 1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        kv_test::LogCapture log;
        TatlinAPI api([](unsigned) {});
        EXPECT_EQ(api.connect({storage.url(), "admin", "pw", 10, c.ca_file, c.insecure}), c.logged_in);
        EXPECT_EQ(log.count("Warning: ", "the certificate of the storage " + storage.url() +
                                             " is not verified and plain HTTP is allowed (\"insecure\": true in "
                                             "/opt/kelvara/etc/tatlin.conf)"),
                  c.warnings);
    }
    EXPECT_THAT(storage.violations(), IsEmpty());
}

// Plain HTTP would hand the storage administrator's login to anyone on the
// way: it is not even tried without "insecure".
TEST(TatlinApiHttp, PlainHttpIsRefusedUnlessInsecure) {
    kv_test::FakeTatlin storage(storage_config());
    for (std::string const host : {storage.url(), "HTTP://" + storage.url().substr(7), storage.url().substr(7)}) {
        SCOPED_TRACE(host);
        kv_test::LogCapture log;
        TatlinAPI api([](unsigned) {});
        // The info leaves insecure out.
        EXPECT_FALSE(api.connect({host, "admin", "pw", 10, ""}));
        EXPECT_EQ(log.count("Error: ", "the storage " + host + " is not an https:// URL; plain HTTP needs "
                                                              "\"insecure\": true in /opt/kelvara/etc/tatlin.conf"),
                  1u)
            << log.text();
    }
    // The refusal comes before any connection is made.
    EXPECT_THAT(storage.requests(), IsEmpty());
}

}  // namespace
