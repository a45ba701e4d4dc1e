// Shared pieces of the Tatlin tests: temporary directories, certificates,
// stand-ins of the host's multipath tools.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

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

// Writes `text` as the file at `path` with `mode`.
inline void write_file(std::string const& path, std::string const& text, mode_t mode = 0600) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

// How many lines the file holds (0 when it is missing).
inline std::size_t lines_of(std::string const& path) {
    std::ifstream in(path);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

// `multipath` and `rescan-scsi-bus.sh` stand-ins first in PATH: multipath
// -ll prints the file "maps" of the shim directory; a rescan appends what
// the storage has presented since ("pending") to it.  Both count their runs.
class HostShims {
public:
    HostShims() {
        write_file(dir_ / "multipath",
                   "#!/bin/sh\necho \"$@\" >> " + (dir_ / "multipath.calls") + "\n[ \"$1\" = -ll ] || exit 1\ncat " +
                       (dir_ / "maps") + " 2>/dev/null\n",
                   0755);
        write_file(dir_ / "rescan-scsi-bus.sh",
                   "#!/bin/sh\necho \"$@\" >> " + (dir_ / "rescans") + "\nd=" + dir_.path() +
                       "\nif [ -f $d/pending ]; then cat $d/pending >> $d/maps; rm $d/pending; fi\n"
                       "exit $(cat $d/rescan.status 2>/dev/null || echo 0)\n",
                   0755);
        old_path_ = std::getenv("PATH");
        ::setenv("PATH", (dir_.path() + ":" + old_path_).c_str(), 1);
    }
    ~HostShims() { ::setenv("PATH", old_path_.c_str(), 1); }
    std::string operator/(std::string const& name) const { return dir_ / name; }
    std::string const& path() const { return dir_.path(); }

private:
    TempDir dir_;
    std::string old_path_;
};

}  // namespace kv_test
