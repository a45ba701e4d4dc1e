// The blocks of docs/preparing_the_server.md that a user pastes, as the
// tests use them: the server settings every test server starts with, and
// the backup role without superuser rights.  What a user pastes is what is
// tested.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kv_test {

// The archive directory the documentation names; documented_settings puts a
// test's own directory in its place.
std::string const kDocumentedArchiveDir = "/var/lib/postgresql/wal_archive";

// The role name and the password placeholder the backup role blocks use;
// documented_role_text puts a test's own in their place.
std::string const kDocumentedRole = "kelvara_backup";
std::string const kDocumentedPassword = "choose-a-password";

// The lines of the fenced block that follows the line beginning with
// "<!-- <name>:" in docs/preparing_the_server.md, e.g. name "backup role
// block, 15 and later".  Throws std::runtime_error when the file or the
// block cannot be read or the block is empty.
std::vector<std::string> documented_block(std::string const& name);

// documented_block(name), one line per line, with every kDocumentedPassword
// replaced by `password` and every kDocumentedRole by `role`.
std::string documented_role_text(std::string const& name, std::string const& role, std::string const& password);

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
