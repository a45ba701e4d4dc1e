// HTTP transport for the storage's REST API, over the libcurl easy interface.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace kelvara::modules_common {

class Curl {
public:
    // A fixed underlying type: a value outside the list (reported and sent
    // as GET) is still a value of the type.
    enum RequestType : int { GET = 0, POST = 1, DELETE = 2, PATCH = 3 };

    struct Result {
        int code = 0;        // libcurl's result code, 0 = success
        long http_code = 0;  // 0 when no answer was received
        std::string body;
    };

    Curl() = default;
    // Takes part in the process-wide clean-up (the last initialised object
    // performs it).
    ~Curl();
    Curl(Curl const&) = delete;
    Curl& operator=(Curl const&) = delete;

    // One request of `type` to `url`, with `headers` (whole header lines)
    // and `body` (sent by POST and PATCH only).  A null pointer means not
    // given.  A client certificate is presented only when both `cert` and
    // `key` are given and non-empty.  With a non-empty `ca_file` the peer's
    // certificate and host name are verified against it; otherwise TLS
    // verification is off.  The whole transfer is limited to 10 seconds;
    // once a shutdown has begun, a request of any thread but the shutdown's
    // own is not sent, and one in progress ends within about a second
    // (code CURLE_ABORTED_BY_CALLBACK).
    // Never throws: a failure is logged at Error and its libcurl code
    // returned in the result (http_code 0 unless the answer came).
    Result makeRequest(std::string const& url, RequestType type,
                       std::vector<std::string> const* headers, std::string const* body,
                       std::string const* ca_file, std::string const* cert,
                       std::string const* key);

    // Turns the verification of the peer's certificate off (true) or on
    // (false, the default) for the requests that follow.
    void setInsecure(bool insecure) { insecure_ = insecure; }

    // Takes part in the process-wide initialisation of libcurl once per
    // object: the first object performs it.  Returns 0 or libcurl's code.
    int checkAndInit();

private:
    // Appends the received bytes to the std::string at `userdata`.
    static std::size_t localCurlCallback(char* data, std::size_t size, std::size_t nmemb,
                                         void* userdata);

    bool initialised_ = false;
    bool insecure_ = false;

    static int inited;
    static std::mutex init_mtx;
};

}  // namespace kelvara::modules_common
