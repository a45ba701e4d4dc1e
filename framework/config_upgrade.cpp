// The update-config operation (merge of an old, a new and an update
// configuration) and the administrator's hook scripts.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstring>
#include <vector>

#include "framework/module_universal.h"
#include "logging/kv_log.h"
#include "util/execute_command.h"
#include "util/fd_write.h"
#include "util/quoting.h"

namespace fs = boost::filesystem;

namespace {

char const kScriptsDirectory[] = "/opt/kelvara/scripts";

// Loads `path` into `config`; false (config left empty) when it can't be
// read, with the reader's message in `message`.
bool load_config(std::string const& path, kv_config::ConfigFile& config, std::string& message) {
    try {
        config.load(path);
        return true;
    } catch (kv_config::WrongConfigException const& e) {
        message = e.what();
        config.clear();
        return false;
    }
}

// Puts `config` in the place of the file at `path` (of the file a link
// there points to) with that file's owner and mode.  The text goes to a new
// file beside it first, which then replaces it at once: a save that fails on
// the way, a full file system for one, leaves the file as it was.
bool save_in_place_of(kv_config::ConfigFile const& config, std::string const& path) {
    boost::system::error_code ec;
    fs::path const target = fs::canonical(path, ec);
    struct stat st {};
    if (ec || ::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::string text;
    for (auto const& entry : config) text += entry->get() + '\n';

    std::string staged = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    int const fd = ::mkstemp(&staged[0]);
    if (fd < 0) return false;
    bool const written = ::fchown(fd, st.st_uid, st.st_gid) == 0 && ::fchmod(fd, st.st_mode & 07777) == 0 &&
                         kelvara::write_all(fd, text) && ::fsync(fd) == 0;
    if (::close(fd) != 0 || !written || ::rename(staged.c_str(), target.c_str()) != 0) {
        ::unlink(staged.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool KvModuleUniversal::upgrade_config() {
    KvLogWrapper(KvLogLvl::Info) << "UpgradeConfig options.configs_list: " << options_.update_config << std::endl;
    std::vector<std::string> fields;
    boost::algorithm::split(fields, options_.update_config, [](char c) { return c == ':'; });
    if (fields.size() != 3) {
        KvLogWrapper(KvLogLvl::Error) << "Incorrect configuration file format" << std::endl;
        return false;
    }
    std::string const& old_path = fields[0];
    std::string const& new_path = fields[1];
    std::string const& update_path = fields[2];

    std::string message;
    kv_config::ConfigFile old_config;
    if (!load_config(old_path, old_config, message)) {
        KvLogWrapper(KvLogLvl::Warning) << message << std::endl;
        KvLogWrapper(KvLogLvl::Warning) << "Old configuration file " << old_path
                                        << " doesn't exists. Will use only new configuration file." << std::endl;
    }
    kv_config::ConfigFile new_config;
    if (!load_config(new_path, new_config, message)) {
        KvLogWrapper(KvLogLvl::Error) << message << std::endl;
        KvLogWrapper(KvLogLvl::Error) << "New configuration file " << new_path
                                      << " doesn't exists. Merge configuration files impossible." << std::endl;
        return false;
    }
    kv_config::ConfigFile update_config;
    if (!load_config(update_path, update_config, message)) {
        KvLogWrapper(KvLogLvl::Warning) << message << std::endl;
        KvLogWrapper(KvLogLvl::Warning) << "Update configuration file " << update_path << " doesn't exists"
                                        << std::endl;
    }

    kv_config::ConfigFile const merged = get_merged_config(old_config, new_config, update_config);
    if (!save_in_place_of(merged, new_path)) {
        KvLogWrapper(KvLogLvl::Error) << "Can't save " << kelvara::as_quoted_single(new_path) << std::endl;
        return false;
    }
    KvLogWrapper(KvLogLvl::Info) << "The module is installed" << std::endl;
    return true;
}

kv_config::ConfigFile KvModuleUniversal::get_merged_config(kv_config::ConfigFile const& old_config,
                                                           kv_config::ConfigFile const& new_config,
                                                           kv_config::ConfigFile const& update_config) {
    using kv_config::ConfigEntityType;
    kv_config::ConfigFile merged;

    // The new file's documentation: its comments as they are, its variables
    // turned into comments.
    merged.addComment(" Description variables");
    for (auto const& entry : new_config) {
        if (entry->getType() == ConfigEntityType::Comment)
            merged.addComment(static_cast<kv_config::Comment const&>(*entry).getPure());
        else
            merged.addComment(entry->get());
    }
    merged.addComment("");
    merged.addComment(" Variables value");

    // The new file's keys, valued from the update file, else the old file.
    for (auto const& entry : new_config) {
        if (entry->getType() != ConfigEntityType::Variable) continue;
        std::string const& name = static_cast<kv_config::Variable const&>(*entry).getName();
        int const presence = get_config_option_presence_type(name);
        if (update_config.variableExists(name)) {
            merged.addVariable(name, update_config[name]);
        } else if (old_config.variableExists(name)) {
            merged.addVariable(name, resolve_config_option_merge_conflict(name, old_config[name]));
        } else if (presence == 0) {
            KvLogWrapper(KvLogLvl::Warning) << "Variable " << kelvara::as_quoted_single(name)
                                            << " is mandatory and has no value. Module cannot be used" << std::endl;
            merged.addVariable(name, "");
        }
    }
    return merged;
}

bool KvModuleUniversal::run_script(std::string const& path, std::string const& argument) {
    fs::path script(path);
    if (script.parent_path() != kScriptsDirectory) {
        KvLogWrapper(KvLogLvl::Warning) << "Change script path to: " << kScriptsDirectory << std::endl;
        script = fs::path(kScriptsDirectory) / script.filename();
    }
    std::string const shown = kelvara::as_quoted(script.string(), '"', '&');
    // The entry itself, not what a link there points to: only a regular
    // file placed in the scripts directory is run.
    boost::system::error_code ec;
    fs::file_status const status = fs::symlink_status(script, ec);
    if (!fs::exists(status)) {
        KvLogWrapper(KvLogLvl::Error) << "Script doesn't exist: " << shown << std::endl;
        return false;
    }
    if (!fs::is_regular_file(status)) {
        KvLogWrapper(KvLogLvl::Error) << shown << " is not a regular file" << std::endl;
        return false;
    }
    // Root runs it: only root may have written it, or the directory that
    // holds it.
    for (std::string const& entry : {script.string(), script.parent_path().string()}) {
        struct stat st {};
        if (::lstat(entry.c_str(), &st) != 0) {
            KvLogWrapper(KvLogLvl::Error) << "Can't get status of " << kelvara::as_quoted(entry, '"', '&') << ": "
                                          << std::strerror(errno) << std::endl;
            return false;
        }
        char const* const fault = st.st_uid != 0                           ? " is not owned by root"
                                  : (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ? " is writable by group or others"
                                                                            : nullptr;
        if (fault != nullptr) {
            KvLogWrapper(KvLogLvl::Error) << kelvara::as_quoted(entry, '"', '&') << fault
                                          << ": the script is not run" << std::endl;
            return false;
        }
    }
    KvLogWrapper(KvLogLvl::Info) << "Run script. Script name: " << script.string() << " " << argument << std::endl;
    std::string command = script.string();
    kelvara_common::shield_string_for_command(command);
    std::string word = argument;
    kelvara_common::shield_string_for_command(word);
    std::string output;
    unsigned const code = kv_utils_common::execute_command(command + " " + word, output);
    KvLogWrapper(KvLogLvl::Info) << output << std::endl;
    KvLogWrapper(KvLogLvl::Info) << "Script returned code: " << code << std::endl;
    if (code != 0) {
        KvLogWrapper(KvLogLvl::Warning) << "Script returns code is not NULL" << std::endl;
        return false;
    }
    return true;
}
