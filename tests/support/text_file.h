// Whole-file reads and writes of the tests.
#pragma once

#include <string>

namespace kv_test {

// Writes `text` to `path` (created or truncated); throws when it cannot.
void write_text(std::string const& path, std::string const& text);
// What `path` holds; empty when it cannot be read.
std::string read_text(std::string const& path);

}  // namespace kv_test
