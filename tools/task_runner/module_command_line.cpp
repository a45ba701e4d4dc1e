/*
 * Builds the module's argument vectors for a backup and for a restore step, after checking the
 * required fields. It also reads and writes the comma-separated key:value string passed with -e.
 * parse_module_params, set_param and join_module_params form a round trip: parse a user string,
 * override keys, then join it again while rejecting items the module could not split back apart.
 * restore_directory_name works out, from the record, the directory a restore lands in.
 * display_command renders an argument vector as shell-quoted text, for showing only.
 */
#include "module_command_line.h"

#include <cctype>
#include <stdexcept>

namespace kv_task_runner {

namespace {

// Throws with `what` in the message when the value is empty, e.g. "task id is not given".
void require(std::string const& value, char const* what) {
    if (value.empty()) throw std::invalid_argument(std::string(what) + " is not given");
}

// Goes through unsigned char because std::tolower is undefined for negative char values, which
// bytes above 0x7F become.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

ModuleParams parse_module_params(std::string const& text) {
    ModuleParams out;
    size_t pos = 0;
    // Empty items, from a doubled or trailing comma or an empty text, are skipped; the loop ends
    // at the break once no comma remains. Example: "a:1,,b:2:3" gives ("a","1") and ("b","2:3").
    while (pos <= text.size()) {
        size_t const comma = text.find(',', pos);
        std::string const item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (!item.empty()) {
            size_t const colon = item.find(':');
            if (colon == std::string::npos || colon == 0)
                throw std::invalid_argument("module parameter \"" + item + "\" is not key:value");
            out.emplace_back(item.substr(0, colon), item.substr(colon + 1));
        }
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return out;
}

// Walks every item. The first match takes the new value, later matches are erased, and erase
// returns the next iterator, so the increment is skipped. A missing key is appended at the end.
// Example: [(a,1),(b,2),(a,3)] set a=9 gives [(a,9),(b,2)].
void set_param(ModuleParams& params, std::string const& key, std::string const& value) {
    bool found = false;
    for (auto it = params.begin(); it != params.end();) {
        if (it->first == key) {
            if (found) {
                it = params.erase(it);
                continue;
            }
            it->second = value;
            found = true;
        }
        ++it;
    }
    if (!found) params.emplace_back(key, value);
}

std::string join_module_params(ModuleParams const& params) {
    std::string out;
    for (auto const& [key, value] : params) {
        if (key.empty()) throw std::invalid_argument("a module parameter has an empty key");
        if (key.find_first_of(",:") != std::string::npos)
            throw std::invalid_argument("module parameter key \"" + key + "\" holds \",\" or \":\"");
        // A value may hold ":", since the module splits each item only at its first ":".
        if (value.find(',') != std::string::npos)
            throw std::invalid_argument("the value of module parameter \"" + key + "\" holds \",\" (\"" + value +
                                        "\"), which the module's parameter string cannot carry");
        // Commas go only between items, so an empty list joins to "".
        if (!out.empty()) out += ',';
        out += key + ':' + value;
    }
    return out;
}

std::vector<std::string> backup_argv(BackupCommand const& c) {
    require(c.module, "module path");
    require(c.resource, "resource");
    require(c.work_dir, "work directory");
    require(c.archive_name, "archive name");
    require(c.task_id, "task id");
    // Server mode names its media with -m, while an autonomous run passes --autonomous instead.
    if (!c.autonomous) require(c.media, "media");
    if (!c.incremental && !c.reference_snapshot.empty())
        throw std::invalid_argument("a full backup takes no reference snapshot");

    // Example: an incremental autonomous backup with no snapshot or parameters gives {module,
    // "-2", "-b", R, "-d", W, "-n", N, "--autonomous", "-T", T}.
    std::vector<std::string> argv{c.module, c.incremental ? "-2" : "-1", "-b", c.resource, "-d", c.work_dir,
                                  "-n", c.archive_name};
    if (c.autonomous)
        argv.emplace_back("--autonomous");
    else
        argv.insert(argv.end(), {"-m", c.media});
    argv.insert(argv.end(), {"-T", c.task_id});
    // A reference snapshot can only reach here with -2, since a full backup that has one was
    // rejected above.
    if (!c.reference_snapshot.empty()) argv.insert(argv.end(), {"-s", c.reference_snapshot});
    if (!c.module_params.empty()) argv.insert(argv.end(), {"-e", c.module_params});
    return argv;
}

std::vector<std::string> restore_argv(RestoreCommand const& c) {
    require(c.module, "module path");
    require(c.record, "record");
    require(c.work_dir, "work directory");
    require(c.task_id, "task id");
    require(c.snapshot_file, "snapshot file");
    if (!c.autonomous) require(c.media, "media");

    // The order is -r and -d, then --autonomous or -m, then -T and -M, then the optional -i and
    // -e.
    std::vector<std::string> argv{c.module, "-r", c.record, "-d", c.work_dir};
    if (c.autonomous)
        argv.emplace_back("--autonomous");
    else
        argv.insert(argv.end(), {"-m", c.media});
    argv.insert(argv.end(), {"-T", c.task_id, "-M", c.snapshot_file});
    if (!c.archive_to_patch.empty()) argv.insert(argv.end(), {"-i", c.archive_to_patch});
    if (!c.module_params.empty()) argv.insert(argv.end(), {"-e", c.module_params});
    return argv;
}

std::string restore_directory_name(std::string const& record, bool autonomous) {
    // Example (autonomous): "/a/pg_FULL_main_full_x.tar" becomes "pg_FULL_main_full_x". The
    // lower-case search finds the first "_full_" at 2 and the next at 12, which gives "main" in
    // the original letter case.
    if (!autonomous) return record;
    std::string name = record;
    if (size_t const slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
    // Requiring dot != 0 keeps a name such as ".tar" whole instead of leaving it empty.
    if (size_t const dot = name.rfind('.'); dot != std::string::npos && dot != 0) name = name.substr(0, dot);
    std::string const low = lower(name);
    std::string const sep = "_full_";
    size_t const first = low.find(sep);
    // Without any "_full_", the file name minus its extension is the directory name.
    if (first == std::string::npos) return name;
    size_t const begin = first + sep.size();
    size_t const second = low.find(sep, begin);
    return name.substr(begin, second == std::string::npos ? std::string::npos : second - begin);
}

std::string display_command(std::vector<std::string> const& argv) {
    std::string out;
    for (auto const& a : argv) {
        if (!out.empty()) out += ' ';
        // An empty argument is never plain, so it shows as ''. Any character outside letters,
        // digits and -_./:,=@%+ forces quoting.
        bool plain = !a.empty();
        for (char c : a)
            if (!std::isalnum(static_cast<unsigned char>(c)) && std::string("-_./:,=@%+").find(c) == std::string::npos)
                plain = false;
        if (plain) {
            out += a;
            continue;
        }
        out += '\'';
        // Inside single quotes only the quote itself is special, so it is written as '\'' (close,
        // escaped quote, reopen). For example, it's becomes 'it'\''s'.
        for (char c : a) {
            if (c == '\'')
                out += "'\\''";
            else
                out += c;
        }
        out += '\'';
    }
    return out;
}

}  // namespace kv_task_runner
