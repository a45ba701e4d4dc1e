// The operations a module run can perform, as numbered for the client daemon.
#pragma once

#include <cstdint>

enum KvModuleOperations : uint32_t {
    OP_NONE = 0,
    OP_CHECK_CLIENT = 1,
    OP_UPDATE_CONFIG = 2,
    OP_LIST_ALL_RESOURCES = 3,
    OP_LIST_ALL_RESOURCES_WITH_HEADERS = 4,
    OP_LIST_HEADERS = 5,
    OP_BACKUP_TYPE_QUERY = 6,
    OP_IS_DEDUP_SUPPORTED = 7,
    OP_IS_ARCHIVING_SUPPORTED = 8,
    OP_BACKUP = 9,
    OP_BACKUP_LIST = 10,
    OP_RESTORE = 11,
    OP_CREATE_REPLICA = 12,
    OP_CREATE_REPLICA_LIST = 13,
    OP_APPLY_REPLICA = 14,
    OP_VERSION = 15,
    OP_SHOW_BACKUP_OPTIONS = 16,
    OP_AUTONOMOUS = 17,
    OP_SHOW_MODULE_PROPERTIES = 18,
    OP_RESTORE_PARAMETERS = 19,
    OP_DELETE_FROM_CLIENT_DEFINED_STORAGE = 20,
    OP_VERIFY_IN_CLIENT_DEFINED_STORAGE = 21,
};

// Backup types of the backup_type field.
enum KvBackupType : unsigned {
    KV_BACKUP_FULL = 1,
    KV_BACKUP_INCREMENTAL = 2,
    KV_BACKUP_DIFFERENTIAL = 3,
};
