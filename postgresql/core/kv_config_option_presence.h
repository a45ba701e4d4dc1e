// Which module configuration keys must have a value.
//
// The configuration merge of an upgrade asks this for every key of the new
// file and warns about a mandatory key that gets no value.  The table is a
// constant built on first use; safe to call from any thread.
#pragma once

#include <map>
#include <string>

// The numbers are the framework's: 0 means mandatory.
enum ConfigOptionPresenceType { OPTION_MANDATORY = 0, OPTION_OPTIONAL = 1 };

namespace kv_postgresql_common {

// The 23 keys with a declared presence.  Keys not listed (store_wal, the ssl
// keys, unknown keys) are optional.
std::map<std::string, ConfigOptionPresenceType> const& options_presence();

// The presence of `key`; OPTION_OPTIONAL for a key not in the table.
ConfigOptionPresenceType get_config_option_presence_type(std::string const& key);

}  // namespace kv_postgresql_common
