/*
 * Names lock files after a keyed hash of the module and resource names, creates them, and takes
 * fcntl write locks on them. resource_lock_file_handler builds the path and makes sure the file
 * and its directory exist. resource_file_lock adds an open descriptor and a locked flag, and
 * reopens the path when an earlier holder unlinked the file under it. resource_file_scoped_lock
 * releases a borrowed lock when it goes out of scope. The constructor creates and opens the file,
 * try_lock or lock takes the lock, and the destructor deletes the file only if it can take the
 * lock itself.
 */
#include "framework/resource_lock.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "logging/kv_log.h"
#include "util/hash.h"
#include "util/quoting.h"

namespace fs = boost::filesystem;

namespace kelvara::module {

namespace {

// Default key of the lock names (93 decimal digits).
char const* const kDefaultLockNameKey =
    "730582914637205819463720581946372058194637205819463720581946372058194637205819463720581946372";
// Read again on every call to make_lock_file_name. Only the file's first line is used.
char const* const kLockNameKeyFile = "/opt/kelvara/etc/kelvara_lock.key";
// Only 8 hex digits, which is 32 bits of the digest, reach the file name. Two pairs whose digests
// share that prefix share one lock file and so serialize each other.
size_t const hash_substr_length = 8;

}  // namespace

std::string lock_name_digest(std::string const& key, std::string const& text) {
    hash::digest256 digest{};
    unsigned int length = 0;
    // The name depends on both the key and the text, so processes agree on a lock file only when
    // they read the same key.
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<unsigned char const*>(text.data()),
         text.size(), digest.data(), &length);
    return hash::to_string(digest);
}

std::string lock_name_key() {
    std::ifstream in(kLockNameKeyFile);
    std::string key;
    // A missing or unreadable file, or an empty first line, selects the built-in key. Anything
    // else on the first line, including trailing spaces, becomes part of the key.
    if (in && std::getline(in, key) && !key.empty()) return key;
    return kDefaultLockNameKey;
}

std::string make_lock_file_name(std::string const& module, std::string const& resource) {
    // The names are joined without a separator, so module "ab" with resource "c" and module "a"
    // with resource "bc" hash the same text and get the same lock file.
    std::string const hex = lock_name_digest(lock_name_key(), module + resource);
    KvLogWrapper(KvLogLvl::Debug) << "module " << kelvara::as_quoted(module) << " resource "
                                  << kelvara::as_quoted(resource) << " hash string is " << hex << "."
                                  << " will be truncated to " << hash_substr_length << " characters at begin."
                                  << std::endl;
    // For example, a digest starting "3fa9c0d1..." gives the name "Kelvara_MOD_mutex_3fa9c0d1".
    return "Kelvara_MOD_mutex_" + hex.substr(0, hash_substr_length);
}

// ---- resource_lock_file_handler -------------------------------------------------

resource_lock_file_handler::resource_lock_file_handler(std::string module, std::string resource)
    : module_name_(std::move(module)), resource_name_(std::move(resource)) {
    // The path must be set before create(), which works only from path_.
    path_ = (fs::path(kResourceLockDirectory) / make_lock_file_name(module_name_, resource_name_)).string();
    create();
}

void resource_lock_file_handler::create() {
    boost::system::error_code ec;
    // An existing file is left untouched, so building a handler never disturbs a lock another
    // process holds on it. An error from exists counts as "absent".
    if (fs::exists(path_, ec)) return;
    fs::path const parent = fs::path(path_).parent_path();
    if (!fs::exists(parent, ec)) {
        fs::create_directories(parent, ec);
        if (ec) {
            KvLogWrapper(KvLogLvl::Error) << "lock file parent directories creation at " << parent.string()
                                          << " fails!" << std::endl;
            throw std::runtime_error("unable to prepare resources lock file parent directories");
        }
    }
    // Without O_EXCL or O_TRUNC, two processes creating the file at the same time both succeed.
    // The descriptor is closed at once, because the file only has to exist here.
    int const fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        KvLogWrapper(KvLogLvl::Error) << "lock file " << path_ << " for module " << kelvara::as_quoted(module_name_)
                                      << " with resource " << kelvara::as_quoted(resource_name_) << " creation fails!"
                                      << std::endl;
        throw std::runtime_error("unable to create lock file");
    }
    ::close(fd);
}

bool resource_lock_file_handler::remove() {
    // A default-constructed or moved-from handler has no path, and that counts as success.
    if (path_.empty()) return true;
    // Unlinking removes only the name. A process still holding a descriptor keeps its lock on the
    // orphaned file, which locked_file_is_current detects.
    if (::unlink(path_.c_str()) != 0) {
        KvLogWrapper(KvLogLvl::Error) << "unable to remove lock file " << path_ << " for module "
                                      << kelvara::as_quoted(module_name_) << " with resource "
                                      << kelvara::as_quoted(resource_name_) << " (" << std::strerror(errno) << ")!"
                                      << std::endl;
        return false;
    }
    return true;
}

void resource_lock_file_handler::swap(resource_lock_file_handler& other) noexcept {
    module_name_.swap(other.module_name_);
    resource_name_.swap(other.resource_name_);
    path_.swap(other.path_);
}

// ---- resource_file_lock -----------------------------------------------------------

resource_file_lock::resource_file_lock(std::string module, std::string resource)
    : resource_lock_file_handler(std::move(module), std::move(resource)) {
    open_file();
}

// The members start as defaults (fd -1, unlocked, empty names) and are then swapped. `other` ends
// up inert, and its destructor only calls close_file, which does nothing on fd -1.
resource_file_lock::resource_file_lock(resource_file_lock&& other) noexcept { *this = std::move(other); }

resource_file_lock& resource_file_lock::operator=(resource_file_lock&& other) noexcept {
    resource_lock_file_handler::swap(other);
    std::swap(fd_, other.fd_);
    std::swap(locked_, other.locked_);
    return *this;
}

resource_file_lock::~resource_file_lock() {
    try {
        // try_lock here tests that no other process holds the file, and it returns true at once
        // when this object already holds it. The file is removed before the lock is released.
        // Unlocking first would let another process lock the file only to lose it to the unlink.
        if (!module_name_.empty() && !resource_name_.empty() && !path_.empty() && fd_ >= 0 && try_lock()) {
            KvLogWrapper(KvLogLvl::Debug) << "resource_file_lock dtor:" << " module " << kelvara::as_quoted(module_name_)
                                          << ", resource " << kelvara::as_quoted(resource_name_) << ", file lock path "
                                          << path_ << " -> try remove..." << std::endl;
            remove();
            unlock();
        }
    } catch (std::exception const& e) {
        // Exceptions from a reopen inside try_lock are logged here, so destruction never throws.
        KvLogWrapper(KvLogLvl::Error) << "file lock releasing fails (" << e.what() << ")!" << std::endl;
    }
    // Closing the descriptor also drops any fcntl lock this process still holds on the file.
    close_file();
}

void resource_file_lock::open_file() {
    // Closing first also resets locked_, since a lock held on the old descriptor is gone.
    close_file();
    // O_CREAT recreates the file when an earlier holder removed it.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw std::runtime_error("unable to open lock file " + path_ + ": " + std::strerror(errno));
}

void resource_file_lock::close_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    locked_ = false;
}

bool resource_file_lock::locked_file_is_current() const {
    struct stat locked {};
    struct stat named {};
    // A failed stat, for example after the file was unlinked, counts as "not current".
    if (::fstat(fd_, &locked) != 0 || ::stat(path_.c_str(), &named) != 0) return false;
    return locked.st_dev == named.st_dev && locked.st_ino == named.st_ino;
}

bool resource_file_lock::try_lock() {
    // A repeated try_lock on a held lock returns true without a system call.
    if (locked_) return true;
    if (fd_ < 0) return false;
    // Each pass follows one removal by another holder. After 16 removals in a row it gives up and
    // returns false, even if no one holds the new file.
    for (int attempt = 0; attempt < 16; ++attempt) {
        struct flock request {};
        request.l_type = F_WRLCK;
        request.l_whence = SEEK_SET;
        // F_SETLK fails at once when another process holds the lock. Any other error is also
        // treated as busy.
        if (::fcntl(fd_, F_SETLK, &request) != 0) return false;  // held by another process
        if (locked_file_is_current()) {
            locked_ = true;
            return true;
        }
        // The previous holder removed the file: lock the one now at the path.
        open_file();
    }
    return false;
}

void resource_file_lock::lock() {
    // First tries without blocking, and waits with F_SETLKW only when that fails.
    while (!try_lock()) {
        if (fd_ < 0) throw std::runtime_error("lock file is not open");
        struct flock request {};
        request.l_type = F_WRLCK;
        request.l_whence = SEEK_SET;
        if (::fcntl(fd_, F_SETLKW, &request) != 0 && errno != EINTR)
            throw std::runtime_error(std::string("unable to lock ") + path_ + ": " + std::strerror(errno));
        if (locked_file_is_current()) {
            locked_ = true;
            return;
        }
        // The file that was granted had been unlinked, so the loop reopens the path and tries
        // again on the new file.
        open_file();
    }
}

void resource_file_lock::unlock() {
    // Does nothing when no lock is held, so a scoped holder and the destructor can both call it.
    if (fd_ < 0 || !locked_) return;
    struct flock request {};
    request.l_type = F_UNLCK;
    request.l_whence = SEEK_SET;
    ::fcntl(fd_, F_SETLK, &request);
    locked_ = false;
}

// ---- resource_file_scoped_lock ----------------------------------------------------

resource_file_scoped_lock& resource_file_scoped_lock::operator=(resource_file_scoped_lock&& other) noexcept {
    if (this != &other) {
        // The lock owned so far is released before this object takes over the other's, so it is
        // never left held without an owner.
        if (owns_ && lock_ != nullptr) lock_->unlock();
        lock_ = other.lock_;
        owns_ = other.owns_;
        other.lock_ = nullptr;
        other.owns_ = false;
    }
    return *this;
}

}  // namespace kelvara::module
