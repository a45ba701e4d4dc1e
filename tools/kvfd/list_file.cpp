/*
 * Reads the source lists of create commands and the name lists of granular restore. Files are read
 * whole and split into lines with any trailing carriage return removed, and a list file is
 * recognised by its exact first-line header. parse_list_text splits each later line at " : " into
 * a source path and an archive name; sources_from_argument and read_name_list decide whether they
 * face a list or single names, and normalize_name brings every name into archive form.
 */
#include "list_file.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include "errors.h"

namespace kvfd {

namespace {
// `what` names the kind of file in messages; only bad() marks a read error, since reaching the end
// of the file also sets the fail bits.
std::string read_text(std::string const& path, char const* what) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw KvfdError(std::string("cannot open ") + what + " \"" + path + "\"");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw KvfdError(std::string("cannot read ") + what + " \"" + path + "\"");
    return text;
}

std::vector<std::string> split_lines(std::string const& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    // getline returns a last line even without a final newline and adds no empty line after a
    // trailing one.
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}
}  // namespace

std::string normalize_name(std::string name) {
    // Leading "./" and "/" are stripped in any mix: "/./x/" loses "/", then "./", then the
    // trailing slash, giving "x"; a name that ends up empty, such as "/", becomes ".".
    for (;;) {
        if (name.rfind("./", 0) == 0)
            name.erase(0, 2);
        else if (!name.empty() && name.front() == '/')
            name.erase(0, 1);
        else
            break;
    }
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    if (name.empty()) name = ".";
    return name;
}

bool is_list_file(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    std::string first;
    // A file that cannot be opened or is empty is not a list, so the argument is then taken as a
    // single source.
    if (!in || !std::getline(in, first)) return false;
    if (!first.empty() && first.back() == '\r') first.pop_back();
    return first == LIST_FILE_HEADER;
}

std::vector<SourceSpec> parse_list_text(std::string const& text, std::string const& what) {
    std::vector<std::string> lines = split_lines(text);
    if (lines.empty() || lines[0] != LIST_FILE_HEADER)
        throw KvfdError(what + " does not start with \"" + LIST_FILE_HEADER + "\"");
    std::vector<SourceSpec> specs;
    for (size_t n = 1; n < lines.size(); ++n) {
        std::string line = lines[n];
        // Lines of only spaces and tabs are skipped.
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        // The three-space indent is optional and removed once; further leading spaces stay part of
        // the path.
        if (line.rfind("   ", 0) == 0) line.erase(0, 3);
        static std::string const kSep = " : ";
        size_t chosen = std::string::npos;
        // Every " : " is tried: in "/x : y : x : y" the first split gives "/x" and "y : x : y",
        // which do not match, while the second gives "/x : y" and "x : y", the path without its
        // "/", so that one is chosen.
        for (size_t at = line.find(kSep); at != std::string::npos; at = line.find(kSep, at + 1)) {
            if (chosen == std::string::npos) chosen = at;
            std::string left = line.substr(0, at), right = line.substr(at + kSep.size());
            if (!left.empty() && left[0] == '/' && left.substr(1) == right) {
                chosen = at;
                break;
            }
        }
        if (chosen == std::string::npos || chosen == 0 || chosen + kSep.size() == line.size())
            throw KvfdError(what + ", line " + std::to_string(n + 1) +
                            ": expected \"SOURCE : NAME\"");
        specs.push_back({line.substr(0, chosen), line.substr(chosen + kSep.size())});
    }
    return specs;
}

std::vector<SourceSpec> read_list_file(std::string const& path) {
    return parse_list_text(read_text(path, "list file"), "list file \"" + path + "\"");
}

std::vector<SourceSpec> sources_from_argument(std::string const& arg) {
    if (arg.empty()) throw KvfdError("empty source given with -c");
    // Both "." and "./" mean the working directory stored under the name "."; any other argument
    // keeps its path as given and gets a normalised name, e.g. "/var/lib/x/" is stored as
    // "var/lib/x".
    if (arg == "." || arg == "./") return {{".", "."}};
    if (is_list_file(arg)) return read_list_file(arg);
    return {{arg, normalize_name(arg)}};
}

std::vector<std::string> read_name_list(std::string const& path) {
    std::string text = read_text(path, "granular list");
    std::vector<std::string> names;
    // A prefix match on the header chooses list parsing, where parse_list_text then demands the
    // header as the exact first line; only the name column is used.
    if (text.rfind(LIST_FILE_HEADER, 0) == 0) {
        for (auto const& s : parse_list_text(text, "granular list \"" + path + "\""))
            names.push_back(normalize_name(s.name));
        return names;
    }
    // In the plain form, empty lines are skipped but lines of only whitespace are kept as names.
    for (auto const& line : split_lines(text))
        if (!line.empty()) names.push_back(normalize_name(line));
    return names;
}

}  // namespace kvfd
