/*
 * Lists the regular files directly inside one directory whose names fully match a regex, paths
 * ordered oldest first, and escapes text for use in such a regex. Each match is stored with its
 * modification time, the pairs are sorted, and the paths are then moved out in that order.
 */
#include "logging/kv_files_by_mask.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace KvDestination {

std::vector<std::string> get_files_by_mask(std::string const& directory, boost::regex const& mask) {
    std::vector<std::pair<fs::file_time_type, std::string>> found;
    try {
        std::error_code ec;
        // An empty directory string means the current directory; the error_code overloads make a
        // missing or unreadable directory end the loop instead of throwing.
        fs::directory_iterator it(directory.empty() ? "." : directory, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::error_code entry_ec;
            // is_regular_file follows links, so the is_symlink test is what drops links to regular
            // files.
            if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
            std::string const name = it->path().filename().string();
            if (!boost::regex_match(name, mask)) continue;
            auto const mtime = fs::last_write_time(it->path(), entry_ec);
            if (entry_ec) continue;  // vanished meanwhile
            found.emplace_back(mtime, it->path().string());
        }
    } catch (...) {
        // Out of memory or a pattern too complex: keep what was found.
    }
    // Pairs compare by time first, then by path: two files with equal times, "b.log" and "a.log",
    // come out as a.log, then b.log.
    std::sort(found.begin(), found.end());
    std::vector<std::string> paths;
    paths.reserve(found.size());
    for (auto& entry : found) paths.push_back(std::move(entry.second));
    return paths;
}

std::string regex_escape(std::string const& text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (char c : text) {
        // Every non-alphanumeric byte gets a backslash, spaces and bytes of multibyte characters
        // included: "a.b" becomes a\.b.
        if (!std::isalnum(static_cast<unsigned char>(c))) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace KvDestination
