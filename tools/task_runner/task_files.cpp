/*
 * Writes and removes the per-task files the module reads: a task secret file, and a specials file
 * of secret parameters when there are any, both with mode 0600 under the tasks directory.
 * Parameters come in through read_secrets_file or parse_secret_option. TaskFiles then serializes
 * them into a JSON object, enciphers it with the task secret and writes it beside the secret file.
 * Its destructor deletes both files. Ids and secrets are hex text from /dev/urandom, with
 * std::random_device as the fallback.
 */
#include "task_files.h"

#include "framework/task_cipher.h"

#include <boost/json.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;
namespace json = boost::json;

namespace kv_task_runner {

namespace {

// Each byte becomes two lowercase hex digits, so 4 bytes give 8 characters and 16 give 32.
std::string random_hex(size_t bytes) {
    std::string raw(bytes, '\0');
    std::ifstream urandom("/dev/urandom", std::ios::binary);
    // Falls back when /dev/urandom can't be opened or doesn't deliver all the bytes.
    if (!urandom.read(&raw[0], static_cast<std::streamsize>(bytes))) {
        std::random_device rd;
        for (char& c : raw) c = static_cast<char>(rd());
    }
    static char const digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

void write_private_file(std::string const& path, std::string const& content) {
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("can't create " + path + ": " + std::strerror(errno));
    ::fchmod(fd, 0600);
    size_t done = 0;
    while (done < content.size()) {
        ssize_t const n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as a failure so the loop can't spin. errno is saved before
        // close can change it.
        if (n <= 0) {
            int const err = errno;
            ::close(fd);
            throw std::runtime_error("can't write " + path + ": " + std::strerror(err));
        }
        done += static_cast<size_t>(n);
    }
    // close can report a failed write, so its result is checked as well.
    if (::close(fd) != 0) throw std::runtime_error("can't write " + path + ": " + std::strerror(errno));
}

}  // namespace

SecretParams read_secrets_file(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("can't open secrets file " + path);
    std::ostringstream s;
    s << in.rdbuf();
    json::value v;
    try {
        v = json::parse(s.str());
    } catch (std::exception const& e) {
        throw std::runtime_error("secrets file " + path + " is not JSON: " + e.what());
    }
    if (!v.is_object()) throw std::runtime_error("secrets file " + path + " does not hold a JSON object");
    SecretParams out;
    for (auto const& kv : v.as_object()) {
        auto const& val = kv.value();
        if (val.is_string())
            out[std::string(kv.key())] = std::string(val.as_string());
        else if (val.is_number() || val.is_bool())
            out[std::string(kv.key())] = json::serialize(val);
        else
            throw std::runtime_error("secrets file " + path + ": member \"" + std::string(kv.key()) +
                                     "\" is not a string, number or boolean");
    }
    return out;
}

std::pair<std::string, std::string> parse_secret_option(std::string const& text) {
    size_t const eq = text.find('=');
    // The split is at the first '=': "a=b=c" gives key "a" and value "b=c", and "=x" is refused
    // for its empty key.
    if (eq == std::string::npos || eq == 0)
        throw std::invalid_argument("--secret takes KEY=VALUE, got \"" + text + "\"");
    return {text.substr(0, eq), text.substr(eq + 1)};
}

// For example, "kvtr-1234-" followed by 8 hex digits when the process id is 1234.
std::string new_task_id() { return "kvtr-" + std::to_string(::getpid()) + "-" + random_hex(4); }

std::string new_task_secret() { return random_hex(16); }

std::string task_secret_path(std::string const& id, std::string const& tasks_dir) {
    // The module names the file with a double slash; both spellings are one file.
    return tasks_dir + "//task_secret_" + id;
}

std::string module_specials_path(std::string const& id, std::string const& tasks_dir) {
    return tasks_dir + "/module_specials_" + id;
}

TaskFiles::TaskFiles(std::string task_id, std::string secret, SecretParams const& secrets, std::string tasks_dir)
    : task_id_(std::move(task_id)) {
    if (secret.empty()) throw std::runtime_error("the task secret is empty");
    if (secret.find_first_of("\r\n") != std::string::npos)
        throw std::runtime_error("the task secret holds a line break");
    // A '/' would turn the id part of a file name into a path into another directory.
    if (task_id_.empty() || task_id_.find('/') != std::string::npos)
        throw std::runtime_error("bad task id \"" + task_id_ + "\"");
    fs::create_directories(tasks_dir);

    secret_path_ = task_secret_path(task_id_, tasks_dir);
    // The trailing newline ends the secret's single line; the line-break check above keeps it
    // single.
    write_private_file(secret_path_, secret + "\n");
    if (!secrets.empty()) {
        json::object o;
        for (auto const& [k, v] : secrets) o[k] = v;
        std::string const plain = json::serialize(o);
        specials_path_ = module_specials_path(task_id_, tasks_dir);
        try {
            // Counter mode: enciphering is the same transform as deciphering.
            write_private_file(specials_path_, kv_task_cipher::decipher_module_specials(secret, plain));
        } catch (...) {
            // A constructor that throws gets no destructor call, so both files are removed here
            // before rethrowing.
            std::error_code ec;
            fs::remove(secret_path_, ec);
            fs::remove(specials_path_, ec);
            throw;
        }
    }
}

TaskFiles::~TaskFiles() {
    // Errors go into ec, so the destructor never throws. specials_path_ is empty when no specials
    // file was written.
    std::error_code ec;
    fs::remove(secret_path_, ec);
    if (!specials_path_.empty()) fs::remove(specials_path_, ec);
}

}  // namespace kv_task_runner
