// Electronic signatures of archives kept in client-defined storages: the
// signature files of a verification and the check of a file against one.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <iostream>

#include "framework/module_universal.h"
#include "logging/kv_log.h"
#include "util/execute_command.h"

namespace {

std::string const kTasksDirectory = "/opt/kelvara/var/tasks/";

std::string shell_word(std::string value) {
    KvModuleUniversal::shield_string_for_command(value);
    return value;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The signature files of one verification, removed when it ends however it
// ends.
class SignatureFiles {
public:
    explicit SignatureFiles(std::string const& task_id)
        : archive_(kTasksDirectory + "task_" + task_id + ".archive.sign"),
          snapshot_(kTasksDirectory + "task_" + task_id + ".snapshot.sign") {}
    ~SignatureFiles() {
        for (auto const* path : {&archive_, &snapshot_})
            if (::unlink(path->c_str()) == 0)
                KvLogWrapper(KvLogLvl::Debug) << "Remove obsoleted e-sign " << *path << std::endl;
    }
    SignatureFiles(SignatureFiles const&) = delete;
    SignatureFiles& operator=(SignatureFiles const&) = delete;

    std::string const& archive() const { return archive_; }
    std::string const& snapshot() const { return snapshot_; }

private:
    std::string archive_;
    std::string snapshot_;
};

}  // namespace

bool KvModuleUniversal::write_esign(std::string const& hex, std::string const& path) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        int const high = hex_digit(hex[i]);
        int const low = hex_digit(hex[i + 1]);
        if (high >= 0 && low >= 0) bytes += static_cast<char>(high * 16 + low);
    }
    // A new file in place of the old one: never written through a link
    // someone left at that name.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": can't create: " << path << std::endl;
        return false;
    }
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": can't create: " << path << std::endl;
        return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t const n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    bool const ok = ::close(fd) == 0 && done == bytes.size();
    if (!ok) KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": can't create: " << path << std::endl;
    return ok;
}

bool KvModuleUniversal::check_filename_by_esing(std::string const& key, std::string const& hash,
                                                std::string const& signature, std::string const& file,
                                                bool use_openssl) {
    char const* const sig = __PRETTY_FUNCTION__;
    try {
        KvLogWrapper(KvLogLvl::Debug) << "Verify the file: " << file << " by e-sing located in " << signature
                                      << ", public key: " << key << std::endl;
        std::string command;
        if (use_openssl) {
            // The digest name becomes an option of openssl: a name only.
            bool const digest_name = !hash.empty() && std::isalnum(static_cast<unsigned char>(hash[0])) &&
                                     std::all_of(hash.begin(), hash.end(), [](unsigned char c) {
                                         return std::isalnum(c) || c == '_' || c == '-';
                                     });
            if (!digest_name) {
                KvLogWrapper(KvLogLvl::Error) << sig << ": unsupported signature hash: \"" << hash << "\""
                                              << std::endl;
                return false;
            }
            command = "/usr/bin/openssl dgst -signature " + shell_word(signature) + " -" + hash + " -verify " +
                      shell_word(key) + " " + shell_word(file);
        } else {
            command = "/opt/kelvara/bin/kvfd -n " + shell_word(file) + " -g " + shell_word(signature) +
                      " --verify --public-key " + shell_word(key);
        }
        std::string output;
        if (kelvara_common::execute_command(command, output) == 0) {
            KvLogWrapper(KvLogLvl::Info) << "Verification of: '" << file << "': [ ok ]" << std::endl;
            return true;
        }
        KvLogWrapper(KvLogLvl::Error) << ": Verification of: '" << file << "': [ failed ]" << std::endl;
        return false;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << sig << ": " << e.what() << std::endl;
        return false;
    }
}

bool KvModuleUniversal::verify_in_client_defined_storage() {
    char const* const sig = __PRETTY_FUNCTION__;
    try {
        std::string archive_name, archive_sign, snapshot_sign;
        if (!parse_esign_json(options_.esign_json, archive_name, archive_sign, snapshot_sign)) {
            KvLogWrapper(KvLogLvl::Error) << sig << ": can't parse json: " << options_.esign_json << std::endl;
            return false;
        }
        ClientDefinedArchiveInfo archive;
        if (!split_client_defined_archive_name(archive_name, archive) || archive.type != 1) {
            KvLogWrapper(KvLogLvl::Error) << sig << ": unsupported client defined storage here: " << archive_name
                                          << std::endl;
            return false;
        }

        bool archive_trusted = false;
        bool snapshot_trusted = false;
        {
            // Both signatures go to files for the checkers; the files go
            // when the checks are done, whatever happens.
            SignatureFiles const files(options_.task_id);
            if (!write_esign(archive_sign, files.archive())) return false;
            KvLogWrapper(KvLogLvl::Debug) << "Create e-sign " << files.archive() << std::endl;
            if (!write_esign(snapshot_sign, files.snapshot())) return false;
            KvLogWrapper(KvLogLvl::Debug) << "Create e-sign " << files.snapshot() << std::endl;

            // The archive is checked by the archiver, the snapshot by openssl.
            archive_trusted =
                check_filename_by_esing(options_.key_file, options_.sign_hash, files.archive(), archive.name, false);
            snapshot_trusted = check_filename_by_esing(options_.key_file, options_.sign_hash, files.snapshot(),
                                                       options_.meta_file, true);
        }
        std::cout << "VERIFICATION RESULT:" << (archive_trusted && snapshot_trusted ? "Trusted" : "Wrong status")
                  << std::endl;
        return true;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << sig << ": " << e.what() << std::endl;
        return false;
    }
}
