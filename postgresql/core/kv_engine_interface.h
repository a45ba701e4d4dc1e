// What the PostgreSQL module asks of an engine: the module forwards the
// framework's hooks to the engine of the run.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "framework/module_operations.h"
#include "postgresql/core/kv_config_option_presence.h"
#include "postgresql/core/kv_pg_conf.h"

class KvEngineInterface {
public:
    virtual ~KvEngineInterface() = default;

    virtual void usage_custom() = 0;
    // 0 when the host can be backed up by this engine; `verbose` asks for
    // informational output.
    virtual int check_client(bool const& verbose) = 0;
    virtual std::string get_full_module_version() = 0;
    virtual int list_header_labels() = 0;
    virtual int list_all_resources() = 0;
    virtual int list_all_resources_with_header_labels() = 0;
    virtual bool resource_exists() = 0;
    virtual bool deployment(bool const& replica) = 0;
    virtual void autonomous_options() = 0;
    virtual void make_archiving() = 0;
    virtual bool prepare_resource_before_backup(bool const& replica) = 0;
    virtual bool release_resource_after_backup() = 0;
    // After the backup is closed (its snapshot file complete and synced):
    // removes what only a finished backup may let go.  Default: nothing.
    virtual bool after_backup_closed() { return true; }
    virtual bool before_restore() = 0;
    virtual bool after_restore() = 0;
    virtual bool after_restore_last_file() = 0;
    virtual void load_custom_module_parameters() = 0;
    // The next four answer 0 (no), another value (yes) or NOT_IMPLEMENTED
    // (the framework decides).
    virtual int need_esign_for_operation(KvModuleOperations operation) = 0;
    virtual int delete_from_client_defined_storage(std::vector<std::pair<int, std::string>> list) = 0;
    virtual int verify_in_client_defined_storage() = 0;
    virtual int check_supported_client_defined_storage(int type) = 0;
    virtual ConfigOptionPresenceType get_config_option_presence_type(std::string const& key) = 0;
};
