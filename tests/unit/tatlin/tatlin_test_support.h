// Shared pieces of the Tatlin tests: temporary directories and certificates.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace kv_test {

// A directory removed with everything in it when the object goes.
class TempDir {
public:
    TempDir() {
        char path[] = "/tmp/kv-tatlin-test.XXXXXX";
        if (::mkdtemp(path) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = path;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;
    std::string const& path() const { return path_; }
    std::string operator/(std::string const& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A self-signed certificate for 127.0.0.1: `dir`/`name`.crt and .key.
inline void make_certificate(TempDir const& dir, std::string const& name) {
    std::string const command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
        (dir / name) + ".key -out " + (dir / name) + ".crt >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace kv_test
