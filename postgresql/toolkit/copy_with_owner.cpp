/*
 * Copies regular files, directories and symbolic links, giving each copy the owner and group of
 * its source. Every routine catches what its steps throw, logs it at Error and returns false. A
 * file copy reads the whole source first, then creates the target through a descriptor of its
 * parent directory and sets the owner on the open file. Directory and link copies create the entry
 * by path and then hand it to chown_target_file.
 */
#include "postgresql/toolkit/copy_with_owner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/format.hpp>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "logging/kv_log.h"
#include "postgresql/toolkit/no_follow.h"
#include "util/fd_write.h"
#include "util/quoting.h"
#include "util/run_state.h"

namespace kv_postgresql_common {

namespace fs = std::filesystem;

void chown_target_file(std::string const& source, std::string const& target) {
    struct stat st {};
    // lstat, so a source that is a link gives the link's own owner and group, which matches the
    // lchown below.
    if (::lstat(source.c_str(), &st) != 0) {
        int const error = errno;
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << " : stat of " << kelvara::as_quoted(source, '"', '&')
                                      << " file failed : " << "error: " << std::strerror(error) << std::endl;
        return;
    }
    // The target itself is changed, never what it points to when it is a
    // link (a link made by copy_symlink_with_uid_gid may name a live pg_wal).
    int const rc = ::lchown(target.c_str(), st.st_uid, st.st_gid);
    // A failed lchown leaves the target as it was and is only logged, so callers cannot see it.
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
        struct stat target_st {};
        // The existing entry is examined with lstat, so a dangling link still counts as existing;
        // with neither option bit set, any existing target throws and the call gives false.
        bool const target_exists = ::lstat(target.c_str(), &target_st) == 0;
        if (target_exists && (options & fs::copy_options::skip_existing) != fs::copy_options::none) return false;
        if (target_exists && (options & fs::copy_options::overwrite_existing) == fs::copy_options::none)
            throw std::runtime_error(kelvara::as_quoted(target) + " exists");

        std::string content;
        struct stat st {};
        std::string problem;
        // The whole file is held in memory, and st receives the source's status, which supplies
        // the mode and owner used below.
        if (!read_regular_file(source, content, st, problem)) throw std::runtime_error(problem);

        fs::path const target_path(target);
        // A bare name such as "a.conf" has no parent path, so the current directory is opened.
        std::string const parent = target_path.has_parent_path() ? target_path.parent_path().string() : ".";
        UniqueFd const directory = open_directory_no_follow(parent);
        if (!directory.valid()) {
            int const error = errno;
            throw std::runtime_error("can't open directory " + kelvara::as_quoted(parent) + ": " +
                                     std::strerror(error));
        }
        // Permission bits only: no set-id or sticky bit travels with a copy.
        UniqueFd const out =
            replace_with_new_file(directory.get(), target_path.filename().string(), st.st_mode & 0777, problem);
        if (!out.valid()) throw std::runtime_error(problem);
        if (!kelvara::write_all(out.get(), content)) {
            int const error = errno;
            ::unlinkat(directory.get(), target_path.filename().c_str(), 0);
            throw std::runtime_error("can't write " + kelvara::as_quoted(target) + ": " + std::strerror(error));
        }
        // Ownership is set on the open descriptor; a failure here is logged, but the copy still
        // counts as done and true is returned.
        if (::fchown(out.get(), st.st_uid, st.st_gid) != 0) {
            int const error = errno;
            KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << " : "
                                          << boost::str(boost::format("chown directory \"%1%\" by %2%:%3% failed (%4%)") %
                                                        target % st.st_uid % st.st_gid % std::strerror(error))
                                          << std::endl;
        }
        return true;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
    }
    return false;
}

bool copy_directory_with_uid_gid(std::string const& source, std::string const& target) {
    try {
        // The second argument copies the source directory's attributes; an existing target
        // directory makes create_directory return false without throwing, so it is still given the
        // owner.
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
        // copy_symlink throws when the target already exists, and the catch turns that into false.
        fs::copy_symlink(source, target);
        chown_target_file(source, target);
        return true;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
    }
    return false;
}

}  // namespace kv_postgresql_common
