/*
 * Maps module configuration keys to whether they must have a value. Lookups fall back to optional
 * for any key the table does not list. The table is a function-local static that is built on the
 * first call and returned by reference. get_config_option_presence_type reads it through
 * options_presence.
 */
#include "postgresql/core/kv_config_option_presence.h"

namespace kv_postgresql_common {

std::map<std::string, ConfigOptionPresenceType> const& options_presence() {
    // A function-local static const is initialised once, and the language serialises that first
    // initialisation across threads; every later call returns the same map.
    static std::map<std::string, ConfigOptionPresenceType> const table = {
        {"dbname", OPTION_OPTIONAL},
        {"username", OPTION_MANDATORY},
        {"password", OPTION_MANDATORY},
        {"port", OPTION_MANDATORY},
        {"archive_catalog", OPTION_MANDATORY},
        {"use_secret_storage", OPTION_OPTIONAL},
        {"pg_ctl", OPTION_MANDATORY},
        {"pg_log", OPTION_OPTIONAL},
        {"pg_binary", OPTION_OPTIONAL},
        {"pg_waldump", OPTION_OPTIONAL},
        {"auto_remove_wal", OPTION_MANDATORY},
        {"direct_restore", OPTION_MANDATORY},
        {"postgresql_admin", OPTION_MANDATORY},
        {"wal_wait_timeout", OPTION_MANDATORY},
        {"wal_check_period", OPTION_MANDATORY},
        {"patroni_host", OPTION_OPTIONAL},
        {"patroni_port", OPTION_OPTIONAL},
        {"patroni_node_type_for_backup", OPTION_OPTIONAL},
        {"patroni_switchover_timeout", OPTION_OPTIONAL},
        {"restore_target_action", OPTION_OPTIONAL},
        {"restore_target", OPTION_OPTIONAL},
        {"pg_probackup", OPTION_OPTIONAL},
        {"s3_interface", OPTION_OPTIONAL},
    };
    return table;
}

ConfigOptionPresenceType get_config_option_presence_type(std::string const& key) {
    auto const& table = options_presence();
    auto it = table.find(key);
    // An unlisted key such as "store_wal" misses the find and yields OPTION_OPTIONAL, so a missing
    // value for it never counts as a mandatory omission.
    return it == table.end() ? OPTION_OPTIONAL : it->second;
}

}  // namespace kv_postgresql_common
