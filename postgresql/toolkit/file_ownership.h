// Giving files to the operating-system account that owns the cluster.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>

namespace kv_postgresql_common {

// User id and primary group id of `account` from the password database.
// Throws std::runtime_error "getpwnam returned a null passwd structure (" +
// system error text + ")" when there is no such account (errno is cleared
// before the look-up, so a plain unknown name gives the text of error 0).
std::pair<uid_t, gid_t> get_user_uid_gid(std::string const& account);

// Gives `path` (itself: a symbolic link is changed, never what it points
// to) to the user and primary group of
// `postgresql_admin`, the configured administrator account.  Returns true
// on success.  A failure, the account's look-up included, is only a
// Warning "Warning: chown \"<path>\" to <uid>:<gid> failed (<reason>)"
// (the account name stands for both ids when it is unknown) and gives
// false; never throws.
bool chown_file_with_postgres_admin_user_group(std::string const& postgresql_admin,
                                               std::string const& path);

}  // namespace kv_postgresql_common
