#include "tests/support/ptrack_stand_in.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace kv_test {

namespace {

std::string contents(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

void install_ptrack_stand_in(std::string const& extension_dir) {
    for (auto const& entry : fs::directory_iterator(KV_PTRACK_STAND_IN_DIR)) {
        fs::path const source = entry.path();
        if (!entry.is_regular_file()) continue;
        std::string const text = contents(source);
        if (text.empty()) throw std::runtime_error("cannot read " + source.string());
        fs::path const target = fs::path(extension_dir) / source.filename();
        if (fs::is_regular_file(target) && contents(target) == text) continue;
        fs::path const temporary =
            fs::path(extension_dir) / ("." + source.filename().string() + "." + std::to_string(::getpid()));
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out << text;
            if (!out.flush()) throw std::runtime_error("cannot write " + temporary.string());
        }
        fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                       fs::perms::others_read);
        fs::rename(temporary, target);
    }
}

}  // namespace kv_test
