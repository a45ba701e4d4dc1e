// The task's files under /opt/kelvara/var/tasks and the local restriction list.

#include <boost/filesystem.hpp>
#include <fstream>
#include <iterator>
#include <sstream>

#include "framework/module_universal.h"
#include "framework/task_cipher.h"
#include "logging/kv_log.h"
#include "util/json_map.h"

namespace fs = boost::filesystem;

namespace {

// Loads a task's module specials: load_specials reads the task secret file, deciphers
// module_specials_<id> with that secret, and parses the text into secret_params. get_task_secret
// gives the secret file's path, which make_restore passes to kvfd. read_local_restrictions and
// check_local_restrictions refuse a resource listed in the restriction file.
std::string const kTasksDirectory = "/opt/kelvara/var/tasks/";
char const* const kLoadSpecialsSignature = "bool KvModuleUniversal::load_specials(const string&)";

std::string task_secret_path(std::string const& id) { return kTasksDirectory + "/task_secret_" + id; }

}  // namespace

// Returns the path of the secret file, not its content. An empty task ID is logged, and a path
// ending in "task_secret_" is still returned.
std::string KvModuleUniversal::get_task_secret() const {
    if (options_.task_id.empty()) KvLogWrapper(KvLogLvl::Error) << "Task ID is empty" << std::endl;
    return task_secret_path(options_.task_id);
}

bool KvModuleUniversal::load_specials(std::string const& part) {
    try {
        // The task ID takes precedence over `part`. When both are empty there is nothing to load,
        // and this counts as success.
        std::string id = options_.task_id;
        if (id.empty()) {
            if (part.empty()) return true;  // nothing to load
            id = part;
        }
        std::string const secret_path = task_secret_path(id);
        KvLogWrapper(KvLogLvl::Debug) << "Check module specials: " << secret_path << std::endl;
        // A missing secret file fails without a log line.
        if (!fs::exists(secret_path)) return false;

        std::ifstream secret_file(secret_path);
        if (!secret_file) {
            KvLogWrapper(KvLogLvl::Error)
                << kLoadSpecialsSignature << ": can't open task secret file: " << secret_path << std::endl;
            return false;
        }
        std::string secret;
        // Only the first line is the secret; any further lines are ignored.
        std::getline(secret_file, secret);
        if (secret.empty()) {
            KvLogWrapper(KvLogLvl::Error) << kLoadSpecialsSignature << ": task secret is empty" << std::endl;
            return false;
        }

        std::string const specials_path = kTasksDirectory + "module_specials_" + id;
        // No specials file is a success, and secret_params is left as it was.
        if (!fs::exists(specials_path)) return true;
        std::ifstream specials_file(specials_path, std::ios::binary);
        if (!specials_file) {
            KvLogWrapper(KvLogLvl::Error)
                << kLoadSpecialsSignature << ": can't open module specials: " << specials_path << std::endl;
            return false;
        }
        // The whole file is read in binary. The iterator stops at end of file, so only bad() marks
        // a real read error.
        std::string data((std::istreambuf_iterator<char>(specials_file)), std::istreambuf_iterator<char>());
        if (specials_file.bad()) {
            KvLogWrapper(KvLogLvl::Error)
                << kLoadSpecialsSignature << ": read error of: " << specials_path << std::endl;
            return false;
        }

        // The deciphered text is cut at its first zero byte before parsing. An empty map is still
        // a success.
        specials_json = kv_task_cipher::text_up_to_nul(kv_task_cipher::decipher_module_specials(secret, data));
        secret_params = kelvara_common::parse_json_string_map(specials_json);
        if (secret_params.empty())
            KvLogWrapper(KvLogLvl::Debug) << kLoadSpecialsSignature << ": no module specials" << std::endl;
        else
            KvLogWrapper(KvLogLvl::Debug) << "Module specials exists: " << secret_params.size() << std::endl;
        return true;
    } catch (std::exception const& e) {
        // The runtime_error thrown by decipher_module_specials when the cipher is unavailable ends
        // here as false.
        KvLogWrapper(KvLogLvl::Error) << kLoadSpecialsSignature << ": " << e.what() << std::endl;
        return false;
    }
}

std::vector<std::string> KvModuleUniversal::read_local_restrictions() const {
    std::vector<std::string> lines;
    std::string const& path = options_.restriction_list_path;
    boost::system::error_code ec;
    // A missing list, or an error while checking for it, yields no lines, so every resource is
    // allowed.
    if (!fs::exists(path, ec)) return lines;
    std::ifstream in(path);
    if (!in) {
        KvLogWrapper(KvLogLvl::Error)
            << "std::vector<std::__cxx11::basic_string<char> > "
               "KvModuleUniversal::read_local_restrictions() const"
            << ": unable to open " << path << std::endl;
        return lines;
    }
    // Lines are kept as read, with no trimming, so "db1\r" does not match "db1".
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool KvModuleUniversal::check_local_restrictions() const {
    // Only a line equal to the whole resource name forbids it, and the method then returns false.
    for (std::string const& line : read_local_restrictions())
        if (line == options_.resource) return false;
    return true;
}
