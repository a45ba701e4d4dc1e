// The server settings block of docs/preparing_the_server.md, as the tests
// start their servers with it: what a user pastes is what is tested.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kv_test {

// The archive directory the documentation names; documented_settings puts a
// test's own directory in its place.
std::string const kDocumentedArchiveDir = "/var/lib/postgresql/wal_archive";

// The "name = 'value'" lines of the fenced block that follows the line
// "<!-- server settings block: ... -->" in docs/preparing_the_server.md, in
// their order, values unquoted, with every kDocumentedArchiveDir replaced by
// `archive_dir` (its ".part" sibling becomes archive_dir + ".part").  Throws
// std::runtime_error when the file or the block cannot be read.
std::vector<std::pair<std::string, std::string>> documented_settings(std::string const& archive_dir);

// The value of `name` in documented_settings(archive_dir); throws when the
// block has no such line.
std::string documented_setting(std::string const& name, std::string const& archive_dir);

}  // namespace kv_test
