#include "postgresql/toolkit/copy_with_owner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/format.hpp>
#include <cerrno>
#include <cstring>

#include "logging/kv_log.h"
#include "util/quoting.h"
#include "util/run_state.h"

namespace kv_postgresql_common {

namespace fs = std::filesystem;

void chown_target_file(std::string const& source, std::string const& target) {
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) {
        int const error = errno;
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << " : stat of " << kelvara::as_quoted(source, '"', '&')
                                      << " file failed : " << "error: " << std::strerror(error) << std::endl;
        return;
    }
    // A link made by copy_symlink_with_uid_gid must not hand the live file it
    // points to (a cluster's pg_wal, say) to another owner.
    struct stat target_st {};
    bool const target_is_link = ::lstat(target.c_str(), &target_st) == 0 && S_ISLNK(target_st.st_mode);
    int const rc = target_is_link ? ::lchown(target.c_str(), st.st_uid, st.st_gid)
                                  : ::chown(target.c_str(), st.st_uid, st.st_gid);
    if (rc != 0) {
        int const error = errno;
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << " : "
                                      << boost::str(boost::format("chown directory \"%1%\" by %2%:%3% failed (%4%)") %
                                                    target % st.st_uid % st.st_gid % std::strerror(error))
                                      << std::endl;
    }
}

bool copy_file_with_uid_gid(std::string const& source, std::string const& target, fs::copy_options options) {
    kelvara::run_state::step_boundary();  // no copy once a shutdown has begun, none while paused
    try {
        if (!fs::copy_file(source, target, options)) return false;
        chown_target_file(source, target);
        return true;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
    }
    return false;
}

bool copy_directory_with_uid_gid(std::string const& source, std::string const& target) {
    try {
        fs::create_directory(target, source);
        chown_target_file(source, target);
        return true;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
    }
    return false;
}

bool copy_symlink_with_uid_gid(std::string const& source, std::string const& target) {
    try {
        fs::copy_symlink(source, target);
        chown_target_file(source, target);
        return true;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
    }
    return false;
}

}  // namespace kv_postgresql_common
