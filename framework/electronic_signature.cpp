// Electronic signatures of archives kept in client-defined storages: the
// signature files of a verification and the check of a file against one.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <iostream>
#include <string>
#include <vector>

#include "framework/module_universal.h"
#include "logging/kv_log.h"
#include "util/execute_command.h"

namespace {

std::string const kTasksDirectory = "/opt/kelvara/var/tasks/";

std::string shell_word(std::string value) {
    KvModuleUniversal::shield_string_for_command(value);
    return value;
}

// The digests a signature may be made with: the SHA-2 and SHA-3 families and
// the GOST R 34.11-2012 digests of the GOST provider, as openssl names them.
// The name given is compared without regard to case; nullptr when it is not
// one of them.
std::string const* signature_digest(std::string const& name) {
    static std::vector<std::string> const digests = {
        "sha224",   "sha256",   "sha384",   "sha512",        "sha512-224",    "sha512-256",  "sha3-224",
        "sha3-256", "sha3-384", "sha3-512", "md_gost12_256", "md_gost12_512", "streebog256", "streebog512"};
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto const found = std::find(digests.begin(), digests.end(), lower);
    return found == digests.end() ? nullptr : &*found;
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
            // The digest name becomes an option of openssl: only a digest
            // from the fixed list, never another option such as -out.
            std::string const* const digest = signature_digest(hash);
            if (digest == nullptr) {
                KvLogWrapper(KvLogLvl::Error) << sig << ": unsupported signature hash: \"" << hash << "\""
                                              << std::endl;
                return false;
            }
            command = "/usr/bin/openssl dgst -signature " + shell_word(signature) + " -" + *digest + " -verify " +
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
