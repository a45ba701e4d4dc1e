#include "tests/support/ptrack_stand_in.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace kv_test {

namespace {

// Reads the whole file as bytes; a missing or unreadable file gives an empty string, which the
// caller treats as a read failure.
std::string contents(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

void install_ptrack_stand_in(std::string const& extension_dir) {
    // Once per process: the mount stays for the life of the namespace.
    static std::set<std::string> installed;
    if (installed.count(extension_dir) != 0) return;
    char const* const root = std::getenv("KV_TEST_ROOT");
    if (root == nullptr) throw std::runtime_error("the ptrack stand-in is installed only through tests/support/isolated.sh");
    // Copies are numbered by how many directories were installed before, so a second directory
    // lands in extension-1.
    fs::path const copy = fs::path(root) / ("extension-" + std::to_string(installed.size()));
    fs::create_directory(copy);
    fs::permissions(copy, fs::perms(0755));
    fs::copy(extension_dir, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    for (auto const& entry : fs::directory_iterator(KV_PTRACK_STAND_IN_DIR)) {
        fs::path const source = entry.path();
        if (!entry.is_regular_file()) continue;
        std::string const text = contents(source);
        if (text.empty()) throw std::runtime_error("cannot read " + source.string());
        fs::path const target = copy / source.filename();
        {
            std::ofstream out(target, std::ios::binary | std::ios::trunc);
            out << text;
            if (!out.flush()) throw std::runtime_error("cannot write " + target.string());
        }
        fs::permissions(target, fs::perms(0644));
    }
    // The bind mount shows the copy at the original path without changing the original files.
    if (::mount(copy.c_str(), extension_dir.c_str(), nullptr, MS_BIND, nullptr) != 0)
        throw std::runtime_error("cannot bind " + copy.string() + " over " + extension_dir + ": " +
                                 std::strerror(errno));
    installed.insert(extension_dir);
}

}  // namespace kv_test
