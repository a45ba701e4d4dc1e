// The default engine: physical backups taken between a non-exclusive start
// and stop of a backup on the server, with the WAL the server archives.
#pragma once

#include <string>

#include "postgresql/core/kv_engine_base.h"

class KvEnginePostgreSQL : public KvEngineBase {
public:
    explicit KvEnginePostgreSQL(std::string const& engine_type);

    void usage_custom() override;
    // 0 when the host can be backed up: the server answers (60 attempts one
    // second apart), archiving is set up, the version is supported (9.6,
    // 10-16), restore_command is set (12+), the data directory and the
    // tablespaces are readable.  2 otherwise, with an Error.
    int check_client(bool const& verbose) override;
    int list_all_resources() override;
    bool resource_exists() override;
    bool deployment(bool const& replica) override;
    void autonomous_options() override;
    void make_archiving() override;
    bool prepare_resource_before_backup(bool const& replica) override;
    bool release_resource_after_backup() override;
    bool before_restore() override;
    bool after_restore() override;
    bool after_restore_last_file() override;
    void load_custom_module_parameters() override;
    bool isPgConfValid() override;

private:
    // Connects with the attempts of the readiness check; false after the last.
    bool connect_with_attempts();
};
