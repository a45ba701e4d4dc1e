/*
 * Answers HTTP requests one connection at a time on a loopback port the kernel picks. The
 * constructor binds and starts serve on its own thread, and answer and requests share answers_ and
 * requests_ with that thread under mutex_. The destructor raises stopping_, joins the thread and
 * closes the socket. Each connection is read up to the end of its headers, its path is recorded
 * and looked up, and the reply is written before the connection is closed.
 */
#include "tests/unit/postgresql_patroni/fake_patroni_api.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace kv_test {

// sin_port stays 0 from the value-initialisation, so bind takes a free port chosen by the kernel
// and getsockname reads it back.
FakePatroniApi::FakePatroniApi() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("fake Patroni API: cannot listen");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread(&FakePatroniApi::serve, this);
}

// serve rechecks stopping_ after each poll of at most 50 ms, so the join waits for that, plus any
// request being answered, before the socket is closed.
FakePatroniApi::~FakePatroniApi() {
    stopping_ = true;
    thread_.join();
    ::close(listen_fd_);
}

void FakePatroniApi::answer(std::string const& path, int code, std::string const& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[path] = {code, body};
}

std::vector<std::string> FakePatroniApi::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void FakePatroniApi::serve() {
    while (!stopping_) {
        pollfd wait{listen_fd_, POLLIN, 0};
        if (::poll(&wait, 1, 50) <= 0) continue;
        int const fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) continue;
        std::string request;
        char buffer[4096];
        // Reading stops at the blank line after the headers, or at end of stream or error; any
        // body is left unread.
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t const n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            request.append(buffer, static_cast<size_t>(n));
        }
        // "GET <path> HTTP/1.1"
        size_t const start = request.find(' ') + 1;
        // The path is the text between the first two spaces, so "GET /cluster HTTP/1.1" gives
        // /cluster.
        std::string const path = request.substr(start, request.find(' ', start) - start);
        std::pair<int, std::string> reply{503, "{}"};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(path);
            auto const found = answers_.find(path);
            if (found != answers_.end()) reply = found->second;
        }
        // HTTP/1.0 with no Content-Length: the client reads the body up to the close that follows.
        std::string const text = "HTTP/1.0 " + std::to_string(reply.first) +
                                 " Fake\r\nContent-Type: application/json\r\n\r\n" + reply.second;
        // write may send only part of the text, so it is repeated from where it stopped.
        for (size_t sent = 0; sent < text.size();) {
            ssize_t const n = ::write(fd, text.data() + sent, text.size() - sent);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        ::close(fd);
    }
}

}  // namespace kv_test
