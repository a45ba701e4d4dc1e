/*
 * Exercises makeRequest of the Curl wrapper against a local fake server that echoes each request
 * back as JSON, and against servers that are gone, stall or require TLS. Optional headers, body,
 * CA file, client certificate and key are passed as pointers, nullptr meaning not given. Each test
 * checks the transport code, the HTTP status and the error lines logged. The TLS fixture makes its
 * certificates once per suite.
 */
#include "snapshots/tatlin/curl_client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>

#include "tests/support/tatlin_test_support.h"
#include "tests/support/fake_tatlin.h"
#include "tests/support/log_capture.h"

namespace {

using kelvara::modules_common::Curl;

boost::json::object echo_config() { return {{"echo", true}, {"users", boost::json::object{}}}; }

// These are EXPECTs, not ASSERTs, so the body is still parsed after a failed transfer. parse or
// as_object then throws on a body that is not a JSON object.
boost::json::object echoed(Curl::Result const& result) {
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.http_code, 200);
    return boost::json::parse(result.body).as_object();
}

TEST(TatlinCurl, SendsEachMethodWithItsHeadersAndBody) {
    kv_test::FakeTatlin server(echo_config());
    // One header has no space after the colon and one has a space; each must arrive verbatim.
    std::vector<std::string> const headers{"Content-Type:application/json", "X-Trace: 7"};
    std::string const body = "{\"a\": \"b\"}";
    // GET and DELETE get the same body pointer as POST and PATCH, but they must send no body.
    struct Case {
        Curl::RequestType type;
        char const* method;
        char const* body_received;
    } const cases[] = {
        {Curl::GET, "GET", ""},
        {Curl::POST, "POST", "{\"a\": \"b\"}"},
        {Curl::DELETE, "DELETE", ""},
        {Curl::PATCH, "PATCH", "{\"a\": \"b\"}"},
    };
    Curl curl;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.method);
        auto const answer = echoed(
            curl.makeRequest(server.url() + "/echo", c.type, &headers, &body, nullptr, nullptr, nullptr));
        EXPECT_EQ(answer.at("method").as_string(), c.method);
        EXPECT_EQ(answer.at("body").as_string(), c.body_received);
        auto const& lines = answer.at("headers").as_array();
        for (std::string const& header : headers)
            EXPECT_NE(std::find(lines.begin(), lines.end(), boost::json::value(header)), lines.end()) << header;
    }
}

TEST(TatlinCurl, AnUnknownMethodIsReportedAndSentAsGet) {
    kv_test::FakeTatlin server(echo_config());
    kv_test::LogCapture log;
    Curl curl;
    // 7 names no listed method, so one error is logged and the request goes out as GET.
    auto const answer = echoed(curl.makeRequest(server.url() + "/echo", static_cast<Curl::RequestType>(7),
                                                nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(answer.at("method").as_string(), "GET");
    EXPECT_EQ(log.count("Error: ", "Unsupported request method"), 1u);
}

TEST(TatlinCurl, NoAnswerGivesTheTransportCode) {
    kv_test::LogCapture log;
    Curl curl;
    // A port nothing listens on: take one from a server that is gone.
    std::string url;
    {
        kv_test::FakeTatlin server(echo_config());
        url = server.url();
    }
    // The server's scope has ended, so nothing listens on its port. No HTTP exchange happens and
    // http_code stays 0.
    auto const result = curl.makeRequest(url + "/echo", Curl::GET, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(result.code, CURLE_COULDNT_CONNECT);
    EXPECT_EQ(result.http_code, 0);
    EXPECT_EQ(log.count("Error: ", "Failed CURL request: "), 1u);
}

TEST(TatlinCurl, AnOptionThatCannotBeSetEndsTheRequestWithItsMessage) {
    // libcurl refuses strings longer than 8 000 000 bytes.
    std::string const huge(8000001, 'a');
    std::string const url = "http://127.0.0.1:9/echo", file = "/nonexistent";
    // Each case makes exactly one option too long. The last two cases differ in which of
    // certificate and key is too long, so SSLCERT and SSLKEY are each seen failing on their own.
    // Port 9 is never reached.
    struct Case {
        std::string url;
        std::string const* ca_file;
        std::string const* cert;
        std::string const* key;
        char const* message;
    } const cases[] = {
        {huge, nullptr, nullptr, nullptr, "Failed to set URL error:"},
        {url, &huge, nullptr, nullptr, "Failed to set CAINFO error:"},
        {url, nullptr, &huge, &file, "Failed to set SSLCERT error:"},
        {url, nullptr, &file, &huge, "Failed to set SSLKEY error:"},
    };
    Curl curl;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.message);
        kv_test::LogCapture log;
        auto const result = curl.makeRequest(c.url, Curl::GET, nullptr, nullptr, c.ca_file, c.cert, c.key);
        EXPECT_EQ(result.code, CURLE_BAD_FUNCTION_ARGUMENT);
        EXPECT_EQ(result.http_code, 0);
        EXPECT_EQ(log.count("Error: ", c.message), 1u);
        // The request ends at the refused option and logs nothing else.
        EXPECT_EQ(log.lines().size(), 1u);
    }
}

TEST(TatlinCurl, AWholeTransferIsLimitedToTenSeconds) {
    kv_test::FakeTatlin server(echo_config());
    Curl curl;
    auto const start = std::chrono::steady_clock::now();
    auto const result = curl.makeRequest(server.url() + "/slow", Curl::GET, nullptr, nullptr, nullptr, nullptr, nullptr);
    auto const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(result.code, CURLE_OPERATION_TIMEDOUT);
    // The 9.5 to 11.5 second window brackets the ten-second cap, with slack for scheduling.
    EXPECT_GE(seconds, 9.5);
    EXPECT_LT(seconds, 11.5);
}

// Certificates are made once per suite into a temporary directory that TearDownTestSuite frees.
// file() needs SetUpTestSuite to have run.
class TatlinCurlTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new kv_test::TempDir;
        kv_test::make_certificate(*dir_, "server");
        kv_test::make_certificate(*dir_, "other");
        kv_test::make_certificate(*dir_, "client");
    }
    static void TearDownTestSuite() { delete dir_; }
    static std::string file(std::string const& name) { return *dir_ / name; }
    static kv_test::TempDir* dir_;
};
kv_test::TempDir* TatlinCurlTls::dir_ = nullptr;

// The storage's login goes to whoever answers: its certificate is verified
// unless verification is turned off by name.
TEST_F(TatlinCurlTls, VerifiesThePeerUnlessTurnedOff) {
    kv_test::FakeTatlin server(echo_config(), {"--tls", file("server.crt"), file("server.key")});
    std::string const url = server.url() + "/echo";
    std::string const right = file("server.crt"), wrong = file("other.crt"), none;
    // An empty CA path behaves like no path: the system store is used, and it does not hold the
    // test certificate.
    struct Case {
        char const* name;
        std::string const* ca_file;
        bool insecure;
        int code;
    } const cases[] = {
        {"no CA file: the system's store", nullptr, false, CURLE_PEER_FAILED_VERIFICATION},
        {"empty CA file: the system's store", &none, false, CURLE_PEER_FAILED_VERIFICATION},
        {"the server's CA", &right, false, CURLE_OK},
        {"another CA", &wrong, false, CURLE_PEER_FAILED_VERIFICATION},
        {"verification turned off", nullptr, true, CURLE_OK},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uses a fresh Curl, since setInsecure stays set on the object.
        Curl curl;
        curl.setInsecure(c.insecure);
        auto const result = curl.makeRequest(url, Curl::GET, nullptr, nullptr, c.ca_file, nullptr, nullptr);
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.http_code, c.code == CURLE_OK ? 200 : 0);
    }
}

TEST_F(TatlinCurlTls, PresentsAClientCertificateOnlyWithItsKey) {
    // The server requires a certificate issued under client.crt. setInsecure skips checking the
    // server, so only the client side is tested. A certificate with an empty key path fails just
    // like no certificate.
    kv_test::FakeTatlin server(echo_config(), {"--tls", file("server.crt"), file("server.key"), "--client-ca",
                                               file("client.crt")});
    std::string const url = server.url() + "/echo";
    std::string const cert = file("client.crt"), key = file("client.key"), none;
    Curl curl;
    curl.setInsecure(true);
    EXPECT_EQ(curl.makeRequest(url, Curl::GET, nullptr, nullptr, nullptr, &cert, &key).http_code, 200);
    EXPECT_EQ(curl.makeRequest(url, Curl::GET, nullptr, nullptr, nullptr, &cert, &none).http_code, 0);
    EXPECT_EQ(curl.makeRequest(url, Curl::GET, nullptr, nullptr, nullptr, nullptr, nullptr).http_code, 0);
}

}  // namespace
