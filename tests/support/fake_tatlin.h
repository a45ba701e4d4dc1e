// A fake Tatlin storage (fake_tatlin.py) run by a test: an HTTP(S) server on
// loopback with volumes, snapshots and clones, which checks every request
// against the REST client's request table.
#pragma once

#include <sys/types.h>

#include <boost/json.hpp>
#include <cstdio>
#include <string>
#include <vector>

namespace kv_test {

class FakeTatlin {
public:
    // `config` as fake_tatlin.py describes it; `tls_args` e.g.
    // {"--tls", cert, key}.  Throws std::runtime_error when the server does
    // not start.
    explicit FakeTatlin(boost::json::object const& config, std::vector<std::string> const& tls_args = {});
    // Stops the server.
    ~FakeTatlin();
    FakeTatlin(FakeTatlin const&) = delete;
    FakeTatlin& operator=(FakeTatlin const&) = delete;

    // Base URL, "http://127.0.0.1:<port>" (https with TLS).
    std::string const& url() const { return url_; }
    // One control command; its answer.
    boost::json::object command(boost::json::object const& cmd);
    // Requests received: "METHOD path" (body appended after a space when
    // there is one).
    std::vector<std::string> requests();
    std::vector<std::string> violations();
    // Current volumes and snapshots.
    boost::json::object state();
    // The next `times` requests of `method` to `path` (a shell pattern;
    // with or without the query) are answered with `status` and `body`.
    void fail(std::string const& method, std::string const& path, int status, int times = 1,
              std::string const& body = "");

private:
    pid_t pid_ = -1;
    int to_server_ = -1;
    FILE* from_server_ = nullptr;
    std::string url_;
    std::string config_path_;
};

// A small volume record of the storage, indirect addressing, presented to
// hosts h1 and h2 and port p1.
boost::json::object fake_volume(std::string const& id, std::string const& wwid);

}  // namespace kv_test
