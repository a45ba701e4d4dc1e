/*
 * Looks up an account's user id and primary group id with getpwnam and gives one path to them with
 * lchown. The look-up reports a failure by throwing, while the chown wrapper turns every failure,
 * the look-up included, into a Warning and a false result.
 */
#include "postgresql/toolkit/file_ownership.h"

#include <pwd.h>
#include <unistd.h>

#include <boost/format.hpp>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "logging/kv_log.h"

namespace kv_postgresql_common {

namespace {

void warn_chown_failed(std::string const& path, std::string const& user, std::string const& group,
                       std::string const& reason) {
    // One Warning format serves both failures; user and group are names or numeric ids, whichever
    // the caller has.
    KvLogWrapper(KvLogLvl::Warning)
        << boost::str(boost::format("Warning: chown \"%1%\" to %2%:%3% failed (%4%)") % path % user %
                      group % reason)
        << std::endl;
}

}  // namespace

std::pair<uid_t, gid_t> get_user_uid_gid(std::string const& account) {
    // errno is cleared so that, after a null result, it holds only what this look-up set.
    errno = 0;
    struct passwd const* const entry = ::getpwnam(account.c_str());
    if (entry == nullptr)
        throw std::runtime_error(std::string("getpwnam returned a null passwd structure (") +
                                 std::strerror(errno) + ")");
    // Both ids come from the passwd entry, so the group is the account's primary group.
    return {entry->pw_uid, entry->pw_gid};
}

bool chown_file_with_postgres_admin_user_group(std::string const& postgresql_admin,
                                               std::string const& path) {
    std::pair<uid_t, gid_t> ids;
    try {
        ids = get_user_uid_gid(postgresql_admin);
    } catch (std::exception const& e) {
        warn_chown_failed(path, postgresql_admin, postgresql_admin, e.what());
        return false;
    }
    // lchown changes a link at `path` itself. The look-up succeeded by now, so the ids are logged
    // as numbers.
    if (::lchown(path.c_str(), ids.first, ids.second) != 0) {
        int const error = errno;
        warn_chown_failed(path, std::to_string(ids.first), std::to_string(ids.second),
                          std::strerror(error));
        return false;
    }
    return true;
}

}  // namespace kv_postgresql_common
