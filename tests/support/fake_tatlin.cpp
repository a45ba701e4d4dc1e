/*
 * Runs a Python fake storage server as a child process and talks to it over two pipes, one JSON
 * object per line. The constructor writes the configuration to a temporary file, starts the script
 * with it and any TLS arguments, and reads a first line holding the port to build the URL. command
 * sends one line and reads one answer; the other methods are commands built on it.
 */
#include "tests/support/fake_tatlin.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace kv_test {

namespace {

std::string read_line(FILE* in) {
    std::string line;
    for (int c; (c = std::fgetc(in)) != EOF && c != '\n';) line += static_cast<char>(c);
    return line;
}

}  // namespace

FakeTatlin::FakeTatlin(boost::json::object const& config, std::vector<std::string> const& tls_args) {
    // mkstemp only reserves a unique name; the descriptor is closed and the file is rewritten by
    // path.
    char path[] = "/tmp/kv-fake-tatlin.XXXXXX";
    int const fd = ::mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    config_path_ = path;
    std::ofstream(config_path_) << boost::json::serialize(config);

    int in[2], out[2];
    // O_CLOEXEC keeps these pipe ends out of the script except where dup2 copies them to 0 and 1,
    // since the copies do not carry the flag.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> args{"/usr/bin/python3", KV_FAKE_TATLIN_SCRIPT, config_path_};
    args.insert(args.end(), tls_args.begin(), tls_args.end());
    pid_ = ::fork();
    // In the child, stdin and stdout become the pipe ends; if execv fails the child leaves with
    // 127 without running the parent's destructors.
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_server_ = in[1];
    from_server_ = ::fdopen(out[0], "r");
    boost::system::error_code ec;
    // Blocks until the server writes its first line; parsing with an error code turns a bad or
    // empty line, as when the child died, into the startup error below.
    boost::json::value const first = boost::json::parse(read_line(from_server_), ec);
    if (ec || !first.is_object() || !first.as_object().contains("port"))
        throw std::runtime_error("fake storage did not start");
    url_ = std::string(tls_args.empty() ? "http" : "https") + "://127.0.0.1:" +
           std::to_string(first.at("port").to_number<int>());
}

FakeTatlin::~FakeTatlin() {
    if (to_server_ >= 0) ::close(to_server_);
    if (from_server_ != nullptr) std::fclose(from_server_);
    if (pid_ > 0) {
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (!config_path_.empty()) std::remove(config_path_.c_str());
}

boost::json::object FakeTatlin::command(boost::json::object const& cmd) {
    std::string const line = boost::json::serialize(cmd) + "\n";
    if (::write(to_server_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        throw std::runtime_error("fake storage gone");
    // Answers are matched to commands only by order, one line each.
    return boost::json::parse(read_line(from_server_)).as_object();
}

std::vector<std::string> FakeTatlin::requests() {
    std::vector<std::string> out;
    boost::json::object const answer = command({{"cmd", "log"}});
    for (auto const& entry : answer.at("log").as_array()) {
        auto const& e = entry.as_object();
        // Method GET, path /a and an empty body give "GET /a"; a non-empty body is appended after
        // a space.
        std::string line = std::string(e.at("method").as_string()) + " " + std::string(e.at("path").as_string());
        if (!e.at("body").as_string().empty()) line += " " + std::string(e.at("body").as_string());
        out.push_back(line);
    }
    return out;
}

std::vector<std::string> FakeTatlin::violations() {
    std::vector<std::string> out;
    boost::json::object const answer = command({{"cmd", "violations"}});
    for (auto const& v : answer.at("violations").as_array())
        out.emplace_back(v.as_string());
    return out;
}

boost::json::object FakeTatlin::state() { return command({{"cmd", "state"}}); }

void FakeTatlin::fail(std::string const& method, std::string const& path, int status, int times,
                      std::string const& body) {
    command({{"cmd", "fail"}, {"method", method}, {"path", path}, {"status", status}, {"times", times},
             {"body", body}});
}

// A volume with fixed attribute values; name is id + "-name", so id v1 gives v1-name.
boost::json::object fake_volume(std::string const& id, std::string const& wwid) {
    return {{"id", id},         {"name", id + "-name"},        {"wwid", wwid},
            {"addressing", "indirect"}, {"readCache", "enabled"}, {"writeCache", "disabled"},
            {"state", "ready"}, {"hosts", boost::json::array{"h1", "h2"}},
            {"ports", boost::json::array{"p1"}}};
}

}  // namespace kv_test
