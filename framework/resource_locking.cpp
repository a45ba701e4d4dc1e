// Taking the run's resource lock.

#include <boost/filesystem.hpp>
#include <boost/format.hpp>

#include "framework/module_universal.h"
#include "logging/kv_log.h"
#include "util/quoting.h"

// lock_resource_name_ is set before the try, so it keeps the new name even when building the lock
// throws and false is returned. In that case resource_lock stays unchanged.
bool KvModuleUniversal::reassign_resource_locker(std::string const& resource) {
    lock_resource_name_ = resource;
    try {
        // Only the file name of the program path is used. For example, /usr/bin/tool and ./tool
        // lock the same pair.
        std::string const module = boost::filesystem::path(options_.program_name).filename().string();
        if (!resource_lock.module_name().empty() && !resource_lock.resource_name().empty() &&
            resource_lock.module_name() != module && resource_lock.resource_name() != resource) {
            KvLogWrapper(KvLogLvl::Warning)
                << boost::format("lock resource changes for [ module, resource ] pair { %1%, %2% } -> { %3%, %4% }!") %
                       kelvara::as_quoted(resource_lock.module_name()) %
                       kelvara::as_quoted(resource_lock.resource_name()) % kelvara::as_quoted(module) %
                       kelvara::as_quoted(resource)
                << std::endl;
        }
        kelvara::module::resource_file_lock lock(module, resource);
        // After the swap, the local `lock` holds the previous lock. Its destructor at the end of
        // scope removes the old file if no other process holds it.
        std::swap(resource_lock, lock);
        return true;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": "
                                      << boost::format("%1% resource locking failed (%2%)!") %
                                             kelvara::as_quoted(resource) % e.what()
                                      << std::endl;
        return false;
    }
}

// busy is true whenever try_lock fails. On success the scoped holder adopts the lock without
// locking again, and it unlocks when it is reset or destroyed.
bool KvModuleUniversal::try_lock_resource(bool& busy) {
    busy = !resource_lock.try_lock();
    if (busy) return false;
    resource_lock_holder_ = std::make_unique<kelvara::module::resource_file_scoped_lock>(
        resource_lock, kelvara::module::resource_file_scoped_lock::adopt_t{});
    return true;
}
