// Closing a backup: the snapshot file, the result lines and the clean-up.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <vector>

#include "framework/module_universal.h"
#include "logging/kv_log.h"
#include "util/execute_command.h"
#include "util/quoting.h"

namespace fs = boost::filesystem;

namespace {

std::string sh(std::string const& value) { return kelvara_common::shell_word(value); }

// Mode 0600 for the regular file `path`, changed through the file itself.
bool make_root_only(std::string const& path, std::string& problem) {
    int const fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    bool const ok = fd >= 0 && ::fchmod(fd, 0600) == 0;
    if (!ok) problem += "can't make " + kelvara::as_quoted(path) + " readable by root only: " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return ok;
}

// Writes what the system caches of the file or directory `path` to disk.
bool sync_file(std::string const& path, std::string& problem) {
    int const fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    bool const ok = fd >= 0 && ::fsync(fd) == 0;
    if (!ok) problem += "can't sync " + kelvara::as_quoted(path) + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return ok;
}

char const* const kCloseSignature = "bool KvModuleUniversal::close_backup(const bool&)";

// The archiver's listing as it may stand between "FILE LISTING START:" and
// "FILE LISTING END": the archiver writes names escaped, one entry a line,
// so its lines pass unchanged.  A line that still holds a control character
// is escaped, and a line that would end the listing early (only a name split
// by an unescaped line break makes one) is left out with a Warning.
std::string listing_for_protocol(std::string const& listing) {
    std::string out;
    size_t begin = 0;
    while (begin < listing.size()) {
        size_t end = listing.find('\n', begin);
        if (end == std::string::npos) end = listing.size();
        std::string const line = kelvara::line_safe(listing.substr(begin, end - begin));
        begin = end + 1;
        if (line == "FILE LISTING END") {
            KvLogWrapper(KvLogLvl::Warning) << "Line left out of the file listing: it would end the listing: \""
                                            << kelvara::escape_line(line) << "\"" << std::endl;
            continue;
        }
        out += line + "\n";
    }
    return out;
}

}  // namespace

int KvModuleUniversal::pack_snapshot_file() const {
    // The snapshot is written under another name and gets its own only once
    // it is complete and on disk: a snapshot file of a killed or failed run
    // never looks like a finished backup.
    std::string const partial = snapshot_filename() + ".partial";
    // tar changes into the directory itself (-C), so that a missing directory
    // is reported in the captured output like any other tar error.
    std::string const command = "/bin/tar czf " + sh(partial) + " -C " + sh(snapshot_directory_path()) + " .";
    std::string output;
    ::unlink(partial.c_str());
    // The snapshot holds the backup label and the list of the cluster's
    // files: readable by root only, also when an old file of that name was
    // wider.
    ::umask(077);
    unsigned status = kv_utils_common::execute_command(command, output);
    if (status == 0 && !make_root_only(partial, output)) status = 1;
    if (status == 0 && !sync_file(partial, output)) status = 1;
    if (status == 0 && ::rename(partial.c_str(), snapshot_filename().c_str()) != 0) {
        output += "can't rename " + kelvara::as_quoted(partial) + ": " + std::strerror(errno);
        status = 1;
    }
    if (status == 0) {
        sync_file(fs::path(snapshot_filename()).parent_path().string(), output);
        return 0;
    }
    ::unlink(partial.c_str());
    KvLogWrapper(KvLogLvl::Debug) << "int KvModuleUniversal::pack_snapshot_file() const" << ": command: '" << command
                                  << "' returned code: " << status << " result: " << output << std::endl;
    KvLogWrapper(KvLogLvl::Error) << "Unable to pack snapshot file: " << output << std::endl;
    return 12;
}

bool KvModuleUniversal::close_backup(bool replica) {
    try {
        fs::remove_all(leveldb_directory_path());
    } catch (fs::filesystem_error const& e) {
        KvLogWrapper(KvLogLvl::Error) << kCloseSignature << ": filesystem error: " << e.what() << std::endl;
        return false;
    }
    if (pack_snapshot_file() != 0) {
        KvLogWrapper(KvLogLvl::Error) << kCloseSignature << ": can't create the main snapshot file: " << std::endl;
        return false;
    }

    std::string result_file;
    if (options_.autonomous) {
        result_file = archive_filename();
        std::string const id = std::to_string(chosen_storage_id_);
        switch (chosen_storage_type_.load()) {
            case 1:
                std::cout << "CLIENT DEFINED STORAGE:" << "local-directory" << "@" << id << "\n";
                break;
            case 2:
                std::cout << "CLIENT DEFINED STORAGE:" << "s3" << "@" << id << "\n";
                std::cout << "CLIENT DEFINED STORAGE:" << "default" << "@" << id << "\n";
                break;
            case 3:
                std::cout << "CLIENT DEFINED STORAGE:" << "default" << "@" << id << "\n";
                break;
            default:
                break;
        }
    } else {
        result_file = snapshot_filename();
    }
    std::cout << "MAIN ARCHIVE FILENAME:" << kelvara::line_safe(result_file) << "\n"
              << "MAIN SNAPSHOT FILENAME:" << kelvara::line_safe(snapshot_filename()) << "\n"
              << "MAIN ARCHIVE SIGN FILENAME:" << kelvara::line_safe(archive_sign_filename()) << std::endl;

    boost::system::error_code ec;
    if (!replica && file_list && fs::exists(result_file, ec)) {
        std::string const command = "/opt/kelvara/bin/kvfd -l " + sh(meta_filename()) + " -v 1";
        std::string listing;
        if (kv_utils_common::execute_command(command, listing) != 0) {
            KvLogWrapper(KvLogLvl::Error) << kCloseSignature << ": command produced error: " << command << std::endl;
            KvLogWrapper(KvLogLvl::Error) << "Command output start: ---------------------------------------------- "
                                          << std::endl;
            KvLogWrapper(KvLogLvl::Error) << listing << std::endl;
            KvLogWrapper(KvLogLvl::Error) << "Command output end ------------------------------------------------- "
                                          << std::endl;
            return false;
        }
        std::cout << "FILE LISTING START:" << "\n" << listing_for_protocol(listing) << "FILE LISTING END" << std::endl;
    }

    try {
        fs::remove_all(snapshot_directory_path());
        std::string const reference = reference_snapshot_directory_path();
        if (!reference.empty() && fs::exists(reference)) {
            KvLogWrapper(KvLogLvl::Info) << "Remove obsolete file: " << reference << std::endl;
            fs::remove_all(reference);
        }
        // The archiver's list file was its input only: the closed backup
        // leaves nothing in the work directory but its result files.  Removed
        // as a name (a link there is not followed).
        if (!options_.resource_list_file.empty()) fs::remove(options_.resource_list_file);
    } catch (fs::filesystem_error const& e) {
        KvLogWrapper(KvLogLvl::Error) << kCloseSignature << ": filesystem error: " << e.what() << std::endl;
        return false;
    }

    if (options_.supports_archiving && options_.archiving_mode) make_archiving();
    static char const* const kinds[] = {"a full", "an incremental", "a differential"};
    unsigned const type = options_.backup_type;
    KvLogWrapper(KvLogLvl::Info) << "The task to make " << (type >= 1 && type <= 3 ? kinds[type - 1] : "a")
                                 << " backup of resource '" << options_.resource << "' completed successfully"
                                 << "\n\n";
    return true;
}

void KvModuleUniversal::discard_unfinished_backup() {
    // Only names of this run: its archive (a local one, and what a killed
    // archiver left under its temporary names), its list file, its snapshot
    // and their scratch directory.  Removed as names: a link is not followed.
    std::string const archive = archive_filename();
    std::vector<std::string> doomed = {archive, options_.tmp_operation_directory + "/" + options_.archive_name,
                                       snapshot_filename(), snapshot_filename() + ".partial",
                                       snapshot_directory_path()};
    if (!options_.resource_list_file.empty()) doomed.push_back(options_.resource_list_file);
    std::string const partial_prefix = fs::path(archive).filename().string() + ".kvfd-partial.";
    boost::system::error_code ec;
    for (fs::directory_iterator it(options_.tmp_operation_directory, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind(partial_prefix, 0) == 0) doomed.push_back(it->path().string());
    for (std::string const& path : doomed) {
        if (!fs::exists(fs::symlink_status(path, ec))) continue;
        KvLogWrapper(KvLogLvl::Info) << "Remove the unfinished backup's file: " << kelvara::as_quoted(path)
                                     << std::endl;
        fs::remove_all(path, ec);
        if (ec)
            KvLogWrapper(KvLogLvl::Error) << "Can't remove " << kelvara::as_quoted(path) << ": " << ec.message()
                                          << std::endl;
    }
}
