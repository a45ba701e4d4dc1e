// A backup through the archiver: the list file, the create command and its run.

#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <sstream>

#include "framework/module_universal.h"
#include "logging/kv_log.h"
#include "util/execute_command.h"
#include "util/quoting.h"

namespace fs = boost::filesystem;

namespace {

// One value as a shell word: names and paths come from the command line and
// the task, and must reach kvfd unchanged whatever they contain.
std::string sh(std::string const& value) { return kelvara_common::shell_word(value); }

// Key file paths kept out of every backup through the -x list and handed to kvfd as --passin and
// --sign when a signature is made.
char const* const kMasterKey = "/opt/kelvara/keys/master-key";
char const* const kSecretKey = "/opt/kelvara/keys/secret-key.pem";

}  // namespace

// Writes the list file that kvfd reads with --add. A fresh file starts with the header "KVFD file
// list:"; appending writes no header. Each entry becomes "   source : name", so {"/etc/a", "a"}
// gives "   /etc/a : a". Returns false when the file cannot be opened or a write fails; entries
// skipped for a line break only set defect.
bool KvModuleUniversal::add_to_kvfd_list_file(std::string const& path, std::map<std::string, std::string> const& files,
                                              bool append) {
    std::ofstream out(path, append ? std::ios::app : std::ios::trunc);
    if (!out) {
        KvLogWrapper(KvLogLvl::Error) << "bool KvModuleUniversal::add_to_kvfd_list_file(const string&, const "
                                         "std::map<std::__cxx11::basic_string<char>, "
                                         "std::__cxx11::basic_string<char> >&, bool)"
                                      << ": " << "can't create kvfd list file" << std::endl;
        return false;
    }
    if (!append) {
        KvLogWrapper(KvLogLvl::Info) << "Adding record to kvfd file list: " << "KVFD file list:" << std::endl;
        out << "KVFD file list:" << "\n";
    }
    for (auto const& [source, name] : files) {
        // One line per entry: a name with a line break would add lines of
        // its own choosing (another source, a file outside the resource).
        // Such an entry is left out and the run ends with the defect code.
        if (kelvara::has_line_break(source) || kelvara::has_line_break(name)) {
            KvLogWrapper(KvLogLvl::Warning) << "File left out of the backup: its name holds a line break: \""
                                            << kelvara::escape_line(source) << "\"" << std::endl;
            defect = true;
            continue;
        }
        KvLogWrapper(KvLogLvl::Info) << "Adding record to kvfd file list: " << kelvara::escape_line(source) << " : "
                                     << kelvara::escape_line(name) << std::endl;
        out << "   " << source << " : " << name << "\n";
    }
    out.close();
    return !out.fail();
}

// Joins name:value pairs in the order of kvfd_param_names, skipping names without a value, and
// passes them as one quoted -e word; with names {a, b} and only b set to 2 the list is "b:2".
// Nothing is added when no name has a value.
void KvModuleUniversal::add_kvfd_options_to_command(std::string& command) {
    std::string list;
    for (std::string const& name : kvfd_param_names) {
        auto it = kvfd_params.find(name);
        if (it != kvfd_params.end()) list += name + ":" + it->second + ",";
    }
    if (list.empty()) return;
    // Drops the comma left after the last pair.
    list.pop_back();
    command += " -e " + sh(list);
}

// Builds the part of the kvfd command shared by the backup runs: hash algorithm, hash length (-2
// for 256, -5 otherwise), block size, resource, parallelism, extra options, exclusions and backup
// type. Returns false with a log line when a list file is missing or not regular, when an
// incremental or differential run lacks a reference snapshot, or on an unknown backup type.
bool KvModuleUniversal::make_backup_cmd_common(std::string& command) {
    char const* const sig = "bool KvModuleUniversal::make_backup_cmd_common(std::__cxx11::string&)";
    std::string const length = hash_length == 256 ? " -2 " : " -5 ";
    std::string const head = " -a " + sh(hash_algorithm) + length + " -b " + std::to_string(block_size);
    command = "cd / && /opt/kelvara/bin/kvfd";

    boost::system::error_code ec;
    std::string const& list_file = options_.resource_list_file;
    // The error_code overloads do not throw; an error reads as "not a directory" and the resource
    // is then passed by name from "/".
    if (list_file.empty() && fs::is_directory(options_.resource, ec)) {
        // "." is the resource directory itself: the archiver runs inside it.
        command = "cd " + sh(options_.resource) + " && /opt/kelvara/bin/kvfd" + head + " -c . ";
    } else if (list_file.empty()) {
        command += head + " -c " + sh(options_.resource);
    } else {
        if (!fs::exists(list_file, ec)) {
            KvLogWrapper(KvLogLvl::Error) << sig << ": resource list file doesn't exist: " << list_file << std::endl;
            return false;
        }
        if (!fs::is_regular_file(list_file, ec)) {
            KvLogWrapper(KvLogLvl::Error) << sig << ": resource list file is not a regular file: " << list_file
                                          << std::endl;
            return false;
        }
        command += head + " -c " + sh(list_file);
    }
    // -p is written only when the parallelism differs from 1.
    if (options_.parallelism != 1) command += " -p " + std::to_string(options_.parallelism);
    add_kvfd_options_to_command(command);

    // The key files are always excluded; with local restrictions each entry is appended after a
    // comma.
    std::string excluded = std::string(kMasterKey) + "," + kSecretKey;
    if (options_.local_restrictions) {
        excluded += ",";
        bool first = true;
        for (std::string const& entry : read_local_restrictions()) {
            if (!first) excluded += ",";
            excluded += entry;
            first = false;
        }
    }
    command += " -x " + sh(excluded);
    if (numeric_owner) command += " --numeric-owner";

    // A full backup adds nothing; incremental and differential both need -S with the reference
    // snapshot, except an incremental run with special_incremental_way, which adds nothing.
    switch (options_.backup_type) {
        case KV_BACKUP_FULL:
            break;
        case KV_BACKUP_INCREMENTAL:
        case KV_BACKUP_DIFFERENTIAL:
            if (options_.backup_type == KV_BACKUP_INCREMENTAL && special_incremental_way) break;
            if (options_.reference_snapshot_file.empty()) {
                KvLogWrapper(KvLogLvl::Error) << sig << ": you must define reference snapshot name (-s option)"
                                              << std::endl;
                return false;
            }
            command += " -S " + sh(options_.reference_snapshot_file);
            break;
        default:
            KvLogWrapper(KvLogLvl::Error) << sig << ": wrong backup type: " << options_.backup_type << std::endl;
            return false;
    }
    if (options_.compress != 0) command += " -z " + compress_mode_str(options_.compress);
    if (options_.memory_threshold != 0) command += " --memory-threshold " + std::to_string(options_.memory_threshold);
    return true;
}

// Adds the destination to the common part: an autonomous run writes the archive and meta file
// locally (-n, -m), otherwise kvfd sends to the media server with archive name, task id and task
// secret. Then come signature, restriction list, cipher and "2>&1", so the captured output also
// holds kvfd's error stream.
bool KvModuleUniversal::make_backup_command(std::string& command) {
    if (!make_backup_cmd_common(command)) return false;
    if (options_.autonomous) {
        command += " -n " + sh(archive_filename()) + " -m " + sh(meta_filename());
    } else {
        command += " -M " + sh(options_.media_server) + " -N " + sh(options_.archive_name) + " -T " +
                   sh(options_.task_id) + " -s " + sh(get_task_secret()) + " -m " + sh(meta_filename());
    }
    add_signature_options(command);
    boost::system::error_code ec;
    // An explicit archiver restriction list takes precedence; the local restriction file is used
    // only when it exists.
    if (!archiver_restriction_list.empty())
        command += " -X " + sh(archiver_restriction_list);
    else if (options_.local_restrictions && fs::exists(options_.restriction_list_path, ec))
        command += " -X " + sh(options_.restriction_list_path);
    // Stops here when the cipher key file is absent, so the caller gets false instead of a
    // command.
    if (!add_cipher_options(command)) return false;
    command += " 2>&1";
    return true;
}

void KvModuleUniversal::add_signature_options(std::string& command) {
    if (options_.generate_signature)
        command += " -g " + sh(archive_sign_filename()) + " --passin " + kMasterKey + " --sign " + kSecretKey;
}

// "nocrypt" adds no option; any other algorithm needs a key file that exists, passed with -C and
// -k.
bool KvModuleUniversal::add_cipher_options(std::string& command) {
    if (options_.crypto_algorithm == "nocrypt") return true;
    boost::system::error_code ec;
    if (options_.key_file.empty()) {
        KvLogWrapper(KvLogLvl::Error) << "you must define key file" << std::endl;
        return false;
    }
    if (!fs::exists(options_.key_file, ec)) {
        KvLogWrapper(KvLogLvl::Error) << "there is no key file: " << options_.key_file << std::endl;
        return false;
    }
    command += " -C " + sh(options_.crypto_algorithm) + " -k " + sh(options_.key_file);
    return true;
}

bool KvModuleUniversal::make_backup() { return make_backup_locally(); }

bool KvModuleUniversal::make_backup_locally() {
    char const* const sig = "bool KvModuleUniversal::make_backup_locally()";
    // Reset first, so any early return or exception leaves it false.
    backup_successfull = false;
    try {
        std::string command;
        if (!make_backup_command(command)) return false;
        std::string output;
        std::string progress;
        // The archive and the meta file hold the whole cluster: kvfd creates
        // them readable by root only.
        ::umask(077);
        bool const ok = run_kvfd_command(command, output, kvfd_pid, progress);
        // On failure the full command and kvfd's output are logged.
        if (!ok) {
            KvLogWrapper(KvLogLvl::Error) << sig << ": " << command << std::endl;
            KvLogWrapper(KvLogLvl::Error) << "kvfd out: " << output << std::endl;
        }
        backup_successfull = ok;
        return ok;
    } catch (fs::filesystem_error const& e) {
        KvLogWrapper(KvLogLvl::Error) << sig << ": filesystem error: " << e.what() << std::endl;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << sig << ": exception: " << e.what() << std::endl;
    }
    return false;
}

// Adds the files of some_specials to an existing archive. The resource list file is rewritten with
// only those entries (truncated, with header), then kvfd runs in update mode: -u on the local
// archive when autonomous, -U on the named archive at the media server otherwise. With nothing to
// add it returns true without running kvfd; without a list file path it returns false.
bool KvModuleUniversal::append_some_special() {
    char const* const sig = "bool KvModuleUniversal::append_some_special()";
    if (some_specials.empty()) return true;
    if (options_.resource_list_file.empty()) {
        KvLogWrapper(KvLogLvl::Debug) << sig << ": options_.resource_list_file is empty" << std::endl;
        return false;
    }
    if (!add_to_kvfd_list_file(options_.resource_list_file, some_specials, false)) return false;

    std::string const length = hash_length == 256 ? " -2 " : " -5 ";
    // The same hash algorithm, hash length and block size options as the backup command are used
    // for the update.
    std::string command = "cd / && /opt/kelvara/bin/kvfd -a " + sh(hash_algorithm) + length + " -b " +
                          std::to_string(block_size);
    if (options_.autonomous) {
        // The meta file is updated too, so that the listing shows the added files.
        command += " -u " + sh(archive_filename()) + " --add " + sh(options_.resource_list_file) + " -m " +
                   sh(meta_filename());
    } else {
        command += " -U " + sh(options_.archive_name) + " --add " + sh(options_.resource_list_file) + " -M " +
                   sh(options_.media_server) + " -T " + sh(options_.task_id) + " -s " + sh(get_task_secret()) +
                   " -m " + sh(meta_filename());
    }
    add_signature_options(command);
    if (options_.parallelism != 1) command += " -p " + std::to_string(options_.parallelism);
    if (!add_cipher_options(command)) return false;
    if (options_.compress != 0) command += " -z " + compress_mode_str(options_.compress);
    if (options_.memory_threshold != 0) command += " --memory-threshold " + std::to_string(options_.memory_threshold);
    add_kvfd_options_to_command(command);

    KvLogWrapper(KvLogLvl::Info) << sig << ": " << "Execute command:" << command << std::endl;
    std::string output;
    // Any nonzero exit status counts as failure; the output is logged only then.
    if (kv_utils_common::execute_command(command, output) != 0) {
        KvLogWrapper(KvLogLvl::Error) << "base_backup command: " << command << std::endl;
        KvLogWrapper(KvLogLvl::Error) << "base_backup command result: " << output << std::endl;
        return false;
    }
    return true;
}
