/*
 * Parses line-oriented configuration files into an ordered list of comment and variable entries,
 * keeps a name map into that list for lookups, and writes the entries back in the same order.
 * Loading parses into a separate ConfigFile and moves its list and map in only after the whole
 * file was read, so a failed read leaves the object unchanged. Copy assignment uses the same
 * pattern through a temporary. The map holds list iterators, which stay valid when other nodes are
 * inserted or erased, so variables are changed only through addVariable and removeVariable to keep
 * list and map in step.
 */
#include "config/config_file.h"

#include <fstream>
#include <utility>

#include "util/quoting.h"

namespace kv_config {

namespace {

bool is_white(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Skips white space from both ends; an all-white input leaves first at the end and returns an
// empty string, and " \ta b\n" gives "a b".
std::string trim(std::string const& s) {
    std::size_t first = 0;
    while (first < s.size() && is_white(s[first])) ++first;
    std::size_t last = s.size();
    while (last > first && is_white(s[last - 1])) --last;
    return s.substr(first, last - first);
}

}  // namespace

ConfigFile::ConfigFile(std::string const& path) {
    load(path);
}

ConfigFile::ConfigFile(ConfigFile const& other) {
    // Entries are rebuilt through addComment and addVariable, so the new map points into this
    // object's own list rather than into the source's.
    copy_entries_from(other);
}

ConfigFile& ConfigFile::operator=(ConfigFile const& other) {
    if (this == &other) return *this;
    // Build the copy aside so that a failure leaves this object intact.
    ConfigFile copy(other);
    // Reached only after the copy succeeded; moving the list keeps the iterators held in the moved
    // map valid.
    entries_ = std::move(copy.entries_);
    index_ = std::move(copy.index_);
    path_.clear();
    return *this;
}

void ConfigFile::copy_entries_from(ConfigFile const& other) {
    for (auto const& entity : other.entries_) {
        if (auto const* comment = dynamic_cast<Comment const*>(entity.get())) {
            // getPure is passed because addComment stores text without the "#"; passing get()
            // would double it.
            addComment(comment->getPure());
        } else if (auto const* variable = dynamic_cast<Variable const*>(entity.get())) {
            addVariable(variable->getName(), variable->getValue());
        } else {
            throw WrongConfigException("Unsupported format data " +
                                       kelvara::as_quoted_single(entity->get()));
        }
    }
}

void ConfigFile::load(std::string const& path) {
    // Set before reading, so the new path stays even when loading throws.
    path_ = path;
    std::string message;
    if (!loadConfig(message)) throw WrongConfigException(message);
}

bool ConfigFile::loadConfig(std::string& message) {
    std::ifstream in(path_);
    if (!in.is_open()) {
        message = "Can't open file " + kelvara::as_quoted_single(path_);
        return false;
    }

    // Parse into a fresh object and take its entries only when done.
    ConfigFile parsed;
    std::string raw;
    while (std::getline(in, raw)) {
        std::string const line = trim(raw);
        if (line.empty()) continue;
        if (line[0] == '#') {
            // The text follows the "#" of the trimmed line, so "  #  note" keeps "  note".
            parsed.addComment(line.substr(1));
            continue;
        }
        // For "port  5432 x" the name is "port" and the value "5432 x"; a name repeated later only
        // updates the value through addVariable.
        std::size_t const name_end = line.find_first_of(" \t");
        if (name_end == std::string::npos) {
            parsed.addVariable(line, "");
            continue;
        }
        std::size_t const value_start = line.find_first_not_of(" \t", name_end);
        parsed.addVariable(line.substr(0, name_end),
                           value_start == std::string::npos ? "" : line.substr(value_start));
    }
    // getline stops on end of file or failbit alike; only badbit marks a real read error.
    if (in.bad()) {
        // A read error (a directory, an I/O failure): the entries would be
        // incomplete, so the file counts as unreadable.
        message = "Can't open file " + kelvara::as_quoted_single(path_);
        return false;
    }

    entries_ = std::move(parsed.entries_);
    index_ = std::move(parsed.index_);
    return true;
}

std::string ConfigFile::operator[](std::string const& name) const {
    auto const found = index_.find(name);
    if (found == index_.end()) throw VariableAbsentException(name);
    // The map only ever holds nodes created as Variable, which makes the static_cast match the
    // object.
    return static_cast<Variable const&>(**found->second).getValue();
}

bool ConfigFile::variableExists(std::string const& name) const {
    return index_.count(name) != 0;
}

void ConfigFile::addVariable(std::string const& name, std::string const& value) {
    auto const found = index_.find(name);
    if (found != index_.end()) {
        static_cast<Variable&>(**found->second).setValue(value);
        return;
    }
    entries_.push_back(std::make_shared<Variable>(name, value));
    // std::prev(end) is the node just pushed back.
    index_.emplace(name, std::prev(entries_.end()));
}

void ConfigFile::removeVariable(std::string const& name) {
    auto const found = index_.find(name);
    if (found == index_.end()) throw VariableAbsentException(name);
    // found->second is read before found itself is erased from the map.
    entries_.erase(found->second);
    index_.erase(found);
}

void ConfigFile::addComment(std::string const& text) {
    entries_.push_back(std::make_shared<Comment>(text));
}

// Matches the whole line, so callers pass "#" plus the text.
void ConfigFile::removeComment(std::string const& line) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if ((*it)->getType() == ConfigEntityType::Comment && (*it)->get() == line) {
            entries_.erase(it);
            return;
        }
    }
}

bool ConfigFile::commentExists(std::string const& line) const {
    for (auto const& entity : entries_) {
        if (entity->getType() == ConfigEntityType::Comment && entity->get() == line) return true;
    }
    return false;
}

bool ConfigFile::save(std::string const& path) const {
    std::ofstream out(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!out.is_open()) return false;
    for (auto const& entity : entries_) out << entity->get() << '\n';
    out.close();
    // close() flushes the buffer, so a failed write shows up in the stream state only after it.
    return !out.fail();
}

void ConfigFile::clear() {
    entries_.clear();
    index_.clear();
    path_.clear();
}

}  // namespace kv_config
