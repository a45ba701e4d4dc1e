// The HTTP GET helper of the Patroni client: one request per call, IPv4
// only, at most 10 seconds, no certificates, authentication or proxy.
//
// The HTTP library is initialised process-wide by the first object that
// makes a request and cleaned up by the last such object's destructor; the
// count is shared by all objects and guarded by a mutex, so objects may
// live in different threads.  One object may serve several threads at once:
// every request has a handle of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

class Curl {
public:
    Curl() = default;
    ~Curl();
    Curl(Curl const&) = delete;
    Curl& operator=(Curl const&) = delete;

    // GET `url`.  (HTTP status code, body).  A transfer error (no answer,
    // time-out, a body larger than kMaxBody) logs Error "Failed GET request:
    // " with the library's text and gives (0, whatever body arrived).
    std::pair<int64_t, std::string> localCurlGetRequest(std::string const& url);

    // Appends size * count bytes at `data` to the string `body`; returns
    // their number (0, which aborts the transfer, past kMaxBody).
    static size_t localCurlCallback(void* data, size_t size, size_t count, void* body);

    // Counts this object in and initialises the library when it is the first.
    void checkAndInit();

    // A cluster view is a few kilobytes; anything beyond this is no answer
    // of Patroni's.
    static constexpr size_t kMaxBody = 16 * 1024 * 1024;

private:
    bool initialised_ = false;
    static int64_t inited_;
    static std::mutex init_mtx_;
};
