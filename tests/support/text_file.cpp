/*
 * Whole-file text I/O: writes truncate and throw on any stream failure; reads return the bytes
 * unchanged.
 */
#include "tests/support/text_file.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kv_test {

void write_text(std::string const& path, std::string const& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_text(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // An unreadable file inserts nothing, so the text stays empty and nothing is thrown.
    text << in.rdbuf();
    return text.str();
}

}  // namespace kv_test
