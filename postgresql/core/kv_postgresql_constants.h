// Names shared by the whole PostgreSQL module.
#pragma once

namespace kv_module_postgresql {

// Backup history file written into every snapshot: PG_BACKUP_FILE_NAME + ".backup".
inline constexpr char const* PG_BACKUP_FILE_NAME = "pg_backup_file";

// Module parameters and history-file keys.
inline constexpr char const* KV_PG_SETTING_ENGINE = "engine";
inline constexpr char const* KV_PG_SETTING_INC_SUBTYPE = "incremental_subtype";
inline constexpr char const* KV_PG_SETTING_FAST_CHECKPOINT = "fast_checkpoint";
inline constexpr char const* KV_PG_SETTING_SECRET_METHOD = "secret_method";
inline constexpr char const* KV_POSTGRESQL_HISTORY_ENGINE_TYPE = "ENGINE TYPE: ";

// Engine type names.
inline constexpr char const* ENGINE_TYPE_PROBACKUP = "pg_probackup";
inline constexpr char const* ENGINE_TYPE_POSTGRESQL = "postgresql";
inline constexpr char const* ENGINE_TYPE_SUPERB = "superb";
inline constexpr char const* ENGINE_TYPE_DEFAULT = "default";
inline constexpr char const* ENGINE_TYPE_UNKNOWN = "unknown";

// Incremental subtype names.
inline constexpr char const* BACKUP_TYPE_UNKNOWN_STR = "unknown";
inline constexpr char const* BACKUP_TYPE_ARCHIVE_WAL_STR = "archive_wal";
inline constexpr char const* BACKUP_TYPE_PAGE_STR = "page";
inline constexpr char const* BACKUP_TYPE_DELTA_STR = "delta";
inline constexpr char const* BACKUP_TYPE_PTRACK_STR = "ptrack";

// An engine hook's answer that leaves the operation to the framework.
inline constexpr int NOT_IMPLEMENTED = 999;

// Results of SQL execution.
inline constexpr int KV_DB_COMMAND_SUCCESSFUL = 0;
inline constexpr int KV_DB_COMMAND_RECONNECT = 1;
inline constexpr int KV_DB_COMMAND_FAILED = 2;

// Connection attempts of the default engine's readiness check, one second apart.
inline constexpr int MAX_ATTEMPTS_CONNECT_DB = 60;

}  // namespace kv_module_postgresql
