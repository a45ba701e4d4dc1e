// Client-defined storages of a task: the framework's side.

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/erase.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem.hpp>
#include <boost/json.hpp>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

#include "framework/module_universal.h"
#include "framework/task_cipher.h"
#include "logging/kv_log.h"
#include "util/quoting.h"

namespace fs = boost::filesystem;

namespace {

// Per-task files live here; the storages file is this directory, the task id and
// ".client_defined_storages".
std::string const kTasksDirectory = "/opt/kelvara/var/tasks/";

// A member's value as text without double quotes: a string's own
// characters (escapes resolved), anything else as JSON text.
std::string unquoted_text(boost::json::value const& v) {
    // A JSON string keeps its resolved characters and other values are serialized, then every
    // double quote is removed: the number 12 gives "12" and the object {"x":1} gives "{x:1}".
    std::string text = v.is_string() ? std::string(v.get_string()) : boost::json::serialize(v);
    boost::algorithm::erase_all(text, "\"");
    return text;
}

}  // namespace

// Splits "<word><one separator><digits>...@<name>". The word picks the type (local-directory 1, s3
// 2, default 3), the one character after it is skipped without being checked, the digits give the
// id, and the name is everything after the first "@" that follows them. "s3:17@bucket" gives type
// 2, id 17, name "bucket". On failure false is returned, though info.type may already be set.
bool KvModuleUniversal::split_client_defined_archive_name(std::string const& text, ClientDefinedArchiveInfo& info) {
    static struct {
        char const* word;
        unsigned type;
    } const words[] = {{"local-directory", 1}, {"default", 3}, {"s3", 2}};
    size_t pos = std::string::npos;
    for (auto const& w : words) {
        // compare against a longer word never matches a shorter text, so only true prefixes select
        // a type.
        if (text.compare(0, std::strlen(w.word), w.word) == 0) {
            info.type = w.type;
            pos = std::strlen(w.word) + 1;
            break;
        }
    }
    // A text that is exactly the word puts pos one past its end.
    if (pos == std::string::npos || pos > text.size()) return false;
    size_t digits_end = pos;
    while (digits_end < text.size() && std::isdigit(static_cast<unsigned char>(text[digits_end]))) ++digits_end;
    if (digits_end == pos) return false;
    try {
        // stoi throws out_of_range for a digit run too large for int, which is caught and reported
        // as false.
        info.id = std::stoi(text.substr(pos, digits_end - pos));
    } catch (std::exception const&) {
        return false;
    }
    size_t const at = text.find('@', digits_end);
    // The name must follow an "@"; "s3:17bucket" fails.
    if (at == std::string::npos) return false;
    info.name = text.substr(at + 1);
    return !info.name.empty();
}

// Parses one record {"id": n, "method": {...}}. An empty method object means the default storage
// (type 3, no parameters). Otherwise the first member named local-directory gives type 1 with its
// unquoted text, and the first named s3 gives type 2 with its JSON text. Other member names are
// only gathered for the error. position is the 1-based line number used in log lines.
bool KvModuleUniversal::split_client_defined_storage_record(std::string const& line, std::size_t position,
                                                             ClientDefinedStorageInfo& info) {
    char const* const sig = __PRETTY_FUNCTION__;
    // The record carries credentials (an S3 secret key, a password): a
    // failure names where the record is, never what it holds.
    std::string where = ": record " + std::to_string(position);
    auto fail = [&](std::string const& reason) {
        KvLogWrapper(KvLogLvl::Error) << sig << where << ": " << reason << std::endl;
        return false;
    };
    try {
        boost::system::error_code ec;
        boost::json::value const doc = boost::json::parse(line, ec);
        if (ec) return fail("boost::json: " + ec.message());
        if (!doc.is_object()) return fail("json value is not an object");
        auto const& record = doc.get_object();
        auto const id = record.find("id");
        auto const method = record.find("method");
        // A storage id is a 32-bit signed number; a larger one is not an id.
        bool const numeric = id != record.end() && id->value().is_int64() &&
                             id->value().get_int64() >= INT32_MIN && id->value().get_int64() <= INT32_MAX;
        // Added before the other checks, so every later failure also names the id.
        if (numeric) where += ", id " + std::to_string(id->value().get_int64());
        if (id == record.end() || method == record.end()) return fail("storage record format is invalid");
        if (!numeric) return fail("id is not a number");
        if (!method->value().is_object()) return fail("method is not an object");
        info.id = static_cast<int32_t>(id->value().get_int64());
        auto const& access = method->value().get_object();
        if (access.empty()) {
            info.type = 3;
            info.parameters.clear();
            return true;
        }
        std::string names;
        // Members are checked in object order and the first known method wins; unknown names
        // before it are simply passed over.
        for (auto const& member : access) {
            if (member.key() == "local-directory") {
                info.type = 1;
                info.parameters = unquoted_text(member.value());
                return true;
            }
            if (member.key() == "s3") {
                info.type = 2;
                info.parameters = boost::json::serialize(member.value());
                return true;
            }
            names += (names.empty() ? "" : ", ") + kelvara::escape_line(std::string(member.key()));
        }
        return fail("can't parse client defined storage json string: unknown method " + names);
    } catch (std::exception const& e) {
        return fail(e.what());
    }
}

// Loads the task's storage records into client_defined_storages_, appending to what it holds.
// Without a task id, with no storages file, or when the secret file cannot be opened or is empty,
// it returns true and adds nothing; a missing secret path, a read error or an exception gives
// false. The file is deciphered with the first line of the secret file, cut at its first NUL and
// split into lines; each non-empty line that parses becomes one storage, and bad records are
// logged and skipped.
bool KvModuleUniversal::load_client_defined_storages() {
    char const* const sig = __PRETTY_FUNCTION__;
    try {
        if (options_.task_id.empty()) {
            KvLogWrapper(KvLogLvl::Debug) << "No task id -  client defined storages loading skipped" << std::endl;
            return true;
        }
        KvLogWrapper(KvLogLvl::Debug) << "Check method of access to client defined storage" << std::endl;
        std::string const secret_path = get_task_secret();
        if (!fs::exists(secret_path)) {
            KvLogWrapper(KvLogLvl::Error) << sig << ": task secret file doesn't exist: " << secret_path << std::endl;
            return false;
        }
        std::ifstream secret_file(secret_path);
        if (!secret_file) {
            KvLogWrapper(KvLogLvl::Error) << sig << ": can't open task secret file: " << secret_path << std::endl;
            return true;
        }
        std::string secret;
        std::getline(secret_file, secret);
        if (secret.empty()) {
            KvLogWrapper(KvLogLvl::Error) << sig << ": task secret is empty" << std::endl;
            return true;
        }
        std::string const methods_path = kTasksDirectory + options_.task_id + ".client_defined_storages";
        if (!fs::exists(methods_path)) return true;
        boost::system::error_code size_ec;
        auto const size = fs::file_size(methods_path, size_ec);
        KvLogWrapper(KvLogLvl::Debug) << "Found the file of methods: " << methods_path
                                      << ", size: " << (size_ec ? 0 : size) << std::endl;
        // Only a regular file is opened (a FIFO would block the run); a file
        // that cannot be opened means no storages.
        std::ifstream methods_file;
        // is_regular_file follows symlinks, so a link to a regular file is still read.
        if (fs::is_regular_file(methods_path)) methods_file.open(methods_path, std::ios::binary);
        if (!methods_file.is_open()) {
            KvLogWrapper(KvLogLvl::Error) << sig << ": can't open: " << methods_path << std::endl;
            return true;
        }
        // The whole file is read as raw bytes, since the deciphering takes binary input.
        std::string const data((std::istreambuf_iterator<char>(methods_file)), std::istreambuf_iterator<char>());
        if (methods_file.bad()) {
            KvLogWrapper(KvLogLvl::Error) << sig << ": read error from " << methods_path << std::endl;
            return false;
        }
        std::string const text =
            kv_task_cipher::text_up_to_nul(kv_task_cipher::decipher_client_defined_storages(secret, data));
        std::vector<std::string> lines;
        // split keeps empty fields, so i + 1 stays the line number in the deciphered text even
        // across blank lines.
        boost::algorithm::split(lines, text, boost::algorithm::is_any_of("\n"));
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].empty()) continue;
            ClientDefinedStorageInfo info;
            if (split_client_defined_storage_record(lines[i], i + 1, info)) client_defined_storages_.push_back(info);
        }
        if (!client_defined_storages_.empty())
            KvLogWrapper(KvLogLvl::Debug) << "CLient defined methods of access to the storage: "
                                          << client_defined_storages_.size() << std::endl;
        else
            KvLogWrapper(KvLogLvl::Debug) << client_defined_storages_.size()
                                          << " methods of access to client defined storage loaded" << std::endl;
        return true;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << sig << ": " << e.what() << std::endl;
        return false;
    }
}

// Only the first loaded storage is considered. Its type must pass the module's support check; the
// default type (3) switches the run to autonomous mode, so the archive and meta file are written
// locally, and every other type fails here.
bool KvModuleUniversal::client_defined_storage_prepare() {
    char const* const sig = __PRETTY_FUNCTION__;
    if (client_defined_storages_.empty()) {
        KvLogWrapper(KvLogLvl::Warning) << "No client defined storage" << std::endl;
        return true;
    }
    ClientDefinedStorageInfo const& first = client_defined_storages_.front();
    if (!check_supported_client_defined_storage(static_cast<int>(first.type))) {
        KvLogWrapper(KvLogLvl::Info) << "The module doesn't support client defined storage type: " << first.type
                                     << std::endl;
        return false;
    }
    // Recorded before the type decision, so they hold the first storage even when false is
    // returned.
    chosen_storage_id_ = first.id;
    chosen_storage_type_ = first.type;
    if (first.type == 3) {
        KvLogWrapper(KvLogLvl::Info) << sig << " Using module default storage." << std::endl;
        options_.autonomous = true;
        return true;
    }
    KvLogWrapper(KvLogLvl::Error) << sig << ": unsupported client defined storage type: " << first.type << std::endl;
    return false;
}

// Each member's value must read "<type word><separator><id>@<name>"; a pair of type and name is
// appended per member. Empty values are skipped, and the first value that does not split stops
// with false, leaving earlier pairs in list. Keys are only logged.
bool KvModuleUniversal::parse_json_of_client_defined_storage(std::string const& json,
                                                             std::vector<std::pair<int, std::string>>& list) {
    char const* const sig = __PRETTY_FUNCTION__;
    try {
        boost::json::value const doc = boost::json::parse(json);
        if (!doc.is_object()) {
            KvLogWrapper(KvLogLvl::Error) << sig << ": json value is not an object" << std::endl;
            return false;
        }
        for (auto const& member : doc.get_object()) {
            std::string key(member.key());
            // Quotes are removed from the key for the log line only.
            boost::algorithm::erase_all(key, "\"");
            std::string const value = unquoted_text(member.value());
            KvLogWrapper(KvLogLvl::Debug) << "Key: " << key << ", value: " << value << std::endl;
            if (value.empty()) continue;
            ClientDefinedArchiveInfo info;
            if (!split_client_defined_archive_name(value, info)) {
                KvLogWrapper(KvLogLvl::Error) << sig << ": wrong client defined storage type here: " << value
                                              << std::endl;
                return false;
            }
            list.emplace_back(static_cast<int>(info.type), info.name);
        }
        return true;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << sig << ": exception: " << e.what() << std::endl;
        return false;
    }
}

// Deletion is not done here: every entry is logged as a warning and true is returned.
bool KvModuleUniversal::delete_from_client_defined_storage(std::vector<std::pair<int, std::string>> const& list) {
    KvLogWrapper(KvLogLvl::Warning) << "The module doesn't support deletion from client defined storage"
                                    << std::endl;
    for (auto const& [type, name] : list)
        KvLogWrapper(KvLogLvl::Warning) << "Type: " << type << " " << name << std::endl;
    return true;
}

// Reads the three known keys into the outputs; other keys are ignored and a missing key leaves its
// output unchanged. An empty object or a value that is not an object gives false.
bool KvModuleUniversal::parse_esign_json(std::string const& json, std::string& archive_name,
                                         std::string& archive_sign, std::string& snapshot_sign) {
    char const* const sig = __PRETTY_FUNCTION__;
    try {
        boost::json::value const doc = boost::json::parse(json);
        if (!doc.is_object()) {
            KvLogWrapper(KvLogLvl::Error) << sig << ": json value is not an object" << std::endl;
            return false;
        }
        if (doc.get_object().empty()) {
            KvLogWrapper(KvLogLvl::Error) << sig << ": json object value is empty" << std::endl;
            return false;
        }
        for (auto const& member : doc.get_object()) {
            // Values pass through unquoted_text, so non-string values arrive as their JSON text
            // without quotes.
            std::string const value = unquoted_text(member.value());
            if (member.key() == "archive_name") archive_name = value;
            else if (member.key() == "archive_sign") archive_sign = value;
            else if (member.key() == "snapshot_sign") snapshot_sign = value;
        }
        return true;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << sig << ": " << e.what() << std::endl;
        return false;
    }
}
