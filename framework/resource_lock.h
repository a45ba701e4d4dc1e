// The cross-process resource lock: one module process at a time works on a
// (program, resource) pair.  The lock is an advisory write lock (fcntl) on a
// file /opt/kelvara/var/kelvara-modules/Kelvara_MOD_mutex_<8 hex digits>,
// named after an HMAC-SHA256 of the program and resource names.
#pragma once

#include <string>

namespace kelvara::module {

// Directory of the lock files.
inline constexpr char const* kResourceLockDirectory = "/opt/kelvara/var/kelvara-modules";

// HMAC-SHA256 of `text` keyed with `key`, as 64 lower-case hex digits with
// the digest bytes in reverse order.
std::string lock_name_digest(std::string const& key, std::string const& text);

// The key of the lock names: the first line of
// /opt/kelvara/etc/kelvara_lock.key when that file exists, else the built-in
// default.  It only spreads the names; every program sharing the lock
// directory must use the same value.
std::string lock_name_key();

// "Kelvara_MOD_mutex_" + the first 8 digits of lock_name_digest(key, module + resource).
std::string make_lock_file_name(std::string const& module, std::string const& resource);

// Names and path of a lock file; creates the file (and its directory).
class resource_lock_file_handler {
public:
    resource_lock_file_handler() = default;
    // Throws std::runtime_error when the directory or the file can't be created.
    resource_lock_file_handler(std::string module, std::string resource);

    std::string const& module_name() const { return module_name_; }
    std::string const& resource_name() const { return resource_name_; }
    std::string const& resource_lock_file_path() const { return path_; }

    void create();
    // Deletes the lock file; false (logged) when it can't be deleted.
    bool remove();

protected:
    void swap(resource_lock_file_handler& other) noexcept;

    std::string module_name_;
    std::string resource_name_;
    std::string path_;
};

// The lock on one lock file.  Within a process a second try_lock on a held
// lock succeeds.  Destruction removes the lock file when no other process
// holds it, then releases the lock.  Movable, not copyable.
class resource_file_lock : public resource_lock_file_handler {
public:
    resource_file_lock() = default;
    // Creates the lock file and opens it; throws std::runtime_error on failure.
    resource_file_lock(std::string module, std::string resource);
    resource_file_lock(resource_file_lock&& other) noexcept;
    resource_file_lock& operator=(resource_file_lock&& other) noexcept;
    resource_file_lock(resource_file_lock const&) = delete;
    resource_file_lock& operator=(resource_file_lock const&) = delete;
    ~resource_file_lock();

    // Non-blocking.  True when this process holds the lock afterwards.
    bool try_lock();
    // Blocks until the lock is held.
    void lock();
    void unlock();
    bool owns() const { return locked_; }

private:
    // Opens the lock file by its path (creating it when another holder
    // removed it meanwhile).
    void open_file();
    // After a lock is granted: true when the locked file is still the one at
    // the path.  A holder that removed the file on its way out leaves us
    // holding a lock on a deleted file, which protects nothing.
    bool locked_file_is_current() const;
    void close_file();

    int fd_ = -1;
    bool locked_ = false;
};

// Holds the lock of one resource_file_lock for a scope.
class resource_file_scoped_lock {
public:
    struct defer_t {};
    struct adopt_t {};
    struct try_t {};

    resource_file_scoped_lock() = default;
    explicit resource_file_scoped_lock(resource_file_lock& lock) : lock_(&lock) {
        lock.lock();
        owns_ = true;
    }
    resource_file_scoped_lock(resource_file_lock& lock, defer_t) : lock_(&lock) {}
    resource_file_scoped_lock(resource_file_lock& lock, adopt_t) : lock_(&lock), owns_(true) {}
    resource_file_scoped_lock(resource_file_lock& lock, try_t) : lock_(&lock), owns_(lock.try_lock()) {}
    resource_file_scoped_lock(resource_file_scoped_lock&& other) noexcept : lock_(other.lock_), owns_(other.owns_) {
        other.lock_ = nullptr;
        other.owns_ = false;
    }
    resource_file_scoped_lock& operator=(resource_file_scoped_lock&& other) noexcept;
    resource_file_scoped_lock(resource_file_scoped_lock const&) = delete;
    resource_file_scoped_lock& operator=(resource_file_scoped_lock const&) = delete;
    ~resource_file_scoped_lock() {
        if (owns_ && lock_ != nullptr) lock_->unlock();
    }

    bool owns() const { return owns_; }

private:
    resource_file_lock* lock_ = nullptr;
    bool owns_ = false;
};

}  // namespace kelvara::module
