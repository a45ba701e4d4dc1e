// A small stand-in for a Patroni REST API on 127.0.0.1 for answers that a
// real Patroni of the test machine does not give (a status with a node name,
// malformed JSON, a leader that moves).  It speaks like Patroni: HTTP/1.0,
// a JSON body without Content-Length, the connection closed after each
// answer.
//
//     FakePatroniApi api;
//     api.answer("/cluster", 200, R"({"members": []})");
//     conf.patroni_port = std::to_string(api.port());
//     ... api.requests() == {"/", "/cluster"}
//
// A path without an answer gets 503 and "{}".  Thread-safe.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kv_test {

class FakePatroniApi {
public:
    FakePatroniApi();
    ~FakePatroniApi();
    FakePatroniApi(FakePatroniApi const&) = delete;
    FakePatroniApi& operator=(FakePatroniApi const&) = delete;

    int port() const { return port_; }
    // What GET `path` answers from now on.
    void answer(std::string const& path, int code, std::string const& body);
    // The paths requested so far, in order.
    std::vector<std::string> requests() const;

private:
    void serve();

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::map<std::string, std::pair<int, std::string>> answers_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace kv_test
