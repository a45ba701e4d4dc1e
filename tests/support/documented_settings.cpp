/*
 * Reads fenced blocks of docs/preparing_the_server.md that follow a marker line and turns them
 * into the text and settings the tests use, substituting the test's role, password and archive
 * directory for the documented placeholders. Not finding the file, the marker, the fence or a
 * well-formed setting throws std::runtime_error.
 */
#include "tests/support/documented_settings.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kv_test {

namespace {

std::string const kSettingsBlock = "server settings block";

std::string replace_all(std::string text, std::string const& from, std::string const& to) {
    // Searching again from at + to.size() skips the text just inserted, so a replacement
    // containing from cannot loop: replacing "a" by "aa" in "a" gives "aa".
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// 'text' with doubled quotes inside, as postgresql.conf writes a string.
std::string unquoted(std::string const& value, std::string const& line) {
    if (value.size() < 2 || value.front() != '\'' || value.back() != '\'')
        throw std::runtime_error("documented setting is not a quoted string: " + line);
    // Example: 'it''s' becomes it's.
    return replace_all(value.substr(1, value.size() - 2), "''", "'");
}

}  // namespace

std::vector<std::string> documented_block(std::string const& name) {
    std::string const path = std::string(KV_DOCS_DIR) + "/preparing_the_server.md";
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::string const marker = "<!-- " + name + ":";
    std::string line;
    // rfind(marker, 0) is a prefix test; if the file ends without the marker, the getline below
    // fails and throws.
    while (std::getline(in, line) && line.rfind(marker, 0) != 0) {
    }
    if (!std::getline(in, line) || line.rfind("```", 0) != 0)
        throw std::runtime_error(path + ": no fenced block after the marker \"" + marker + "\"");
    std::vector<std::string> lines;
    while (std::getline(in, line) && line.rfind("```", 0) != 0) lines.push_back(line);
    if (lines.empty()) throw std::runtime_error(path + ": the " + name + " is empty");
    return lines;
}

std::string documented_role_text(std::string const& name, std::string const& role, std::string const& password) {
    std::string text;
    for (std::string const& line : documented_block(name)) text += line + "\n";
    text = replace_all(text, kDocumentedPassword, password);
    return replace_all(text, kDocumentedRole, role);
}

std::vector<std::pair<std::string, std::string>> documented_settings(std::string const& archive_dir) {
    std::vector<std::pair<std::string, std::string>> settings;
    for (std::string const& line : documented_block(kSettingsBlock)) {
        // The first " = " splits name from value, so a value may itself contain " = ".
        std::size_t const equals = line.find(" = ");
        if (equals == std::string::npos)
            throw std::runtime_error("docs/preparing_the_server.md: not a setting: " + line);
        std::string const value = replace_all(unquoted(line.substr(equals + 3), line), kDocumentedArchiveDir, archive_dir);
        settings.emplace_back(line.substr(0, equals), value);
    }
    return settings;
}

std::string documented_setting(std::string const& name, std::string const& archive_dir) {
    for (auto const& [key, value] : documented_settings(archive_dir))
        if (key == name) return value;
    throw std::runtime_error("docs/preparing_the_server.md: the server settings block has no " + name);
}

}  // namespace kv_test
